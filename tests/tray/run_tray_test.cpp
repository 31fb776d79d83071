// The process-wide tray as start-up runs it: the session bus from the environment, the
// process identity's registry, the pairing code's change callback, the injection flag.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/process.h"
#include "bus_fixture.h"
#include "identity/identity.h"
#include "pairing/pairing.h"
#include "support/eventually.h"
#include "tray/tray.h"

namespace qv {
namespace {

using test::Peer;
using test::PrivateBus;
using test_support::eventually;

struct Entry {
  int id = 0;
  std::string label;
  bool visible = true;
};

// The visible state of every entry, flattened in menu order.
std::vector<Entry> readMenu(Peer& peer, const std::string& dest) {
  std::vector<Entry> out;
  GVariant* r = peer.call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return out;
  std::function<void(GVariant*)> walk = [&](GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* kids = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &kids);
    if (id != 0) {
      Entry e;
      e.id = id;
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
      gboolean visible = TRUE;
      g_variant_lookup(props, "visible", "b", &visible);
      e.visible = visible;
      out.push_back(e);
    }
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
      GVariant* boxed = g_variant_get_child_value(kids, i);
      GVariant* child = g_variant_get_variant(boxed);
      walk(child);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(kids);
  };
  GVariant* root = g_variant_get_child_value(r, 1);
  walk(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

std::optional<Entry> find(const std::vector<Entry>& menu, const std::string& label) {
  for (const auto& e : menu)
    if (e.label == label) return e;
  return std::nullopt;
}

pairedDevice phone(const std::string& dev, const std::string& name) {
  pairedDevice d;
  d.Dev = dev;
  d.Name = name;
  d.Platform = "android";
  d.PairedAt = currentTime();
  return d;
}

// runTray reads the session bus address and the configuration directory from the
// environment. setenv is only safe while no other thread runs, so the bus and the variables
// are set up before the first test of the process, and only when a RunTray test will run.
class RunTrayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto* unit = ::testing::UnitTest::GetInstance();
    bool wanted = false;
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      if (std::string(suite->name()) == "RunTray" && suite->should_run()) wanted = true;
    }
    if (!wanted || access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    bus = std::make_unique<PrivateBus>();
    char tmpl[] = "/tmp/qv-tray-config-XXXXXX";
    if (!bus->ok() || !mkdtemp(tmpl)) return;
    config = tmpl;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  }
  void TearDown() override {
    if (!config.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(config, ec);
    }
    bus.reset();
  }
  std::unique_ptr<PrivateBus> bus;
  std::string config;
};

RunTrayEnvironment* const gEnv = static_cast<RunTrayEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new RunTrayEnvironment));

TEST(RunTray, ServesTheProcessRegistryOnTheSessionBusUntilQuit) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  ASSERT_TRUE(gEnv->bus && gEnv->bus->ok()) << "private dbus-daemon did not start";
  ASSERT_FALSE(gEnv->config.empty());
  PrivateBus& bus = *gEnv->bus;

  setProcessIdentity(loadIdentity());
  processIdentity().remember(phone("dev-a", "Alpha"));
  processValues().listenPort = 50999;
  processValues().injectionUnavailable = true;

  Peer watcher(bus.address());
  ASSERT_TRUE(watcher.becomeWatcher());
  std::atomic<int> exits{0};
  std::atomic<bool> returned{false};
  std::thread tray([&] {
    runTray(onTrayReady, [&] { ++exits; });
    returned = true;
  });
  ASSERT_TRUE(watcher.waitRegistrations(1));
  const std::string item = watcher.registrations()[0].service;

  std::vector<Entry> menu;
  ASSERT_TRUE(eventually([&] {
    menu = readMenu(watcher, item);
    return find(menu, "Quit").has_value() && find(menu, "Remove Alpha").has_value();
  }));
  ASSERT_TRUE(trayAwaitClickTasksForTest(10000));
  EXPECT_TRUE(find(menu, "Listening on port 50999").has_value());
  const auto warning = find(menu, "\xE2\x9A\xA0 Can\xE2\x80\x99t type yet \xE2\x80\x94 no access to /dev/uinput");
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(warning->visible);

  // The input-device poller's order: clear the flag, then hide the row.
  processValues().injectionUnavailable = false;
  trayClearInjectWarning();
  EXPECT_TRUE(eventually([&] {
    auto w = find(readMenu(watcher, item), warning->label);
    return w && !w->visible;
  }));

  // A pairing announced through the pairing code shows the new phone.
  processIdentity().remember(phone("dev-b", "Beta"));
  pairingCodeHolder().notify();
  ASSERT_TRUE(eventually([&] { return find(readMenu(watcher, item), "Remove Beta").has_value(); }));

  // Clicking Alpha's row removes Alpha from the registry, and only Alpha.
  const auto alpha = find(readMenu(watcher, item), "Remove Alpha");
  ASSERT_TRUE(alpha.has_value());
  std::string err;
  GVariant* r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", alpha->id, "clicked", g_variant_new_string(""), 0u),
                             &err);
  ASSERT_NE(r, nullptr) << err;
  g_variant_unref(r);
  ASSERT_TRUE(eventually([&] { return processIdentity().list().size() == 1; }));
  EXPECT_EQ(processIdentity().list()[0].Dev, "dev-b");

  // "Pair a phone…" replaces a live code with a fresh one.
  const std::string oldCode = pairingCodeHolder().show();
  ASSERT_FALSE(oldCode.empty());
  ASSERT_TRUE(trayAwaitClickTasksForTest(10000));
  const auto pair = find(readMenu(watcher, item), "Pair a phone\xE2\x80\xA6");
  ASSERT_TRUE(pair.has_value());
  r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", pair->id, "clicked", g_variant_new_string(""), 0u), &err);
  ASSERT_NE(r, nullptr) << err;
  g_variant_unref(r);
  ASSERT_TRUE(eventually([&] {
    const std::string live = pairingCodeHolder().live();
    return !live.empty() && live != oldCode;
  })) << "no fresh pairing code after Pair a phone";

  const auto quit = find(readMenu(watcher, item), "Quit");
  ASSERT_TRUE(quit.has_value());
  // "Pair a phone…" may still be finishing: a click meanwhile would be lost.
  ASSERT_TRUE(trayAwaitClickTasksForTest(10000));
  r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", quit->id, "clicked", g_variant_new_string(""), 0u), &err);
  ASSERT_NE(r, nullptr) << err;
  g_variant_unref(r);
  if (!eventually([&] { return returned.load(); })) {
    ADD_FAILURE() << "runTray did not return after Quit";
    std::_Exit(1);  // the tray thread cannot be joined
  }
  tray.join();
  EXPECT_EQ(exits.load(), 1);
  // After the tray is gone the change callback is still safe to run.
  pairingCodeHolder().notify();
}

}  // namespace
}  // namespace qv
