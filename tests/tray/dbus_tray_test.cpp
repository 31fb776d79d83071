// The tray service on a real, private dbus-daemon, with a test peer playing the
// StatusNotifierWatcher and the tray host.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>

#include "bus_fixture.h"
#include "fake_host.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "tray/dbus_tray.h"
#include "tray/png_icon.h"
#include "tray/tray_menu.h"

namespace qv {
namespace {

using test::FakeHost;
using test::Peer;
using test::PrivateBus;
using test_support::eventually;
using test_support::LogCapture;

// One menu entry as read back over D-Bus.
struct Node {
  int id = 0;
  std::map<std::string, std::string> strings;  // string properties
  std::map<std::string, bool> flags;           // boolean properties
  std::vector<Node> kids;

  // A missing property and an empty one both read as "", which lets the tests compare an ordinary
  // entry's absent type with "".
  std::string str(const std::string& k) const {
    auto it = strings.find(k);
    return it == strings.end() ? "" : it->second;
  }
  // A menu may leave out properties that have their default value, so the caller states which
  // default applies; the tests pass true for both enabled and visible.
  bool flag(const std::string& k, bool def) const {
    auto it = flags.find(k);
    return it == flags.end() ? def : it->second;
  }
  std::size_t keyCount() const { return strings.size() + flags.size(); }
};

// Turns an (ia{sv}av) value into a Node tree, calling itself for the children. The caller keeps
// ownership of `v`; strings are copied, so the result does not depend on it.
Node parseNode(GVariant* v) {
  Node n;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &n.id, &props, &kids);
  GVariantIter it;
  const gchar* key = nullptr;
  GVariant* val = nullptr;
  g_variant_iter_init(&it, props);
  // The key is borrowed from the dictionary, but each value is a new reference and is released at
  // the end of the round.
  while (g_variant_iter_next(&it, "{&sv}", &key, &val)) {
    if (g_variant_is_of_type(val, G_VARIANT_TYPE_STRING)) {
      n.strings[key] = g_variant_get_string(val, nullptr);
    } else if (g_variant_is_of_type(val, G_VARIANT_TYPE_BOOLEAN)) {
      n.flags[key] = g_variant_get_boolean(val);
    } else {
      // A property of another type is kept as a marker, for example "?i" for an int32, so it still
      // counts in keyCount and fails a comparison with the expected text.
      n.strings[key] = std::string("?") + g_variant_get_type_string(val);
    }
    g_variant_unref(val);
  }
  GVariant* child = nullptr;
  g_variant_iter_init(&it, kids);
  // Children are boxed in variants because a D-Bus signature cannot describe a recursive type. The
  // "v" format unwraps the box, so the recursive call gets the same structure as the parent.
  while (g_variant_iter_next(&it, "v", &child)) {
    n.kids.push_back(parseNode(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return n;
}

// A tray whose menu grows slowly, so that a host's reads overlap with its building.
class SlowBuildTray : public DbusTrayService {
 public:
  using DbusTrayService::DbusTrayService;
  TrayItem addItem(const std::string& t, const std::string& tip) override {
    pause();
    return DbusTrayService::addItem(t, tip);
  }
  TrayItem addSubItem(TrayItem p, const std::string& t, const std::string& tip) override {
    pause();
    return DbusTrayService::addSubItem(p, t, tip);
  }
  void addSeparator() override {
    pause();
    DbusTrayService::addSeparator();
  }

 private:
  // The layout test finds 11 top entries and 17 submenu entries; if all 28 come through these
  // overrides, the pauses stretch the build to at least 84 ms, long enough for several reads.
  static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }
};

// Each test talks to the tray as a desktop panel would. The test thread makes the D-Bus calls,
// runner_ sits inside the service's run, and host_ stands behind the menu and records what its
// actions did.
class DbusTray : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or failure here prevents the test body from running, but TearDown still runs, which
    // is why it checks svc_ first.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->ok()) << "private dbus-daemon did not start";
    // The expected menu table depends on this setup: the layout row reads de(neo), and the two
    // phones fill the first two removal rows in this order.
    host_.injectionUnavailable = true;
    host_.us = false;
    host_.layoutName = "de(neo)";
    host_.pair("dev-k", "Kitchen_Tablet");
    host_.pair("dev-p", "Pixel 7");
  }

