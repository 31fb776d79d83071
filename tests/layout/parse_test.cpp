// Reading "xkbcli how-to-type" tables: row finding and the choice of one key.

// GCC 12 reports a false "may be used uninitialized" inside <regex>'s std::function members
// when building with sanitizers; the reference engine below is only used by this test.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "layout/rows.h"
#include "layout_test_util.h"

namespace qv {
namespace {

using layout_test::capturedOutput;

struct CapturedCase {
  const char* file;
  std::optional<keyPress> want;
};

// Outputs of the real tool on real layouts; the expected key is the Linux code (xkb
// keycode minus 8) with Shift 2 / AltGr 16.
TEST(ParseHowToType, CapturedToolOutputs) {
  const CapturedCase cases[] = {
      // "€" lists AltGr+E (keycode 26) and an unmodified keycode 443 that the virtual
      // keyboard does not declare: AltGr+E is the one that can be pressed.
      {"fr_euro", keyPress{18, 16, kLayoutRightAlt}},
      {"fr_eacute", keyPress{3, 0}},
      {"fr_ecircumflex", std::nullopt},  // header only: no key of its own
      {"fr_dead_circumflex", keyPress{26, 0}},  // unmodified row beats the AltGr one
      {"fr_a", keyPress{16, 0}},
      {"de_A", keyPress{30, 2}},  // the Lock row is dropped
      {"de_at", keyPress{16, 16, kLayoutRightAlt}},
      {"de_sharp_s", keyPress{12, 0}},
      {"de_dead_acute", keyPress{13, 0}},
      {"es_eacute", std::nullopt},
      {"es_dead_acute", keyPress{40, 0}},
      {"es_ntilde", keyPress{39, 0}},
      // The descriptive name holds blanks, commas and parentheses.
      {"us_intl_eacute", keyPress{18, 16, kLayoutRightAlt}},
      {"us_intl_dead_acute", keyPress{40, 0}},
      {"us_1", keyPress{2, 0}},
  };
  for (const CapturedCase& c : cases) {
    EXPECT_EQ(parseHowToType(capturedOutput(c.file), kLayoutRightAlt), c.want) << c.file;
  }
}

struct RowCase {
  const char* name;
  std::string output;
  std::optional<keyPress> want;
};

TEST(ParseHowToType, RowSelection) {
  const std::string head =
      "keysym: A (0x41)\nKEYCODE  KEY NAME  LAYOUT   LAYOUT NAME          LEVEL#  MODIFIERS\n";
  const RowCase cases[] = {
      {"lock row dropped",
       head + "38 AC01 1 German 2 [ Lock ]\n38 AC01 1 German 2 [ Shift ]\n", keyPress{30, 2}},
      {"fewest modifiers", head + "38 AC01 1 German 1 [ ]\n38 AC01 1 German 2 [ Shift ]\n",
       keyPress{30, 0}},
      {"later row with fewer modifiers replaces",
       head + "38 AC01 1 German 2 [ Shift ]\n39 AC02 1 German 1 [ ]\n", keyPress{31, 0}},
      {"first among equals wins",
       head + "38 AC01 1 German 2 [ Shift ]\n39 AC02 1 German 3 [ Mod5 ]\n", keyPress{30, 2}},
      {"shift and altgr", head + "26 AD03 1 French 4 [ Shift Mod5 ]\n",
       keyPress{18, 18, kLayoutRightAlt}},
      {"repeated name is one modifier", head + "26 AD03 1 French 2 [ Shift Shift ]\n",
       keyPress{18, 2}},
      {"control dropped", head + "38 AC01 1 X 2 [ Control ]\n", std::nullopt},
      {"mod1 dropped", head + "38 AC01 1 X 2 [ Shift Mod1 ]\n", std::nullopt},
      {"numlock dropped", head + "38 AC01 1 X 2 [ NumLock ]\n", std::nullopt},
      {"names are case-sensitive", head + "38 AC01 1 X 2 [ shift ]\n", std::nullopt},
      {"keycode 8 dropped", head + "8 XX 1 X 1 [ ]\n", std::nullopt},
      {"keycode 0 dropped", head + "0 XX 1 X 1 [ ]\n", std::nullopt},
      {"lowest device key", head + "9 ESC 1 X 1 [ ]\n", keyPress{1, 0}},
      {"highest device key", head + "263 I263 1 X 1 [ ]\n", keyPress{255, 0}},
      {"beyond the device's keys", head + "264 I264 1 X 1 [ ]\n", std::nullopt},
      {"undeclared key loses to a modified declared one",
       head + "443 I443 1 French 1 [ ]\n26 AD03 1 French 3 [ Mod5 ]\n",
       keyPress{18, 16, kLayoutRightAlt}},
      {"keycode too large for any integer",
       head + "99999999999999999999999999 XX 1 X 1 [ ]\n38 AC01 1 X 2 [ Shift ]\n",
       keyPress{30, 2}},
      // Two blanks between index and level: one for each side of the (empty) name.
      {"empty descriptive name", head + "38 AC01 1  2 [ Shift ]\n", keyPress{30, 2}},
      {"one blank cannot hold a name", head + "38 AC01 1 2 [ Shift ]\n", std::nullopt},
      {"leading blanks", head + "   \t38 AC01 1 German 2 [ Shift ]\n", keyPress{30, 2}},
      {"no bracketed row", head + "38 AC01 1 German 2 Shift\n", std::nullopt},
      {"unclosed bracket", head + "38 AC01 1 German 2 [ Shift\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"tool error text", "Failed to convert argument to keysym\n", std::nullopt},
      {"no line break at the end", "38 AC01 1 German 1 [ ]", keyPress{30, 0}},
      {"row not at a line start", "x 38 AC01 1 German 1 [ ]\n", std::nullopt},
  };
  for (const RowCase& c : cases) {
    EXPECT_EQ(parseHowToType(c.output, kLayoutRightAlt), c.want) << c.name;
  }
}

// The third level is pressed with whatever key the layout binds to it; on a layout where
// no key gives it, a row that needs it cannot be typed, and a row without it wins even with
// more words.
TEST(ParseHowToType, ThirdLevelKey) {
  const std::string head = "keysym: U20BD (0x10020bd)\n";
  const std::string rouble = head + "17 AE08 1 Russian 3 [ Mod5 ]\n";
  EXPECT_EQ(parseHowToType(rouble, 84), (keyPress{9, 16, 84}));
  EXPECT_EQ(parseHowToType(rouble, 0), std::nullopt);
  const std::string both =
      head + "26 AD03 1 X 3 [ Mod5 ]\n27 AD04 1 X 4 [ Shift Lock ]\n28 AD05 1 X 4 [ Shift Mod5 ]\n";
  EXPECT_EQ(parseHowToType(both, 0), std::nullopt);
  const std::string shifted = head + "26 AD03 1 X 3 [ Mod5 ]\n40 AC05 1 X 2 [ Shift ]\n";
  EXPECT_EQ(parseHowToType(shifted, 0), (keyPress{32, 2}));
  EXPECT_EQ(parseHowToType(shifted, kLayoutRightAlt), (keyPress{18, 16, kLayoutRightAlt}));
  // No third level in the mask: no key is named for it.
  EXPECT_EQ(parseHowToType(head + "26 AD03 1 X 2 [ Shift ]\n", 84), (keyPress{18, 2, 0}));
}

TEST(HowToTypeRows, GroupsAndOrder) {
  const std::string out = capturedOutput("us_intl_eacute");
  const std::vector<howToTypeMatch> rows = howToTypeRows(out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (howToTypeMatch{"26", "3", " Mod5 "}));
  EXPECT_EQ(rows[1], (howToTypeMatch{"26", "3", " Shift Lock Mod5 "}));
}

// The row scanner is written by hand; a backtracking regular-expression engine given the
// same pattern is the reference. Inputs are drawn from the pieces rows are made of, so
// that near-misses across line ends, empty names and stray brackets come up often. The
// alphabet leaves out "\r" and "\v", which that engine treats differently.
TEST(HowToTypeRows, AgreesWithRegularExpressionSearch) {
  const std::regex pattern(R"(^\s*(\d+)\s+\S+\s+\d+\s+.*?\s+(\d+)\s+\[([^\]]*)\])",
                           std::regex::ECMAScript | std::regex::multiline);
  const std::vector<std::string> pieces = {
      "38", "9", "0", " ", "  ", "\t", "\n", "\n", "AC01", "German", "(US, intl.)",
      "[", "]", "[ ]", " Shift ", "Mod5", "x", "1", "2 ", " 3 ", "\f"};
  // Variants of each field of a row, including empty and line-breaking ones.
  const std::vector<std::vector<std::string>> fields = {
      {"", " ", "\n ", "\t"},
      {"38", "9", "x", "443"},
      {" ", "  ", "\n", ""},
      {"AC01", "I443", "[", ""},
      {" ", "   ", "\n"},
      {"1", "12", "a"},
      {" ", "  ", "   ", "\n"},
      {"", "French", "English (US, intl.)", "2 x", "[ Lock ]", "\n"},
      {" ", "  ", "\n", ""},
      {"3", "10", "", "x"},
      {" ", "  ", "\n", ""},
      {"[ Shift ]", "[ ]", "[]", "[ Mod5", "]", "[\nShift]"},
  };
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  int compared = 0;
  int withRows = 0;
  for (int round = 0; round < 8000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      const int rows = 1 + round % 3;
      for (int row = 0; row < rows; ++row) {
        for (const auto& choices : fields) text += choices[rng() % choices.size()];
        if (rng() % 4 == 0) text += pieces[pick(rng)];
        text += "\n";
      }
    } else {
      const int n = length(rng);
      for (int i = 0; i < n; ++i) text += pieces[pick(rng)];
    }

    std::vector<howToTypeMatch> want;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      auto view = [&](int g) {
        return std::string_view(text).substr(static_cast<size_t>(m.position(g)),
                                              static_cast<size_t>(m.length(g)));
      };
      want.push_back({view(1), view(2), view(3)});
    }
    const std::vector<howToTypeMatch> got = howToTypeRows(text);
    ASSERT_EQ(got, want) << "input: " << ::testing::PrintToString(text);
    ++compared;
    if (!want.empty()) ++withRows;
  }
  EXPECT_EQ(compared, 8000);
  // The generator must actually produce rows for the comparison to mean anything.
  EXPECT_GT(withRows, 400) << withRows;
}

// Output of any size is scanned without deep recursion: a backtracking engine overflows
// its stack on inputs like these.
TEST(HowToTypeRows, LargeOutputs) {
  std::string blanks(200000, ' ');
  blanks += "38 AC01 1 German 2 [ Shift ]\n";
  EXPECT_EQ(parseHowToType(blanks, kLayoutRightAlt), (keyPress{30, 2}));

  std::string longName = "38 AC01 1 ";
  longName.append(200000, 'x');
  longName += " 2 [ Shift ]";
  EXPECT_EQ(parseHowToType(longName, kLayoutRightAlt), (keyPress{30, 2}));

  std::string nearMisses;
  for (int i = 0; i < 20000; ++i) nearMisses += "38 AC01 1 German 2 Shift\n";
  nearMisses += "\n\n\n\n39 AC02 1 German 1 [ ]\n";
  EXPECT_EQ(parseHowToType(nearMisses, kLayoutRightAlt), (keyPress{31, 0}));

  // Every blank line starts a search that leads to the same long unfinished row.
  std::string manyBlankLines(100000, '\n');
  manyBlankLines += "38 AC01 1 " + std::string(50000, 'x') + " 2 [ Shift";
  EXPECT_EQ(parseHowToType(manyBlankLines, kLayoutRightAlt), std::nullopt);
}

}  // namespace
}  // namespace qv
