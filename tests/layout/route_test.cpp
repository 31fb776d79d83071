// Fixing the layout at start-up and compiling its keymap: the start-up line, the refusal of a
// layout or options that cannot be compiled, a desktop keymap that cannot be used, and the
// once-only notes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "layout/layout.h"
#include "layout_test_util.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using layout_test::LayoutTest;
using test_support::LogCapture;

// Text that opens a compile note. Its length is also the offset at which the origin starts, so a
// line like "keymap de: 1 layout(s) compiled in 12 ms" gives the origin "de".
constexpr std::string_view kBuiltPrefix = "keymap ";

// The log lines without the keymap compile notes, whose times vary; each of those is checked
// for its form and its origin.
std::vector<std::string> withoutBuildNotes(const std::vector<std::string>& lines,
                                           std::vector<std::string>* origins = nullptr) {
  // Lines that are not notes keep their order, so callers can compare the result with an exact
  // list.
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // The first ": " ends the origin, and the search for the "compiled in" wording starts from
    // there, so the same words inside an origin would not count.
    const std::size_t colon = l.find(": ");
    // rfind with position 0 is a starts-with test. The length check comes before the subtraction
    // because size() - 3 wraps around on a shorter line and compare would then throw.
    const bool note = l.rfind(kBuiltPrefix, 0) == 0 && colon != std::string::npos &&
                      l.find(" layout(s) compiled in ", colon) != std::string::npos &&
                      l.size() > 3 && l.compare(l.size() - 3, 3, " ms") == 0;
    if (!note) {
      // A line that misses even one part of the form is kept as an ordinary line, so a malformed
      // note shows up as a mismatch in the caller's comparison.
      out.push_back(l);
    } else if (origins != nullptr) {
      origins->push_back(l.substr(kBuiltPrefix.size(), colon - kBuiltPrefix.size()));
    }
  }
  return out;
}

// Runs without the fixture and therefore resets the state itself. A null keymap next to the name
// "us" is how an uninitialised layout looks, and the refusal test below relies on the same sign.
TEST(LayoutState, BeforeInit) {
  resetLayoutForTest();
  EXPECT_EQ(layoutDisplayName(), "us");
  EXPECT_TRUE(layoutIsUS());
  EXPECT_EQ(layoutActive().keymap, nullptr);
}

// One start-up situation. For envLayout, nullopt leaves the variable unset while "" sets it to
// nothing; for setxkbmap, nullopt leaves the program unanswered, so running it fails as if it were
// not installed.
struct InitCase {
  const char* name;
  std::string flag;
  std::optional<std::string> envLayout;
  std::optional<std::string> setxkbmap;  // answer of "setxkbmap -query" (DISPLAY is set)
  std::string wantDisplay;
  bool wantUS;
  std::string wantLine;
};

