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
  EXPECT_EQ(xkbQuery("0x00E9", false), (keyPress{18, 16}));
  EXPECT_EQ(xkbQuery("dead_acute", true), (keyPress{40, 0}));
  EXPECT_EQ(xkbQuery("0x0041", false), std::nullopt);  // the tool failed
  EXPECT_EQ(xkbQuery("0x0042", false), std::nullopt);  // the tool is missing
  EXPECT_EQ(programs.calls().size(), 4u);

  // Without a variant no "--variant" is passed.
  resetLayoutForTest();
  {
    LogCapture quiet;
    layoutInit("fr");
  }
  programs.clearCalls();
  programs.answer(kTool + " how-to-type --layout fr 0x20AC", capturedOutput("fr_euro"));
  EXPECT_EQ(xkbQuery("0x20AC", false), (keyPress{18, 16}));
  EXPECT_EQ(programs.calls(), std::vector<std::string>{kTool + " how-to-type --layout fr 0x20AC"});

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
    useScripted();
    LogCapture quiet;
    layoutInit("fr");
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
      // No decomposition at all.
      {U'☃', {ask("0x2603")},
       "layout fr cannot type '☃' (U+2603) — no key and no dead-key route; skipped"},
      // Two accents: no dead-key route.
      {U'ǖ', {ask("0x01D6")},
       "layout fr cannot type 'ǖ' (U+01D6) — no key and no dead-key route; skipped"},
      // Beyond the basic plane the code point has five hexadecimal digits.
      {U'😀', {ask("0x1F600")},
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
        if (layoutSequence(U'€') != LayoutRoute{{18, 16}}) ++wrong;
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
           {U'€', LayoutRoute{{18, 16}}},  // AltGr+E, not the undeclared key 435
           {U'ê', LayoutRoute{{26, 0}, {18, 0}}},
           {U'Ê', LayoutRoute{{26, 0}, {18, 2}}},
           {U'ǖ', std::nullopt},
       }},
      {"de",
       {
           {U'z', LayoutRoute{{21, 0}}},
           {U'Z', LayoutRoute{{21, 2}}},
           {U'ß', LayoutRoute{{12, 0}}},
           {U'@', LayoutRoute{{16, 16}}},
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
           {U'é', LayoutRoute{{18, 16}}},
           {U'ü', LayoutRoute{{21, 16}}},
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
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(layoutSequence(U'é'), (LayoutRoute{{40, 0}, {18, 0}}));
  EXPECT_EQ(runs.load(), 4);  // direct, dead key, base letter
  EXPECT_EQ(layoutSequence(U'ñ'), (LayoutRoute{{39, 0}}));
  EXPECT_EQ(layoutSequence(U'é'), (LayoutRoute{{40, 0}, {18, 0}}));
  EXPECT_EQ(runs.load(), 4);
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
