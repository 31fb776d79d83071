// GNOME's input sources switched by the user's own shortcut: the accelerator as GNOME writes
// it, the most-recently-used order GNOME Shell steps through, and the backend pressing the
// shortcut on our device against GNOME's settings in GLib's memory backend. GNOME Shell's part
// (releasing the modifiers activates the source the taps reached and puts it first in
// mru-sources) is played by a small stand-in on the device's side.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "desktop/desktop.h"

namespace qv {
namespace {

TEST(GnomeShortcut, AcceleratorsAsGnomeWritesThem) {
  struct Case {
    std::string_view text;
    std::vector<std::uint16_t> mods;
    std::uint32_t keysym;  // 0: refused
  } cases[] = {
      {"<Super>space", {KEY_LEFTMETA}, XKB_KEY_space},
      {"<Shift><Alt>space", {KEY_LEFTSHIFT, KEY_LEFTALT}, XKB_KEY_space},
      {"<Primary><Shift>a", {KEY_LEFTCTRL, KEY_LEFTSHIFT}, XKB_KEY_a},
      {"<Control><Control>F1", {KEY_LEFTCTRL}, XKB_KEY_F1},
      {"XF86Keyboard", {}, XKB_KEY_XF86Keyboard},
      {"<Mod4>Space", {KEY_LEFTMETA}, XKB_KEY_space},  // key names as GTK reads them
      {"", {}, 0},
      {"<Super>", {}, 0},
      {"<Hyper>space", {}, 0},  // no key of ours gives Hyper
      {"<Super>nosuchkey", {}, 0},
      {"<Super space", {}, 0},
  };
  for (const Case& c : cases) {
    const Result<Accelerator> got = parseAccelerator(c.text);
    if (c.keysym == 0) {
      EXPECT_FALSE(got.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text;
    EXPECT_EQ(got->modifiers, c.mods) << c.text;
    EXPECT_EQ(got->keysym, c.keysym) << c.text;
  }
}

GnomeSource xkb(const char* id) { return {"xkb", id}; }
GnomeSource ibus(const char* id) { return {"ibus", id}; }

TEST(GnomeShortcut, MostRecentlyUsedOrderAsTheShellKeepsIt) {
  struct Case {
    const char* what;
    std::vector<GnomeSource> sources, mru, want;
  } cases[] = {
      {"no order recorded yet: the sources' own", {xkb("us"), xkb("ru")}, {}, {xkb("us"), xkb("ru")}},
      {"recorded order first", {xkb("us"), xkb("de"), xkb("ru")}, {xkb("de"), xkb("ru"), xkb("us")},
       {xkb("de"), xkb("ru"), xkb("us")}},
      {"sources it does not name follow in order", {xkb("us"), xkb("de"), xkb("ru")}, {xkb("ru")},
       {xkb("ru"), xkb("us"), xkb("de")}},
      {"entries no longer configured dropped", {xkb("us"), xkb("ru")}, {xkb("gr"), xkb("ru")},
       {xkb("ru"), xkb("us")}},
      {"input methods keep their place", {xkb("us"), ibus("anthy"), xkb("ru")},
       {xkb("us"), ibus("anthy"), xkb("ru")}, {xkb("us"), ibus("anthy"), xkb("ru")}},
  };
  for (const Case& c : cases) EXPECT_EQ(gnomeMruOrder(c.sources, c.mru), c.want) << c.what;
}

// GNOME's settings in the memory backend, and GNOME Shell's answer to its shortcut played on
// the device's side: while exactly the shortcut's modifiers are held the taps of its key step
// forwards through the most-recently-used order, with Shift held as well backwards (GNOME's
// switch-input-source-backward), with any other modifier not at all; releasing the last
// modifier makes the reached source first. GNOME may answer at once, never, or when the test
// says (a busy shell).
class GnomeSwitch : public ::testing::Test {
 protected:
  enum class Answer { kAtOnce, kNever, kWhenTold };

  static void SetUpTestSuite() {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  }
  void SetUp() override {
    sources_ = g_settings_new("org.gnome.desktop.input-sources");
    wm_ = g_settings_new("org.gnome.desktop.wm.keybindings");
    setDesktopDeviceKeys(DeviceKeys{
        [this](std::uint32_t keysym) -> std::optional<std::uint16_t> {
          if (keysym == XKB_KEY_space) return KEY_SPACE;
          return std::nullopt;  // our keymap has no other key
        },
        [this](std::uint16_t code, bool down) { shellSees(code, down); },
        [this] {
          std::lock_guard lock(mu_);
          return phoneHolds_;
        }});
  }
  void TearDown() override {
    setDesktopDeviceKeys({});
    g_object_unref(sources_);
    g_object_unref(wm_);
  }

  void setSources(const std::vector<GnomeSource>& list, const char* key = "sources") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
    for (const GnomeSource& s : list) g_variant_builder_add(&b, "(ss)", s.type.c_str(), s.id.c_str());
    g_settings_set_value(sources_, key, g_variant_builder_end(&b));
  }
  void setShortcut(std::vector<const char*> accels) {
    shortcutMods_.clear();
    for (const char* a : accels) {
      if (Result<Accelerator> parsed = parseAccelerator(a)) {
        shortcutMods_.assign(parsed->modifiers.begin(), parsed->modifiers.end());
        break;
      }
    }
    accels.push_back(nullptr);
    g_settings_set_strv(wm_, "switch-input-source", accels.data());
  }
  std::vector<GnomeSource> read(const char* key) {
    GVariant* v = g_settings_get_value(sources_, key);
    std::vector<GnomeSource> out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const gchar *t, *id;
    while (g_variant_iter_next(&it, "(&s&s)", &t, &id)) out.push_back({t, id});
    g_variant_unref(v);
    return out;
  }
  std::vector<GnomeSource> mru() { return read("mru-sources"); }
  std::vector<GnomeSource> configured() { return read("sources"); }

  static bool isModifier(std::uint16_t code) {
    return code == KEY_LEFTMETA || code == KEY_LEFTSHIFT || code == KEY_LEFTALT || code == KEY_LEFTCTRL;
  }
  // Called from whichever thread presses; settings are written on the test's own thread
  // (answerNow) or, answering at once, by the presser as GNOME's reply.
  void shellSees(std::uint16_t code, bool down) {
    std::unique_lock lock(mu_);
    written_.push_back({code, down});
    if (isModifier(code)) {
      if (down) modsDown_.insert(code);
      else modsDown_.erase(code);
      if (modsDown_.empty() && steps_ != 0) {
        pending_.push_back(steps_);
        if (answer_ == Answer::kAtOnce) {
          lock.unlock();
          answerNow();
          lock.lock();
        }
      }
      if (modsDown_.empty()) steps_ = 0;
    } else if (code == KEY_SPACE && down) {
      std::set<std::uint16_t> shortcut(shortcutMods_.begin(), shortcutMods_.end());
      if (modsDown_ == shortcut) {
        ++steps_;
      } else {
        shortcut.insert(KEY_LEFTSHIFT);
        if (modsDown_ == shortcut) --steps_;
      }
    }
  }
  // GNOME Shell takes the switches pressed so far, in order.
  void answerNow() {
    std::vector<long> steps;
    {
      std::lock_guard lock(mu_);
      steps.swap(pending_);
    }
    for (long step : steps) {
      std::vector<GnomeSource> order = gnomeMruOrder(configured(), mru());
      const long n = static_cast<long>(order.size());
      const auto at = static_cast<std::size_t>(((step % n) + n) % n);
      const GnomeSource reached = order[at];
      order.erase(order.begin() + static_cast<long>(at));
      order.insert(order.begin(), reached);
      setSources(order, "mru-sources");
    }
  }
  std::size_t pendingAnswers() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  std::vector<std::pair<std::uint16_t, bool>> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

  GSettings* sources_ = nullptr;
  GSettings* wm_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<std::uint16_t, bool>> written_;
  std::vector<std::uint16_t> shortcutMods_;
  std::set<std::uint16_t> modsDown_;
  long steps_ = 0;
  std::vector<long> pending_;                // switches pressed, not yet taken
  Answer answer_ = Answer::kAtOnce;
  std::vector<std::uint16_t> phoneHolds_;    // modifier keys phones hold on our device
};

// The source in effect as the backend tells it, once its view has caught up with `mru`.
std::optional<std::size_t> activeOnce(LayoutDesktop& d, std::size_t want) {
  for (int i = 0; i < 200; ++i) {
    if (d.activeIndex() == want) return want;
    g_usleep(5000);
  }
  return d.activeIndex();
}

TEST_F(GnomeSwitch, StepsThroughTheOrderHoldingTheModifiersAndComesBack) {
  setShortcut({"<Shift><Alt>space"});
  setSources({xkb("us"), xkb("de"), ibus("anthy"), xkb("ru")});
  setSources({xkb("de"), ibus("anthy"), xkb("us"), xkb("ru")}, "mru-sources");
  std::unique_ptr<LayoutDesktop> d = openGnomeLayouts();
  ASSERT_TRUE(d);
  ASSERT_EQ(activeOnce(*d, 1), 1u);  // de
  ASSERT_TRUE(d->canSwitch());
  // ru is fourth in the order: three taps, the input method passed over on the way.
  ASSERT_TRUE(d->lockLayout(2));
  EXPECT_EQ(mru().front(), xkb("ru"));
  using K = std::vector<std::pair<std::uint16_t, bool>>;
  EXPECT_EQ(written(), (K{{KEY_LEFTSHIFT, true}, {KEY_LEFTALT, true}, {KEY_SPACE, true}, {KEY_SPACE, false},
                         {KEY_SPACE, true}, {KEY_SPACE, false}, {KEY_SPACE, true}, {KEY_SPACE, false},
                         {KEY_LEFTALT, false}, {KEY_LEFTSHIFT, false}}));
  EXPECT_EQ(activeOnce(*d, 2), 2u);
  // Back to de, now second: one tap within the two modifiers.
  ASSERT_TRUE(d->lockLayout(1));
  EXPECT_EQ(mru().front(), xkb("de"));
  EXPECT_EQ(written().size(), 10u + 6u);
  // The source already in effect costs no key.
  ASSERT_TRUE(d->lockLayout(1));
  EXPECT_EQ(written().size(), 16u);
}

TEST_F(GnomeSwitch, WhereItCannotWorkNothingIsPressed) {
  setSources({xkb("us"), ibus("anthy"), xkb("ru")});
  setSources({xkb("us"), xkb("ru")}, "mru-sources");
  struct Case {
    const char* what;
    std::vector<const char*> shortcut;
    bool canSwitch;
  } cases[] = {
      {"unbound", {}, false},
      {"a modifier without a key of ours", {"<Hyper>space"}, false},
      {"a key our keymap lacks", {"XF86Keyboard"}, true},
  };
  for (const Case& c : cases) {
    setShortcut(c.shortcut);
    std::unique_ptr<LayoutDesktop> d = openGnomeLayouts();
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->canSwitch(), c.canSwitch) << c.what;
    EXPECT_FALSE(d->lockLayout(1)) << c.what;
  }
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(mru().front(), xkb("us"));

  // An input method in effect is never switched away from, with a shortcut that works.
  setShortcut({"XF86Keyboard", "<Super>space"});  // the first entry we can press is used
  setSources({ibus("anthy"), xkb("us"), xkb("ru")}, "mru-sources");
  std::unique_ptr<LayoutDesktop> d = openGnomeLayouts();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->canSwitch());
  EXPECT_FALSE(d->lockLayout(1));
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(activeOnce(*d, 2), 2u) << "an input method in effect is none of the layouts";
}

TEST_F(GnomeSwitch, UnconfirmedSwitchIsRefused) {
  setShortcut({"<Super>space"});
  setSources({xkb("us"), xkb("ru")});
  setSources({xkb("us"), xkb("ru")}, "mru-sources");
  answer_ = Answer::kNever;
  std::unique_ptr<LayoutDesktop> d = openGnomeLayouts();
  ASSERT_TRUE(d);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->lockLayout(1));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(written().size(), 4u);
}

