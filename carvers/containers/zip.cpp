#include "carvers/containers/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "carvers/containers/descriptor_search.h"
#include "carvers/containers/gzip.h"
#include "scan/check_budget.h"
#include "scan/keep_file.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kCentralHeader = 0x02014B50;
constexpr uint32_t kEndOfCentralDirectory = 0x06054B50;
constexpr uint32_t kZip64EndRecord = 0x06064B50;
constexpr uint32_t kZip64Locator = 0x07064B50;
constexpr uint32_t kDigitalSignature = 0x05054B50;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
// A compressed size that says "see the ZIP64 extra field", never a size.
constexpr uint32_t kZip64Size = 0xFFFFFFFF;
constexpr int64_t kMaxOoxmlRecord = 104857600;

enum class Bodies { Skip, Read };

// What the central directory's part names say the package is.
class PackageNames {
 public:
  void See(const uint8_t* name, int64_t length) {
    const auto is = [&](const char* text) {
      const int64_t n = static_cast<int64_t>(std::strlen(text));
      if (length < n) return false;
      // Part names compare without regard to case.
      for (int64_t i = 0; i < n; ++i)
        if ((name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]) != text[i]) return false;
      return true;
    };
    if (length == 19 && is("[content_types].xml")) contentTypes_ = true;
    if (length == 20 && is("meta-inf/manifest.mf")) javaManifest_ = true;
    if (length == 19 && is("androidmanifest.xml")) androidManifest_ = true;
    if (length == 11 && is("classes.dex")) dex_ = true;
    if (kind_) return;
    struct Kind {
      const char* folder;
      const char* extension;
    };
    static constexpr std::array<Kind, 3> kKinds = {
        {{"word/", ".DOCX"}, {"xl/", ".XLSX"}, {"ppt/", ".PPTX"}}};
    for (const Kind& kind : kKinds)
      if (is(kind.folder)) kind_ = kind.extension;
  }

  // A package that does not list [Content_Types].xml first is taken for
  // Office Open XML only when its directory lists it somewhere.
  const char* Extension(bool listedFirst) const {
    return kind_ && (listedFirst || contentTypes_) ? kind_ : ".ZIP";
  }

  // The extended rules also know a package by the type its leading
  // `mimetype` entry states (OpenDocument, EPUB), and an Android package or
  // Java archive by its manifest.
  const char* ExtendedExtension(bool listedFirst, std::string_view mimetype) const {
    struct Type {
      std::string_view mimetype;
      const char* extension;
    };
    static constexpr std::array<Type, 5> kTypes = {{
        {"application/vnd.oasis.opendocument.text", ".ODT"},
        {"application/vnd.oasis.opendocument.spreadsheet", ".ODS"},
        {"application/vnd.oasis.opendocument.presentation", ".ODP"},
        {"application/vnd.oasis.opendocument.graphics", ".ODG"},
        {"application/epub+zip", ".EPUB"},
    }};
    for (const Type& type : kTypes)
      if (mimetype == type.mimetype) return type.extension;
    if (kind_ && (listedFirst || contentTypes_)) return kind_;
    // An Android package carries a Java manifest too.
    if (androidManifest_ && dex_) return ".APK";
    return javaManifest_ ? ".JAR" : ".ZIP";
  }

 private:
  bool contentTypes_ = false;
  bool javaManifest_ = false;
  bool androidManifest_ = false;
  bool dex_ = false;
  const char* kind_ = nullptr;
};

