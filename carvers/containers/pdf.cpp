#include "carvers/containers/pdf.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"

namespace snapsalvage {

// A search for a PDF's end reads every byte after its start until a trailer
// ends it. One that runs out has read all that follows, and the start
// before it (the scan goes backwards) would read it all again: on an image
// where every sector begins "%PDF-" that is quadratic in the image. But the
// search is a machine whose next steps depend only on where it stands and
// on the bytes ahead: a search that reaches the sector the last one that
// ran out read second, standing where that one stood, with the same sectors
// free behind it, runs out as it did.
struct PdfEndMemo {
  int64_t sector = -1;  // the device sector that search's file held second
  uint8_t state = 0;    // where its machine stood on first reaching it
  bool offsetIsZero = false;
  int64_t into = 0;             // bytes into the sector it stood then
  int64_t length = 0;           // bytes from that sector's first to where it ran out
  int64_t othersMarked = 0;     // sectors held by other files then
  int64_t rangeLastSector = 0;  // of the scan it was learnt in
  bool extended = false;
  bool takeOverForbidden = false;
};

namespace {

constexpr int64_t kMaxRead = 104857600;  // a document is held to 100 MiB
constexpr int64_t kFirstExamined = 20;

enum class State {
  InLine,
  LineStart,
  AfterStartxref,
  OffsetLineStart,
  InOffset,
  AfterOffset,
  AfterEof,
  CommentAfterEof,
};

bool IsLineBreak(uint8_t b) {
  return b == 0x0D || b == 0x0A;
}
bool IsDigit(uint8_t b) {
  return b >= '0' && b <= '9';
}

enum class Match { Yes, No, Unreadable };

Match KeywordAt(RunCursor& in, const char* keyword) {
  const int64_t length = static_cast<int64_t>(std::strlen(keyword));
  if (!in.Need(length)) return Match::Unreadable;
  return std::memcmp(in.Data(), keyword, static_cast<size_t>(length)) == 0 ? Match::Yes : Match::No;
}

// Whether an indirect object's header ("12 0 obj") starts here:
// how an incremental update begins when its cross-reference section is a
// stream, or when the writer put its objects before its table.
Match ObjectHeaderAt(RunCursor& in) {
  // Two numbers of at most ten digits, their separators and the keyword.
  constexpr int64_t kLongest = 10 + 1 + 10 + 1 + 3;
  // The range may end sooner: what it holds is looked at.
  in.Need(kLongest);
  const int64_t end = std::min<int64_t>(kLongest, in.Held());
  if (end == 0) return Match::Unreadable;
  const uint8_t* b = in.Data();
  int64_t i = 0;
  for (int number = 0; number < 2; ++number) {
    const int64_t digits = i;
    while (i < end && IsDigit(b[i])) ++i;
    if (i == digits || i >= end || b[i] != ' ') return Match::No;
    ++i;
  }
  return end - i >= 3 && std::memcmp(b + i, "obj", 3) == 0 ? Match::Yes : Match::No;
}

// What one search learns and recalls of the last one that ran out.
class EndRecall {
 public:
  EndRecall(SectorRun& run, bool extended) : run_(run), extended_(extended) {}

  // The machine, first at or past a sector's start at file offset `at`,
  // stands there: true when the last search that ran out stood there too.
  // Then this one ends as it did, at the returned file offset.
  bool RanOutFrom(int64_t at, State state, bool offsetIsZero, int64_t& end) {
    const int64_t s = run_.Context().bytesPerSector;
    const int64_t start = at / s * s;
    const int64_t sector = run_.Sectors()[static_cast<size_t>(at / s)];
    if (start == s) first_ = {sector, static_cast<uint8_t>(state), offsetIsZero, at - start};
    const std::shared_ptr<PdfEndMemo>& memo = run_.Context().pdfEndSearch;
    if (!memo || memo->sector != sector || memo->state != static_cast<uint8_t>(state) ||
        memo->offsetIsZero != offsetIsZero || memo->into != at - start || !Comparable(*memo) ||
        start + memo->length > kMaxRead)
      return false;
    end = start + memo->length;
    return true;
  }
  // The search ran out with the file's bytes ending at `end`.
  void RanOut(int64_t end) {
    ScanContext& context = run_.Context();
    if (first_.sector < 0 || !run_.TakenOver().empty()) return context.pdfEndSearch.reset();
    auto memo = std::make_shared<PdfEndMemo>(first_);
    memo->length = end - context.bytesPerSector;
    memo->othersMarked = OthersMarked();
    memo->rangeLastSector = context.rangeLastSector;
    memo->extended = extended_;
    memo->takeOverForbidden = run_.TakeOverForbidden();
    context.pdfEndSearch = std::move(memo);
  }

