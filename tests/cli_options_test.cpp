#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "operations/rescue.h"

namespace snapsalvage {
namespace {

struct Parsed {
  bool ok = false;
  CliOptions options;
  std::string error;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "snapsalvage-cli");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  Parsed parsed;
  parsed.ok =
      ParseCliOptions(static_cast<int>(argv.size()), argv.data(), parsed.options, parsed.error);
  return parsed;
}

Parsed ParseRescue(std::vector<std::string> options) {
  options.insert(options.begin(), {"rescue", "card.img", "out"});
  return Parse(options);
}

TEST(CliOptions, TypesAreTheOfferedBoxes) {
  const struct {
    const char* list;
    uint32_t mask;
  } cases[] = {
      {"jpg", kTypeJpeg},
      {"raw,jpg", kTypeJpeg | kTypeRaw},
      {"jpg,bmp,png,raw", kTypeJpeg | kTypeBmp | kTypePng | kTypeRaw},
      {"png,,bmp,", kTypeBmp | kTypePng},
      {"", 0},  // refused later, as the window refuses no box ticked
  };
  for (const auto& c : cases) {
    const Parsed parsed = ParseRescue({"--types", c.list});
    ASSERT_TRUE(parsed.ok) << c.list << ": " << parsed.error;
    EXPECT_EQ(parsed.options.request.typeMask, c.mask) << c.list;
  }
  // A box the window shows but the command line does not offer, a name in
  // the window's spelling, one with no box at all: each listed by name.
  const struct {
    const char* list;
    const char* unknown;
  } refused[] = {{"gif", "gif"}, {"jpg,psd", "psd"}, {"JPG", "JPG"}};
  for (const auto& r : refused) {
    const Parsed parsed = ParseRescue({"--types", r.list});
    EXPECT_FALSE(parsed.ok) << r.list;
    EXPECT_EQ(parsed.error,
              std::string("unknown type '") + r.unknown + "' (jpg, bmp, png, raw, all)");
  }
}

// --extended widens the rule set and the names --types takes, wherever it
// stands on the line; `all` is every type the rules let the user choose.
TEST(CliOptions, ExtendedRulesOfferMoreTypes) {
  const struct {
    std::vector<std::string> options;
    RuleSet rules;
    uint32_t mask;
  } cases[] = {
      {{}, RuleSet::Classic, kTypeJpeg | kTypeRaw},
      {{"--types", "all"}, RuleSet::Classic, kTypeJpeg | kTypeBmp | kTypePng | kTypeRaw},
      {{"--extended"}, RuleSet::Extended, kTypeJpeg | kTypeRaw},
      {{"--types", "gif,heic,webp", "--extended"},
       RuleSet::Extended,
       kTypeGif | kTypeHeic | kTypeWebp},
      {{"--extended", "--types", "all"},
       RuleSet::Extended,
       kTypeJpeg | kTypeGif | kTypeBmp | kTypePng | kTypeRaw | kTypeHeic | kTypeWebp},
  };
  for (const auto& c : cases) {
    const Parsed parsed = ParseRescue(c.options);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.request.rules, c.rules);
    EXPECT_EQ(parsed.options.request.typeMask, c.mask);
  }
  const Parsed classic = ParseRescue({"--types", "heic"});
  EXPECT_FALSE(classic.ok);
  const Parsed extended = ParseRescue({"--extended", "--types", "psd"});
  EXPECT_EQ(extended.error, "unknown type 'psd' (jpg, gif, bmp, png, raw, heic, webp, all)");
}

TEST(CliOptions, FileSystemAndClusterSizeNamesPickTheirItems) {
  const struct {
    const char* option;
    const char* value;
    int item;  // -1: refused
  } cases[] = {
      {"--fs", "fat", 0},        {"--fs", "fat32", 1},     {"--fs", "ntfs", 2},
      {"--fs", "exfat", 3},      {"--fs", "other", 4},     {"--fs", "FAT32", -1},
      {"--fs", "exFAT", -1},     {"--fs", "fat16", -1},    {"--cluster", "0.5K", 0},
      {"--cluster", "4K", 3},    {"--cluster", "128K", 8}, {"--cluster", "4k", -1},
      {"--cluster", "256K", -1}, {"--cluster", "", -1},
  };
  for (const auto& c : cases) {
    const Parsed parsed = ParseRescue({c.option, c.value});
    const std::optional<int>& item =
        std::string(c.option) == "--fs" ? parsed.options.fsItem : parsed.options.clusterItem;
    if (c.item >= 0) {
      ASSERT_TRUE(parsed.ok) << c.option << " " << c.value << ": " << parsed.error;
      EXPECT_EQ(item, c.item) << c.option << " " << c.value;
    } else {
      EXPECT_FALSE(parsed.ok) << c.option << " " << c.value;
      const std::string what = std::string(c.option) == "--fs" ? "file system" : "cluster size";
      EXPECT_EQ(parsed.error, "unknown " + what + " '" + c.value + "'");
    }
  }
}