  // The order matters: quit lets run return, the join ends the thread that uses both objects, and
  // joinTasks waits for menu work still in progress. The menu then goes before the service it
  // holds a reference to. A test that has already quit and joined comes through here as well, so a
  // second quit and joinTasks must be harmless.
  void TearDown() override {
    if (svc_) {
      svc_->quit();
      if (runner_.joinable()) runner_.join();
      menu_->joinTasks();
    }
    menu_.reset();
    svc_.reset();
  }

  void startTray(const std::string& address, bool slowBuild = false) {
    svc_ = slowBuild ? std::make_unique<SlowBuildTray>(address)
                     : std::make_unique<DbusTrayService>(address);
    menu_ = std::make_unique<TrayMenu>(*svc_, host_.ops());
    runner_ = std::thread([this] {
      // The menu is built in the ready callback, on the runner thread. exits_ and returned_ are
      // atomic because the test thread polls them meanwhile.
      svc_->run([this] { menu_->onReady(trayIconPNG()); }, [this] { ++exits_; });
      returned_ = true;
    });
    // A zero id means that Quit has not been added yet. Waiting for it, and then for listeners on
    // Quit and on the phone rows, keeps a test from clicking an entry before anything handles the
    // click.
    ASSERT_TRUE(eventually([&] { return menu_->quitItem() != 0; }));
    ASSERT_TRUE(svc_->awaitListener(menu_->quitItem(), 10000));
    for (const auto& r : menu_->rows()) ASSERT_TRUE(svc_->awaitListener(r.item, 10000));
  }

  // The tray's bus name as the watcher was told it.
  std::string itemName(Peer& watcher) {
    EXPECT_TRUE(watcher.waitRegistrations(1));
    auto regs = watcher.registrations();
    return regs.empty() ? "" : regs[0].service;
  }

  // Parent 0 with depth -1 reads the whole tree, and an empty `names` asks for all properties. A
  // failed call records a test failure and returns an empty Node, whose id 0 looks like the root,
  // so the id alone does not show success.
  Node layout(Peer& peer, const std::string& dest, int parent = 0, int depth = -1,
              std::vector<const char*> names = {}, std::uint32_t* revision = nullptr) {
    GVariantBuilder b;
    // The builder needs the definite type "as": with no names added, the element type of an empty
    // array could not be inferred.
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const char* n : names) g_variant_builder_add(&b, "s", n);
    std::string err;
    GVariant* r = peer.call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", parent, depth, g_variant_builder_end(&b)), &err);
    if (!r) {
      ADD_FAILURE() << "GetLayout failed: " << err;
      return {};
    }
    EXPECT_STREQ(g_variant_get_type_string(r), "(u(ia{sv}av))");
    guint32 rev = 0;
    GVariant* node = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &node);
    if (revision) *revision = rev;
    Node n = parseNode(node);
    g_variant_unref(node);
    g_variant_unref(r);
    return n;
  }

  // True means that the service replied without an error. It does not mean that the action has
  // finished, so callers wait for the effect separately.
  bool event(Peer& peer, const std::string& dest, int id, const char* what = "clicked",
             std::string* err = nullptr) {
    GVariant* r = peer.call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, what, g_variant_new_string(""), 0u), err);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

  // Searches one level, not the submenus. The pointer refers into `nodes` and is valid only while
  // that vector lives unchanged.
  static const Node* byLabel(const std::vector<Node>& nodes, const std::string& label) {
    for (const auto& n : nodes)
      if (n.str("label") == label) return &n;
    return nullptr;
  }

  // Members are destroyed in reverse order, so the bus and the fake host, declared first, outlive
  // the service and the menu that use them.
  std::unique_ptr<PrivateBus> bus_;
  FakeHost host_;
  std::unique_ptr<DbusTrayService> svc_;
  std::unique_ptr<TrayMenu> menu_;
  std::thread runner_;
  std::atomic<int> exits_{0};
  std::atomic<bool> returned_{false};
};

