// Typing on the layout the desktop has in effect: runs on another configured layout open only
// where the desktop can switch, last as long as that layout can type on, and characters no
// usable layout has are skipped with one log line each. Routes come from the real keymaps.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "desktop/desktop.h"
#include "layout/plan.h"
#include "layout_test_util.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using layout_test::LayoutTest;
using test_support::LogCapture;

// A desktop that reports fixed layouts; its switches are counted, not performed.
class FixedDesktop final : public LayoutDesktop {
 public:
  FixedDesktop(LayoutSetup s, bool canSwitch) : setup_(std::move(s)), canSwitch_(canSwitch) {}
  std::string source() const override { return "test desktop"; }
  LayoutSetup current() override { return setup_; }
  void watch(std::function<void()>) override {}
  bool canSwitch() const override { return canSwitch_; }

 private:
  LayoutSetup setup_;
  bool canSwitch_;
};

// The few US keys the cases need, as the keystroke code's table has them.
std::optional<keyPress> usTable(char32_t r) {
  static const std::map<char32_t, keyPress> keys = {
      {U'H', {35, {42}}}, {U'i', {23, {}}}, {U',', {51, {}}}, {U' ', {57, {}}},
      {U'\'', {40, {}}}, {U'.', {52, {}}}, {U'e', {18, {}}}};
  auto it = keys.find(r);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

class PlanTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
  }
  void follow(bool canSwitch) {
    LayoutSystem sys;
    sys.desktop = [canSwitch] {
      return std::make_unique<FixedDesktop>(
          LayoutSetup{{LayoutParts{"us", ""}, LayoutParts{"ru", ""}}, 1, {}}, canSwitch);
    };
    setLayoutSystemForTest(sys);
    LogCapture log;
    ASSERT_EQ(layoutInit(""), std::nullopt);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "keyboard layout: ru via test desktop (layouts us,ru) — "
                              "characters translated through xkbcommon");
  }
};

constexpr std::uint16_t kShift = 42;
LayoutRoute key(std::uint16_t code, std::uint16_t hold = 0) {
  return LayoutRoute{keyPress{code, {hold, 0, 0}}};
}

TEST_F(PlanTest, ForeignRunTypedUnderOneSwitchThenBack) {
  follow(true);
  LogCapture log;
  const auto runs = planTyping(U"Hi, мир", layoutActive(), usTable);
  // "Hi, " stays on us (it types the comma and the space too); "мир" is the user's ru.
  const std::vector<TypingRun> want = {
      {0, {key(35, kShift), key(23), key(51), key(57)}, U"Hi, ", {1, 2, 3, 4}},
      {std::nullopt, {key(47), key(48), key(35)}, U"мир", {5, 6, 7}},
  };
  EXPECT_EQ(runs, want);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PlanTest, WithoutSwitchingForeignCharactersAreSkippedNamingTheLayout) {
  follow(false);
  LogCapture log;
  const std::vector<TypingRun> want = {{std::nullopt, {key(53, kShift), key(57),
                                                       key(47), key(48), key(35)}, U", мир",
                                        {3, 4, 5, 6, 7}}};
  EXPECT_EQ(planTyping(U"Hi, мир", layoutActive(), usTable), want);
  EXPECT_TRUE(planTyping(U"H", layoutActive(), usTable).empty());
  // A stand-in that needs the other layout is no way out either.
  EXPECT_TRUE(planTyping(U"’", layoutActive(), usTable).empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "layout ru cannot type 'H' (U+0048) — layout us has it, but this desktop offers "
                "no way to switch to it for a moment; skipped",
                "layout ru cannot type 'i' (U+0069) — layout us has it, but this desktop offers "
                "no way to switch to it for a moment; skipped",
                "layout ru cannot type '’' (U+2019) — no key and no dead-key route; skipped"}));
}

TEST_F(PlanTest, CharacterNoLayoutHasIsSkippedOnce) {
  follow(true);
  LogCapture log;
  EXPECT_TRUE(planTyping(U"☃☃", layoutActive(), usTable).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "layout ru cannot type '☃' (U+2603) — no key and no dead-key "
                             "route; skipped"}));
}

// Where the layout binds a compose key, the skip line says its sequences were tried too.
TEST_F(PlanTest, SkipLineNamesTheComposeKeyWhereTheLayoutHasOne) {
  setLayoutSystemForTest({});
  struct Case {
    const char* options;
    const char* line;
  };
  const Case cases[] = {
      {"", "layout us cannot type '\\ue000' (U+E000) — no key and no dead-key route; skipped"},
      {"compose:ralt",
       "layout us cannot type '\\ue000' (U+E000) — no key, no dead-key and no compose-key route; "
       "skipped"},
  };
  for (const Case& c : cases) {
    resetLayoutForTest();
    {
      LogCapture quiet;
      ASSERT_EQ(layoutInit("us", c.options), std::nullopt);
    }
    LogCapture log;
    EXPECT_TRUE(planTyping(U"\uE000", layoutActive(), usTable).empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.options;
  }
}

// What no configured layout types itself goes as its stand-in, each of whose characters is
// routed like any other, and is logged once; plain us goes through its keymap like any.
TEST_F(PlanTest, StandInsWhereNoLayoutTypesTheCharacter) {
  setLayoutSystemForTest({});
  layoutInit("us");
  const ActiveLayouts us = layoutActive();
  LogCapture log;
  const std::vector<TypingRun> want = {
      {std::nullopt, {key(40), key(18), key(52), key(52), key(52)}, U"'e...", {1, 2, 3, 3, 3}}};
  EXPECT_EQ(planTyping(U"’é…😀", us, usTable), want);
  EXPECT_EQ(planTyping(U"’é…😀", us, usTable), want);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "typed ’ (U+2019) as '", "typed é (U+00E9) as e",
                             "typed … (U+2026) as ...",
                             "layout us cannot type '😀' (U+1F600) — no key and no dead-key "
                             "route; skipped"}));
}

TEST_F(PlanTest, StandInOnlyWhereNoConfiguredLayoutHasTheCharacter) {
  follow(true);
  LogCapture log;
  // "’" is on neither layout and its stand-in "'" only on us, so it goes through a switch
  // to us; "é" becomes "e", also on us, in the same run; "№" is ru's own (Shift+3).
  const std::vector<TypingRun> want = {{0, {key(40), key(18)}, U"'e", {1, 2}},
                                       {std::nullopt, {key(4, kShift)}, U"№", {3}}};
  EXPECT_EQ(planTyping(U"’é№", layoutActive(), usTable), want);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"typed ’ (U+2019) as '",
                                                   "typed é (U+00E9) as e"}));
}

TEST_F(PlanTest, PinnedLayoutNeverSwitches) {
  LayoutSystem sys;
  bool asked = false;
  sys.desktop = [&asked] {
    asked = true;
    return std::unique_ptr<LayoutDesktop>();
  };
  setLayoutSystemForTest(sys);
  LogCapture quiet;
  ASSERT_EQ(layoutInit("ru"), std::nullopt);
  EXPECT_FALSE(asked);
  const ActiveLayouts now = layoutActive();
  EXPECT_EQ(now.layouts, (std::vector<LayoutParts>{LayoutParts{"ru", ""}}));
  EXPECT_FALSE(now.canSwitch);
  const std::vector<TypingRun> want = {{std::nullopt, {key(47)}, U"м", {2}}};
  EXPECT_EQ(planTyping(U"iм", now, usTable), want);
}

}  // namespace
}  // namespace qv
