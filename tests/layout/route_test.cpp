// Fixing the layout at start-up and routing characters through it: the start-up line, the
// tool's arguments, the route cache, dead keys and the once-only notes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runner.h"
#include "layout/layout.h"
#include "layout_test_util.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using layout_test::capturedOutput;
using layout_test::LayoutTest;
using test_support::LogCapture;

const std::string kTool = "/opt/xkb/bin/xkbcli";

TEST(LayoutState, BeforeInit) {
  resetLayoutForTest();
  EXPECT_EQ(layoutDisplayName(), "us");
  EXPECT_TRUE(layoutIsUS());
}

struct InitCase {
  const char* name;
  std::string flag;
  std::optional<std::string> envLayout;
  std::optional<std::string> setxkbmap;  // answer of "setxkbmap -query" (DISPLAY is set)
  bool tool;
  std::string wantDisplay;
  bool wantUS;
  std::string wantLine;
};

TEST_F(LayoutTest, InitPrecedenceAndStartupLine) {
  const std::string translated = " — characters translated through xkbcommon";
  const std::string builtin = " — built-in table";
  const std::string noTool =
      " — but xkbcli is not installed (package libxkbcommon-tools), so typing falls back to "
      "the US table and non-US characters will be wrong";
  const std::string query = "layout: de,us\nvariant: nodeadkeys,\n";
  const InitCase cases[] = {
      {"flag wins over the environment", "es(cat)", "de:neo", query, true, "es(cat)", false,
       "keyboard layout: es(cat) via -layout" + translated},
      {"environment with blanks", "", " de:neo ", query, true, "de(neo)", false,
       "keyboard layout: de(neo) via QUORVEL_LAYOUT" + translated},
      {"empty environment is not consulted", "", "", query, true, "de(nodeadkeys)", false,
       "keyboard layout: de(nodeadkeys) via setxkbmap" + translated},
      {"nothing found", "", std::nullopt, std::nullopt, true, "us", true,
       "keyboard layout: us via no desktop layout source found (nothing reported; assuming "
       "US)" + builtin},
      {"plain us with the tool", "us", std::nullopt, query, true, "us", true,
       "keyboard layout: us via -layout" + builtin},
      {"us variant with the tool", "us(intl)", std::nullopt, query, true, "us(intl)", false,
       "keyboard layout: us(intl) via -layout" + translated},
      {"name must be lower-case us", "US", std::nullopt, query, true, "US", false,
       "keyboard layout: US via -layout" + translated},
      {"non-US without the tool", "de", std::nullopt, query, false, "de", true,
       "keyboard layout: de via -layout" + noTool},
      {"us variant without the tool", "us:intl", std::nullopt, query, false, "us(intl)", true,
       "keyboard layout: us(intl) via -layout" + noTool},
      {"blank flag names nothing", "  ", std::nullopt, query, true, "us", true,
       "keyboard layout: us via -layout (nothing reported; assuming US)" + builtin},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetLayoutForTest();
    layout_test::ScriptedPrograms scripted;
    scripted.setToolPath(c.tool ? std::optional<std::string>(kTool) : std::nullopt);
    env.set("DISPLAY", ":99");
    if (c.setxkbmap) scripted.answer("setxkbmap -query", *c.setxkbmap);
    if (c.envLayout) {
      env.set("QUORVEL_LAYOUT", *c.envLayout);
    } else {
      env.unset("QUORVEL_LAYOUT");
    }
    setLayoutSystemForTest(scripted.system());
    {
      LogCapture log;
      layoutInit(c.flag);
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.wantLine});
    }
    EXPECT_EQ(layoutDisplayName(), c.wantDisplay);
    EXPECT_EQ(layoutIsUS(), c.wantUS);
    // A layout given by the user asks the desktop nothing.
    if (!c.flag.empty() || (c.envLayout && !c.envLayout->empty())) {
      EXPECT_TRUE(scripted.calls().empty());
    }
    setLayoutSystemForTest({});
  }
}