TEST_F(DbusTray, RegistersWithTheWatcherAndPublishesTheItem) {
  Peer watcher(bus_->address());
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(watcher.becomeWatcher());
  startTray(bus_->address());
  ASSERT_TRUE(watcher.waitRegistrations(1));
  const auto reg = watcher.registrations()[0];
  EXPECT_EQ(reg.service, reg.sender) << "registers its own unique name";

  GVariant* all = watcher.call(reg.service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                               "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(all, nullptr);
  // GetAll replies with a tuple holding one dictionary, so child 0 is the property map. Each
  // lookup in it yields a new reference that has to be released, or null when the property is
  // absent.
  GVariant* props = g_variant_get_child_value(all, 0);
  auto prop = [&](const char* name) { return g_variant_lookup_value(props, name, nullptr); };

  struct StringProp {
    const char* name;
    const char* type;
    const char* value;
  } strings[] = {
      {"Category", "s", "ApplicationStatus"}, {"Id", "s", "quorvel-host"},
      {"Title", "s", "Quorvel Host"},         {"Status", "s", "Active"},
      {"IconThemePath", "s", ""},             {"Menu", "o", "/MenuBar"},
      {"IconName", "s", ""},                  {"OverlayIconName", "s", ""},
      {"AttentionIconName", "s", ""},         {"AttentionMovieName", "s", ""},
  };
  // g_variant_get_string accepts object paths as well as strings, so the Menu path can share this
  // table; the type check is what tells the two apart.
  for (const auto& s : strings) {
    GVariant* v = prop(s.name);
    ASSERT_NE(v, nullptr) << s.name;
    EXPECT_STREQ(g_variant_get_type_string(v), s.type) << s.name;
    EXPECT_STREQ(g_variant_get_string(v, nullptr), s.value) << s.name;
    g_variant_unref(v);
  }
  GVariant* windowId = prop("WindowId");
  ASSERT_NE(windowId, nullptr);
  EXPECT_STREQ(g_variant_get_type_string(windowId), "i");
  g_variant_unref(windowId);

  GVariant* tip = prop("ToolTip");
  ASSERT_NE(tip, nullptr);
  ASSERT_STREQ(g_variant_get_type_string(tip), "(sa(iiay)ss)");
  const gchar *tipIcon, *tipTitle, *tipBody;
  // The title, body and icon name are borrowed from `tip` and must be read before it is released.
  // The null argument skips the pixmap array.
  g_variant_get(tip, "(&sa(iiay)&s&s)", &tipIcon, nullptr, &tipTitle, &tipBody);
  EXPECT_STREQ(tipIcon, "");
  EXPECT_STREQ(tipTitle, "Quorvel Host \xE2\x80\x94 port 50808 \xC2\xB7 Wi-Fi required, internet never");
  EXPECT_STREQ(tipBody, "");
  g_variant_unref(tip);

  // The pixmaps: every size square, 4 bytes a pixel as A,R,G,B; a transparent corner and
  // the blue #3D5BFF on the left edge.
  GVariant* pix = prop("IconPixmap");
  ASSERT_NE(pix, nullptr);
  ASSERT_STREQ(g_variant_get_type_string(pix), "a(iiay)");
  ASSERT_EQ(g_variant_n_children(pix), 6u);
  for (gsize i = 0; i < g_variant_n_children(pix); ++i) {
    gint32 w = 0, h = 0;
    GVariant* data = nullptr;
    g_variant_get_child(pix, i, "(ii@ay)", &w, &h, &data);
    gsize n = 0;
    const auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
    EXPECT_EQ(w, h);
    ASSERT_EQ(n, gsize(w) * gsize(h) * 4);
    EXPECT_EQ(px[3 * 0], 0) << "corner alpha at size " << w;
    // Picks the second pixel of the middle row. For a 22 by 22 image that is (11 * 22 + 1) * 4 =
    // byte 972, where the four bytes read alpha, red, green, blue.
    const std::uint8_t* left = px + (gsize(h / 2) * gsize(w) + 1) * 4;
    EXPECT_EQ(left[0], 0xFF) << "size " << w;
    EXPECT_EQ(left[1], 0x3D) << "size " << w;
    EXPECT_EQ(left[2], 0x5B) << "size " << w;
    EXPECT_EQ(left[3], 0xFF) << "size " << w;
    g_variant_unref(data);
  }
  g_variant_unref(pix);
  g_variant_unref(props);
  g_variant_unref(all);
}

TEST_F(DbusTray, GetLayoutMatchesTheMenuTable) {
  Peer watcher(bus_->address());
  ASSERT_TRUE(watcher.becomeWatcher());
  startTray(bus_->address());
  const std::string item = itemName(watcher);

  std::uint32_t rev = 0;
  const Node root = layout(watcher, item, 0, -1, {}, &rev);
  EXPECT_EQ(root.id, 0);
  EXPECT_EQ(root.str("children-display"), "submenu");

  struct Row {
    const char* type;  // "separator" or ""
    const char* label;
    const char* desc;
    bool enabled;
    bool visible;
  } expected[] = {
      {"", "Listening on port 50808", "", false, true},
      {"", "\xE2\x9A\xA0 Can\xE2\x80\x99t type yet \xE2\x80\x94 no access to /dev/uinput",
       "Add yourself to the 'input' group and install the udev rule (see the README), then log "
       "out and back in. This clears by itself once access appears.",
       false, true},
      {"", "Wi-Fi required \xC2\xB7 internet never used",
       "Quorvel Host talks only to devices on your local network", false, true},
      {"", "Keyboard layout: de(neo)", "The layout your typing is mapped to", false, true},
      {"separator", "", "", true, true},
      {"", "Pair a phone\xE2\x80\xA6", "Show a code to type on your phone", true, true},
      {"", "Paired phones", "Phones allowed to control this computer", true, true},
      {"separator", "", "", true, true},
      {"", "About Quorvel Host", "", true, true},
      {"separator", "", "", true, true},
      {"", "Quit", "Stop the host and quit", true, true},
  };
  // Asserted before the loop because the loop indexes both lists with the same counter.
  ASSERT_EQ(root.kids.size(), std::size(expected));
  for (std::size_t i = 0; i < root.kids.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const Node& n = root.kids[i];
    EXPECT_EQ(n.str("type"), expected[i].type);
    EXPECT_EQ(n.str("label"), expected[i].label);
    EXPECT_EQ(n.str("accessible-desc"), expected[i].desc);
    EXPECT_EQ(n.flag("enabled", true), expected[i].enabled);
    EXPECT_EQ(n.flag("visible", true), expected[i].visible);
    if (i != 6) {
      EXPECT_TRUE(n.kids.empty());
    }
  }

  const Node& paired = root.kids[6];
  EXPECT_EQ(paired.str("children-display"), "submenu");
  // One "Remove all phones" entry plus 16 phone rows. The rows exist from the start, and those
  // without a phone are hidden, so with two phones paired only rows 1 and 2 are visible.
  ASSERT_EQ(paired.kids.size(), 17u);
  EXPECT_EQ(paired.kids[0].str("label"), "Remove all phones");
  EXPECT_EQ(paired.kids[0].str("accessible-desc"), "Every phone will have to pair again");
  EXPECT_TRUE(paired.kids[0].flag("visible", true));
  // An underscore in a phone's name is doubled so it is not taken as a mnemonic.
  EXPECT_EQ(paired.kids[1].str("label"), "Remove Kitchen__Tablet");
  EXPECT_EQ(paired.kids[2].str("label"), "Remove Pixel 7");
  for (std::size_t i = 1; i < 17; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(paired.kids[i].str("accessible-desc"), "Remove this phone");
    EXPECT_EQ(paired.kids[i].flag("visible", true), i <= 2);
  }

  // Ids are stable between reads, and partial reads honour depth and property names.
  const Node again = layout(watcher, item);
  ASSERT_EQ(again.kids.size(), root.kids.size());
  for (std::size_t i = 0; i < root.kids.size(); ++i) EXPECT_EQ(again.kids[i].id, root.kids[i].id);
  // Depth 1 stops at the direct children, so the submenu arrives without its rows. Entry 5 also
  // has a description, so a key count of 1 shows that the name filter was applied.
  const Node shallow = layout(watcher, item, 0, 1, {"label"});
  ASSERT_EQ(shallow.kids.size(), root.kids.size());
  EXPECT_TRUE(shallow.kids[6].kids.empty());
  EXPECT_EQ(shallow.kids[5].keyCount(), 1u);
  EXPECT_EQ(shallow.kids[5].str("label"), "Pair a phone\xE2\x80\xA6");
  const Node sub = layout(watcher, item, paired.id, 1);
  EXPECT_EQ(sub.id, paired.id);
  EXPECT_EQ(sub.kids.size(), 17u);
}

TEST_F(DbusTray, ClickingAPairedRowRemovesThatPhoneAndTheLayoutUpdateFollows) {
  Peer watcher(bus_->address());
  ASSERT_TRUE(watcher.becomeWatcher());
  startTray(bus_->address());
  const std::string item = itemName(watcher);
  // Capturing has to start before the click, or the signals it causes could be missed.
  watcher.captureTraySignals();

  std::uint32_t revBefore = 0;
  const Node before = layout(watcher, item, 0, -1, {}, &revBefore);
  const Node* paired = byLabel(before.kids, "Paired phones");
  ASSERT_NE(paired, nullptr);
  const int kitchenRow = paired->kids[1].id;
  const int secondRow = paired->kids[2].id;
  // Signals counted here belong to the time before the click; the loops below start looking just
  // after them.
  const std::size_t layoutsBefore = watcher.signalCount("LayoutUpdated");
  const std::size_t propsBefore = watcher.signalCount("ItemsPropertiesUpdated");

  ASSERT_TRUE(event(watcher, item, kitchenRow));
  ASSERT_TRUE(host_.waitFor([&] { return host_.forgotten().size() == 1; }));
  EXPECT_EQ(host_.forgotten(), std::vector<std::string>{"dev-k"});

  // Signals of the menu's first publication may still arrive: look for the ones of this change.
  guint32 rev = 0;
  bool sawLayout = false;
  // If layoutsBefore is 2 and one late signal of the first publication arrives, skip 2 finds that
  // one and rejects it, and skip 3 finds the next. A match needs the submenu's id and a revision
  // above revBefore. The loop ends with a failure once no further signal comes within the wait.
  for (std::size_t skip = layoutsBefore; !sawLayout; ++skip) {
    GVariant* lu = watcher.waitSignal("LayoutUpdated", skip);
    ASSERT_NE(lu, nullptr) << "no LayoutUpdated for the submenu after the removal";
    gint32 parent = -1;
    g_variant_get(lu, "(ui)", &rev, &parent);
    sawLayout = parent == paired->id && rev > revBefore;
  }

  // The property update names the row that became free as hidden.
  bool sawHidden = false;
  for (std::size_t skip = propsBefore; !sawHidden; ++skip) {
    GVariant* pu = watcher.waitSignal("ItemsPropertiesUpdated", skip);
    ASSERT_NE(pu, nullptr) << "no property update hiding the freed row";
    ASSERT_STREQ(g_variant_get_type_string(pu), "(a(ia{sv})a(ias))");
    GVariant* updated = g_variant_get_child_value(pu, 0);
    for (gsize i = 0; i < g_variant_n_children(updated); ++i) {
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(updated, i, "(i@a{sv})", &id, &props);
      // Starts as TRUE because the lookup leaves it alone when the property is missing, so an
      // update that does not mention visibility is not taken for a hidden row.
      gboolean visible = TRUE;
      if (id == secondRow && g_variant_lookup(props, "visible", "b", &visible) && !visible)
        sawHidden = true;
      g_variant_unref(props);
    }
    g_variant_unref(updated);
  }

  std::uint32_t revAfter = 0;
  const Node after = layout(watcher, item, 0, -1, {}, &revAfter);
  // The signal must announce the revision that a fresh read returns; a host that re-reads on the
  // signal is then up to date.
  EXPECT_EQ(revAfter, rev);
  const Node* p2 = byLabel(after.kids, "Paired phones");
  ASSERT_NE(p2, nullptr);
  // The rows keep their ids while the phones move up: Pixel 7 takes over the first row, and the
  // second row becomes the hidden one.
  EXPECT_EQ(p2->kids[1].id, kitchenRow);
  EXPECT_EQ(p2->kids[1].str("label"), "Remove Pixel 7");
  EXPECT_FALSE(p2->kids[2].flag("visible", true));
}

// A host may read the menu while it is still being built: every reply is a whole menu.
TEST_F(DbusTray, LayoutReadWhileTheMenuIsBuiltIsAlwaysWhole) {
  Peer watcher(bus_->address());
  ASSERT_TRUE(watcher.becomeWatcher());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Written only by the reader thread and checked after its join, so it needs no lock.
  std::string broken;
  // The reader is started ahead of the tray so that it can begin reading as soon as the
  // registration arrives, while entries are still being added.
  std::thread reader([&] {
    if (!watcher.waitRegistrations(1)) return;
    const std::string item = watcher.registrations()[0].service;
    for (int i = 0; i < 5000 && !stop.load(); ++i) {
      GVariant* r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      // An error reply is tolerated and the read is tried again, but it uses up one of the 5000
      // rounds and does not count in `reads`.
      if (!r) continue;
      GVariant* root = g_variant_get_child_value(r, 1);
      const Node n = parseNode(root);
      g_variant_unref(root);
      g_variant_unref(r);
      ++reads;
      for (const Node& k : n.kids) {
        // An incomplete list of entries is acceptable during the build; an entry that is listed
        // but lacks its id or label is not. Separators have no label and are exempt.
        if (k.id <= 0 || (k.str("type") != "separator" && !k.strings.count("label")))
          broken = "entry " + std::to_string(k.id) + " came without its properties";
      }
      if (n.kids.size() == 11) break;  // the whole menu is there
    }
  });
  startTray(bus_->address(), /*slowBuild=*/true);
  stop = true;
  reader.join();
  EXPECT_EQ(broken, "");
  // Without this check the test would pass even if no read had succeeded and nothing had been
  // examined.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(DbusTray, EventsAreAnsweredBeforeTheActionFinishes) {
  Peer watcher(bus_->address());
  ASSERT_TRUE(watcher.becomeWatcher());
  startTray(bus_->address());
  const std::string item = itemName(watcher);
  const Node root = layout(watcher, item);
  const Node* pair = byLabel(root.kids, "Pair a phone\xE2\x80\xA6");
  ASSERT_NE(pair, nullptr);

  // The pairing action now hangs until release, so a service that ran it before replying would run
  // into the 5000 ms call timeout and fail the next assertion.
  host_.blockPairing();
  ASSERT_TRUE(event(watcher, item, pair->id));  // returns although the action is blocked
  ASSERT_TRUE(eventually([&] { return host_.pairCalls() == 1; }));
  // Must come before TearDown, whose joinTasks waits for the blocked action.
  host_.release();
}

TEST_F(DbusTray, BadRequestsGetErrorsAndInertEntriesIgnoreClicks) {
  Peer watcher(bus_->address());
  ASSERT_TRUE(watcher.becomeWatcher());
  startTray(bus_->address());
  const std::string item = itemName(watcher);
  const Node root = layout(watcher, item);

  std::string err;
  // No entry has this id. The error text has to name it, so that a log on the host's side shows
  // which entry was meant.
  EXPECT_FALSE(event(watcher, item, 9999, "clicked", &err));
  EXPECT_NE(err.find("9999"), std::string::npos) << err;
  GVariant* r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 4242, -1, g_variant_new_strv(nullptr, 0)));
  EXPECT_EQ(r, nullptr);

  // "Listening on port" is disabled: a click reaches nobody. Hovering is not a click.
  ASSERT_TRUE(event(watcher, item, root.kids[0].id));
  const Node* quit = byLabel(root.kids, "Quit");
  ASSERT_NE(quit, nullptr);
  ASSERT_TRUE(event(watcher, item, quit->id, "hovered"));
  r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
  ASSERT_NE(r, nullptr);
  // Preset to the value the test rejects, so a reply that did not fill it in would fail.
  gboolean needUpdate = TRUE;
  g_variant_get(r, "(b)", &needUpdate);
  EXPECT_FALSE(needUpdate);
  g_variant_unref(r);
  // Events are answered before their actions finish, so a wrongly triggered action could still be
  // on its way. There is no condition to poll for something that should not happen, hence a fixed
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(svc_->quitRequested());
  EXPECT_TRUE(host_.notes().empty());
  EXPECT_EQ(host_.pairCalls(), 0);
}