// Walks the records from the first local header to the end of central
// directory. Returns the file's length, or -1 when the walk fails. The end
// record states where the central directory begins, counted from the
// archive's first byte: a walk that finds it elsewhere began at a later
// entry of a longer archive, whose true start lies before it.
int64_t WalkRecords(RunCursor& in, Bodies bodies, PackageNames& names, Refusal& why) {
  const int64_t bytesPerSector = in.Run().Context().bytesPerSector;
  int64_t directoryStart = -1;  // file offset of the first central record
  for (;;) {
    if (!in.Need(4)) return why = Refusal::Truncated, -1;
    const uint32_t signature = Le32(in.Data());
    const int64_t fixed = signature == kLocalHeader             ? 30
                          : signature == kCentralHeader         ? 46
                          : signature == kEndOfCentralDirectory ? 22
                                                                : 0;
    if (fixed == 0 || !in.Need(fixed)) return why = Refusal::Truncated, -1;
    const uint8_t* header = in.Data();
    int64_t length = 0;
    int64_t nameLength = -1;            // of a central directory entry
    uint32_t statedDirectoryStart = 0;  // of the end record
    const int64_t fileOffset = in.Offset();
    if (signature != kLocalHeader && directoryStart < 0) directoryStart = fileOffset;
    if (signature == kLocalHeader) {
      const uint32_t compressed = Le32(header + 18);
      if (compressed == kZip64Size) return why = Refusal::StructureBroken, -1;
      const int64_t dataStart = 30 + Le16(header + 26) + Le16(header + 28);
      length = dataStart + int64_t{compressed};
      // A file stored in the entry (a document in an archive) may have been
      // rescued already: it is this archive's content.
      in.Run().AllowInnerFile(fileOffset + dataStart, compressed);
    } else if (signature == kCentralHeader) {
      nameLength = Le16(header + 28);
      length = 46 + nameLength + Le16(header + 30) + Le16(header + 32);
    } else {
      length = 22 + int64_t{Le16(header + 20)};
      statedDirectoryStart = Le32(header + 16);
    }
    if (bodies == Bodies::Read) {
      if (length > kMaxOoxmlRecord) return why = Refusal::TooLarge, -1;
      if (nameLength >= 0) {
        if (!in.Need(46 + nameLength)) return why = Refusal::Truncated, -1;
        names.See(in.Data() + 46, nameLength);
      }
      if (!in.PassRead(length)) return why = Refusal::Truncated, -1;
    } else {
      // Whole sectors before the record's last full sector's worth are
      // taken unread; a name is seen when it is held already or when the
      // record is short enough to be read whole.
      if (nameLength >= 0 &&
          (in.Held() >= 46 + nameLength || length - in.Held() < 2 * bytesPerSector)) {
        if (!in.Need(46 + nameLength)) return why = Refusal::Truncated, -1;
        names.See(in.Data() + 46, nameLength);
      }
      if (!in.PassUnread(length, bytesPerSector)) return why = Refusal::Truncated, -1;
    }
    if (signature == kEndOfCentralDirectory) {
      if (statedDirectoryStart != kZip64Size && statedDirectoryStart != directoryStart)
        return why = Refusal::StructureBroken, -1;
      return in.Offset();
    }
  }
}

// Sizes a local header states, the Zip64 extra field's where its own fields
// say 0xFFFFFFFF.
struct LocalSizes {
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  bool zip64 = false;  // a Zip64 extra field is present: descriptors hold 64-bit sizes
  bool wide = false;   // the compressed size came from it
  bool known = true;   // no size is left at 0xFFFFFFFF
};

LocalSizes SizesOf(const uint8_t* header) {
  const uint32_t compressed = Le32(header + 18);
  const uint32_t uncompressed = Le32(header + 22);
  LocalSizes sizes{compressed, uncompressed};
  const uint8_t* extra = header + 30 + Le16(header + 26);
  const uint8_t* const extraEnd = extra + Le16(header + 28);
  while (extraEnd - extra >= 4) {
    const uint16_t id = Le16(extra);
    const uint8_t* const body = extra + 4;
    const uint8_t* const bodyEnd = body + Le16(extra + 2);
    if (bodyEnd > extraEnd) break;
    if (id == kZip64Extra) {
      sizes.zip64 = true;
      // The local field holds both sizes, uncompressed first; some writers
      // give only the ones the header left out.
      const bool both = bodyEnd - body >= 16;
      const uint8_t* field = body;
      if (uncompressed == kZip64Size || both) {
        if (uncompressed == kZip64Size && bodyEnd - field >= 8) sizes.uncompressed = Le64(field);
        field += 8;
      }
      if (compressed == kZip64Size && bodyEnd - field >= 8) {
        sizes.compressed = Le64(field);
        sizes.wide = true;
      }
    }
    extra = bodyEnd;
  }
  sizes.known = !(compressed == kZip64Size && !sizes.wide);
  return sizes;
}