TEST_F(LayoutTest, QueryArguments) {
  programs.setToolPath(kTool);
  programs.answer(kTool + " how-to-type --keysym --layout us --variant intl ISO_Level3_Shift",
                  capturedOutput("us_intl_level3"));
  programs.answer(kTool + " how-to-type --layout us --variant intl 0x00E9",
                  capturedOutput("us_intl_eacute"));
  programs.answer(kTool + " how-to-type --keysym --layout us --variant intl dead_acute",
                  capturedOutput("us_intl_dead_acute"));
  programs.answer(kTool + " how-to-type --layout us --variant intl 0x0041",
                  Error{"exit status 1"});
  useScripted();
  {
    LogCapture quiet;
    layoutInit("us(intl)");
  }
  EXPECT_EQ(xkbQuery("0x00E9", false), (keyPress{18, 16, kLayoutRightAlt}));
  EXPECT_EQ(xkbQuery("dead_acute", true), (keyPress{40, 0}));
  EXPECT_EQ(xkbQuery("0x0041", false), std::nullopt);  // the tool failed
  EXPECT_EQ(xkbQuery("0x0042", false), std::nullopt);  // the tool is missing
  // The third level's key is asked once, before the first key.
  EXPECT_EQ(programs.calls(),
            (std::vector<std::string>{
                kTool + " how-to-type --keysym --layout us --variant intl ISO_Level3_Shift",
                kTool + " how-to-type --layout us --variant intl 0x00E9",
                kTool + " how-to-type --keysym --layout us --variant intl dead_acute",
                kTool + " how-to-type --layout us --variant intl 0x0041",
                kTool + " how-to-type --layout us --variant intl 0x0042"}));
  // Every answer, a failure too, is kept: asking again runs nothing.
  programs.clearCalls();
  EXPECT_EQ(xkbQuery("0x00E9", false), (keyPress{18, 16, kLayoutRightAlt}));
  EXPECT_EQ(xkbQuery("0x0041", false), std::nullopt);
  EXPECT_TRUE(programs.calls().empty());

  // Without a variant no "--variant" is passed.
  resetLayoutForTest();
  {
    LogCapture quiet;
    layoutInit("fr");
  }
  programs.clearCalls();
  programs.answer(kTool + " how-to-type --layout fr 0x20AC", capturedOutput("fr_euro"));
  programs.answer(kTool + " how-to-type --keysym --layout fr ISO_Level3_Shift",
                  capturedOutput("fr_level3"));
  EXPECT_EQ(xkbQuery("0x20AC", false), (keyPress{18, 16, kLayoutRightAlt}));
  EXPECT_EQ(programs.calls(),
            (std::vector<std::string>{kTool + " how-to-type --keysym --layout fr ISO_Level3_Shift",
                                      kTool + " how-to-type --layout fr 0x20AC"}));

  // Without the tool nothing is run at all.
  resetLayoutForTest();
  programs.setToolPath(std::nullopt);
  {
    LogCapture quiet;
    layoutInit("fr");
  }
  programs.clearCalls();
  EXPECT_EQ(xkbQuery("0x20AC", false), std::nullopt);
  EXPECT_TRUE(programs.calls().empty());
}

// Routing on a scripted French layout.
class FrenchRouteTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    programs.setToolPath(kTool);
    programs.answer(askKeysym("ISO_Level3_Shift"), capturedOutput("fr_level3"));
    useScripted();
    LogCapture quiet;
    layoutInit("fr");
    ASSERT_EQ(layoutLevel3Key(layoutCurrent()), kLayoutRightAlt);
    programs.clearCalls();
  }
  void answer(const std::string& arg, const std::string& capture) {
    programs.answer(ask(arg), capturedOutput(capture));
  }
  static std::string ask(const std::string& arg) {
    return kTool + " how-to-type --layout fr " + arg;
  }
  static std::string askKeysym(const std::string& name) {
    return kTool + " how-to-type --keysym --layout fr " + name;
  }
};

