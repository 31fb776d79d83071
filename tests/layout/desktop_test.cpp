// Following the desktop: the X server's rules names, the one log line per change of the
// layout in effect, and brief switches that are neither logged nor taken as the user's.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/desktop.h"
#include "layout/switch.h"
#include "layout_test_util.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using layout_test::LayoutTest;
using test_support::LogCapture;

TEST(RulesNames, LayoutsPairedWithVariants) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view value;
    std::vector<LayoutParts> want;
  };
  const Case cases[] = {
      {"evdev\0pc105\0us,ru\0,\0grp:alt_shift_toggle\0"sv, {{"us", ""}, {"ru", ""}}},
      {"evdev\0pc105\0de,us\0nodeadkeys\0\0"sv, {{"de", "nodeadkeys"}, {"us", ""}}},
      {"evdev\0pc105\0fr\0"sv, {{"fr", ""}}},
      {"evdev\0pc105\0us,,ru\0\0\0"sv, {}},  // a gap would shift every later group
      {"evdev\0pc105\0\0\0\0"sv, {}},
      {"evdev"sv, {}},
      {""sv, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layoutsFromRulesNames(c.value), c.want) << c.value.size();
  }
}

// A desktop whose layout in effect the test changes; a lock changes it too and, like a real
// desktop, reports that at once on the watcher's callback, from a thread of its own.
class SwitchingDesktop final : public LayoutDesktop {
 public:
  std::string source() const override { return "test desktop"; }
  LayoutSetup current() override {
    std::lock_guard lock(mu_);
    ++currentCalls_[std::this_thread::get_id()];
    return setup_;
  }
  std::optional<std::size_t> activeIndex() override {
    std::lock_guard lock(mu_);
    return setup_.active;
  }
  void watch(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
  }
  bool canSwitch() const override { return true; }
  bool lockLayout(std::size_t index) override {
    set(index);
    ++locks;
    return true;
  }
  void settle(std::uint16_t, std::size_t, std::chrono::milliseconds) override {
    if (onSettle) onSettle();
  }
  // How often current() was asked on thread `id`.
  int currentOn(std::thread::id id) {
    std::lock_guard lock(mu_);
    return currentCalls_[id];
  }
  std::function<void()> onSettle;
  void set(std::size_t index) {
    std::function<void()> changed;
    {
      std::lock_guard lock(mu_);
      setup_.active = index;
      changed = changed_;
    }
    if (changed) std::thread(changed).join();
  }
  std::atomic<int> locks{0};

 private:
  std::mutex mu_;
  LayoutSetup setup_{{LayoutParts{"us", ""}, LayoutParts{"ru", ""}, LayoutParts{"de", ""}}, 1, {}};
  std::function<void()> changed_;
  std::map<std::thread::id, int> currentCalls_;
};

// Installs a desktop of type D as the one followed and starts following it.
template <class D>
D* followDesktop(LayoutSystem sys = {}) {
  D* desk = nullptr;
  sys.desktop = [&desk] {
    auto d = std::make_unique<D>();
    desk = d.get();
    return d;
  };
  setLayoutSystemForTest(sys);
  {
    LogCapture quiet;
    EXPECT_EQ(layoutInit(""), std::nullopt);
  }
  return desk;
}
SwitchingDesktop* followSwitchingDesktop() { return followDesktop<SwitchingDesktop>(); }

TEST_F(LayoutTest, UserSwitchLoggedOnceBriefSwitchNever) {
  SwitchingDesktop* desk = followSwitchingDesktop();
  ASSERT_NE(desk, nullptr);
  int changes = 0;
  layoutSetOnChange([&changes] { ++changes; });

  LogCapture log;
  ASSERT_TRUE(layoutBeginSwitch(0));
  EXPECT_EQ(layoutDisplayName(), "ru");  // still the user's layout while the run is typed
  layoutEndSwitch(0);
  layoutWaitForRecheckForTest();
  EXPECT_EQ(desk->locks.load(), 2);
  EXPECT_EQ(desk->current().active, 1u);  // put back
  EXPECT_EQ(layoutDisplayName(), "ru");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(changes, 0);

  desk->set(0);  // the user's own switch
  EXPECT_EQ(layoutDisplayName(), "us");
  EXPECT_EQ(layoutActive().active, 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"keyboard layout now us (layouts us,ru,de)"});
  EXPECT_EQ(changes, 1);
  desk->set(0);  // news without a change
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(LayoutTest, UserSwitchDuringRunWins) {
  SwitchingDesktop* desk = followSwitchingDesktop();
  ASSERT_NE(desk, nullptr);
  LogCapture log;
  const int asked = desk->currentOn(std::this_thread::get_id());
  ASSERT_TRUE(layoutBeginSwitch(0));
  desk->set(2);  // the user picks de while the run is typed on us
  layoutEndSwitch(0);
  // The typist asked the desktop nothing but the layout in effect: the recheck that takes the
  // user's choice runs on the layout module's own thread.
  EXPECT_EQ(desk->currentOn(std::this_thread::get_id()), asked);
  layoutWaitForRecheckForTest();
  EXPECT_EQ(desk->locks.load(), 1);  // only ours: nothing put over the user's choice
  EXPECT_EQ(desk->current().active, 2u);
  EXPECT_EQ(layoutDisplayName(), "de");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"keyboard layout now de (layouts us,ru,de)"});
}