struct Descriptor {
  uint32_t crc = 0;
  int64_t length = 0;
};

// The descriptor at `p` (kDescriptorProbe bytes held) when it states these
// sizes: with or without its signature, with 32-bit sizes or, after a Zip64
// extra field, 64-bit ones (tried first then).
bool DescriptorStating(const uint8_t* p, uint64_t compressed, uint64_t uncompressed, bool wideFirst,
                       Descriptor& found) {
  for (const bool wide : {wideFirst, !wideFirst}) {
    for (const bool signature : {true, false}) {
      if (signature && Le32(p) != kDataDescriptor) continue;
      const uint8_t* const fields = p + (signature ? 4 : 0);
      const bool sizes = wide ? Le64(fields + 4) == compressed && Le64(fields + 12) == uncompressed
                              : Le32(fields + 4) == static_cast<uint32_t>(compressed) &&
                                    Le32(fields + 8) == static_cast<uint32_t>(uncompressed);
      if (!sizes) continue;
      found = {Le32(fields), (signature ? 4 : 0) + 4 + (wide ? 16 : 8)};
      return true;
    }
  }
  return false;
}

// Of data that cannot be read (encrypted, or packed by a method zlib does
// not know) only the compressed size is known: the descriptor must then
// carry its signature to be told from the data.
bool SignedDescriptorStating(const uint8_t* p, uint64_t compressed, bool wideFirst,
                             Descriptor& found) {
  if (Le32(p) != kDataDescriptor) return false;
  for (const bool wide : {wideFirst, !wideFirst}) {
    if (wide ? Le64(p + 8) != compressed : Le32(p + 8) != static_cast<uint32_t>(compressed))
      continue;
    found = {Le32(p + 4), 4 + 4 + (wide ? 16 : 8)};
    return true;
  }
  return false;
}

// The CRC-32 of the next `count` bytes, read through; false when they end
// short or the guard's time runs out first (outOfTime then holds).
bool CrcOf(RunCursor& in, int64_t count, const InflateGuard& guard, uint32_t& crc,
           bool& outOfTime) {
  uLong value = crc32(0, nullptr, 0);
  while (count > 0) {
    if (in.Held() == 0 && !in.Need(1)) return false;
    if (guard.OutOfTime(in.Offset())) return outOfTime = true, false;
    const int64_t slice = std::min(in.Held(), count);
    value = crc32(value, in.Data(), static_cast<uInt>(slice));
    in.Advance(slice);
    count -= slice;
  }
  crc = static_cast<uint32_t>(value);
  return true;
}

Refusal WhyNot(Inflated::End end) {
  return end == Inflated::End::Truncated   ? Refusal::Truncated
         : end == Inflated::End::Corrupt   ? Refusal::StructureBroken
         : end == Inflated::End::OutOfTime ? Refusal::DecoderFailed
                                           : Refusal::TooLarge;
}

// The extended rules' walk: every byte read, every entry proved by its
// CRC-32 where it can be, an entry's end found from its own data when a
// descriptor follows it, and Zip64 sizes and records. One entry that fails
// its check leaves the archive kept for its structure: the other entries
// are still worth having. So is an archive whose entries inflate past
// what the guard allows, or whose check runs out of time: the walk then
// stops proving and goes on through the structure alone.
class ProvingWalk {
 public:
  ProvingWalk(RunCursor& in, PackageNames& names)
      : run_(in.Run()), in_(in), names_(names), guard_(run_.Context().checkSeconds) {}

  // The file's length, or -1 when the walk fails (why says why).
  int64_t Walk();
  Refusal why = Refusal::None;
  bool proven = true;  // every entry's data matched its CRC-32
  std::string mimetype;

