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
#include <mutex>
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
// the device's side: while every modifier is held the taps of the key step through the
// most-recently-used order; releasing the last modifier makes the reached source first.
class GnomeSwitch : public ::testing::Test {
 protected:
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
        [this](std::uint16_t code, bool down) { shellSees(code, down); }});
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

  void shellSees(std::uint16_t code, bool down) {
    std::lock_guard lock(mu_);
    written_.push_back({code, down});
    if (code == KEY_LEFTMETA || code == KEY_LEFTSHIFT || code == KEY_LEFTALT) {
      held_ += down ? 1 : -1;
      if (held_ == 0 && taps_ > 0 && answers_) {
        std::vector<GnomeSource> order = gnomeMruOrder(configured(), mru());
        const GnomeSource reached = order[taps_ % order.size()];
        order.erase(order.begin() + static_cast<long>(taps_ % order.size()));
        order.insert(order.begin(), reached);
        setSources(order, "mru-sources");
      }
      if (held_ == 0) taps_ = 0;
    } else if (code == KEY_SPACE && down && held_ > 0) {
      ++taps_;
    }
  }
  std::vector<std::pair<std::uint16_t, bool>> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

  GSettings* sources_ = nullptr;
  GSettings* wm_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<std::uint16_t, bool>> written_;
  int held_ = 0;
  std::size_t taps_ = 0;
  bool answers_ = true;  // false: a shell that never confirms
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
  answers_ = false;
  std::unique_ptr<LayoutDesktop> d = openGnomeLayouts();
  ASSERT_TRUE(d);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->lockLayout(1));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(written().size(), 4u);
  // Nothing moved, so putting the user's source back presses nothing more.
  EXPECT_TRUE(d->lockLayout(0));
  EXPECT_EQ(written().size(), 4u);
}

}  // namespace
}  // namespace qv