// The sources are tried in the order flag, environment, desktop. Most cases also script a usable
// answer from a lower source, so a wrong order would change both the displayed name and the "via"
// part of the line.
TEST_F(LayoutTest, InitPrecedenceAndStartupLine) {
  const std::string translated = " — characters translated through xkbcommon";
  // Layouts and variants pair up by position: de goes with nodeadkeys and us with the empty entry
  // after the comma. The first pair is the one expected in effect, hence "de(nodeadkeys)".
  const std::string query = "layout: de,us\nvariant: nodeadkeys,\n";
  // The last two cases mark the limit of layoutIsUS(): "us" alone counts as US, "us(intl)" does
  // not.
  const InitCase cases[] = {
      {"flag wins over the environment", "es(cat)", "de:neo", query, "es(cat)", false,
       "keyboard layout: es(cat) via -layout" + translated},
      {"environment with blanks", "", " de:neo ", query, "de(neo)", false,
       "keyboard layout: de(neo) via QUORVEL_LAYOUT" + translated},
      {"empty environment is not consulted", "", "", query, "de(nodeadkeys)", false,
       "keyboard layout: de(nodeadkeys) via setxkbmap" + translated},
      {"nothing found", "", std::nullopt, std::nullopt, "us", true,
       "keyboard layout: us via no desktop layout source found (nothing reported; assuming "
       "US)" + translated},
      {"plain us", "us", std::nullopt, query, "us", true,
       "keyboard layout: us via -layout" + translated},
      {"us variant", "us(intl)", std::nullopt, query, "us(intl)", false,
       "keyboard layout: us(intl) via -layout" + translated},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp() resets only once per test, so each case has to clear the layout fixed by the case
    // before it.
    resetLayoutForTest();
    // A new instance per case starts with no answers and an empty call record, which the check for
    // zero calls below depends on.
    layout_test::ScriptedPrograms scripted;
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
      std::vector<std::string> origins;
      EXPECT_EQ(layoutInit(c.flag), std::nullopt);
      EXPECT_EQ(withoutBuildNotes(log.lines(), &origins), std::vector<std::string>{c.wantLine});
      // Exactly one keymap is compiled per start, also for plain us and when no desktop source was
      // found.
      EXPECT_EQ(origins.size(), 1u);
    }
    EXPECT_EQ(layoutDisplayName(), c.wantDisplay);
    EXPECT_EQ(layoutIsUS(), c.wantUS);
    EXPECT_NE(layoutActive().keymap, nullptr);
    // A layout given by the user asks the desktop nothing.
    if (!c.flag.empty() || (c.envLayout && !c.envLayout->empty())) {
      EXPECT_TRUE(scripted.calls().empty());
    }
    // The installed run function holds a pointer to scripted, which is destroyed at the end of
    // this pass, so it has to be replaced first.
    setLayoutSystemForTest({});
  }
}