 private:
  bool Fail(Refusal reason) {
    why = reason;
    return false;
  }
  bool Entry();
  bool DescribedEntry(bool readable, bool stored, bool wideFirst);
  bool SearchDescriptor(bool stored, bool wideFirst, int64_t passed = 0);
  // Proving stops: what is left is walked by its structure alone.
  void StopProving() {
    proven = false;
    proving_ = false;
  }
  bool Central();
  bool Zip64EndRecord();
  bool Zip64Locator();
  int64_t EndRecord(int64_t directoryStart);

  SectorRun& run_;
  RunCursor& in_;
  PackageNames& names_;
  InflateGuard guard_;
  bool proving_ = true;  // entries are still inflated and their CRC-32 checked
  int64_t entries_ = 0;
  int64_t zip64RecordAt_ = -1;
  uint64_t zip64DirectoryStart_ = 0;
  bool located_ = false;  // a locator pointed at the Zip64 end record
};

// The leading entry that names an OpenDocument or EPUB package: stored,
// and short.
constexpr uint64_t kMaxMimetype = 256;

bool ProvingWalk::Entry() {
  if (!in_.Need(30)) return Fail(Refusal::Truncated);
  const uint16_t nameLength = Le16(in_.Data() + 26);
  const int64_t headerLength = 30 + nameLength + Le16(in_.Data() + 28);
  if (!in_.Need(headerLength)) return Fail(Refusal::Truncated);
  const uint8_t* const header = in_.Data();
  const uint16_t flags = Le16(header + 6);
  const uint16_t method = Le16(header + 8);
  const uint32_t statedCrc = Le32(header + 14);
  const LocalSizes sizes = SizesOf(header);
  const bool described = (flags & kFlagDescriptor) != 0;
  const bool readable = !(flags & kFlagEncrypted) && (method == kStored || method == kDeflated);
  const bool namesPackage = entries_++ == 0 && nameLength == 8 &&
                            std::memcmp(header + 30, "mimetype", 8) == 0 && method == kStored &&
                            !described && sizes.compressed <= kMaxMimetype;
  in_.Advance(headerLength);
  if (described) return DescribedEntry(readable, method == kStored, sizes.zip64);
  if (!sizes.known) return Fail(Refusal::StructureBroken);
  const int64_t dataStart = in_.Offset();
  if (sizes.wide && (dataStart > kMaxStreamedLength ||
                     sizes.compressed > static_cast<uint64_t>(kMaxStreamedLength - dataStart)))
    return Fail(Refusal::TooLarge);
  const int64_t compressed = static_cast<int64_t>(sizes.compressed);
  // A file stored in the entry may have been rescued already: it is this
  // archive's content.
  run_.AllowInnerFile(dataStart, compressed);
  if (namesPackage && in_.Need(compressed))
    mimetype.assign(reinterpret_cast<const char*>(in_.Data()), static_cast<size_t>(compressed));
  if (readable && method == kStored && proving_) {
    const int64_t end = in_.Offset() + compressed;
    uint32_t crc = 0;
    bool outOfTime = false;
    if (CrcOf(in_, compressed, guard_, crc, outOfTime)) {
      if (crc != statedCrc || sizes.uncompressed != sizes.compressed) proven = false;
      return true;
    }
    if (!outOfTime) return Fail(Refusal::Truncated);
    StopProving();
    return in_.PassUnread(end - in_.Offset()) || Fail(Refusal::Truncated);
  }
  // An entry that would inflate past what the guard allows is kept
  // unproven, read no further than its structure needs.
  if (!readable || !proving_ || !guard_.Allows(sizes.uncompressed, dataStart + compressed)) {
    proven = false;
    return in_.PassUnread(compressed) || Fail(Refusal::Truncated);
  }
  const Inflated inflated = InflateStream(in_, compressed, guard_);
  if (inflated.end == Inflated::End::Truncated) return Fail(Refusal::Truncated);
  if (inflated.end == Inflated::End::OutOfTime) StopProving();
  if (inflated.end != Inflated::End::Complete || inflated.read != compressed ||
      inflated.crc != statedCrc || inflated.size != sizes.uncompressed)
    proven = false;
  // A stream that broke or ended early leaves the rest of the entry: the
  // stated size places the next record.
  return in_.PassUnread(compressed - inflated.read) || Fail(Refusal::Truncated);
}

