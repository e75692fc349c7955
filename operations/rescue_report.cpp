/*
 * Turns a finished scan into its reports. MakeRescueReport gathers the summary, the source's
 * geometry and identity, and the settings into one RescueReport. RescueReportXml renders that as
 * DFXML, with the program's own elements in a second namespace. RescueReportCsv renders one row
 * per file. WriteRescueReport puts both into the output folder through PendingReport temporaries,
 * and the real names are taken only once both sets of bytes are on disk. ReportSummaryTable and
 * RefusalTable give the console's per-type and per-refusal tables. Under RuleSet::Extended the XML
 * and CSV also carry refusals and verdicts.
 */
#include "operations/rescue_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QXmlStreamWriter>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "scan/date_time.h"
#include "scan/output_folder.h"
#include "source/storage_identity.h"
#include "source/write_fully.h"
#include "texts/cli_texts.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"
#include "texts/version.h"

namespace snapsalvage {

namespace {

// Each namespace is declared once on the root, and elements are started with the same URI strings,
// so QXmlStreamWriter reuses the declared prefix: none for DFXML, "dc" and "snapsalvage" for the
// others.
const QString kDfxmlNamespace =
    QStringLiteral("http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML");
const QString kDublinCoreNamespace = QStringLiteral("http://purl.org/dc/elements/1.1/");
const QString kOwnNamespace = QStringLiteral("urn:snapsalvage:report:1");

// A path may hold bytes that XML cannot carry at all.
QString XmlText(const std::string& text) {
  QString result = QString::fromStdString(text);
  for (QChar& c : result)
    if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
      c = QChar::ReplacementCharacter;
  return result;
}

// Every integer in the reports passes through here as qlonglong, so one QString::number overload
// serves all widths.
QString Number(int64_t value) {
  return QString::number(static_cast<qlonglong>(value));
}

// Milliseconds are kept for the conversion, but ISODate prints whole seconds. Moving to a fixed
// offset equal to the local one makes the text end in that offset, such as +02:00, so the time is
// unambiguous elsewhere.
QString IsoTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms.count());
  return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

// Quoting in the usual CSV way, only when needed: a field holding a comma, quote, CR or LF is
// wrapped in quotes, and inner quotes are doubled. For example, a"b becomes "a""b".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string ShootingTimeText(double dateTime, char separator) {
  // The negated comparison also rejects NaN, as well as zero or negative values that mean no date.
  if (!(dateTime > 0)) return {};
  const CivilDateTime t = DecodeDateTime(dateTime);
  // The year is limited to 1..9999, so %04d always gives four digits and the 32-byte buffer is
  // never short.
  if (t.year < 1 || t.year > 9999) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day,
                separator, t.hour, t.minute, t.second);
  return text;
}

// Copies everything the writers need, so rendering and writing no longer touch the source or
// settings.
RescueReport MakeRescueReport(const ScanSummary& summary, const SourceDevice& source,
                              const ScanSettings& settings) {
  RescueReport report;
  const std::string title = UiText(UiSlot::ProgramTitle);
  const std::string versionSuffix = " " SNAPSALVAGE_VERSION;
  // The title may end in " " plus the version. That suffix is cut off so that program and version
  // are separate fields, not the version twice.
  report.program =
      title.ends_with(versionSuffix) ? title.substr(0, title.size() - versionSuffix.size()) : title;
  report.version = SNAPSALVAGE_VERSION;
  report.source = source.displayName;
  // This is true only when the source is open and FileIdentity filled in device and inode.
  // WriteRescueReport later uses them to refuse a report path that is the source image itself.
  report.sourceIsFile =
      source.IsOpen() && source.source->FileIdentity(report.sourceDevice, report.sourceInode);
  report.fileSystem = FileSystemName(source.active.fsType);
  report.bytesPerSector = source.active.bytesPerSector;
  // Zero or unset sectors per cluster is reported as 1.
  report.sectorsPerCluster =
      source.active.sectorsPerCluster > 1 ? source.active.sectorsPerCluster : 1;
  report.clusterPhase = summary.phaseUsed;
  report.firstSector = settings.firstSector;
  report.lastSector = settings.lastSector;
  report.outputFolder = settings.outputFolder;
  report.reportOnly = settings.reportOnly;
  report.rules = settings.rules;
  report.stopped = summary.stopped;
  report.failedWrites = summary.failedWrites;
  report.unreadableSectors = summary.unreadableSectors;
  report.sourceEndedAt = summary.sourceEndedAt;
  report.readRetries = summary.readRetries;
  // The files-affected count is kept only when some read trouble was actually met; otherwise the
  // report says 0.
  report.filesMayBeAffected = summary.ReadTroubleMet() ? summary.filesMayBeAffected : 0;
  report.namesRefused = summary.namesRefused;
  report.decoderFailures = summary.decoderFailures;
  report.damagedFiles = summary.damagedFiles;
  report.reassembledFiles = summary.reassembledFiles;
  report.started = summary.started;
  report.ended = summary.ended;
  report.refusals = summary.refusals;
  report.files = summary.files;
  return report;
}

