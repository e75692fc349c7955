/*
 * Turns argv into a CliOptions in one pass that sorts words into positional arguments and options,
 * checks each valued option against its word list as it is read, and records every option name
 * seen. The parts that depend on the whole line are settled only after the loop. These are the
 * --types list (a later --extended still changes what it accepts), the two dates, the command word
 * and its argument count, and whether each recorded option applies to that command. Any refusal
 * fills error with a formatted message and returns false, while -h or --help returns Help at once.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <vector>

#include "scan/date_time.h"
#include "settings/type_choices.h"
#include "source/cluster_choices.h"
#include "source/volume_geometry.h"
#include "texts/cli_texts.h"

namespace snapsalvage {

// Both defaults in ParseCliOptions are non-empty, so emptyValue is reached only when the user
// types an empty value, such as --from "".
double CliDateValue(const std::string& text, double emptyValue) {
  if (text.empty()) return emptyValue;
  double value = 0;
  return ParseIsoDate(text.c_str(), value) ? value : kBadDate;
}

namespace {

// The position of value among names, or -1.
template <typename Names>
int IndexOf(const std::string& value, const Names& names) {
  // A linear search with ==, so for a list of C strings the std::string comparison decides, and a
  // name listed twice gives its first index.
  const auto found = std::find(std::begin(names), std::end(names), value);
  return found == std::end(names) ? -1 : static_cast<int>(std::distance(std::begin(names), found));
}

// Lets callers pass a braced list of string literals, which the template parameter cannot be
// deduced from.
int IndexOf(const std::string& value, std::initializer_list<const char*> names) {
  return IndexOf<std::initializer_list<const char*>>(value, names);
}

// `--fs` takes the window's file-system names in lower case only.
const std::vector<std::string>& FileSystemArguments() {
  // Built once on first use and shared by every later call; one entry is pushed per name, so an
  // index here equals the index in kFileSystemNames, which is what fsItem keeps.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> lower;
    for (const char* name : kFileSystemNames) {
      std::string text = name;
      // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      lower.push_back(text);
    }
    return lower;
  }();
  return names;
}

// A choice without a cliName can never be typed, whatever the rules allow.
bool Offered(const TypeChoice& choice, RuleSet rules) {
  return choice.cliName && Selectable(choice, rules);
}

// The names `--types` takes under the rules, in the window's order, as a
// refusal lists them.
std::string TypeNames(RuleSet rules) {
  std::string names;
  for (const TypeChoice& choice : kTypeChoices) {
    if (!Offered(choice, rules)) continue;
    if (!names.empty()) names += ", ";
    names += choice.cliName;
  }
  // "all" is appended last under every rule set, since ParseTypes accepts it whatever the rules.
  return names + ", all";
}

// mask is cleared first, so only this list's bits survive. Empty items, as in "a,,b" or a trailing
// comma, are skipped, and a list of only commas returns true with mask 0.
bool ParseTypes(const std::string& list, RuleSet rules, uint32_t& mask, std::string& error) {
  mask = 0;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    if (item == "all") {
      mask |= EveryChoosableType(rules);
      continue;
    }
    // Names are matched only among the choices offered under these rules, so one selectable only
    // under the extended rules is refused as unknown without --extended.
    const auto found = std::find_if(
        kTypeChoices.begin(), kTypeChoices.end(),
        [&](const TypeChoice& choice) { return Offered(choice, rules) && item == choice.cliName; });
    if (found == kTypeChoices.end()) {
      // The refusal lists exactly the names that would have been accepted under the same rules.
      error = FormatCliMessage(CliText::UnknownType, item.c_str(), TypeNames(rules).c_str());
      return false;
    }
    mask |= found->bit;
  }
  return true;
}

// The options that take a value, each with the one after it.
bool TakesValue(const std::string& option) {
  // Only these options consume the next argv word; any other "--" word that is not one of the
  // flags handled before this check is refused as unknown.
  return IndexOf(option, {"--types", "--reason", "--fs", "--cluster", "--partition", "--first",
                          "--last", "--from", "--to", "--undated"}) >= 0;
}

// Whether a known option means anything to `command`: rescue takes them
// all; the others ignore what they do not use, so it is refused, not dropped.
bool AppliesTo(const std::string& option, const std::string& command) {
  // Under info and view only --partition is accepted, backup also takes --first, --last and
  // --force, and rescue takes every option; "backup --types x src out" is refused because --types
  // sits in given.
  if (command == "rescue") return true;
  if (option == "--partition") return true;
  return command == "backup" && IndexOf(option, {"--first", "--last", "--force"}) >= 0;
}

}  // namespace

bool ParseCliOptions(int argc, char** argv, CliOptions& o, std::string& error) {
  std::vector<std::string> positional;
  // The default dates are text so they pass through CliDateValue exactly as typed dates do.
  std::string from = "1990-01-01", to = "2099-12-31";
  std::optional<std::string> types;
  std::vector<std::string> given;  // the options, to be held against the command
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help returns at once, so no word after it is read or checked; an unknown option before it
    // has already failed.
    if (arg == "-h" || arg == "--help") {
      o.command = CliCommand::Help;
      return true;
    }
    // Every word not starting with "--" is positional, including a lone "-" and single-dash words
    // other than -h.
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    // Recorded before its meaning is checked, so AppliesTo later judges flags and valued options
    // alike; the value word itself is not recorded.
    given.push_back(arg);
    if (arg == "--report-only") {
      o.reportOnly = true;
      continue;
    }
    if (arg == "--force") {
      o.force = true;
      continue;
    }
    if (arg == "--extended") {
      o.request.rules = RuleSet::Extended;
      continue;
    }
    // A typo is named as such, not taken for an option lacking its value.
    if (!TakesValue(arg)) {
      error = FormatCliMessage(CliText::UnknownOption, arg.c_str());
      return false;
    }
    // The value is simply the next word, even one starting with "--": "--from --to" takes "--to"
    // as the date.
    if (i + 1 >= argc) {
      error = FormatCliMessage(CliText::OptionNeedsValue, arg.c_str());
      return false;
    }
    const std::string value = argv[++i];
    // Fills error with the bad value and yields false, so each branch below refuses in one return.
    const auto refuse = [&error, &value](CliText text) {
      error = FormatCliMessage(text, value.c_str());
      return false;
    };
    if (arg == "--types") {
      // Read once every option is known: --extended may follow.
      types = value;
    } else if (arg == "--reason") {
      // reasonItem is the index in this list; Rescue compares it with kReasonDeleted.
      const int item = IndexOf(value, {"deleted", "formatted", "repartitioned"});
      if (item < 0) return refuse(CliText::UnknownReason);
      o.reasonItem = item;
    } else if (arg == "--fs") {
      const int item = IndexOf(value, FileSystemArguments());
      if (item < 0) return refuse(CliText::UnknownFileSystem);
      o.fsItem = item;
    } else if (arg == "--cluster") {
      // Matched as typed, with no case folding, unlike --fs.
      const int item = IndexOf(value, kClusterSizeNames);
      if (item < 0) return refuse(CliText::UnknownClusterSize);
      o.clusterItem = item;
    } else if (arg == "--partition") {
      // Digits only, as `info` lists the numbers: "2x" or "-1" is a typo.
      const bool digits =
          !value.empty() && value.size() <= 6 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      // The six-digit cap keeps stoi from overflowing, and zero is refused, so "0" and "000" fail
      // while "007" gives 7.
      if (!digits || std::stoi(value) == 0) return refuse(CliText::BadPartitionNumber);
      o.partition = std::stoi(value);
    } else if (arg == "--first") {
      // Kept as text; it is parsed later against the opened source.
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
      // Exactly "no" or "yes"; index 1 turns undated items on.
      if (item < 0) return error = CliMessage(CliText::UndatedNeedsYesOrNo), false;
      o.request.includeUndated = item == 1;
    } else {
      // Reached only if TakesValue lists an option that has no branch above.
      error = FormatCliMessage(CliText::UnknownOption, arg.c_str());
      return false;
    }
  }
  // The list is read only now, once an --extended anywhere on the line has set the rules.
  if (types && !ParseTypes(*types, o.request.rules, o.request.typeMask, error)) return false;
  o.request.dateFrom = CliDateValue(from, kNoTime);
  o.request.dateTo = CliDateValue(to, kOpenEndDate);
  if (positional.empty()) {
    error = CliMessage(CliText::NoCommand);
    return false;
  }
  const std::string command = positional[0];
  // wanted counts the command word itself: rescue, view and backup take two arguments after it,
  // info takes one, and 0 marks an unknown command.
  const size_t wanted = (command == "rescue" || command == "view" || command == "backup") ? 3
                        : command == "info"                                               ? 2
                                                                                          : 0;
  if (wanted == 0) return error = FormatCliMessage(CliText::UnknownCommand, command.c_str()), false;
  // Options are judged before the count, so a misplaced option is named even when the argument
  // count is also wrong.
  for (const std::string& option : given)
    if (!AppliesTo(option, command))
      return error =
                 FormatCliMessage(CliText::OptionNotForCommand, option.c_str(), command.c_str()),
             false;
  if (positional.size() != wanted)
    return error = FormatCliMessage(CliText::WrongArgumentCount, command.c_str()), false;
  // positional[1] exists because wanted is at least 2 and the count matched.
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