bool ProvingWalk::DescribedEntry(bool readable, bool stored, bool wideFirst) {
  // Data not proven is ended by a signed descriptor counting its bytes.
  if (!readable || !proving_) {
    proven = false;
    return SearchDescriptor(false, wideFirst);
  }
  if (stored) return SearchDescriptor(true, wideFirst);
  // Deflate data ends itself: the descriptor follows where it does.
  const Inflated inflated = InflateStream(in_, kMaxStreamedLength - in_.Offset(), guard_);
  if (inflated.end == Inflated::End::TooLarge || inflated.end == Inflated::End::OutOfTime) {
    // Inflated no further: the rest of the data is passed as unreadable.
    if (inflated.end == Inflated::End::OutOfTime) StopProving();
    proven = false;
    return SearchDescriptor(false, wideFirst, inflated.read);
  }
  if (inflated.end != Inflated::End::Complete) return Fail(WhyNot(inflated.end));
  if (!in_.Need(kDescriptorProbe)) return Fail(Refusal::Truncated);
  Descriptor descriptor;
  if (!DescriptorStating(in_.Data(), static_cast<uint64_t>(inflated.read), inflated.size, wideFirst,
                         descriptor))
    return Fail(Refusal::StructureBroken);
  if (descriptor.crc != inflated.crc) proven = false;
  in_.Advance(descriptor.length);
  return true;
}

// Stored data ends where a descriptor follows whose sizes count the bytes
// before it and whose CRC-32 is theirs; data that cannot be read, where a
// signed descriptor counts them. `passed` data bytes lie behind the reader.
bool ProvingWalk::SearchDescriptor(bool stored, bool wideFirst, int64_t passed) {
  const int64_t dataStart = in_.Offset() - passed;
  const int64_t most = kMaxStreamedLength - dataStart;
  DescriptorRecall recall(run_, stored, dataStart, most);
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    const int64_t loadAt = in_.Offset() + in_.Held();
    const bool loads = in_.Held() < kDescriptorProbe;
    if (!in_.Need(kDescriptorProbe)) {
      recall.RanOut(in_.Offset() + in_.Held());
      return Fail(Refusal::Truncated);
    }
    if (loads) recall.Loaded(loadAt);
    // The search is the structure walk itself: past the time, the file is
    // given up.
    if (guard_.OutOfTime(in_.Offset())) return Fail(Refusal::DecoderFailed);
    const uint8_t* const p = in_.Data();
    const int64_t probes =
        std::min(in_.Held() - kDescriptorProbe + 1, recall.Limit() - in_.Offset());
    Descriptor found;
    int64_t i = 0;
    for (; i < probes; ++i) {
      const uint64_t size = static_cast<uint64_t>(passed + i);
      if (passed + i > most) return Fail(Refusal::TooLarge);
      if (stored ? DescriptorStating(p + i, size, size, wideFirst, found)
                 : SignedDescriptorStating(p + i, size, wideFirst, found))
        break;
      recall.Note(in_.Offset() + i, p + i);
    }
    if (stored) crc = crc32(crc, p, static_cast<uInt>(i));
    in_.Advance(i);
    passed += i;
    if (i == probes) {
      // Where an earlier search read on from here, what it learnt answers.
      if (in_.Offset() == recall.Limit() && !recall.Resume()) return Fail(Refusal::Truncated);
      continue;
    }
    if (!stored || found.crc == crc) {
      if (!stored) proven = false;
      in_.Advance(found.length);
      return true;
    }
    // Sizes that match by chance: the byte is data.
    recall.Note(in_.Offset(), p + i);
    crc = crc32(crc, p + i, 1);
    in_.Advance(1);
    ++passed;
  }
}

bool ProvingWalk::Central() {
  if (!in_.Need(46)) return Fail(Refusal::Truncated);
  const uint16_t nameLength = Le16(in_.Data() + 28);
  const int64_t length = 46 + nameLength + Le16(in_.Data() + 30) + Le16(in_.Data() + 32);
  if (!in_.Need(length)) return Fail(Refusal::Truncated);
  names_.See(in_.Data() + 46, nameLength);
  in_.Advance(length);
  return true;
}