// Partition numbers as `info` lists them; anything else is a typo, not 0.
TEST(CliOptions, PartitionTakesItsNumberOnly) {
  const struct {
    const char* value;
    int number;  // 0: refused
  } cases[] = {
      {"1", 1},  {"5", 5}, {"128", 128}, {"0", 0},           {"-1", 0},
      {"2x", 0}, {"", 0},  {" 2", 0},    {"99999999999", 0},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse({"view", "disk.img", "2048", "--partition", c.value});
    if (c.number) {
      ASSERT_TRUE(parsed.ok) << c.value << ": " << parsed.error;
      EXPECT_EQ(parsed.options.partition, c.number);
    } else {
      EXPECT_FALSE(parsed.ok) << c.value;
      EXPECT_EQ(
          parsed.error,
          std::string("--partition takes a partition number (1 or more), not '") + c.value + "'");
    }
  }
  EXPECT_FALSE(ParseRescue({}).options.partition.has_value());
}

TEST(CliOptions, RefusalsSayWhatWasWrong) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "no command"},
      {{"undelete", "card.img"}, "unknown command 'undelete'"},
      {{"rescue", "card.img"}, "wrong number of arguments for rescue"},
      {{"info", "card.img", "out"}, "wrong number of arguments for info"},
      {{"rescue", "card.img", "out", "--first"}, "option --first needs a value"},
      {{"rescue", "card.img", "out", "--colour", "red"}, "unknown option '--colour'"},
      // An unknown option is named as one wherever it stands, never taken
      // for an option lacking its value or for an argument.
      {{"rescue", "card.img", "out", "--colour"}, "unknown option '--colour'"},
      {{"rescue", "card.img", "--colour", "out"}, "unknown option '--colour'"},
      {{"info", "card.img", "--x"}, "unknown option '--x'"},
      {{"rescue", "card.img", "out", "--"}, "unknown option '--'"},
      {{"rescue", "card.img", "out", "--Force"}, "unknown option '--Force'"},
      // Another command's option is refused, not silently dropped.
      {{"info", "card.img", "--first", "5"}, "option --first does not apply to info"},
      {{"view", "card.img", "7", "--extended"}, "option --extended does not apply to view"},
      {{"backup", "card.img", "b.img", "--types", "jpg"},
       "option --types does not apply to backup"},
      {{"info", "card.img", "--force"}, "option --force does not apply to info"},
      {{"rescue", "card.img", "out", "--reason", "lost"}, "unknown reason 'lost'"},
      {{"rescue", "card.img", "out", "--undated", "maybe"}, "--undated takes yes or no"},
      // Values reach the message as they were typed, never read as a format.
      {{"rescue", "card.img", "out", "--fs", "%s%n"}, "unknown file system '%s%n'"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.args);
    EXPECT_FALSE(parsed.ok) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

// Each command's own options pass, --partition on every one.
TEST(CliOptions, OptionsPassWithTheCommandsTheyApplyTo) {
  const std::vector<std::vector<std::string>> cases = {
      {"info", "disk.img", "--partition", "2"},
      {"view", "disk.img", "7", "--partition", "1"},
      {"backup", "disk.img", "b.img", "--first", "1", "--last", "9", "--force", "--partition", "1"},
      {"rescue", "card.img", "out", "--extended", "--report-only", "--force", "--first", "0",
       "--undated", "no"},
  };
  for (const auto& args : cases) {
    const Parsed parsed = Parse(args);
    EXPECT_TRUE(parsed.ok) << args[0] << ": " << parsed.error;
  }
}

// Sector numbers are plain decimal digits: what strtoll would also pass
// (a sign, leading space) is refused like trailing space always was.
TEST(CliOptions, SectorNumbersAreDigitsOnly) {
  const struct {
    const char* text;
    int64_t value;  // -1: refused
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},
      {"", -1},
      {" 5", -1},
      {"5 ", -1},
      {"+5", -1},
      {"-5", -1},
      {"-0", -1},
      {"\t5", -1},
      {"5x", -1},
      {"0x10", -1},
      {"1e3", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSectorNumber(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
}  // namespace snapsalvage