TEST_F(FrenchRouteTest, DirectKeyIsCached) {
  answer("0x00E9", "fr_eacute");
  LogCapture log;
  EXPECT_EQ(layoutSequence(U'é'), (LayoutRoute{{3, 0}}));
  EXPECT_EQ(layoutSequence(U'é'), (LayoutRoute{{3, 0}}));
  EXPECT_EQ(programs.calls(), std::vector<std::string>{ask("0x00E9")});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FrenchRouteTest, DeadKeyThenBaseLetter) {
  answer("0x00EA", "fr_ecircumflex");
  answer("0x0065", "fr_e");
  programs.answer(askKeysym("dead_circumflex"), capturedOutput("fr_dead_circumflex"));
  LogCapture log;
  EXPECT_EQ(layoutSequence(U'ê'), (LayoutRoute{{26, 0}, {18, 0}}));
  EXPECT_EQ(programs.calls(),
            (std::vector<std::string>{ask("0x00EA"), askKeysym("dead_circumflex"),
                                      ask("0x0065")}));
  programs.clearCalls();
  EXPECT_EQ(layoutSequence(U'ê'), (LayoutRoute{{26, 0}, {18, 0}}));
  EXPECT_TRUE(programs.calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FrenchRouteTest, NoRouteIsLoggedOnce) {
  struct Case {
    char32_t r;
    std::vector<std::string> calls;
    std::string line;
  };
  const Case cases[] = {
      // The dead key is missing; the base letter is still asked.
      {U'õ', {ask("0x00F5"), askKeysym("dead_tilde"), ask("0x006F")},
       "layout fr cannot type 'õ' (U+00F5) — no key and no dead-key route; skipped"},
      // No decomposition at all; asked again by its Unicode keysym name.
      {U'☃', {ask("0x2603"), askKeysym("U2603")},
       "layout fr cannot type '☃' (U+2603) — no key and no dead-key route; skipped"},
      // Two accents: no dead-key route without a compose table.
      {U'ǖ', {ask("0x01D6"), askKeysym("U01D6")},
       "layout fr cannot type 'ǖ' (U+01D6) — no key and no dead-key route; skipped"},
      // Beyond the basic plane the code point has five hexadecimal digits.
      {U'😀', {ask("0x1F600"), askKeysym("U1F600")},
       "layout fr cannot type '😀' (U+1F600) — no key and no dead-key route; skipped"},
  };
  answer("0x006F", "fr_e");  // pretend the base letter is typable
  for (const Case& c : cases) {
    programs.clearCalls();
    LogCapture log;
    EXPECT_EQ(layoutSequence(c.r), std::nullopt);
    EXPECT_EQ(programs.calls(), c.calls);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    programs.clearCalls();
    EXPECT_EQ(layoutSequence(c.r), std::nullopt);
    EXPECT_TRUE(programs.calls().empty());
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST_F(FrenchRouteTest, FailedToolRunCountsAsNoKey) {
  programs.answer(ask("0x00E9"), Error{"exit status 1"});
  LogCapture log;
  EXPECT_EQ(layoutSequence(U'é'), std::nullopt);
  // é decomposes to e + acute; the French layout's dead-key query is unanswered here.
  EXPECT_EQ(programs.calls(), (std::vector<std::string>{ask("0x00E9"), askKeysym("dead_acute"),
                                                        ask("0x0065")}));
  EXPECT_EQ(log.lines().size(), 1u);
}

// With a compose table, every dead key and second key is asked once per layout, whatever
// characters share it; the best sequence is the one through the character's own accent,
// then the one with the fewest modifiers.
TEST_F(FrenchRouteTest, ComposeSequencesShareAnswers) {
  home.write("XCompose",
             "<dead_circumflex> <e> : \"ê\"\n"
             "<dead_circumflex> <E> : \"Ê\"\n"
             "<dead_grave> <e> : \"è\"\n"
             "<dead_abovedot> <e> : \"ė\"\n"
             "<dead_stroke> <o> : \"ø\"\n"
             "<dead_tilde> <space> : \"~\"\n"
             "<dead_circumflex> <asciitilde> : \"~\"\n"
             "<dead_diaeresis> <dead_tilde> : \"~\"\n");
  env.set("XCOMPOSEFILE", (home.path() / "XCompose").string());
  const std::string row = "KEYCODE  KEY NAME  LAYOUT   LAYOUT NAME          LEVEL#  MODIFIERS\n";
  programs.answer(askKeysym("dead_circumflex"), capturedOutput("fr_dead_circumflex"));
  programs.answer(askKeysym("e"), capturedOutput("fr_e"));
  programs.answer(askKeysym("E"), row + "26 AD03 1 French 2 [ Shift ]\n");
  programs.answer(askKeysym("dead_grave"), row + "16 AE07 1 French 3 [ Mod5 ]\n");
  programs.answer(askKeysym("dead_tilde"), row + "11 AE02 1 French 3 [ Mod5 ]\n");
  programs.answer(askKeysym("space"), row + "65 SPCE 1 French 1 [ ]\n");
  programs.answer(askKeysym("dead_diaeresis"), row + "34 AD11 1 French 2 [ Shift ]\n");
  programs.answer(askKeysym("asciitilde"), row + "11 AE02 1 French 3 [ Mod5 ]\n");
  LogCapture log;
  const keyPress e{18, 0}, circ{26, 0};
  EXPECT_EQ(layoutSequence(U'ê'), (LayoutRoute{circ, e}));
  EXPECT_EQ(layoutSequence(U'Ê'), (LayoutRoute{circ, {18, 2}}));
  EXPECT_EQ(layoutSequence(U'è'), (LayoutRoute{{8, 16, kLayoutRightAlt}, e}));
  EXPECT_EQ(layoutSequence(U'ė'), std::nullopt);  // no dead abovedot on this layout
  EXPECT_EQ(layoutSequence(U'ø'), std::nullopt);
  // "~" has no key of its own here: of its three sequences two need one modifier and one
  // needs two; the first of the two in the file wins.
  EXPECT_EQ(layoutSequence(U'~'), (LayoutRoute{{3, 16, kLayoutRightAlt}, {57, 0}}));
  std::map<std::string, int> asked;
  for (const std::string& call : programs.calls()) ++asked[call];
  for (const auto& [call, n] : asked) EXPECT_EQ(n, 1) << call;
  // The direct questions, then each keysym once; "e" is the same keysym as 0x0065.
  EXPECT_EQ(asked.count(ask("0x0065")), 0u);
  EXPECT_EQ(asked.count(askKeysym("e")), 1u);
  EXPECT_EQ(asked.count(askKeysym("dead_circumflex")), 1u);
  EXPECT_EQ(asked.count(askKeysym("dead_abovedot")), 1u);
  EXPECT_EQ(asked.count(askKeysym("o")), 0u);  // its dead key is missing: not asked
  programs.clearCalls();
  EXPECT_EQ(layoutSequence(U'e'), (LayoutRoute{e}));
  EXPECT_TRUE(programs.calls().empty());
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(LayoutTest, UnreachableUnderUSTablesIsLoggedOnce) {
  const std::string tail = " — skipped; start with -layout <xkb layout> for non-US typing";
  LogCapture log;
  layoutNoteUnreachable(U'\t');
  layoutNoteUnreachable(U'é');
  layoutNoteUnreachable(U'\t');
  layoutNoteUnreachable(U'é');
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "the US table cannot type '\\t' (U+0009)" + tail,
                             "the US table cannot type 'é' (U+00E9)" + tail,
                         }));
}

TEST_F(LayoutTest, UnreachableSetIsSharedWithRouting) {
  programs.setToolPath(kTool);
  useScripted();
  {
    LogCapture quiet;
    layoutInit("de");
  }
  programs.clearCalls();
  {
    LogCapture quiet;
    layoutNoteUnreachable(U'ß');
  }
  LogCapture log;
  EXPECT_EQ(layoutSequence(U'ß'), std::nullopt);
  EXPECT_TRUE(programs.calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(DeadKeyRoute, CanonicalDecomposition) {
  struct Case {
    char32_t r;
    std::optional<DeadKeySplit> want;
  };
  const Case cases[] = {
      {U'è', DeadKeySplit{U'e', "dead_grave"}},
      {U'é', DeadKeySplit{U'e', "dead_acute"}},
      {U'É', DeadKeySplit{U'E', "dead_acute"}},
      {U'ê', DeadKeySplit{U'e', "dead_circumflex"}},
      {U'ñ', DeadKeySplit{U'n', "dead_tilde"}},
      {U'ā', DeadKeySplit{U'a', "dead_macron"}},
      {U'ă', DeadKeySplit{U'a', "dead_breve"}},
      {U'ż', DeadKeySplit{U'z', "dead_abovedot"}},
      {U'ü', DeadKeySplit{U'u', "dead_diaeresis"}},
      {U'å', DeadKeySplit{U'a', "dead_abovering"}},
      {U'ő', DeadKeySplit{U'o', "dead_doubleacute"}},
      {U'č', DeadKeySplit{U'c', "dead_caron"}},
      {U'ç', DeadKeySplit{U'c', "dead_cedilla"}},
      {U'ą', DeadKeySplit{U'a', "dead_ogonek"}},
      {U'ά', DeadKeySplit{U'α', "dead_acute"}},
      {0x212B, DeadKeySplit{U'A', "dead_abovering"}},  // ANGSTROM SIGN -> A + ring
      {U'ǖ', std::nullopt},   // u + diaeresis + macron: two accents
      {0x1E09, std::nullopt},  // c + cedilla + acute
      {0x1EB9, std::nullopt},  // e + dot below: no dead key adds it
      {U'e', std::nullopt},
      {U'ø', std::nullopt},
      {U'€', std::nullopt},
      {0xAC00, std::nullopt},  // Hangul syllable: two jamo
      {0xD800, std::nullopt},  // surrogate
      {0x110000, std::nullopt},
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deadKeyRoute(c.r), c.want) << "U+" << std::hex << static_cast<uint32_t>(c.r);
  }
}

// Many connections typing the same new characters at once all get the same routes, and a
// character the US tables cannot type is still noted exactly once.
TEST_F(FrenchRouteTest, ConcurrentRequests) {
  answer("0x00E9", "fr_eacute");
  answer("0x0061", "fr_a");
  answer("0x20AC", "fr_euro");
  LogCapture log;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (layoutSequence(U'é') != LayoutRoute{{3, 0}}) ++wrong;
        if (layoutSequence(U'a') != LayoutRoute{{16, 0}}) ++wrong;
        if (layoutSequence(U'€') != LayoutRoute{{18, 16, kLayoutRightAlt}}) ++wrong;
        layoutNoteUnreachable(U'\x01');
        (void)layoutIsUS();
        (void)layoutDisplayName();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_LE(programs.calls().size(), 3u * 8u);  // at most one run per thread and character
}

// ---- The real tool -----------------------------------------------------------------------

class RealToolTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    if (!lookPath("xkbcli")) GTEST_SKIP() << "xkbcli not installed (libxkbcommon-tools)";
    // The real programs, with a count of the runs.
    LayoutSystem counting;
    counting.run = [this](const std::vector<std::string>& argv) {
      ++runs;
      return runCapture(argv);
    };
    setLayoutSystemForTest(counting);
  }
  std::atomic<int> runs{0};
};