// What the user names must compile as given; the message names the value and where to find
// valid ones, and nothing is set up.
TEST_F(LayoutTest, UncompilableLayoutOrOptionsAreRefused) {
  // Expected ending of a refusal when a layout or option name is not known. Messages about a
  // malformed option or about options without a layout must not end with it.
  const std::string lists =
      "List the valid layouts with 'localectl list-x11-keymap-layouts', the variants of one "
      "with 'localectl list-x11-keymap-variants LAYOUT' and the options with "
      "'localectl list-x11-keymap-options' (see also xkeyboard-config(7)).";
  struct Case {
    const char* name;
    std::string flag;
    std::string options;
    std::optional<std::string> envLayout;
    std::optional<std::string> envOptions;
    // Compared as a prefix only, because the wording that follows comes from the keymap library.
    std::string wantStart;  // the message up to the library's reason
    bool listsValid;
  };
  // Blame follows what fails: with "zz" the message names the layout together with its options,
  // while with the valid "de" it names only the options. A flag of blanks counts as given, so it
  // is refused as "" instead of falling through to the next source.
  const Case cases[] = {
      {"unknown layout", "zz(nonsense)", "", std::nullopt, std::nullopt,
       "-layout \"zz(nonsense)\" cannot be compiled into a keymap: \"zz(nonsense)\" cannot be "
       "compiled: ",
       true},
      {"unknown variant", "de(nosuchvariant)", "", std::nullopt, std::nullopt,
       "-layout \"de(nosuchvariant)\" cannot be compiled into a keymap: ", true},
      {"upper-case name", "", "", "US", std::nullopt,
       "QUORVEL_LAYOUT \"US\" cannot be compiled into a keymap: ", true},
      {"blank flag", "  ", "", std::nullopt, std::nullopt,
       "-layout \"\" cannot be compiled into a keymap: no layout name is given.", true},
      {"options with a bad layout", "zz", "lv3:caps_switch", std::nullopt, std::nullopt,
       "-layout \"zz\" with options \"lv3:caps_switch\" cannot be compiled into a keymap: ",
       true},
      {"misspelt option", "de", "lv3:caps_swich", std::nullopt, std::nullopt,
       "-xkb-options \"lv3:caps_swich\" cannot be compiled into a keymap: \"lv3:caps_swich\" is "
       "not an option of the xkb rules.\n",
       true},
      {"malformed option", "de", "lv3:caps switch", std::nullopt, std::nullopt,
       "-xkb-options \"lv3:caps switch\": \"lv3:caps switch\" is not an xkb option (group:name, "
       "e.g. lv3:caps_switch)",
       false},
      {"malformed option from the environment", "de", "", std::nullopt, "caps_switch",
       "QUORVEL_XKB_OPTIONS \"caps_switch\": \"caps_switch\" is not an xkb option", false},
      {"options without a pinned layout", "", "compose:ralt", std::nullopt, std::nullopt,
       "-xkb-options compose:ralt: xkb options are added to a layout given with -layout or "
       "QUORVEL_LAYOUT, and none is given",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLayoutForTest();
    if (c.envLayout) env.set("QUORVEL_LAYOUT", *c.envLayout); else env.unset("QUORVEL_LAYOUT");
    if (c.envOptions) env.set("QUORVEL_XKB_OPTIONS", *c.envOptions);
    else env.unset("QUORVEL_XKB_OPTIONS");
    LogCapture log;
    const Status err = layoutInit(c.flag, c.options);
    // A Status holds a value only on failure. The assertion has to stop the test here, since the
    // lines below dereference err.
    ASSERT_NE(err, std::nullopt);
    // substr shortens its count to the text available, so a message that is too short fails the
    // comparison instead of throwing.
    EXPECT_EQ(err->text.substr(0, c.wantStart.size()), c.wantStart) << err->text;
    // Tests whether the message ends with the list hint. The size comparison comes first so that
    // the subtraction cannot wrap around.
    const bool lists_ = err->text.size() >= lists.size() &&
                        err->text.compare(err->text.size() - lists.size(), lists.size(), lists) == 0;
    EXPECT_EQ(lists_, c.listsValid) << err->text;
    // A refused start must not log a start-up line; only compile notes are tolerated.
    EXPECT_TRUE(withoutBuildNotes(log.lines()).empty());
    EXPECT_EQ(layoutActive().keymap, nullptr);
  }
}

// On de, '@' is the Q key (16) on level three, normally reached with right Alt (100). The two
// options move level three to Caps Lock (58) and make right Alt a plain Alt, so the held key shows
// whether they took effect. The blank after the comma in the flag is accepted.
TEST_F(LayoutTest, OptionsAreAddedToAPinnedLayout) {
  env.set("QUORVEL_XKB_OPTIONS", "compose:ralt");
  LogCapture log;
  std::vector<std::string> origins;
  ASSERT_EQ(layoutInit("de", "lv3:caps_switch, lv3:ralt_alt"), std::nullopt);
  EXPECT_EQ(withoutBuildNotes(log.lines(), &origins),
            std::vector<std::string>{
                "keyboard layout: de via -layout — characters translated through xkbcommon"});
  // The compile note names the layout alone, without the options added to it.
  EXPECT_EQ(origins, std::vector<std::string>{"de"});
  const auto table = layoutActive().keymap;
  ASSERT_NE(table, nullptr);
  // The flag's options win over the environment's: level three on Caps Lock.
  EXPECT_EQ(table->keyFor(0, U'@'), (keyPress{16, {58}}));
}

// A desktop whose keymap the test sets; the watcher's callback is kept so the test can
// report a change.
class ScriptedDesktop final : public LayoutDesktop {
 public:
  std::string source() const override { return "test desktop"; }
  LayoutSetup current() override {
    // The returned copy is made while the lock is still held, so a reader on another thread cannot
    // see a half-changed setup.
    std::lock_guard lock(mu);
    return setup;
  }
  // Only stores the callback, and a later watch() replaces it. Calling onChange before anything
  // was registered would throw, so the test has to run layoutInit() first.
  void watch(std::function<void()> changed) override { onChange = std::move(changed); }
  std::mutex mu;
  LayoutSetup setup;
  std::function<void()> onChange;
};

// Follows one desktop through a bad keymap at start, a good one, and then the same bad one
// reported twice. The key held for '@' tells which keymap is in use: 100 for the layouts by name,
// 58 for the good keymap with its Caps Lock option.
TEST_F(LayoutTest, DesktopKeymapThatCannotBeCompiledCostsThatKeymapOnly) {
  auto desktop = std::make_shared<ScriptedDesktop>();
  desktop->setup = LayoutSetup{{LayoutParts{"de", ""}}, 0,
                               KeymapSource{std::string("xkb_keymap { nonsense"), "test compositor"}};
  LayoutSystem sys;
  sys.desktop = [desktop] {
    // The factory must hand over a unique_ptr, yet the test has to keep changing the desktop
    // afterwards. This wrapper is what gets handed over, and it shares ownership of the
    // ScriptedDesktop with the test.
    struct Forward final : LayoutDesktop {
      std::shared_ptr<ScriptedDesktop> d;
      std::string source() const override { return d->source(); }
      LayoutSetup current() override { return d->current(); }
      void watch(std::function<void()> f) override { d->watch(std::move(f)); }
    };
    auto f = std::make_unique<Forward>();
    f->d = desktop;
    return std::unique_ptr<LayoutDesktop>(std::move(f));
  };
  setLayoutSystemForTest(sys);
  const std::string failed = "the keymap test compositor cannot be used (the keymap text cannot be compiled: ";
  // Counts the failure lines and checks that each one ends by naming what typing falls back to.
  // Other lines, such as the start-up line, are ignored.
  auto failures = [&](const std::vector<std::string>& lines, std::string_view next) {
    int n = 0;
    for (const std::string& l : withoutBuildNotes(lines)) {
      if (l.rfind(failed, 0) == 0) {
        ++n;
        const std::string tail = std::string("); typing goes on with ") + std::string(next);
        // The subtraction cannot wrap: the line already starts with the failure prefix, which is
        // longer than either tail used here.
        EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
      }
    }
    return n;
  };
  {
    LogCapture log;
    ASSERT_EQ(layoutInit(""), std::nullopt);
    EXPECT_EQ(failures(log.lines(), "the layouts by name"), 1);
  }
  // The layouts by name type meanwhile.
  ASSERT_NE(layoutActive().keymap, nullptr);
  EXPECT_EQ(layoutActive().keymap->keyFor(0, U'@'), (keyPress{16, {100}}));

  // A good keymap replaces it; a bad one afterwards keeps the good one, said once.
  {
    // The lock has to be released before onChange() runs, because current() takes the same mutex
    // and a std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(desktop->mu);
    desktop->setup.keymap = KeymapSource{KeymapNames{"", "", "de", "", "lv3:caps_switch,lv3:ralt_alt"}, "test names"};
  }
  desktop->onChange();
  EXPECT_EQ(layoutActive().keymap->keyFor(0, U'@'), (keyPress{16, {58}}));
  for (int i = 0; i < 2; ++i) {
    {
      std::lock_guard lock(desktop->mu);
      desktop->setup.keymap = KeymapSource{std::string("xkb_keymap { xkb_symbols { nonsense"),
                                           "test compositor"};
    }
    LogCapture log;
    desktop->onChange();
    // The first pass logs the failure and the second, with identical text, logs nothing, while the
    // good keymap stays in use both times.
    EXPECT_EQ(failures(log.lines(), "the previous keymap"), i == 0 ? 1 : 0);
    EXPECT_EQ(layoutActive().keymap->keyFor(0, U'@'), (keyPress{16, {58}}));
    std::lock_guard lock(desktop->mu);
    // The good keymap goes back into the setup without a call to onChange(), so the next pass
    // reports the same bad text again with no good report in between.
    desktop->setup.keymap = KeymapSource{KeymapNames{"", "", "de", "", "lv3:caps_switch,lv3:ralt_alt"}, "test names"};
  }
}

// Once means once per character: four calls give two lines, in order of first appearance. The
// calls alternate, so remembering only the latest character would not be enough to pass.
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

// A split exists only if the character breaks down into one base and one accent that has a dead
// key. Characters without a decomposition, such as 'ø' and '€', give nullopt, as do values that
// are not valid characters, such as 0x110000.
TEST(DeadKeyRoute, CanonicalDecomposition) {
  struct Case {
    char32_t r;
    std::optional<DeadKeySplit> want;
  };
  // U+212B takes two steps: it decomposes to 'Å', which then splits into 'A' and the ring. 'ǖ'
  // splits into 'ü' and a macron, but 'ü' splits again, which leaves two accents for one dead key.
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
    // The cast makes a failure show the code point as a hexadecimal number, which also works for
    // the surrogate and out-of-range cases.
    EXPECT_EQ(deadKeyRoute(c.r), c.want) << "U+" << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace qv