// These names are XML attribute values. Refusal::None, and any value outside the cases, gives
// "none".
const char* RefusalName(Refusal why) {
  switch (why) {
    case Refusal::None:
      break;
    case Refusal::Signature:
      return "signature";
    case Refusal::FirstSectorTaken:
      return "first_sector_taken";
    case Refusal::Unreadable:
      return "unreadable";
    case Refusal::Truncated:
      return "truncated";
    case Refusal::StructureBroken:
      return "structure_broken";
    case Refusal::TooLarge:
      return "too_large";
    case Refusal::ValidationFailed:
      return "validation_failed";
    case Refusal::Thumbnail:
      return "thumbnail";
    case Refusal::DecoderFailed:
      return "decoder_failed";
  }
  return "none";
}

// Verdict::None and Verdict::Structure both come out as "structure", as does any value outside the
// cases.
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Decoded:
      return "decoded";
    case Verdict::Damaged:
      return "damaged";
    case Verdict::Partial:
      return "partial";
    case Verdict::None:
    case Verdict::Structure:
      break;
  }
  return "structure";
}

// Element order: metadata, creator (with start_time), source, then the program's own scan element
// (with end_time and the counts), then one fileobject per file. The writer is given a QByteArray,
// so the result is UTF-8 text.
std::string RescueReportXml(const RescueReport& report) {
  QByteArray bytes;
  QXmlStreamWriter xml(&bytes);
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(2);
  xml.writeStartDocument();
  xml.writeDefaultNamespace(kDfxmlNamespace);
  xml.writeNamespace(kDublinCoreNamespace, QStringLiteral("dc"));
  xml.writeNamespace(kOwnNamespace, QStringLiteral("snapsalvage"));
  xml.writeStartElement(kDfxmlNamespace, QStringLiteral("dfxml"));
  xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.1.0"));

  xml.writeStartElement(kDfxmlNamespace, QStringLiteral("metadata"));
  xml.writeTextElement(kDublinCoreNamespace, QStringLiteral("type"),
                       QStringLiteral("Carve Report"));
  xml.writeEndElement();

  xml.writeStartElement(kDfxmlNamespace, QStringLiteral("creator"));
  xml.writeTextElement(kDfxmlNamespace, QStringLiteral("program"), XmlText(report.program));
  xml.writeTextElement(kDfxmlNamespace, QStringLiteral("version"), XmlText(report.version));
  xml.writeStartElement(kDfxmlNamespace, QStringLiteral("execution_environment"));
  xml.writeTextElement(kDfxmlNamespace, QStringLiteral("start_time"), IsoTime(report.started));
  xml.writeEndElement();
  xml.writeEndElement();

  xml.writeStartElement(kDfxmlNamespace, QStringLiteral("source"));
  xml.writeTextElement(kDfxmlNamespace, QStringLiteral("image_filename"), XmlText(report.source));
  xml.writeEndElement();

  xml.writeStartElement(kOwnNamespace, QStringLiteral("scan"));
  xml.writeAttribute(QStringLiteral("mode"),
                     report.reportOnly ? QStringLiteral("report-only") : QStringLiteral("rescue"));
  xml.writeAttribute(QStringLiteral("stopped"),
                     report.stopped ? QStringLiteral("1") : QStringLiteral("0"));
  // The rules attribute, the refusals element and per-file verdicts appear only under Extended, so
  // Classic reports keep their shape.
  const bool extended = report.rules == RuleSet::Extended;
  if (extended) xml.writeAttribute(QStringLiteral("rules"), QStringLiteral("extended"));
  xml.writeTextElement(kOwnNamespace, QStringLiteral("end_time"), IsoTime(report.ended));
  // writeEmptyElement leaves the element open for attributes. They must follow at once, before the
  // next element is started.
  xml.writeEmptyElement(kOwnNamespace, QStringLiteral("geometry"));
  xml.writeAttribute(QStringLiteral("file_system"), QString::fromStdString(report.fileSystem));
  xml.writeAttribute(QStringLiteral("sector_size"), Number(report.bytesPerSector));
  xml.writeAttribute(QStringLiteral("sectors_per_cluster"), Number(report.sectorsPerCluster));
  xml.writeAttribute(QStringLiteral("cluster_phase"), Number(report.clusterPhase));
  xml.writeEmptyElement(kOwnNamespace, QStringLiteral("range"));
  xml.writeAttribute(QStringLiteral("first_sector"), Number(report.firstSector));
  xml.writeAttribute(QStringLiteral("last_sector"), Number(report.lastSector));
  xml.writeTextElement(kOwnNamespace, QStringLiteral("output_folder"),
                       XmlText(report.outputFolder));
  // failed_writes and unreadable_sectors are always written, even at zero.
  xml.writeTextElement(kOwnNamespace, QStringLiteral("failed_writes"), Number(report.failedWrites));
  xml.writeTextElement(kOwnNamespace, QStringLiteral("unreadable_sectors"),
                       Number(report.unreadableSectors));
  // The range above was not all there: say where the source stopped.
  if (report.sourceEndedAt >= 0)
    xml.writeTextElement(kOwnNamespace, QStringLiteral("source_ended_at_sector"),
                         Number(report.sourceEndedAt));
  // The counts below are left out when zero, so a missing element means none.
  const auto countWhenMet = [&](const char* name, int64_t count) {
    if (count > 0) xml.writeTextElement(kOwnNamespace, QLatin1String(name), Number(count));
  };
  countWhenMet("read_retries", report.readRetries);
  countWhenMet("files_meeting_read_errors", report.filesMayBeAffected);
  countWhenMet("names_refused", report.namesRefused);
  countWhenMet("decoder_failures", report.decoderFailures);
  countWhenMet("damaged_files", report.damagedFiles);
  countWhenMet("reassembled_files", report.reassembledFiles);
  if (extended) {
    // Every start given up, so that a file a decoder crashed on is
    // accounted for rather than silently missing.
    xml.writeStartElement(kOwnNamespace, QStringLiteral("refusals"));
    // why starts at 1 to skip Refusal::None at index 0, and zero counts are skipped. An Extended
    // scan with no refusals still writes an empty refusals element.
    for (const auto& [format, counts] : report.refusals.ByFormat())
      for (int why = 1; why < kRefusalKinds; ++why) {
        if (counts[static_cast<size_t>(why)] == 0) continue;
        xml.writeEmptyElement(kOwnNamespace, QStringLiteral("refused"));
        xml.writeAttribute(QStringLiteral("format"), XmlText(format));
        xml.writeAttribute(QStringLiteral("reason"),
                           QString::fromLatin1(RefusalName(static_cast<Refusal>(why))));
        xml.writeAttribute(QStringLiteral("count"), Number(counts[static_cast<size_t>(why)]));
      }
    xml.writeEndElement();
  }
  xml.writeEndElement();

  // Files come in the summary's order, by their places on the source.
  for (const RescuedRecord& file : report.files) {
    xml.writeStartElement(kDfxmlNamespace, QStringLiteral("fileobject"));
    xml.writeTextElement(kDfxmlNamespace, QStringLiteral("filename"), XmlText(file.name));
    xml.writeTextElement(kDfxmlNamespace, QStringLiteral("name_type"), QStringLiteral("r"));
    xml.writeTextElement(kDfxmlNamespace, QStringLiteral("filesize"), Number(file.size));
    xml.writeStartElement(kDfxmlNamespace, QStringLiteral("byte_runs"));
    // Each run maps len bytes at img_offset on the source to file_offset in the rescued file. A
    // reassembled file has one run per fragment.
    for (const ByteRun& run : file.runs) {
      xml.writeEmptyElement(kDfxmlNamespace, QStringLiteral("byte_run"));
      // "offset" as the older tools write it, "file_offset" as the schema names it.
      xml.writeAttribute(QStringLiteral("offset"), Number(run.fileOffset));
      xml.writeAttribute(QStringLiteral("file_offset"), Number(run.fileOffset));
      xml.writeAttribute(QStringLiteral("img_offset"), Number(run.imageOffset));
      xml.writeAttribute(QStringLiteral("len"), Number(run.length));
    }
    xml.writeEndElement();
    xml.writeStartElement(kDfxmlNamespace, QStringLiteral("hashdigest"));
    xml.writeAttribute(QStringLiteral("type"), QStringLiteral("sha256"));
    // The digest text is written as it stands, without XmlText.
    xml.writeCharacters(QString::fromStdString(file.sha256));
    xml.writeEndElement();
    xml.writeTextElement(kOwnNamespace, QStringLiteral("type"), XmlText(file.type));
    const std::string shot = ShootingTimeText(file.shootingTime);
    if (!shot.empty())
      xml.writeTextElement(kOwnNamespace, QStringLiteral("shooting_time"),
                           QString::fromStdString(shot));
    if (file.truncated)
      xml.writeTextElement(kOwnNamespace, QStringLiteral("truncated"), QStringLiteral("1"));
    // Said under either rules: a file its decoder found damaged is no
    // rescued file, whatever else the report gives of it.
    if (file.Broken())
      xml.writeTextElement(kOwnNamespace, QStringLiteral("damaged"), QStringLiteral("1"));
    if (file.reassembled) {
      xml.writeEmptyElement(kOwnNamespace, QStringLiteral("reassembled"));
      // The fragment count is the number of byte runs, the same figure the CSV's fragments column
      // gives.
      xml.writeAttribute(QStringLiteral("fragments"),
                         Number(static_cast<int64_t>(file.runs.size())));
    }
    if (extended)
      xml.writeTextElement(kOwnNamespace, QStringLiteral("verdict"),
                           QString::fromLatin1(VerdictName(file.verdict)));
    xml.writeEndElement();
  }
  xml.writeEndElement();
  xml.writeEndDocument();
  return bytes.toStdString();
}