TEST_F(RealToolTest, RoutesOnRealLayouts) {
  struct Case {
    char32_t r;
    std::optional<LayoutRoute> want;
  };
  struct LayoutCases {
    const char* layout;
    std::vector<Case> cases;
  };
  const LayoutCases all[] = {
      {"fr",
       {
           {U'a', LayoutRoute{{16, 0}}},
           {U'A', LayoutRoute{{16, 2}}},
           {U'é', LayoutRoute{{3, 0}}},
           {U'€', LayoutRoute{{18, 16, kLayoutRightAlt}}},  // not the undeclared key 435
           {U'ê', LayoutRoute{{26, 0}, {18, 0}}},
           {U'Ê', LayoutRoute{{26, 0}, {18, 2}}},
           {U'ǖ', std::nullopt},
       }},
      {"de",
       {
           {U'z', LayoutRoute{{21, 0}}},
           {U'Z', LayoutRoute{{21, 2}}},
           {U'ß', LayoutRoute{{12, 0}}},
           {U'@', LayoutRoute{{16, 16, kLayoutRightAlt}}},
           {U'é', LayoutRoute{{13, 0}, {18, 0}}},
           {U'õ', std::nullopt},  // no tilde dead key
       }},
      {"es",
       {
           {U'ñ', LayoutRoute{{39, 0}}},
           {U'é', LayoutRoute{{40, 0}, {18, 0}}},
           {U'Á', LayoutRoute{{40, 0}, {30, 2}}},
       }},
      {"us(intl)",
       {
           {U'é', LayoutRoute{{18, 16, kLayoutRightAlt}}},
           {U'ü', LayoutRoute{{21, 16, kLayoutRightAlt}}},
           {U'1', LayoutRoute{{2, 0}}},
       }},
  };
  for (const LayoutCases& l : all) {
    resetLayoutForTest();
    {
      LogCapture quiet;
      layoutInit(l.layout);
    }
    ASSERT_FALSE(layoutIsUS()) << l.layout;
    LogCapture quiet;
    for (const Case& c : l.cases) {
      EXPECT_EQ(layoutSequence(c.r), c.want)
          << l.layout << " U+" << std::hex << static_cast<uint32_t>(c.r);
    }
  }
}