// IBus's own engine for an xkb layout in effect: GNOME hands out that layout's keymap, so it is
// followed as the layout in effect (added while it is, if no xkb source has it), and never
// switched away from. Another input method names no layout.
TEST_F(GnomeSwitch, InputMethodOfAnXkbLayoutIsFollowedWithItsKeys) {
  setShortcut({"<Super>space"});
  struct Case {
    const char* engine;
    std::vector<LayoutParts> layouts;
    std::size_t active;
  } cases[] = {
      {"xkb:fr::fra", {{"us", ""}, {"ru", ""}, {"fr", ""}}, 2},
      {"xkb:de:nodeadkeys:ger", {{"us", ""}, {"ru", ""}, {"de", "nodeadkeys"}}, 2},
      {"xkb:ru::rus", {{"us", ""}, {"ru", ""}}, 1},
      {"anthy", {{"us", ""}, {"ru", ""}}, 2},  // none of the layouts
      {"xkb:", {{"us", ""}, {"ru", ""}}, 2},
  };
  for (const Case& c : cases) {
    setSources({xkb("us"), ibus(c.engine), xkb("ru")});
    setSources({ibus(c.engine), xkb("us"), xkb("ru")}, "mru-sources");
    std::unique_ptr<LayoutDesktop> d = openGnomeLayouts();
    ASSERT_TRUE(d) << c.engine;
    EXPECT_EQ(d->current().layouts, c.layouts) << c.engine;
    EXPECT_EQ(activeOnce(*d, c.active), c.active) << c.engine;
    if (c.active < c.layouts.size()) {
      EXPECT_EQ(d->current().active, c.active) << c.engine;
    }
    EXPECT_FALSE(d->lockLayout(0)) << c.engine;
  }
  EXPECT_TRUE(written().empty());
  // Once the user leaves it, its layout goes.
  setSources({xkb("us"), xkb("ru"), ibus("xkb:fr::fra")}, "mru-sources");
  std::unique_ptr<LayoutDesktop> d = openGnomeLayouts();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->current().layouts, (std::vector<LayoutParts>{{"us", ""}, {"ru", ""}}));
}

