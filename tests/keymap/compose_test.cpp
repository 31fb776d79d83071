// Reading the desktop's compose table: the file's lines, include lines, the rules for
// repeated and overlapping sequences, and how the file is found for a locale.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "keymap/compose.h"
#include "layout/layout_test_util.h"

namespace qv {

// gtest finds this by the argument's namespace, so it has to stay in qv, outside the unnamed
// namespace below. It makes a failed comparison show the key names.
void PrintTo(const DeadKeySequence& s, std::ostream* os) { *os << "<" << s.dead << "> <" << s.second << ">"; }

namespace {

using layout_test::EnvGuard;
using layout_test::TempDir;
using Seqs = std::vector<DeadKeySequence>;

// Include files served from memory.
struct Files {
  std::map<std::string, std::string> files;
  // Every path asked for, in order and with repeats, including those that are not in files.
  std::vector<std::string> reads;
  // The returned reader keeps a pointer to this object, so the Files must outlive it and stay
  // where it is.
  ComposeFileReader reader() {
    return [this](const std::string& path) -> std::optional<std::string> {
      // Recorded before the lookup, so that a failed read counts as well.
      reads.push_back(path);
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Parses text with fixed values for the include escapes: "%H" is /home/u, "%L" is
// /sys/en_US.UTF-8/Compose and "%S" is /sys. Without files, each include finds nothing.
ComposeTable parse(const std::string& text, Files* files = nullptr) {
  // Shared by all calls that pass no files. Its list of reads grows from call to call, so no test
  // should look at it.
  static Files none;
  ComposeIncludeContext ctx{"/home/u", "/sys/en_US.UTF-8/Compose", "/sys"};
  return parseComposeText(text, ctx, (files ? files : &none)->reader());
}

// Each row parses its text as a whole file and asks for the pairs that produce one character. The
// comparison is exact, order included, and an empty list means that the character must have no
// pair at all.
TEST(ComposeText, Productions) {
  struct Case {
    const char* name;
    std::string text;
    char32_t r;
    Seqs want;
  };
  // Some texts appear in two rows because one lookup shows only half of a rule: after "ć" and then
  // "ç" for the same pair, "ć" must have lost it and "ç" must have gained it. A pair and a longer
  // sequence that begins with it cannot both stand; the longer one wins whichever comes first in
  // the file.
  const Case cases[] = {
      {"plain line", "<dead_acute> <e> : \"é\" eacute # LATIN SMALL LETTER E WITH ACUTE\n",
       U'é', {{"dead_acute", "e"}}},
      {"no keysym after the text", "<dead_acute> <c>\t\t: \"ć\"\n", U'ć', {{"dead_acute", "c"}}},
      {"tabs and no blanks", "<dead_tilde><space>:\"~\"", U'~', {{"dead_tilde", "space"}}},
      {"second key is a dead key", "<dead_grave> <dead_grave> : \"`\" grave\n", U'`',
       {{"dead_grave", "dead_grave"}}},
      {"escaped quote", "<dead_diaeresis> <space> : \"\\\"\" quotedbl\n", U'"',
       {{"dead_diaeresis", "space"}}},
      {"escaped backslash", "<dead_stroke> <slash> : \"\\\\\"\n", U'\\',
       {{"dead_stroke", "slash"}}},
      {"octal escapes", "<dead_cedilla> <c> : \"\\303\\247\"\n", U'ç', {{"dead_cedilla", "c"}}},
      {"hex escapes", "<dead_cedilla> <C> : \"\\xc3\\x87\"\n", U'Ç', {{"dead_cedilla", "C"}}},
      {"a hash inside the text", "<dead_currency> <numbersign> : \"#\"\n", U'#',
       {{"dead_currency", "numbersign"}}},
      {"modifier conditions are read and not kept", "!Shift <dead_acute> <E> : \"É\"\n", U'É',
       {{"dead_acute", "E"}}},
      {"aliases of a dead key read as one",
       "<dead_psili> <Greek_alpha> : \"ἀ\"\n<dead_perispomeni> <space> : \"~\"\n", U'ἀ',
       {{"dead_abovecomma", "Greek_alpha"}}},
      {"all sequences in file order",
       "<dead_tilde> <space> : \"~\"\n<dead_tilde> <dead_tilde> : \"~\"\n", U'~',
       {{"dead_tilde", "space"}, {"dead_tilde", "dead_tilde"}}},
      {"three keys are no dead-key pair",
       "<dead_acute> <dead_diaeresis> <u> : \"ǘ\"\n<dead_acute> <udiaeresis> : \"ǘ\"\n", U'ǘ',
       {{"dead_acute", "udiaeresis"}}},
      {"the first key must be dead", "<Multi_key> <e> : \"ë\"\n<dead_diaeresis> <e> : \"ë\"\n",
       U'ë', {{"dead_diaeresis", "e"}}},
      {"a keysym without text gives no character", "<dead_acute> <a> : aacute\n", U'á', {}},
      {"text of two characters", "<dead_stroke> <x> : \"ab\"\n", U'a', {}},
      {"text that is not UTF-8", "<dead_acute> <a> : \"\\341\"\n", U'á', {}},
      {"later line replaces the earlier",
       "<dead_acute> <c> : \"ć\"\n<dead_acute> <c> : \"ç\"\n", U'ć', {}},
      {"later line replaces the earlier (the new text)",
       "<dead_acute> <c> : \"ć\"\n<dead_acute> <c> : \"ç\"\n", U'ç', {{"dead_acute", "c"}}},
      {"a longer sequence turns the pair into a start",
       "<dead_acute> <x> : \"ẋ\"\n<dead_acute> <x> <y> : \"z\"\n", U'ẋ', {}},
      {"a pair that starts a longer one is passed over",
       "<dead_acute> <x> <y> : \"z\"\n<dead_acute> <x> : \"ẋ\"\n", U'ẋ', {}},
      {"CRLF line ends", "<dead_ogonek> <a> : \"ą\"\r\n", U'ą', {{"dead_ogonek", "a"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text).sequencesFor(c.r), c.want) << c.name;
  }
}

// A malformed line costs that line only.
TEST(ComposeText, MalformedLinesAreSkipped) {
  // Most of these would yield "é" if the parser repaired or ignored the broken part. The loop
  // below checks that they do not.
  const std::string bad[] = {
      "<dead_acute> <e> \"é\"",          // no colon
      "<dead_acute> <e> : \"é",          // unclosed text
      "<dead_acute> <e : \"é\"",         // unclosed keysym
      "<dead acute> <e> : \"é\"",        // blank in a keysym
      "<> <e> : \"é\"",                  // empty keysym
      ": \"é\"",                         // no keys
      "<dead_acute> <e> : \"é\" x y",    // two keysyms after the text
      "<dead_acute> <e> : \"\\q\"",       // unknown escape
      "<dead_acute> <e> : \"\\0\"",       // NUL
      "<dead_acute> <e> : \"\\400\"",     // octal beyond a byte
      "<dead_acute> <e> : ",             // nothing after the colon
      "Bogus <dead_acute> <e> : \"é\"",  // unknown word before the keys
      "include",                         // include without a file
      "include \"/x\" trailing",
      "\xff\xfe <dead_acute> <e> : \"é\"",
  };
  for (const std::string& line : bad) {
    // The good line after the bad one shows that parsing resumes at the next line end. A count of
    // 1 means that "à" got in and nothing else did.
    const ComposeTable t = parse(line + "\n<dead_grave> <a> : \"à\"\n");
    EXPECT_EQ(t.characterCount(), 1u) << line;
    EXPECT_EQ(t.sequencesFor(U'à'), (Seqs{{"dead_grave", "a"}})) << line;
    EXPECT_TRUE(t.sequencesFor(U'é').empty()) << line;
  }
  // Empty text and text of only comments and blanks are valid input and give an empty table.
  EXPECT_EQ(parse("").characterCount(), 0u);
  EXPECT_EQ(parse("# only a comment\n\n   \n").characterCount(), 0u);
}

// Included lines count as if they stood at the place of the include, so the usual rule that a
// later line replaces an earlier one also works across files.
TEST(ComposeText, IncludeLines) {
  Files files;
  files.files["/sys/en_US.UTF-8/Compose"] =
      "<dead_acute> <c> : \"ć\"\n<dead_acute> <e> : \"é\"\n";
  files.files["/home/u/extra"] = "<dead_stroke> <o> : \"ø\"\n";
  // The file name ends in a real percent sign, which an include line has to write as "%%".
  files.files["/sys/lit%"] = "<dead_caron> <s> : \"š\"\n";
  // The override of "ć" has to follow the "%L" line; placed before it, the included line would be
  // the later one and win.
  const ComposeTable t = parse(
      "include \"%L\"\n"
      "<dead_acute> <c> : \"ç\"\n"  // overrides the included line
      "include \"%H/extra\"\n"
      "include \"%S/lit%%\"\n"
      "include \"/missing\"\n"
      "include \"%Q\"\n"  // unknown escape: not followed
      "<dead_grave> <a> : \"à\"\n",
      &files);
  EXPECT_EQ(t.sequencesFor(U'ç'), (Seqs{{"dead_acute", "c"}}));
  EXPECT_TRUE(t.sequencesFor(U'ć').empty());
  EXPECT_EQ(t.sequencesFor(U'é'), (Seqs{{"dead_acute", "e"}}));
  EXPECT_EQ(t.sequencesFor(U'ø'), (Seqs{{"dead_stroke", "o"}}));
  EXPECT_EQ(t.sequencesFor(U'š'), (Seqs{{"dead_caron", "s"}}));
  EXPECT_EQ(t.sequencesFor(U'à'), (Seqs{{"dead_grave", "a"}}));
  // "/missing" was asked for and the lines after it still count, so a file that cannot be read
  // costs only its own include. "%Q" leads to no read at all.
  EXPECT_EQ(files.reads, (std::vector<std::string>{"/sys/en_US.UTF-8/Compose", "/home/u/extra",
                                                    "/sys/lit%", "/missing"}));
}

// A file that includes itself, several times per level, ends after a bounded number of
// reads.
TEST(ComposeText, SelfIncludeEnds) {
  Files files;
  // Three includes per level would mean 3, then 9, then 27 reads, 39 in three levels, which is
  // already beyond the limit of 32 checked below.
  files.files["/loop"] =
      "include \"/loop\"\ninclude \"/loop\"\ninclude \"/loop\"\n<dead_acute> <a> : \"á\"\n";
  const ComposeTable t = parse(files.files["/loop"], &files);
  // The pair must survive when the includes are cut off: the limit ends the reading of files, not
  // the parsing of the lines that follow.
  EXPECT_EQ(t.sequencesFor(U'á'), (Seqs{{"dead_acute", "a"}}));
  EXPECT_LE(files.reads.size(), 32u);
  // The text itself accounts for 3 reads, so at least 5 shows that includes inside an included
  // file are followed too.
  EXPECT_GE(files.reads.size(), 5u);
}

// ---- Finding the file -----------------------------------------------------------------

class ComposeLookupTest : public ::testing::Test {
 protected:
  // Builds a small X11 locale directory and points XLOCALEDIR at it. HOME names a directory that
  // is not created here, so no personal compose file is found until a test writes one.
  void SetUp() override {
    // Each of these can change which locale or file is chosen, so values from the machine running
    // the test have to go first.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "XCOMPOSEFILE", "XDG_CONFIG_HOME"}) {
      env.unset(name);
    }
    env.set("HOME", (dir.path() / "home").string());
    env.set("XLOCALEDIR", (dir.path() / "x11").string());
    // Alias on the left, full locale name on the right. Names come with and without a colon at the
    // end, and both forms must be understood.
    dir.write("x11/locale.alias",
              "# aliases\npt_BR.utf8\t\t\tpt_BR.UTF-8\nde_DE\t\tde_DE.ISO8859-1\n"
              "pt_BR.utf8:\t\t\tpt_BR.UTF-8\n");
    // Here the file comes first and the locale second. The "C" entry points to the iso8859-1 table
    // on purpose: the lookup must not use it.
    dir.write("x11/compose.dir",
              "# files\niso8859-1/Compose\t\tde_DE.ISO8859-1\n"
              "en_US.UTF-8/Compose\t\tde_DE.UTF-8\n"
              "pt_BR.UTF-8/Compose:\t\tpt_BR.UTF-8\n"
              "en_US.UTF-8/Compose:\t\ten_US.UTF-8\n"
              "iso8859-1/Compose:\t\tC\n");
    dir.write("x11/en_US.UTF-8/Compose", "<dead_acute> <c> : \"ć\"\n");
    // Includes the common table and then replaces its one pair, so under pt_BR dead acute and "c"
    // give "ç" and no longer "ć".
    dir.write("x11/pt_BR.UTF-8/Compose",
              "include \"%S/en_US.UTF-8/Compose\"\n<dead_acute> <c> : \"ç\"\n");
  }
  std::string x11(const std::string& rel) { return (dir.path() / "x11" / rel).string(); }

  TempDir dir;
  EnvGuard env;
};

// Each step sets a stronger variable and leaves the weaker ones in place, which shows the order
// LC_ALL, LC_CTYPE, LANG and then "C". The steps depend on each other.
TEST_F(ComposeLookupTest, LocaleVariablesInOrder) {
  EXPECT_EQ(composeLocaleFromEnvironment(), "C");
  env.set("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(composeLocaleFromEnvironment(), "pt_BR.UTF-8");
  env.set("LC_CTYPE", "de_DE.UTF-8");
  EXPECT_EQ(composeLocaleFromEnvironment(), "de_DE.UTF-8");
  env.set("LC_ALL", "");  // empty counts as unset
  EXPECT_EQ(composeLocaleFromEnvironment(), "de_DE.UTF-8");
  env.set("LC_ALL", "en_US.UTF-8");
  EXPECT_EQ(composeLocaleFromEnvironment(), "en_US.UTF-8");
}

TEST_F(ComposeLookupTest, FileForLocale) {
  const std::string sys = (dir.path() / "x11").string();
  struct Case {
    std::string locale;
    std::optional<std::string> want;
  };
  // "de_DE" takes two steps: locale.alias turns it into de_DE.ISO8859-1, and compose.dir gives
  // iso8859-1/Compose for that name. This file is not written by SetUp, so the function returns
  // the path without needing the file itself to exist.
  const Case cases[] = {
      {"pt_BR.UTF-8", x11("pt_BR.UTF-8/Compose")},
      {"pt_BR.utf8", x11("pt_BR.UTF-8/Compose")},  // through locale.alias
      {"de_DE.UTF-8", x11("en_US.UTF-8/Compose")},
      {"de_DE", x11("iso8859-1/Compose")},
      {"C", x11("en_US.UTF-8/Compose")},  // the UTF-8 table, not the C locale's entry
      {"POSIX", x11("en_US.UTF-8/Compose")},
      {"xx_YY.UTF-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(composeFileForLocale(sys, c.locale, &readSmallFile), c.want) << c.locale;
  }
  // "C" has its own rule but still depends on the directory's files; with none there, it finds
  // nothing.
  EXPECT_EQ(composeFileForLocale(sys + "/missing", "C", &readSmallFile), std::nullopt);
}

// Goes from the weakest source to the strongest. Files and variables of earlier steps stay in
// place, so each new source is chosen over all those before it, and moving a step would change
// what the later ones prove.
TEST_F(ComposeLookupTest, SearchOrder) {
  const std::string home = (dir.path() / "home").string();
  env.set("LANG", "pt_BR.UTF-8");
  auto load = [] { return loadComposeTable(&readSmallFile); };
  // Looks only at "ç": the answer "ć" means that "ç" has no pair. The results are C strings, which
  // is why the checks use EXPECT_STREQ and do not compare pointers.
  auto acuteC = [](const ComposeTable& t) { return t.sequencesFor(U'ç').empty() ? "ć" : "ç"; };

  // The locale's file, which includes the common one and overrides it.
  std::optional<ComposeTable> t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origin, (ComposeOrigin{x11("pt_BR.UTF-8/Compose"), "pt_BR.UTF-8"}));
  EXPECT_STREQ(acuteC(*t), "ç");

  // An unknown locale falls back to en_US.UTF-8.
  env.set("LANG", "xx_YY.UTF-8");
  t = load();
  ASSERT_TRUE(t);
  // The origin names the locale whose file was really used, en_US.UTF-8, and not the unknown one
  // from LANG.
  EXPECT_EQ(t->origin, (ComposeOrigin{x11("en_US.UTF-8/Compose"), "en_US.UTF-8"}));
  EXPECT_STREQ(acuteC(*t), "ć");

  // ~/.XCompose comes before the locale's file; "%L" is the locale's file.
  env.set("LANG", "pt_BR.UTF-8");
  dir.write("home/.XCompose", "include \"%L\"\n<dead_grave> <a> : \"à\"\n");
  t = load();
  ASSERT_TRUE(t);
  // A personal file belongs to no locale, so that part of the origin is empty.
  EXPECT_EQ(t->origin, (ComposeOrigin{home + "/.XCompose", ""}));
  // "ç" comes from two includes in a row: "%L" leads to the pt_BR file, which includes the common
  // table and overrides it.
  EXPECT_STREQ(acuteC(*t), "ç");
  EXPECT_EQ(t->sequencesFor(U'à').size(), 1u);

  // ~/.config/XCompose before it (XDG_CONFIG_HOME unset).
  dir.write("home/.config/XCompose", "<dead_grave> <e> : \"è\"\n");
  t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origin.path, home + "/.config/XCompose");
  // $XDG_CONFIG_HOME/XCompose when that is set.
  env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
  dir.write("xdg/XCompose", "<dead_grave> <i> : \"ì\"\n");
  t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origin.path, (dir.path() / "xdg/XCompose").string());
  // XCOMPOSEFILE first of all; a directory there is passed over.
  env.set("XCOMPOSEFILE", (dir.path() / "x11").string());
  t = load();
  ASSERT_TRUE(t);
  // The directory named by XCOMPOSEFILE does not end the search; the next candidate, the file
  // under XDG_CONFIG_HOME, is used as in the step before.
  EXPECT_EQ(t->origin.path, (dir.path() / "xdg/XCompose").string());
  dir.write("mine", "<dead_grave> <o> : \"ò\"\n");
  env.set("XCOMPOSEFILE", (dir.path() / "mine").string());
  t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origin.path, (dir.path() / "mine").string());
  EXPECT_EQ(t->sequencesFor(U'ò').size(), 1u);
}

// Neither a personal file nor a locale directory exists, not even for the en_US.UTF-8 fallback.
// The result is then no table, which a caller can tell from a table that is empty.
TEST_F(ComposeLookupTest, NothingToRead) {
  env.set("XLOCALEDIR", (dir.path() / "none").string());
  EXPECT_FALSE(loadComposeTable(&readSmallFile));
}

// The compose key itself is left out of the stored sequences, so "<Multi_key> <period> <period>"
// becomes {"period", "period"}.
TEST(ComposeText, ComposeKeySequences) {
  using Keys = std::vector<std::vector<std::string>>;
  const std::string text =
      "<Multi_key> <minus> <minus> <period> : \"–\" endash\n"
      "<Multi_key> <apostrophe> <e> : \"é\" eacute\n"
      "<Multi_key> <e> <apostrophe> : \"é\" eacute\n"
      "<Multi_key> <acute> <acute> <e> : \"é\"\n"       // longer: after the shorter ones
      "<dead_acute> <e> : \"é\" eacute\n"               // no compose key
      "<Multi_key> <period> : \"·\"\n"                  // becomes the start of a longer one
      "<Multi_key> <period> <period> : \"…\" ellipsis\n"
      "<Multi_key> <o> <e> : \"oe\"\n"                  // two characters
      "<Multi_key> <x> : \"\\370\"\n"                 // not valid UTF-8
      "<Multi_key> <less> <apostrophe> : \"‘\"\n"
      "<Multi_key> <less> <apostrophe> : \"’\"\n"       // a later line replaces an earlier one
      "<Multi_key> <U2019> : \"x\"\n";
  const ComposeTable t = parse(text);
  // Sorted by length first and by file order among equals: the two pairs keep the order of their
  // lines, and the sequence of three keys comes last.
  EXPECT_EQ(t.composeKeySequencesFor(U'é'), (Keys{{"apostrophe", "e"}, {"e", "apostrophe"},
                                                  {"acute", "acute", "e"}}));
  EXPECT_EQ(t.composeKeySequencesFor(U'–'), (Keys{{"minus", "minus", "period"}}));
  EXPECT_EQ(t.composeKeySequencesFor(U'…'), (Keys{{"period", "period"}}));
  EXPECT_EQ(t.composeKeySequencesFor(U'’'), (Keys{{"less", "apostrophe"}}));
  EXPECT_EQ(t.composeKeySequencesFor(U'x'), (Keys{{"U2019"}}));
  // "·" lost its sequence to the longer one for "…", "‘" was replaced by "’" on the same keys,
  // "oe" is two characters and not an "o", and "ø" must not be read out of the single byte \370.
  for (char32_t r : {U'·', U'o', U'‘', U'ø'}) {
    EXPECT_TRUE(t.composeKeySequencesFor(r).empty()) << static_cast<unsigned>(r);
  }
  // The five are "é", "–", "…", "’" and "x". Characters are counted, not sequences, so "é" with
  // its three counts once.
  EXPECT_EQ(t.composeKeyCharacterCount(), 5u);
  // The dead-key sequences are kept apart.
  EXPECT_EQ(t.sequencesFor(U'é'), (Seqs{{"dead_acute", "e"}}));
  EXPECT_TRUE(t.sequencesFor(U'…').empty());
}

// The choice goes by three rules in turn: a sequence with a key the layout lacks is out, the
// shortest of the rest wins, and among equal lengths the one with the fewest modifiers. File order
// settles what is still equal.
TEST(ComposeText, ChooseComposeKeySequence) {
  using Keys = std::vector<std::vector<std::string>>;
  using Want = std::optional<std::vector<std::string>>;
  const Keys seqs = {{"apostrophe", "e"}, {"e", "apostrophe"}, {"acute", "e"}, {"a", "b", "c"}};
  // Stands in for a keyboard layout: gives the number of modifiers a keysym needs, or nullopt when
  // no key produces it. The map is captured by value because the returned function outlives the
  // parameter.
  auto keymap = [](std::map<std::string, int> keys) -> KeysymModifierCount {
    return [keys](const std::string& keysym) -> std::optional<int> {
      auto it = keys.find(keysym);
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
  };
  // In the "fewest modifiers" row, "apostrophe e" costs 1 + 0 and "acute e" costs 0 + 0, so the
  // later sequence wins. In the "never beats" row the pair costs 3 + 3 and "a b c" nothing, and
  // yet the pair is chosen, as length is compared first.
  const struct {
    const char* name;
    std::map<std::string, int> keys;
    Want want;
  } cases[] = {
      {"first in file order among equals", {{"apostrophe", 0}, {"e", 0}, {"acute", 0}},
       std::vector<std::string>{"apostrophe", "e"}},
      {"fewest modifiers", {{"apostrophe", 1}, {"e", 0}, {"acute", 0}},
       std::vector<std::string>{"acute", "e"}},
      {"a keysym without a key rules a sequence out", {{"e", 0}, {"acute", 2}},
       std::vector<std::string>{"acute", "e"}},
      {"a longer one when no shorter one can be typed", {{"a", 1}, {"b", 1}, {"c", 1}},
       std::vector<std::string>{"a", "b", "c"}},
      {"a longer one never beats a shorter one", {{"acute", 3}, {"e", 3}, {"a", 0}, {"b", 0},
                                                  {"c", 0}},
       std::vector<std::string>{"acute", "e"}},
      {"nothing typeable", {{"x", 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseComposeKeySequence(seqs, keymap(c.keys)), c.want) << c.name;
  }
  EXPECT_EQ(chooseComposeKeySequence({}, keymap({{"e", 0}})), std::nullopt);
}

TEST(ComposeText, DeepComposeKeySequence) {
  // A sequence far longer than any real one is read without exhausting the stack.
  std::string line = "<Multi_key>";
  // With one level per key, code that walks or frees the sequences by recursion would go 20000
  // calls deep here.
  for (int i = 0; i < 20000; ++i) line += " <a>";
  const ComposeTable t = parse(line + " : \"ä\"\n");
  const auto seqs = t.composeKeySequencesFor(U'ä');
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(seqs[0].size(), 20000u);
}

// The system's own files: the Brazilian table turns dead acute and "c" into "ç", the common
// one into "ć".
TEST(ComposeSystemFiles, PortugueseOverridesAcuteC) {
  // Reads the compose files installed on the machine, so it needs them under
  // /usr/share/X11/locale. XLOCALEDIR is unset to get that default, and HOME and XDG_CONFIG_HOME
  // lead into an empty directory so that the user's own compose file cannot come first.
  EnvGuard env;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "XCOMPOSEFILE", "XLOCALEDIR"}) env.unset(name);
  TempDir home;
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
  env.set("LANG", "pt_BR.UTF-8");
  std::optional<ComposeTable> br = loadComposeTable(&readSmallFile);
  ASSERT_TRUE(br) << "no X11 compose files (libx11-data)";
  EXPECT_EQ(br->origin.path, "/usr/share/X11/locale/pt_BR.UTF-8/Compose");
  const DeadKeySequence acuteC{"dead_acute", "c"};
  // Checks for membership and not for the exact list, because the installed files hold further
  // sequences for the same character and may differ between systems.
  auto has = [](const Seqs& seqs, const DeadKeySequence& s) {
    return std::find(seqs.begin(), seqs.end(), s) != seqs.end();
  };
  EXPECT_TRUE(has(br->sequencesFor(U'ç'), acuteC));
  EXPECT_TRUE(has(br->sequencesFor(U'ç'), (DeadKeySequence{"dead_cedilla", "c"})));
  // The override must also remove the pair from "ć"; otherwise one key sequence would be listed
  // for two characters.
  EXPECT_FALSE(has(br->sequencesFor(U'ć'), acuteC));

  env.set("LANG", "de_DE.UTF-8");
  std::optional<ComposeTable> de = loadComposeTable(&readSmallFile);
  ASSERT_TRUE(de);
  // German has no table of its own in UTF-8 and is sent to the common one, where the pair for "ç"
  // above gives "ć".
  EXPECT_EQ(de->origin.path, "/usr/share/X11/locale/en_US.UTF-8/Compose");
  EXPECT_TRUE(has(de->sequencesFor(U'ć'), acuteC));
  EXPECT_FALSE(has(de->sequencesFor(U'ç'), acuteC));
  // Sequences from the dead keys beyond the common accents are there too.
  EXPECT_FALSE(de->sequencesFor(U'Ø').empty());
  EXPECT_FALSE(de->sequencesFor(U'¢').empty());
  EXPECT_FALSE(de->sequencesFor(U'ἀ').empty());
  EXPECT_GT(de->characterCount(), 1000u);

  // The compose key gives what phone keyboards send, shortest sequences first.
  using Keys = std::vector<std::vector<std::string>>;
  auto hasKeys = [](const Keys& seqs, const std::vector<std::string>& s) {
    return std::find(seqs.begin(), seqs.end(), s) != seqs.end();
  };
  EXPECT_TRUE(hasKeys(de->composeKeySequencesFor(U'…'), {"period", "period"}));
  EXPECT_TRUE(hasKeys(de->composeKeySequencesFor(U'é'), {"apostrophe", "e"}));
  EXPECT_TRUE(hasKeys(de->composeKeySequencesFor(U'—'), {"minus", "minus", "minus"}));
  for (char32_t r : {U'’', U'‘', U'“', U'”', U'„', U'–', U'—', U'…', U'é', U'ï', U'ñ', U'Å',
                     U'«', U'»', U'−'}) {
    const Keys seqs = de->composeKeySequencesFor(r);
    ASSERT_FALSE(seqs.empty()) << static_cast<unsigned>(r);
    // Lengths may stay equal but never drop from one sequence to the next, the order that the
    // small table above shows with three entries.
    for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_LE(seqs[i - 1].size(), seqs[i].size());
  }
  // A character without any sequence gives an empty list, also when it lies beyond the 16-bit
  // range.
  EXPECT_TRUE(de->composeKeySequencesFor(U'😀').empty());
  EXPECT_GT(de->composeKeyCharacterCount(), 1000u);
}

}  // namespace
}  // namespace qv