TEST_F(RealToolTest, SecondRequestRunsNothing) {
  {
    LogCapture quiet;
    layoutInit("es");
  }
  EXPECT_EQ(layoutSequence(U'ñ'), (LayoutRoute{{39, 0}}));
  EXPECT_EQ(runs.load(), 2);  // the third level's key, then the character's
  EXPECT_EQ(layoutSequence(U'é'), (LayoutRoute{{40, 0}, {18, 0}}));
  EXPECT_EQ(runs.load(), 5);  // direct, dead key, base letter
  EXPECT_EQ(layoutSequence(U'ñ'), (LayoutRoute{{39, 0}}));
  EXPECT_EQ(layoutSequence(U'é'), (LayoutRoute{{40, 0}, {18, 0}}));
  // The base letter's key is already known when it is typed alone.
  EXPECT_EQ(layoutSequence(U'e'), (LayoutRoute{{18, 0}}));
  EXPECT_EQ(runs.load(), 5);
}

// Routes through the system's compose tables and the third level of each layout. The keys
// are Linux codes; 57 is Space, 100 Right Alt, 84 the key that ru binds to the third level.
TEST_F(RealToolTest, ComposeRoutesAndThirdLevel) {
  env.unset("XLOCALEDIR");
  struct Case {
    const char* layout;
    const char* lang;
    char32_t r;
    std::optional<LayoutRoute> want;
  };
  const Case cases[] = {
      // Spacing accents: the dead key, then Space (or the dead key twice).
      {"de", "de_DE.UTF-8", U'^', LayoutRoute{{41, 0}, {57, 0}}},
      {"de", "de_DE.UTF-8", U'`', LayoutRoute{{13, 2}, {57, 0}}},
      {"de", "de_DE.UTF-8", U'´', LayoutRoute{{13, 0}, {13, 0}}},
      {"ch", "de_CH.UTF-8", U'~', LayoutRoute{{13, 16, 100}, {57, 0}}},
      {"se", "sv_SE.UTF-8", U'~', LayoutRoute{{27, 16, 100}, {57, 0}}},
      // Keys bound to Unicode keysyms.
      {"gb", "en_GB.UTF-8", U'•', LayoutRoute{{51, 16, 100}}},
      {"de", "de_DE.UTF-8", U'…', LayoutRoute{{52, 16, 100}}},
      // A stacked accent: dead acute, then ü's own key.
      {"de", "de_DE.UTF-8", U'ǘ', LayoutRoute{{13, 0}, {26, 0}}},
      // Right Alt is a plain Alt on ru; its third level is on another key.
      {"ru", "ru_RU.UTF-8", U'₽', LayoutRoute{{9, 16, 84}}},
      // Under the Brazilian table dead acute and "c" give "ç", so "ć" has no route on br,
      // while elsewhere that pair is its route.
      {"br", "pt_BR.UTF-8", U'ć', std::nullopt},
      {"br", "pt_BR.UTF-8", U'ç', LayoutRoute{{39, 0}}},
      {"br", "en_US.UTF-8", U'ć', LayoutRoute{{26, 0}, {46, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.lang);
    resetLayoutForTest();
    env.set("LANG", c.lang);
    {
      LogCapture quiet;
      layoutInit(c.layout);
    }
    LogCapture quiet;
    EXPECT_EQ(layoutSequence(c.r), c.want) << "U+" << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST_F(RealToolTest, UnknownLayoutGivesNoRoute) {
  {
    LogCapture quiet;
    layoutInit("zz-no-such-layout");
  }
  LogCapture log;
  EXPECT_EQ(layoutSequence(U'a'), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"layout zz-no-such-layout cannot type 'a' "
                                                  "(U+0061) — no key and no dead-key route; "
                                                  "skipped"});
}

}  // namespace
}  // namespace qv
