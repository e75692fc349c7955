/*
 * Tests that BackgroundChecks runs checks away from the caller but performs each save on the
 * caller's thread, in the order the jobs were submitted and only for checks that returned true. A
 * job is a length, a check and a save, and the constructor takes a worker count and a limit on the
 * total length waiting. Collect and Finish are where finished saves get done, and Pending counts
 * jobs not yet saved. Further cases cover the length limit, zero workers, destruction without
 * Finish, and JPEG carving with and without checks attached.
 */
#include "scan/background_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "carvers/images/jpeg.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

// A check that returns the given verdict as soon as it is called.
BackgroundChecks::Check Passes(bool verdict) {
  return [verdict] { return verdict; };
}

TEST(BackgroundChecks, SavesInTheOrderHandedInAndOnlyWhatPassed) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<uint8_t> saved;
  const std::thread::id caller = std::this_thread::get_id();
  bool savedOnCaller = true;
  // Each save records its file number and clears savedOnCaller if it ever runs on a thread other
  // than the test's own; saved is a plain vector, so it is only written from that one thread.
  auto save = [&](uint8_t file) {
    return [&, file] {
      saved.push_back(file);
      savedOnCaller = savedOnCaller && std::this_thread::get_id() == caller;
    };
  };
  {
    // Two workers: while the first check is blocked, the other worker can finish checks 2 to 4.
    BackgroundChecks checks(2, 1 << 20);
    // The first check holds the line while the others finish before it.
    checks.Submit(
        1,
        [released] {
          released.wait();
          return true;
        },
        save(1));
    checks.Submit(1, Passes(true), save(2));
    checks.Submit(1, Passes(false), save(3));
    checks.Submit(1, Passes(true), save(4));
    // The pause lets the later checks finish, yet Collect must save nothing: file 1 is first in
    // line and still unfinished, so all four jobs stay pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    checks.Collect();
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(checks.Pending(), 4u);
    release.set_value();
    // Finish waits for the released check and then saves 1, 2 and 4 in order, dropping 3, whose
    // check returned false.
    checks.Finish();
    EXPECT_EQ(checks.Pending(), 0u);
  }
  EXPECT_EQ(saved, (std::vector<uint8_t>{1, 2, 4}));
  EXPECT_TRUE(savedOnCaller);
}

TEST(BackgroundChecks, LengthsWaitingStayWithinTheLimit) {
  // The limit is 100. Two jobs of 40 make 80, while a third would make 120, so at most two wait.
  // Two jobs of 60 would also make 120, so they wait one at a time.
  struct Case {
    size_t jobLength;
    size_t mostPending;
  } cases[] = {{40, 2}, {60, 1}, {500, 1}};  // a job over the limit still gets in, alone
  for (const Case& c : cases) {
    BackgroundChecks checks(1, 100);
    int saved = 0;
    for (int i = 0; i < 200; ++i) {
      checks.Submit(c.jobLength, Passes(true), [&] { ++saved; });
      // This is checked right after each Submit, so Submit must already have made room before it
      // returns.
      EXPECT_LE(checks.Pending(), c.mostPending) << c.jobLength;
    }
    checks.Finish();
    EXPECT_EQ(saved, 200) << c.jobLength;
  }
}

TEST(BackgroundChecks, WithoutWorkersEverythingHappensAtOnce) {
  // With no workers, Submit runs the check and then the save before returning, so nothing is ever
  // pending.
  BackgroundChecks checks(0, 0);
  std::vector<int> events;
  checks.Submit(
      1,
      [&] {
        events.push_back(1);
        return true;
      },
      [&] { events.push_back(2); });
  EXPECT_EQ(events, (std::vector<int>{1, 2}));
  EXPECT_EQ(checks.Pending(), 0u);
}

TEST(BackgroundChecks, LeavingWithoutFinishSavesNothingMoreAndStartsNoCheck) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  int saved = 0;
  std::thread releaser;
  {
    BackgroundChecks checks(1, 1 << 20);
    checks.Submit(
        1,
        [&, released] {
          ++started;
          released.wait();
          return true;
        },
        [&] { ++saved; });
    while (started == 0) std::this_thread::yield();
    checks.Submit(
        1,
        [&] {
          ++started;
          return true;
        },
        [&] { ++saved; });
    // The release comes about 30 ms after the scope is left, so checks is destroyed while the
    // first check is still blocked; neither its save nor the queued check may then run.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(saved, 0);
}

// A picture whose header reads but whose scan names a Huffman table that
// cannot exist: it fails only once decoding starts.
Bytes WithImpossibleHuffmanTable(Bytes jpeg) {
  // The bound keeps jpeg[i + 6] in range. After the FF DA marker come two length bytes, the
  // component count and the first component's id, so byte 6 holds that component's table
  // selectors.
  for (size_t i = 0; i + 6 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      jpeg[i + 6] = 0xF0;  // first component: DC table 15
      return jpeg;
    }
  ADD_FAILURE() << "no start of scan";
  return jpeg;
}

TEST(BackgroundChecks, CarvedPhotosComeOutTheSameWithAndWithoutThem) {
  const Bytes good = MakeJpeg(640, 480, "2011:02:03 04:05:06");
  const Bytes bad = WithImpossibleHuffmanTable(MakeJpeg(800, 600));
  const Bytes thumb = MakeJpeg(160, 120);
  int32_t w = 0, h = 0;
  // These asserts confirm that the bad picture's size reads and that it fails only when decoded.
  ASSERT_TRUE(ReadJpegSize(bad, w, h));
  ASSERT_EQ(DecodeJpeg(bad, w, h), JpegDecodeResult::Corrupt);
  // The photos start at sector 2, and each later one starts one spare sector after the end of the
  // previous one; the image keeps two spare sectors at the end.
  const int64_t a = 2, b = a + SectorsFor(good.size()) + 1, c = b + SectorsFor(bad.size()) + 1;
  const Bytes image =
      ImageWith(c + SectorsFor(thumb.size()) + 2, {{a, good}, {b, bad}, {c, thumb}});
  // -1 attaches no BackgroundChecks at all; 0 and 1 attach them with that many workers, and all
  // three must give the same files and marks.
  for (int workers : {-1, 0, 1}) {
    CarverBench bench(image);
    if (workers >= 0) bench.context.checks = std::make_shared<BackgroundChecks>(workers, 1 << 20);
    for (const int64_t start : {a, b, c}) CarveJpeg(bench.context, start * 512);
    // With checks attached, saves can still be waiting until Finish, so it must run before the
    // output is inspected.
    if (bench.context.checks) bench.context.checks->Finish();
    EXPECT_EQ(bench.output.Files(), (std::vector<std::string>{RescuedFileName(a * 512) + ".JPG",
                                                              RescuedFileName(c * 512) + ".JPG"}))
        << workers;
    EXPECT_EQ(bench.output.Read(RescuedFileName(a * 512) + ".JPG"), good);
    EXPECT_EQ(bench.context.savedFiles, 2) << workers;
    // The photo that does not decode keeps its sectors; the thumbnail gives its own back.
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(a));
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(b));
    EXPECT_FALSE(bench.bitmap.IsSectorMarked(c));
  }
}

}  // namespace
}  // namespace snapsalvage
