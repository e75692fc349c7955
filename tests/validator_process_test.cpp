// The validator process from the rescue's side: a process that dies or hangs
// on a file is replaced and the file tried once more, a file lost twice is
// counted where the end message and the report find it, and a program that
// cannot serve is told at the start with what became of it. The failures
// come from the validator's test hook (SNAPSALVAGE_TEST_VALIDATOR_FAULTS):
// each file it receives takes one entry of that folder away, "crash..."
// kills it, "hang..." leaves it without an answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "carvers/images/webp.h"
#include "operations/rescue.h"
#include "scan/validator_process.h"
#include "test_support.h"
#include "texts/status_texts.h"

namespace snapsalvage {
namespace {

using namespace testing;

const std::vector<uint8_t>& Webp() {
  return MadeByScript("convert -seed 7 -size 96x64 plasma: -quality 70 webp:out");
}

// Faults waiting for the validators this process starts, in one folder for
// the whole program: a validator reads where to look when it starts, and
// serves on from test to test. Those a test leaves are gone at its end.
class Faults {
 public:
  explicit Faults(const std::vector<std::string>& names) {
    static const TempFolder folder;
    folder_ = &folder;
    setenv("SNAPSALVAGE_TEST_VALIDATOR_FAULTS", folder.Path().c_str(), 1);
    for (const std::string& name : names) WriteWholeFile(folder.Path() + name, {});
  }
  ~Faults() {
    for (const std::string& name : folder_->Files()) unlink((folder_->Path() + name).c_str());
  }
  size_t Left() const { return folder_->Files().size(); }

 private:
  const TempFolder* folder_;
};

TEST(ValidateInProcess, AProcessLostOnAFileIsReplacedAndTheFileTriedOnceMore) {
  const std::vector<uint8_t>& webp = Webp();
  if (webp.empty()) GTEST_SKIP() << "ImageMagick convert is missing";
  UseBuiltValidator();
  struct Case {
    std::vector<std::string> faults;
    ValidatorAnswer answer;
  };
  for (const Case& c : {
           Case{{"crash"}, ValidatorAnswer::Decoded},
           Case{{"hang"}, ValidatorAnswer::Decoded},
           Case{{"crash1", "crash2"}, ValidatorAnswer::Failed},
           Case{{"crash", "hang"}, ValidatorAnswer::Failed},
       }) {
    SCOPED_TRACE(c.faults.front() + " x" + std::to_string(c.faults.size()));
    Faults faults(c.faults);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ValidateInProcess(DecoderKind::Webp, webp, 1), c.answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(faults.Left(), 0u);
    // The process that served the next file is a sound one.
    EXPECT_EQ(ValidateInProcess(DecoderKind::Webp, webp, 1), ValidatorAnswer::Decoded);
  }
}

// A file lost twice over is counted once among the decoder failures and
// once among the refusals, on the scan's thread as beside it; one lost once
// comes back.
TEST(ValidateInProcess, AFileLostTwiceIsCountedAsTheEndMessageSays) {
  const std::vector<uint8_t>& webp = Webp();
  if (webp.empty()) GTEST_SKIP() << "ImageMagick convert is missing";
  UseBuiltValidator();
  UseEnglishTexts();
  const auto image = ImageWith(SectorsFor(webp.size()) + 16, {{8, webp}});
  {
    Faults faults({"crash1", "crash2"});
    ExtendedBench bench(image);
    bench.settings.typeMask = kTypeWebp;
    EXPECT_EQ(CarveWebp(bench.context, 8 * 512).refusal, Refusal::DecoderFailed);
    EXPECT_EQ(bench.context.decoderFailures, 1);
    EXPECT_TRUE(bench.output.Files().empty());
  }
  for (const int crashes : {1, 2}) {
    SCOPED_TRACE(crashes);
    Faults faults(crashes == 1 ? std::vector<std::string>{"crash"}
                               : std::vector<std::string>{"crash1", "crash2"});
    ScanBench bench(image);
    bench.request.rules = RuleSet::Extended;
    bench.request.typeMask = kTypeWebp;
    const ScanSummary summary = bench.Run();
    EXPECT_EQ(faults.Left(), 0u);
    const int lost = crashes == 2 ? 1 : 0;
    EXPECT_EQ(summary.decoderFailures, lost);
    EXPECT_EQ(summary.refusals.Count("WebP", Refusal::DecoderFailed), lost);
    EXPECT_EQ(summary.files.size(), size_t(1 - lost));
    const std::string line = std::string(StatusMessage(StatusText::DecoderFailures)) + "1";
    EXPECT_EQ(ScanEndText(summary).find(line) != std::string::npos, lost == 1)
        << ScanEndText(summary);
  }
}

TEST(ValidatorStartProblem, NamesTheProgramAndWhatBecameOfIt) {
  UseEnglishTexts();
  UseBuiltValidator();
  EXPECT_EQ(ValidatorStartProblem(), "");
  TempFolder folder;
  const auto program = [&](const std::string& name, const std::string& body, mode_t mode) {
    const std::string path = folder.Path() + name;
    WriteWholeFile(path, std::vector<uint8_t>(body.begin(), body.end()));
    chmod(path.c_str(), mode);
    return path;
  };
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {
           Case{folder.Path() + "missing", "No such file or directory"},
           Case{program("not-executable", "#!/bin/sh\n", 0644), "Permission denied"},
           Case{program("not-a-program",
                        "\x7f"
                        "ELF, but no more",
                        0755),
                "Exec format error"},
           Case{program("crashes", "#!/bin/sh\nkill -SEGV $$\n", 0755),
                StatusMessage(StatusText::ValidatorEndedBySignal) + std::string("11")},
           Case{program("ends", "#!/bin/sh\nexit 3\n", 0755),
                StatusMessage(StatusText::ValidatorEndedWithStatus) + std::string("3")},
           Case{program("hangs", "#!/bin/sh\nexec sleep 30\n", 0755),
                StatusMessage(StatusText::ValidatorNoAnswer)},
           // A validator of another version, which knows no greeting.
           Case{program("other", "#!/bin/sh\nhead -c 7 >/dev/null\nprintf 2 >&0\nsleep 30\n", 0755),
                StatusMessage(StatusText::ValidatorWrongAnswer)},
       }) {
    SCOPED_TRACE(c.path);
    setenv("SNAPSALVAGE_VALIDATOR", c.path.c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ValidatorStartProblem(1), c.path + ": " + c.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  UseBuiltValidator();
}

}  // namespace
}  // namespace snapsalvage