namespace {

// The CSV's note: what a user must know of a file before trusting it.
std::string NoteOf(const RescuedRecord& file) {
  // Flags are space-separated, never comma-separated, so the note needs no CSV quoting. For
  // example, a truncated, damaged file rebuilt from 3 runs reads "truncated damaged fragments=3".
  std::string note = file.truncated ? "truncated" : "";
  if (file.Broken()) note += note.empty() ? "damaged" : " damaged";
  if (file.reassembled)
    note += (note.empty() ? "fragments=" : " fragments=") + std::to_string(file.runs.size());
  return note;
}

}  // namespace

// Name and type go through CsvField. The other columns are numbers, digests, dates and notes that
// hold no comma. Under Extended a verdict column is added after note.
std::string RescueReportCsv(const RescueReport& report) {
  const bool extended = report.rules == RuleSet::Extended;
  std::string csv = "name,type,first sector,size,sha256,shooting time,fragments,note";
  csv += extended ? ",verdict\n" : "\n";
  for (const RescuedRecord& file : report.files) {
    // The first sector is the first run's byte offset divided by the sector size: 1048576 / 512
    // gives 2048. It is empty when a file has no runs.
    const std::string first =
        file.runs.empty() ? std::string()
                          : std::to_string(file.runs.front().imageOffset / report.bytesPerSector);
    csv += CsvField(file.name) + ',' + CsvField(file.type) + ',' + first + ',' +
           std::to_string(file.size) + ',' + file.sha256 + ',' +
           ShootingTimeText(file.shootingTime, ' ') + ',' + std::to_string(file.runs.size()) + ',' +
           NoteOf(file) +
           (extended ? std::string(",") + VerdictName(file.verdict) : std::string()) + '\n';
  }
  return csv;
}