TEST_F(DbusTray, RegistersAgainWheneverAWatcherAppears) {
  LogCapture log;
  startTray(bus_->address());
  // Waiting for this line proves that the tray has already looked for a watcher and found none, so
  // the registration below must come from noticing a later one.
  ASSERT_TRUE(eventually([&] { return log.has("Tray: no StatusNotifierWatcher on the session bus ("); }));

  auto first = std::make_unique<Peer>(bus_->address());
  ASSERT_TRUE(first->becomeWatcher());
  ASSERT_TRUE(first->waitRegistrations(1)) << "no registration with a watcher that started later";
  const std::string name = first->registrations()[0].service;

  // Closing the connection makes the bus release the watcher name, which lets the second Peer
  // become its primary owner.
  first.reset();  // the watcher goes away (panel restart)
  Peer second(bus_->address());
  ASSERT_TRUE(second.becomeWatcher());
  ASSERT_TRUE(second.waitRegistrations(1)) << "no registration with the restarted watcher";
  // An unchanged unique name shows that the tray kept its connection and registered again over it,
  // instead of reconnecting.
  EXPECT_EQ(second.registrations()[0].service, name);
}

TEST_F(DbusTray, QuitStopsTheServiceRunsTheExitCallbackAndLeavesTheBus) {
  Peer watcher(bus_->address());
  ASSERT_TRUE(watcher.becomeWatcher());
  startTray(bus_->address());
  const std::string item = itemName(watcher);
  const Node root = layout(watcher, item);
  const Node* quit = byLabel(root.kids, "Quit");
  ASSERT_NE(quit, nullptr);

  ASSERT_TRUE(event(watcher, item, quit->id));
  ASSERT_TRUE(eventually([&] { return returned_.load(); })) << "run did not return after Quit";
  // Joining here leaves runner_ not joinable, which makes TearDown skip its own join.
  runner_.join();
  EXPECT_EQ(exits_.load(), 1);
  menu_->joinTasks();

  // A unique name has an owner exactly as long as its connection is open, so this asks the bus
  // itself whether the tray has disconnected.
  GVariant* r = watcher.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", item.c_str()));
  ASSERT_NE(r, nullptr);
  gboolean has = TRUE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  EXPECT_FALSE(has) << "the item's connection is still on the bus";
}

TEST_F(DbusTray, WithoutABusTheTrayLogsAndStillRunsUntilQuit) {
  // Installed before the tray starts so that the connection failure, reported during startup, is
  // captured.
  LogCapture log;
  startTray("unix:path=/nonexistent/qv-no-bus");
  EXPECT_TRUE(log.has("Tray: no session bus ("));
  // The menu still follows the registry, so nothing is lost when a bus is missing.
  host_.pair("dev-x", "Spare");
  // SetUp paired two phones, which occupy rows 0 and 1, so the new one lands in row 2. The title
  // is read without polling, so the menu has to be updated by the time pair returns.
  EXPECT_EQ(svc_->entry(menu_->rows()[2].item)->title, "Remove Spare");
  // With no bus to carry an Event, the click goes straight to the service, and Quit must still end
  // run and call the exit callback once.
  ASSERT_TRUE(svc_->click(menu_->quitItem()));
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
  EXPECT_EQ(exits_.load(), 1);
}

}  // namespace
}  // namespace qv