// A phone holding modifiers across messages: they go up before the shortcut, or GNOME would
// read another shortcut (with Shift its backward one, with Ctrl none), and down again after.
TEST_F(GnomeSwitch, ModifiersPhonesHoldAreLetGoAroundTheShortcut) {
  setShortcut({"<Super>space"});
  setSources({xkb("us"), xkb("de"), xkb("ru")});
  setSources({xkb("de"), xkb("ru"), xkb("us")}, "mru-sources");
  phoneHolds_ = {KEY_LEFTCTRL, KEY_LEFTSHIFT};
  std::unique_ptr<LayoutDesktop> d = openGnomeLayouts();
  ASSERT_TRUE(d);
  ASSERT_EQ(activeOnce(*d, 1), 1u);
  ASSERT_TRUE(d->lockLayout(0));  // us: two steps forwards, where backwards would reach ru
  EXPECT_EQ(mru().front(), xkb("us"));
  using K = std::vector<std::pair<std::uint16_t, bool>>;
  EXPECT_EQ(written(), (K{{KEY_LEFTCTRL, false}, {KEY_LEFTSHIFT, false}, {KEY_LEFTMETA, true},
                         {KEY_SPACE, true}, {KEY_SPACE, false}, {KEY_SPACE, true}, {KEY_SPACE, false},
                         {KEY_LEFTMETA, false}, {KEY_LEFTCTRL, true}, {KEY_LEFTSHIFT, true}}));
  ASSERT_TRUE(d->lockLayout(1));
  EXPECT_EQ(mru().front(), xkb("de"));
}