// Its extensible data is seldom used; a record stating more than this is
// damage.
constexpr uint64_t kMaxZip64EndRecord = 1048576;

bool ProvingWalk::Zip64EndRecord() {
  if (!in_.Need(56)) return Fail(Refusal::Truncated);
  const uint64_t size = Le64(in_.Data() + 4);  // of what follows the field
  if (size < 44 || size > kMaxZip64EndRecord) return Fail(Refusal::StructureBroken);
  zip64RecordAt_ = in_.Offset();
  zip64DirectoryStart_ = Le64(in_.Data() + 48);
  if (!in_.Need(12 + static_cast<int64_t>(size))) return Fail(Refusal::Truncated);
  in_.Advance(12 + static_cast<int64_t>(size));
  return true;
}

bool ProvingWalk::Zip64Locator() {
  if (!in_.Need(20)) return Fail(Refusal::Truncated);
  // Counted from the archive's first byte, as the directory's start is.
  if (zip64RecordAt_ < 0 || Le64(in_.Data() + 8) != static_cast<uint64_t>(zip64RecordAt_))
    return Fail(Refusal::StructureBroken);
  located_ = true;
  in_.Advance(20);
  return true;
}

int64_t ProvingWalk::EndRecord(int64_t directoryStart) {
  if (!in_.Need(22)) return Fail(Refusal::Truncated), -1;
  const int64_t length = 22 + int64_t{Le16(in_.Data() + 20)};
  const uint32_t stated = Le32(in_.Data() + 16);
  if (stated != kZip64Size && stated != directoryStart) return Fail(Refusal::StructureBroken), -1;
  if (zip64RecordAt_ >= 0 &&
      (!located_ || zip64DirectoryStart_ != static_cast<uint64_t>(directoryStart)))
    return Fail(Refusal::StructureBroken), -1;
  if (!in_.Need(length)) return Fail(Refusal::Truncated), -1;
  in_.Advance(length);
  return in_.Offset();
}

// As WalkRecords, a walk that finds the central directory elsewhere than
// where the end records place it began at a later entry.
int64_t ProvingWalk::Walk() {
  int64_t directoryStart = -1;  // file offset of the first record after the entries
  for (;;) {
    if (!in_.Need(4)) return Fail(Refusal::Truncated), -1;
    const uint32_t signature = Le32(in_.Data());
    if (signature != kLocalHeader && directoryStart < 0) directoryStart = in_.Offset();
    bool walked = false;
    switch (signature) {
      case kLocalHeader:
        walked = Entry();
        break;
      case kCentralHeader:
        walked = Central();
        break;
      case kDigitalSignature:
        walked = in_.Need(6) && in_.Need(6 + Le16(in_.Data() + 4));
        if (walked) in_.Advance(6 + Le16(in_.Data() + 4));
        if (!walked) why = Refusal::Truncated;
        break;
      case kZip64EndRecord:
        walked = Zip64EndRecord();
        break;
      case kZip64Locator:
        walked = Zip64Locator();
        break;
      case kEndOfCentralDirectory:
        return EndRecord(directoryStart);
      default:
        return Fail(Refusal::StructureBroken), -1;
    }
    if (!walked) return -1;
  }
}

enum class Naming { Zip, Corel, Ooxml };

CarveResult CarveClassic(ScanContext& context, int64_t startOffset, Bodies bodies, Naming naming) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  if (!in.Need(4) || Le32(in.Data()) != kLocalHeader)
    return CarveResult::Refused(Refusal::Signature);
  PackageNames names;
  Refusal why = Refusal::None;
  const int64_t length = WalkRecords(in, bodies, names, why);
  if (length < 0) return CarveResult::Refused(why);
  run.Commit();
  const char* extension =
      naming == Naming::Corel ? ".CDR" : names.Extension(naming == Naming::Ooxml);
  KeepFile(context, {.place = PlaceOf(run, length), .extension = extension});
  return CarveResult::Accepted(length);
}

