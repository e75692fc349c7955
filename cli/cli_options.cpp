#include "cli/cli_options.h"

#include <cstring>
#include <sstream>

#include "scan/date_time.h"

namespace snapsalvage {

const char* const kCliUsage =
    "usage:\n"
    "  snapsalvage-cli rescue SOURCE OUTPUT_FOLDER [options]\n"
    "  snapsalvage-cli backup SOURCE IMAGE_FILE [--first N] [--last N] [--force]\n"
    "  snapsalvage-cli info SOURCE\n"
    "  snapsalvage-cli view SOURCE SECTOR\n"
    "\n"
    "SOURCE is a disk-image file or a block device; it is only ever read.\n"
    "rescue options (defaults as the window's):\n"
    "  --types LIST         jpg,bmp,png,raw (default jpg,raw)\n"
    "  --reason R           deleted | formatted | repartitioned\n"
    "  --fs F               fat | fat32 | ntfs | exfat | other (previous file system)\n"
    "  --cluster SIZE       0.5K 1K 2K 4K 8K 16K 32K 64K 128K\n"
    "  --first N, --last N  sector range, inclusive (default: the whole source)\n"
    "  --from DATE, --to DATE\n"
    "                       shooting-date range, YYYY-MM-DD; \"\" for no limit\n"
    "                       (default 1990-01-01 to 2099-12-31)\n"
    "  --undated yes|no     also rescue photos without a shooting time (default yes)\n"
    "  --report-only        scan and validate as a rescue does, write no file, only\n"
    "                       the report (snapsalvage-report.xml and .csv)\n"
    "rescue writes snapsalvage-report.xml (DFXML) and snapsalvage-report.csv into\n"
    "OUTPUT_FOLDER: every rescued file with its size, SHA-256 and sectors. One\n"
    "rescue at a time writes into a folder.\n"
    "backup copies the sector range (default: the whole source) into a new image\n"
    "file; unreadable sectors become zeros. It refuses an existing file unless\n"
    "--force is given. Ctrl-C cancels it; the image then holds the sectors copied.\n"
    "Exit codes: 0 done; 1 usage; 2 data file; 3 cannot open the source or it is\n"
    "empty; 4-10 a refused choice; 11 unreadable sector (view); 12 image on the\n"
    "source; 13 no space; 14 files not written; 15 backup with bad sectors;\n"
    "16 report not written; 17 unreadable sectors or the source ended early;\n"
    "18 output folder in use; 19 image file exists; 20 image file cannot be\n"
    "created; 130 interrupted.\n";

double CliDateValue(const std::string& text, double emptyValue) {
  if (text.empty()) return emptyValue;
  double value = 0;
  return ParseIsoDate(text.c_str(), value) ? value : kBadDate;
}

namespace {

int IndexOf(const std::string& value, std::initializer_list<const char*> names) {
  int i = 0;
  for (const char* name : names) {
    if (value == name) return i;
    ++i;
  }
  return -1;
}

bool ParseTypes(const std::string& list, uint32_t& mask, std::string& error) {
  mask = 0;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    const int index = IndexOf(item, {"jpg", "bmp", "png", "raw"});
    if (index < 0) {
      error = "unknown type '" + item + "' (jpg, bmp, png, raw)";
      return false;
    }
    static const uint32_t kBits[] = {kTypeJpeg, kTypeBmp, kTypePng, kTypeRaw};
    mask |= kBits[index];
  }
  return true;
}

}  // namespace

bool ParseCliOptions(int argc, char** argv, CliOptions& o, std::string& error) {
  std::vector<std::string> positional;
  std::string from = "1990-01-01", to = "2099-12-31";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      o.command = CliCommand::Help;
      return true;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--report-only") {
      o.reportOnly = true;
      continue;
    }
    if (arg == "--force") {
      o.force = true;
      continue;
    }
    if (i + 1 >= argc) {
      error = "option " + arg + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--types") {
      if (!ParseTypes(value, o.request.typeMask, error)) return false;
    } else if (arg == "--reason") {
      const int item = IndexOf(value, {"deleted", "formatted", "repartitioned"});
      if (item < 0) return error = "unknown reason '" + value + "'", false;
      o.reasonItem = item;
    } else if (arg == "--fs") {
      const int item = IndexOf(value, {"fat", "fat32", "ntfs", "exfat", "other"});
      if (item < 0) return error = "unknown file system '" + value + "'", false;
      o.fsItem = item;
    } else if (arg == "--cluster") {
      const int item =
          IndexOf(value, {"0.5K", "1K", "2K", "4K", "8K", "16K", "32K", "64K", "128K"});
      if (item < 0) return error = "unknown cluster size '" + value + "'", false;
      o.clusterItem = item;
    } else if (arg == "--first") {
      o.request.firstSectorText = value;
      o.firstGiven = true;
    } else if (arg == "--last") {
      o.request.lastSectorText = value;
      o.lastGiven = true;
    } else if (arg == "--from") {
      from = value;
    } else if (arg == "--to") {
      to = value;
    } else if (arg == "--undated") {
      const int item = IndexOf(value, {"no", "yes"});
      if (item < 0) return error = "--undated takes yes or no", false;
      o.request.includeUndated = item == 1;
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  o.request.dateFrom = CliDateValue(from, kNoTime);
  o.request.dateTo = CliDateValue(to, kOpenEndDate);
  if (positional.empty()) {
    error = "no command";
    return false;
  }
  const std::string command = positional[0];
  const size_t wanted =
      (command == "rescue" || command == "view" || command == "backup") ? 3 : command == "info" ? 2 : 0;
  if (wanted == 0) return error = "unknown command '" + command + "'", false;
  if (positional.size() != wanted) return error = "wrong number of arguments for " + command, false;
  o.source = positional[1];
  if (command == "rescue") {
    o.command = CliCommand::Rescue;
    o.output = positional[2];
    o.request.outputFolder = o.output;
  } else if (command == "backup") {
    o.command = CliCommand::Backup;
    o.output = positional[2];
  } else if (command == "view") {
    o.command = CliCommand::View;
    o.sectorText = positional[2];
  } else {
    o.command = CliCommand::Info;
  }
  return true;
}

}  // namespace snapsalvage