TEST_F(LayoutTest, ShutdownPutsUsersLayoutBackAndRefusesLaterSwitches) {
  SwitchingDesktop* desk = followSwitchingDesktop();
  ASSERT_NE(desk, nullptr);
  ASSERT_TRUE(layoutBeginSwitch(0));
  EXPECT_EQ(desk->current().active, 0u);
  layoutRestoreForShutdown();  // from another thread than the one typing, while it types
  EXPECT_EQ(desk->current().active, 1u);
  layoutEndSwitch(0);  // the typing thread ends its run
  EXPECT_EQ(desk->current().active, 1u);
  const int locks = desk->locks.load();
  EXPECT_FALSE(layoutBeginSwitch(0));
  EXPECT_EQ(desk->locks.load(), locks);
  EXPECT_EQ(desk->current().active, 1u);
  EXPECT_EQ(layoutDisplayName(), "ru");
}

// A signal whose restore runs while the switch waits for the desktop to read the keys before
// it: the restore finds the user's layout recorded, and the typist then switches nothing.
TEST_F(LayoutTest, ShutdownDuringTheSettleBeforeASwitchLeavesTheUsersLayout) {
  SwitchingDesktop* desk = followSwitchingDesktop();
  ASSERT_NE(desk, nullptr);
  std::promise<void> settling;
  std::promise<void> restored;
  std::shared_future<void> restoredDone = restored.get_future().share();
  std::atomic<bool> once{false};
  desk->onSettle = [&] {
    if (once.exchange(true)) return;
    settling.set_value();
    restoredDone.wait();
  };
  std::future<bool> begun = std::async(std::launch::async, [] { return layoutBeginSwitch(0); });
  settling.get_future().wait();
  layoutRestoreForShutdown();
  restored.set_value();
  EXPECT_FALSE(begun.get());
  EXPECT_EQ(desk->locks.load(), 1);  // the restore's own lock of the user's layout only
  EXPECT_EQ(desk->current().active, 1u);
  EXPECT_FALSE(layoutBeginSwitch(0));
  EXPECT_EQ(desk->current().active, 1u);
}

// A desktop that refuses a switch after it has half made it (the layout changed, the answer
// "no"): the user's layout must come back.
class RefusingDesktop final : public LayoutDesktop {
 public:
  std::string source() const override { return "refusing desktop"; }
  LayoutSetup current() override {
    std::lock_guard lock(mu_);
    return setup_;
  }
  void watch(std::function<void()>) override {}
  bool canSwitch() const override { return true; }
  bool lockLayout(std::size_t index) override {
    std::lock_guard lock(mu_);
    setup_.active = index;
    return index == 1;
  }

 private:
  std::mutex mu_;
  LayoutSetup setup_{{LayoutParts{"us", ""}, LayoutParts{"ru", ""}}, 1, {}};
};

TEST_F(LayoutTest, RefusedSwitchPutsUsersLayoutBack) {
  RefusingDesktop* desk = followDesktop<RefusingDesktop>();
  ASSERT_NE(desk, nullptr);
  LogCapture log;
  EXPECT_FALSE(layoutBeginSwitch(0));
  EXPECT_EQ(desk->current().active, 1u);
  EXPECT_EQ(layoutDisplayName(), "ru");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"could not switch the keyboard layout to us for a moment; "
                                     "the characters that need it are skipped"});
}

}  // namespace
}  // namespace qv