namespace {

// One report file on its way in: a temporary name in the output folder until
// its bytes are on the disk, then its real name. Removed unless committed.
class PendingReport {
 public:
  // The path is a plain concatenation, so folderPath must already end in a separator, as
  // report.outputFolder does for the other paths built from it.
  PendingReport(OutputFolder& folder, std::string folderPath, std::string name)
      : folder_(folder), name_(std::move(name)), path_(std::move(folderPath) + name_) {}
  // This closes a descriptor left by a failed Write. It also removes the temporary file whenever
  // Commit did not succeed, including every early return in WriteRescueReport.
  ~PendingReport() {
    if (fd_ >= 0) close(fd_);
    if (made_) folder_.Discard(name_);
  }
  PendingReport(const PendingReport&) = delete;
  PendingReport& operator=(const PendingReport&) = delete;

  const std::string& Path() const { return path_; }
  bool NameHeldByOther() const {
    return folder_.StateOf(name_) == OutputFolder::NameState::HeldByOther;
  }

  // False with errno set when the bytes cannot all reach the disk.
  bool Write(const std::string& content) {
    // made_ is set as soon as the temporary exists, so any later failure still gets it discarded.
    fd_ = folder_.CreateTemporary(name_);
    if (fd_ < 0) return false;
    made_ = true;
    if (!WriteFully(fd_, reinterpret_cast<const uint8_t*>(content.data()), content.size())) {
      // WriteFully may fail without setting errno. In that case a full disk is assumed, so the
      // caller has a reason to show.
      if (errno == 0) errno = ENOSPC;
      return false;
    }
    // fsync comes before the name is taken, so a renamed report never has bytes still in the
    // cache.
    if (fsync(fd_) != 0) return false;
    // fd_ is cleared before close, so the destructor never closes the descriptor a second time,
    // even if close fails.
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

  // After a successful commit the file keeps its name, and the destructor leaves it alone.
  bool Commit() {
    if (!folder_.Commit(name_)) return false;
    made_ = false;
    return true;
  }

 private:
  OutputFolder& folder_;
  std::string name_;
  std::string path_;
  bool made_ = false;
  int fd_ = -1;
};

// Device and inode are compared, not names, so a report path that reaches the source image by
// another spelling or link is still caught.
bool IsSourceFile(const RescueReport& report, const std::string& path) {
  return report.sourceIsFile && IsSameFile(path, report.sourceDevice, report.sourceInode);
}

}  // namespace

// On failure, failedPath and reason describe the first file that went wrong, and false is
// returned. Any temporaries already made are discarded as pending goes out of scope.
bool WriteRescueReport(const RescueReport& report, std::string& failedPath, std::string& reason) {
  const std::pair<const char*, std::string> outputs[] = {
      {kReportXmlName, RescueReportXml(report)},
      {kReportCsvName, RescueReportCsv(report)},
  };
  // Both are written before either takes its name, so that a full disk
  // leaves the earlier pair of reports, never a new one beside an old one.
  OutputFolder folder;
  if (!folder.Open(report.outputFolder)) {
    // If the folder cannot be opened, the XML path is named as the one that failed.
    failedPath = report.outputFolder + outputs[0].first;
    reason = std::strerror(errno);
    return false;
  }
  // The entries are held by pointer because PendingReport can be neither copied nor moved, and
  // push_back may reallocate the vector.
  std::vector<std::unique_ptr<PendingReport>> pending;
  for (const auto& [name, content] : outputs) {
    pending.push_back(std::make_unique<PendingReport>(folder, report.outputFolder, name));
    PendingReport& file = *pending.back();
    // errno is cleared so a failure that sets nothing is not reported with an earlier error. The
    // EIO fallback covers that case.
    errno = 0;
    if (IsSourceFile(report, file.Path())) {
      failedPath = file.Path();
      reason = UiText(UiSlot::OutputOnSource);  // the source image itself has that name
      return false;
    }
    if (file.NameHeldByOther()) {
      failedPath = file.Path();
      reason = StatusMessage(StatusText::NameHeldByOther);
      return false;
    }
    if (!file.Write(content)) {
      failedPath = file.Path();
      reason = std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
  }
  for (const auto& file : pending) {
    if (!file->Commit()) {
      failedPath = file->Path();
      reason = std::strerror(errno);
      return false;
    }
  }
  // The new names reach the disk with the folder's own entry.
  folder.Sync();
  return true;
}

// std::map orders the types by name. The total line comes last, after a heading that says whether
// the files were written or only reported.
std::string ReportSummaryTable(const RescueReport& report) {
  struct Total {
    int64_t files = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, Total> byType;
  Total all;
  for (const RescuedRecord& file : report.files) {
    Total& total = byType[file.type];
    ++total.files;
    total.bytes += file.size;
    ++all.files;
    all.bytes += file.size;
  }
  std::string table =
      CliMessage(report.reportOnly ? CliText::FilesReportOnly : CliText::FilesWritten);
  table += '\n';
  // The formats give 8, 8 and 14 columns. snprintf cuts any line that would pass 96 bytes, so a
  // very long type name is shortened, not overflowed.
  char line[96];
  const auto add = [&](const std::string& type, const Total& total) {
    std::snprintf(line, sizeof line, "  %-8s %8lld %14lld\n", type.c_str(),
                  static_cast<long long>(total.files), static_cast<long long>(total.bytes));
    table += line;
  };
  std::snprintf(line, sizeof line, "  %-8s %8s %14s\n", CliMessage(CliText::SummaryType),
                CliMessage(CliText::SummaryFiles), CliMessage(CliText::SummaryBytes));
  table += line;
  for (const auto& [type, total] : byType) add(type, total);
  add(CliMessage(CliText::SummaryTotal), all);
  return table;
}

// Gives one line per format: its total, then each non-zero reason in kReasons order. Formats with
// no refusals are skipped, and the heading appears only when at least one line does.
std::string RefusalTable(const RefusalCounts& refusals) {
  // In the order a user asks about them: a picture's own faults first.
  static constexpr std::pair<Refusal, CliText> kReasons[] = {
      {Refusal::Thumbnail, CliText::RefusedThumbnail},
      {Refusal::ValidationFailed, CliText::RefusedValidationFailed},
      {Refusal::DecoderFailed, CliText::RefusedDecoderFailed},
      {Refusal::TooLarge, CliText::RefusedTooLarge},
      {Refusal::StructureBroken, CliText::RefusedStructureBroken},
      {Refusal::Truncated, CliText::RefusedTruncated},
      {Refusal::Unreadable, CliText::RefusedUnreadable},
      {Refusal::FirstSectorTaken, CliText::RefusedFirstSectorTaken},
      {Refusal::Signature, CliText::RefusedSignature},
  };
  std::string table;
  for (const auto& [format, counts] : refusals.ByFormat()) {
    int64_t total = 0;
    std::string reasons;
    for (const auto& [why, text] : kReasons) {
      const int64_t count = counts[static_cast<size_t>(why)];
      if (count == 0) continue;
      total += count;
      if (!reasons.empty()) reasons += ", ";
      reasons +=
          FormatCliMessage(CliText::RefusalCount, static_cast<long long>(count), CliMessage(text));
    }
    if (total == 0) continue;
    table += FormatCliMessage(CliText::RefusalLine, format.c_str(), static_cast<long long>(total),
                              reasons.c_str());
    table += '\n';
  }
  if (table.empty()) return table;
  return std::string(CliMessage(CliText::RefusalsHeading)) + '\n' + table;
}

}  // namespace snapsalvage
