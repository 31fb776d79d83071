/*
 * Runs parseOptions() over a table of argument lists and compares outcome, error text and option
 * values, then checks the text that usageText() builds. Both tests share kSpecs, which has two
 * booleans and one option that takes text. Values are compared only where parsing succeeds.
 */
#include <gtest/gtest.h>

#include "base/cmdline.h"

namespace qv {
namespace {

// The middle field is true for a boolean, which takes a value only after "=", and false for an
// option that needs text.
const std::vector<OptionSpec> kSpecs = {
    {"devices", true, "list"},
    {"layout", false, "layout help"},
    {"no-tray", true, "headless"},
};

// Parsing ends at the first argument that is not an option, at "-" or at "--". In {"-no-tray",
// "x", "-devices"} the boolean does not take "x", so "x" ends parsing and devices stays false. A
// text option does take the next argument, even "-devices".
TEST(Cmdline, Syntax) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    bool devices;
    std::string layout;
    bool noTray;
    std::string error;
  } cases[] = {
      {{}, ParseOutcome::Ok, false, "", false, ""},
      {{"-devices"}, ParseOutcome::Ok, true, "", false, ""},
      {{"--devices"}, ParseOutcome::Ok, true, "", false, ""},
      {{"-devices=false"}, ParseOutcome::Ok, false, "", false, ""},
      {{"-devices=true", "-no-tray=false"}, ParseOutcome::Ok, true, "", false, ""},
      {{"-layout", "es(cat)"}, ParseOutcome::Ok, false, "es(cat)", false, ""},
      {{"--layout=de"}, ParseOutcome::Ok, false, "de", false, ""},
      {{"-layout="}, ParseOutcome::Ok, false, "", false, ""},
      {{"-layout", "-devices"}, ParseOutcome::Ok, false, "-devices", false, ""},
      {{"stop", "-devices"}, ParseOutcome::Ok, false, "", false, ""},
      {{"-no-tray", "x", "-devices"}, ParseOutcome::Ok, false, "", true, ""},
      {{"--", "-devices"}, ParseOutcome::Ok, false, "", false, ""},
      {{"-", "-devices"}, ParseOutcome::Ok, false, "", false, ""},
      {{"-h"}, ParseOutcome::Help, false, "", false, ""},
      {{"--help"}, ParseOutcome::Help, false, "", false, ""},
      {{"-bogus"}, ParseOutcome::Error, false, "", false, "flag provided but not defined: -bogus"},
      {{"-devices=maybe"}, ParseOutcome::Error, false, "", false,
       "invalid boolean value \"maybe\" for -devices: parse error"},
      // A boolean takes no value, "=true" or "=false"; every other spelling is refused.
      {{"-devices=1"}, ParseOutcome::Error, false, "", false,
       "invalid boolean value \"1\" for -devices: parse error"},
      {{"-no-tray=0"}, ParseOutcome::Error, false, "", false,
       "invalid boolean value \"0\" for -no-tray: parse error"},
      {{"-devices=TRUE"}, ParseOutcome::Error, false, "", false,
       "invalid boolean value \"TRUE\" for -devices: parse error"},
      {{"-devices=False"}, ParseOutcome::Error, false, "", false,
       "invalid boolean value \"False\" for -devices: parse error"},
      {{"-devices=t"}, ParseOutcome::Error, false, "", false,
       "invalid boolean value \"t\" for -devices: parse error"},
      {{"-devices="}, ParseOutcome::Error, false, "", false,
       "invalid boolean value \"\" for -devices: parse error"},
      {{"-layout"}, ParseOutcome::Error, false, "", false, "flag needs an argument: -layout"},
      {{"---devices"}, ParseOutcome::Error, false, "", false, "bad flag syntax: ---devices"},
      {{"-=x"}, ParseOutcome::Error, false, "", false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // Only the first argument is the label, so rows that begin alike, such as those with
    // "-layout", print the same one.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    const ParseResult r = parseOptions(kSpecs, c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.error, c.error) << label;
    if (r.outcome != ParseOutcome::Ok) continue;
    // at() throws on a missing key, so the parser has to enter each option with a default, even
    // for an empty argument list.
    EXPECT_EQ(r.options.flags.at("devices"), c.devices) << label;
    EXPECT_EQ(r.options.texts.at("layout"), c.layout) << label;
    EXPECT_EQ(r.options.flags.at("no-tray"), c.noTray) << label;
  }
}

TEST(Cmdline, UsageListsEveryOptionWithItsHelp) {
  // An option that takes text shows "string" after its name, a boolean nothing; the help follows
  // on a new line after four spaces and a tab.
  EXPECT_EQ(usageText("quorvel-host", kSpecs),
            "Usage of quorvel-host:\n"
            "  -devices\n    \tlist\n"
            "  -layout string\n    \tlayout help\n"
            "  -no-tray\n    \theadless\n");
}

}  // namespace
}  // namespace qv