// Under the extended rules: the proving walk, then, should it fail, the
// classic one, whose archives these rules keep too (by their structure).
CarveResult CarveProving(ScanContext& context, int64_t startOffset, Bodies bodies, Naming naming) {
  Refusal why = Refusal::None;
  {
    SectorRun run(context, startOffset);
    if (!run.Begin()) return run.NotBegun();
    RunCursor in(run);
    if (!in.Need(4) || Le32(in.Data()) != kLocalHeader)
      return CarveResult::Refused(Refusal::Signature);
    PackageNames names;
    ProvingWalk walk(in, names);
    const int64_t length = walk.Walk();
    if (length >= 0) {
      run.TrimRun(length);
      run.Commit();
      const char* extension = naming == Naming::Corel
                                  ? ".CDR"
                                  : names.ExtendedExtension(naming == Naming::Ooxml, walk.mimetype);
      return KeepFile(context, {.place = PlaceOf(run, length),
                                .extension = extension,
                                .proof = walk.proven ? Proof::WalkDecoded : Proof::Structure});
    }
    why = walk.why;
  }
  const CarveResult classic = CarveClassic(context, startOffset, bodies, naming);
  return classic.Kept() ? CarveResult::Accepted(classic.length, Verdict::Structure)
                        : RefusedCheck(context, why);
}

CarveResult CarveZipFamily(ScanContext& context, int64_t startOffset, Bodies bodies,
                           Naming naming) {
  return Includes(context.settings.rules, RuleSet::Extended)
             ? CarveProving(context, startOffset, bodies, naming)
             : CarveClassic(context, startOffset, bodies, naming);
}

FileTypeCode RecogniseZip(const uint8_t* s) {
  if (Le32(s) != kLocalHeader) return kNoType;
  if (std::memcmp(s + 30, "[Content_Types].xml", 19) == 0) return Ooxml;
  if (std::memcmp(s + 30, "content/riffData.cdr", 20) == 0) return CorelZip;
  return Zip;
}

// A local header and the first entry's name.
constexpr SampleBytes kZipStart[] = {{.at = 0, .bytes = "PK\x03\x04"},
                                     {.at = 30, .bytes = "photo.jpg"}};
constexpr SampleBytes kCorelStart[] = {{.at = 0, .bytes = "PK\x03\x04"},
                                       {.at = 30, .bytes = "content/riffData.cdr"}};
constexpr SampleBytes kOoxmlStart[] = {{.at = 0, .bytes = "PK\x03\x04"},
                                       {.at = 30, .bytes = "[Content_Types].xml"}};
constexpr TypeCodeRole kZipCodes[] = {
    {.code = Zip, .carve = CarveZip, .pass = CarvePass::First, .sample = kZipStart},
    {.code = CorelZip, .carve = CarveCorelZip, .pass = CarvePass::First, .sample = kCorelStart},
    {.code = Ooxml, .carve = CarveOoxml, .pass = CarvePass::First, .sample = kOoxmlStart},
};
constexpr const char* kZipExtensions[] = {".DOCX", ".XLSX", ".PPTX", ".ZIP",  ".CDR", ".ODT",
                                          ".ODS",  ".ODP",  ".ODG",  ".EPUB", ".JAR", ".APK"};

}  // namespace

constinit const FileFormat kZipFileFormat{
    .name = "ZIP",
    .recognise = RecogniseZip,
    .leadBytes = "P",
    .codes = kZipCodes,
    .extensions = kZipExtensions,
};

CarveResult CarveZip(ScanContext& context, int64_t startOffset) {
  return CarveZipFamily(context, startOffset, Bodies::Skip, Naming::Zip);
}

CarveResult CarveCorelZip(ScanContext& context, int64_t startOffset) {
  return CarveZipFamily(context, startOffset, Bodies::Skip, Naming::Corel);
}

CarveResult CarveOoxml(ScanContext& context, int64_t startOffset) {
  return CarveZipFamily(context, startOffset, Bodies::Read, Naming::Ooxml);
}

}  // namespace snapsalvage