 private:
  int64_t OthersMarked() const {
    return run_.Context().bitmap.MarkedCount() - static_cast<int64_t>(run_.Sectors().size());
  }
  bool Comparable(const PdfEndMemo& memo) const {
    return run_.TakenOver().empty() && memo.othersMarked == OthersMarked() &&
           memo.rangeLastSector == run_.Context().rangeLastSector && memo.extended == extended_ &&
           memo.takeOverForbidden == run_.TakeOverForbidden();
  }

  SectorRun& run_;
  const bool extended_;
  PdfEndMemo first_;  // where this search stood on reaching its second sector
};

// The document's length: the end of the last "startxref", offset, "%%EOF"
// trailer that no "xref" follows (under the extended rules, no object
// either); -1 when the candidate is rejected.
int64_t FindEnd(RunCursor& in, Refusal& why) {
  SectorRun& run = in.Run();
  const bool extended = run.Context().settings.rules == RuleSet::Extended;
  const int64_t sectorSize = run.Context().bytesPerSector;
  in.Advance(kFirstExamined);
  State state = State::InLine;
  // Whether the offset line holds exactly "0", the first-page trailer of a
  // linearised document; only that matters of its digits.
  bool offsetIsZero = false;
  EndRecall recall(run, extended);
  int64_t nextSector = sectorSize;  // file offset of the next sector start not yet reached
  const auto ranOut = [&]() -> int64_t {
    recall.RanOut(in.Offset() + in.Held());
    why = Refusal::Truncated;
    return -1;
  };
  for (;;) {
    if (!in.Need(1)) return ranOut();
    if (const int64_t at = in.Offset(); at >= nextSector) {
      nextSector = (at / sectorSize + 1) * sectorSize;
      int64_t end = 0;
      if (recall.RanOutFrom(at, state, offsetIsZero, end)) {
        recall.RanOut(end);
        return why = Refusal::Truncated, -1;
      }
    }
    const uint8_t b = in.Data()[0];
    const bool lineBreak = IsLineBreak(b);
    Match match = Match::No;
    switch (state) {
      case State::InLine:
        if (lineBreak) state = State::LineStart;
        in.Advance(1);
        break;
      case State::LineStart:
        if (lineBreak) {
          in.Advance(1);
        } else if ((match = KeywordAt(in, "startxref")) == Match::Yes) {
          state = State::AfterStartxref;
          in.Advance(9);
        } else {
          state = State::InLine;
          in.Advance(1);
        }
        break;
      case State::AfterStartxref:
        // Anything but a line break is looked at again inside a line.
        if (lineBreak) {
          state = State::OffsetLineStart;
          in.Advance(1);
        } else {
          state = State::InLine;
        }
        break;
      case State::OffsetLineStart:
        if (lineBreak) {
          in.Advance(1);
          break;
        }
        state = IsDigit(b) ? State::InOffset : State::InLine;
        offsetIsZero = b == '0';
        in.Advance(1);
        break;
      case State::InOffset:
        if (lineBreak)
          state = State::AfterOffset;
        else if (IsDigit(b))
          offsetIsZero = false;
        else
          state = State::InLine;
        in.Advance(1);
        break;
      case State::AfterOffset:
        if (lineBreak) {
          in.Advance(1);
        } else if (!offsetIsZero && (match = KeywordAt(in, "%%EOF")) == Match::Yes) {
          state = State::AfterEof;
          in.Advance(5);
        } else {
          state = State::InLine;
          in.Advance(1);
        }
        break;
      case State::AfterEof:
        if (lineBreak) {
          in.Advance(1);
        } else if ((match = KeywordAt(in, "xref")) == Match::Yes) {
          // An incremental update follows: its own trailer ends the file.
          state = State::InLine;
          in.Advance(4);
        } else if (match == Match::No && extended && (match = ObjectHeaderAt(in)) == Match::Yes) {
          // An update that starts with an object (a cross-reference stream's
          // or a changed page's): the same.
          state = State::InLine;
          in.Advance(1);
        } else if (match == Match::No && extended && b == '%' &&
                   (match = KeywordAt(in, "%PDF-")) == Match::No) {
          // A comment before the update (some writers sign theirs); the
          // next document's header is no comment of this one.
          state = State::CommentAfterEof;
          in.Advance(1);
        } else if (match == Match::No) {
          return in.Offset();
        }
        break;
      case State::CommentAfterEof:
        if (lineBreak) state = State::AfterEof;
        in.Advance(1);
        break;
    }
    if (match == Match::Unreadable) return ranOut();
    if (in.Offset() + in.Held() > kMaxRead) return why = Refusal::TooLarge, -1;
  }
}

// A file taken over is a stream's data (a photo a document shows) when the
// "stream" keyword and its end of line stand right before it.
void ProveStreams(SectorRun& run) {
  const int64_t s = run.Context().bytesPerSector;
  for (const SectorRun::TakenOverStretch& stretch : run.TakenOver()) {
    char tail[8];
    if (!run.ReadBefore(stretch, tail, sizeof tail)) continue;
    if (std::memcmp(tail + 1, "stream\n", 7) == 0 || std::memcmp(tail, "stream\r\n", 8) == 0)
      run.AllowInnerFile(stretch.fileOffset, stretch.content * s);
  }
}

FileTypeCode RecognisePdf(const uint8_t* sector) {
  return std::memcmp(sector, "%PDF-", 5) == 0 ? Pdf : kNoType;
}

// The walk of one carve.
CarveResult WalkPdf(SectorRun& run) {
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  if (RecognisePdf(in.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  run.AllowInnerFilesBefore(kMaxRead);
  Refusal why = Refusal::None;
  const int64_t length = FindEnd(in, why);
  if (length < 0) return CarveResult::Refused(why);
  ProveStreams(run);
  if (!run.TakeOverProven()) return CarveResult::Refused(Refusal::StructureBroken);
  // A sector read only to see the bytes after the end is given back.
  run.TrimRun(length);
  run.Commit();
  ScanContext& context = run.Context();
  // Under the extended rules qpdf checks the document in the validator
  // process (every object parsed, every stream decoded): decoded when it
  // finds nothing wrong, structure otherwise.
  // A document past what is read of one is written as its walk found it.
  if (context.settings.rules == RuleSet::Extended)
    return KeepFile(context, {.place = PlaceOf(run, length),
                              .extension = ".PDF",
                              .proof = length > kMaxRead ? Proof::Structure : Proof::Decoder,
                              .decoder = DecoderKind::Pdf});
  KeepFile(context, {.place = PlaceOf(run, length), .extension = ".PDF"});
  return CarveResult::Accepted(length);
}

constexpr SampleBytes kPdfStart[] = {{.at = 0, .bytes = "%PDF-1.4"}};
constexpr TypeCodeRole kPdfCodes[] = {
    {.code = Pdf, .carve = CarvePdf, .pass = CarvePass::First, .sample = kPdfStart},
};
constexpr const char* kPdfExtensions[] = {".PDF"};

}  // namespace

constinit const FileFormat kPdfFileFormat{
    .name = "PDF",
    .recognise = RecognisePdf,
    .leadBytes = "%",
    .codes = kPdfCodes,
    .extensions = kPdfExtensions,
};

CarveResult CarvePdf(ScanContext& context, int64_t startOffset) {
  return CarveTakingOver(context, startOffset, WalkPdf);
}

}  // namespace snapsalvage