// GNOME answering a press after the limit: the switch is refused, and putting the user's
// source back waits for GNOME's word before counting steps (counted from the old order there
// would be none, and GNOME's late switch would leave the user on the other source). A press
// never answered counts as lost after its limit, and steps are counted from the order again.
TEST_F(GnomeSwitch, LateAnswerIsWaitedForBeforeCountingAgain) {
  setShortcut({"<Super>space"});
  setSources({xkb("us"), xkb("ru")});
  setSources({xkb("us"), xkb("ru")}, "mru-sources");
  answer_ = Answer::kWhenTold;
  std::unique_ptr<LayoutDesktop> d =
      openGnomeLayouts(GnomeSwitchLimits{std::chrono::milliseconds(200), std::chrono::seconds(20)});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->lockLayout(1));
  EXPECT_EQ(written().size(), 4u);
  std::future<bool> back = std::async(std::launch::async, [&] { return d->lockLayout(0); });
  EXPECT_EQ(back.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "steps counted before GNOME answered";
  answerNow();  // GNOME takes the first press: ru
  for (int i = 0; i < 1000 && pendingAnswers() == 0; ++i) g_usleep(5000);
  ASSERT_EQ(pendingAnswers(), 1u) << "the way back was not pressed";
  answerNow();
  EXPECT_TRUE(back.get());
  EXPECT_EQ(mru().front(), xkb("us"));
  EXPECT_EQ(written().size(), 8u);
  EXPECT_EQ(activeOnce(*d, 0), 0u);
}

TEST_F(GnomeSwitch, PressNeverAnsweredCountsAsLost) {
  setShortcut({"<Super>space"});
  setSources({xkb("us"), xkb("ru")});
  setSources({xkb("us"), xkb("ru")}, "mru-sources");
  answer_ = Answer::kNever;
  std::unique_ptr<LayoutDesktop> d = openGnomeLayouts(
      GnomeSwitchLimits{std::chrono::milliseconds(100), std::chrono::milliseconds(400)});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->lockLayout(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(d->lockLayout(0)) << "us is first in the order GNOME last gave";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(written().size(), 4u);
  answer_ = Answer::kAtOnce;  // a shell answering again is pressed for again
  pending_.clear();
  EXPECT_TRUE(d->lockLayout(1));
  EXPECT_EQ(written().size(), 8u);
  EXPECT_EQ(mru().front(), xkb("ru"));
}

}  // namespace
}  // namespace qv
