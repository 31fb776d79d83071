// The tray menu's behaviour against the in-memory tray service: rows, texts, states, the
// paired-phone rows following the registry, and what clicks do.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "tray/tray_menu.h"
#include "tray/tray_service.h"

namespace qv {
namespace {

using test::FakeHost;
using test_support::eventually;
using test_support::LogCapture;

// The in-memory service answers at once: a short wait, polled often.
constexpr int kWaitMs = 5000;
constexpr int kPollMs = 2;

const Bytes kIcon = {0x89, 'P', 'N', 'G', 1, 2, 3};

// Runs the menu on the in-memory service the way start-up runs it on the real one.
class MenuRun {
 public:
  // The host is held by reference, so each test declares its FakeHost before the MenuRun, which
  // makes it outlive the menu and its tasks.
  explicit MenuRun(FakeHost& host) : host_(host), menu_(svc_, host.ops()) {}
  // Also covers a test that returns early from a failed ASSERT: destroying runner_ while it is
  // still joinable would end the whole process through std::terminate.
  ~MenuRun() { stopAndJoin(); }

  // Returns void because the ASSERT macros need it. A failure in here ends start() but not the
  // calling test, which goes on to its next line.
  void start() {
    runner_ = std::thread([this] {
      svc_.run([this] { menu_.onReady(kIcon); }, [this] { ++exits_; });
    });
    // Ready once the click task and every row task wait for clicks.
    ASSERT_TRUE(eventually([&] { return menu_.quitItem() != 0; }, kWaitMs, kPollMs));
    ASSERT_TRUE(svc_.awaitListener(menu_.quitItem(), 5000));
    // A click is delivered when a task is waiting on the item, so a test that clicked before this
    // point could lose its click.
    for (const auto& r : menu_.rows()) ASSERT_TRUE(svc_.awaitListener(r.item, 5000));
  }

  // The order matters: quit() lets run() return, which ends runner_, and after that the menu's
  // tasks are joined. It also works when a test has already quit and joined by hand, since runner_
  // is then no longer joinable.
  void stopAndJoin() {
    svc_.quit();
    if (runner_.joinable()) runner_.join();
    menu_.joinTasks();
  }

  // Clicks and waits until the handling task waits again, i.e. has finished the action.
  void clickAndSettle(TrayItem item) {
    ASSERT_TRUE(svc_.awaitListener(item, 5000)) << "nobody waits on item " << item;
    ASSERT_TRUE(svc_.click(item)) << "click on item " << item << " was not delivered";
    ASSERT_TRUE(svc_.awaitListener(item, 5000));
  }

  TrayEntry at(TrayItem id) { return svc_.entry(id).value(); }

  // Titles of the "Paired phones" rows that are shown, in order (without "Remove all").
  std::vector<std::string> shownRows() {
    // The row table is copied first and the entries are then looked up one by one, so the result
    // is one consistent picture only while no rebuild is running.
    std::vector<std::string> out;
    for (const auto& r : menu_.rows()) {
      TrayEntry e = at(r.item);
      if (e.visible) out.push_back(e.title);
    }
    return out;
  }

  // Declared before menu_, whose constructor takes it by reference. Members are built in this
  // order and destroyed in reverse, so the service outlives the menu.
  TrayModel svc_;
  FakeHost& host_;
  TrayMenu menu_;
  std::thread runner_;
  // Counted on the runner thread and read on the test thread, hence atomic.
  std::atomic<int> exits_{0};
};

struct ExpectedEntry {
  bool separator;
  std::string title;
  std::string tooltip;
  bool enabled;
  bool visible;
};

// The two flags are copied into the FakeHost before the menu starts. The list in top is the
// complete top level in order, hidden rows included.
struct MenuTableCase {
  const char* name;
  bool injectionUnavailable;
  bool us;
  std::vector<ExpectedEntry> top;
};

// Separators go through the same five comparisons as other rows, so the empty texts and the two
// true states are expectations too.
const ExpectedEntry kSep{true, "", "", true, true};

std::vector<ExpectedEntry> tail() {
  return {
      kSep,
      {false, "Pair a phone\u2026", "Show a code to type on your phone", true, true},
      {false, "Paired phones", "Phones allowed to control this computer", true, true},
      kSep,
      {false, "About Quorvel Host", "", true, true},
      kSep,
      {false, "Quit", "Stop the host and quit", true, true},
  };
}

// The warning row is in the list either way and the flag changes just its visibility, so both US
// cases expect 3 + 7 = 10 rows. In the literals, a hex escape takes in all hex digits after it, so
// text starting with 0-9 or a-f must not directly follow one.
std::vector<ExpectedEntry> head(bool warningShown) {
  return {
      {false, "Listening on port 50808", "", false, true},
      {false, "\xE2\x9A\xA0 Can\xE2\x80\x99t type yet \xE2\x80\x94 no access to /dev/uinput",
       "Add yourself to the 'input' group and install the udev rule (see the README), then log "
       "out and back in. This clears by itself once access appears.",
       false, warningShown},
      {false, "Wi-Fi required \xC2\xB7 internet never used",
       "Quorvel Host talks only to devices on your local network", false, true},
  };
}

// Takes the first list by value and returns it, so calls can be nested to put a row between head
// and tail.
std::vector<ExpectedEntry> join(std::vector<ExpectedEntry> a, const std::vector<ExpectedEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MenuTableCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const MenuTableCase& c, std::ostream* os) { *os << c.name; }

class MenuTable : public ::testing::TestWithParam<MenuTableCase> {};

TEST_P(MenuTable, TopLevelRowsTextsAndStates) {
  const MenuTableCase& c = GetParam();
  FakeHost host;
  host.injectionUnavailable = c.injectionUnavailable;
  host.us = c.us;
  // Set in the US cases as well, where no layout row is expected: the name alone must not bring
  // the row up.
  host.layoutName = "es(cat)";
  MenuRun run(host);
  run.start();

  const auto top = run.svc_.topLevel();
  // Fatal on purpose, because the loop below uses one index for both lists.
  ASSERT_EQ(top.size(), c.top.size());
  for (std::size_t i = 0; i < top.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const TrayEntry e = run.at(top[i]);
    EXPECT_EQ(e.separator, c.top[i].separator);
    EXPECT_EQ(e.title, c.top[i].title);
    EXPECT_EQ(e.tooltip, c.top[i].tooltip);
    EXPECT_EQ(e.enabled, c.top[i].enabled);
    EXPECT_EQ(e.visible, c.top[i].visible);
  }
  EXPECT_EQ(run.svc_.title(), "Quorvel Host");
  EXPECT_EQ(run.svc_.tooltip(),
            "Quorvel Host \xE2\x80\x94 port 50808 \xC2\xB7 Wi-Fi required, internet never");
  EXPECT_EQ(run.svc_.icon(), kIcon);
}

// Sits between head and tail, at index 3, and makes the third case 11 rows long.
const ExpectedEntry kLayoutRow{false, "Keyboard layout: es(cat)", "The layout your typing is mapped to",
                               false, true};

// The lambda turns the case name into the last part of the test name, so names must be unique
// within the table.
INSTANTIATE_TEST_SUITE_P(
    Tray, MenuTable,
    ::testing::Values(
        MenuTableCase{"UsLayoutDeviceOk", false, true, join(head(false), tail())},
        MenuTableCase{"UsLayoutNoDevice", true, true, join(head(true), tail())},
        MenuTableCase{"OtherLayoutNoDevice", true, false,
                      join(join(head(true), {kLayoutRow}), tail())}),
    [](const auto& info) { return std::string(info.param.name); });

// The row slots exist from the start and are filled, retitled or hidden as phones come and go. An
// empty dev marks a free slot.
TEST(TrayMenu, NoPhoneShowsAnEmptySubmenuOfSixteenHiddenRows) {
  FakeHost host;
  MenuRun run(host);
  run.start();

  const TrayEntry paired = run.at(run.menu_.pairedMenu());
  // "Remove all" plus 16 row slots. Row i is therefore child i + 1, as the loop below checks.
  ASSERT_EQ(paired.children.size(), 17u);
  EXPECT_TRUE(paired.visible);
  const TrayEntry removeAll = run.at(paired.children[0]);
  EXPECT_EQ(removeAll.title, "Remove all phones");
  EXPECT_EQ(removeAll.tooltip, "Every phone will have to pair again");
  EXPECT_FALSE(removeAll.visible);
  const auto rows = run.menu_.rows();
  ASSERT_EQ(rows.size(), 16u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].item, paired.children[i + 1]);
    EXPECT_TRUE(rows[i].dev.empty());
    const TrayEntry e = run.at(rows[i].item);
    EXPECT_EQ(e.title, "");
    EXPECT_EQ(e.tooltip, "Remove this phone");
    EXPECT_FALSE(e.visible);
  }
}

TEST(TrayMenu, PairingShowsThePhoneWithoutAnyClick) {
  FakeHost host;
  MenuRun run(host);
  run.start();
  ASSERT_TRUE(host.hasOnChange());

  host.pair("dev-1", "Pixel 7");  // runs the installed change callback
  // Read without waiting, because the change callback has already rebuilt the rows by the time
  // pair() returns.
  EXPECT_EQ(run.shownRows(), std::vector<std::string>{"Remove Pixel 7"});
  EXPECT_TRUE(run.at(run.menu_.removeAll()).visible);
  EXPECT_EQ(run.menu_.rows()[0].dev, "dev-1");
}

TEST(TrayMenu, RePairingMovesTheRowLast) {
  FakeHost host;
  host.pair("a", "Alpha");
  host.pair("b", "Beta");
  host.pair("c", "Gamma");
  MenuRun run(host);
  run.start();
  EXPECT_EQ(run.shownRows(), (std::vector<std::string>{"Remove Alpha", "Remove Beta", "Remove Gamma"}));

  // Pairing a known id again replaces its entry and puts it at the end: a, b, c becomes b, c, a.
  // The slots stay where they are and the phones move between them, so still three rows are in
  // use.
  host.pair("a", "Alpha 2");
  EXPECT_EQ(run.shownRows(), (std::vector<std::string>{"Remove Beta", "Remove Gamma", "Remove Alpha 2"}));
  const auto rows = run.menu_.rows();
  EXPECT_EQ(rows[0].dev, "b");
  EXPECT_EQ(rows[1].dev, "c");
  EXPECT_EQ(rows[2].dev, "a");
  EXPECT_TRUE(rows[3].dev.empty());
}

TEST(TrayMenu, SeventeenPhonesShowSixteenAndTheSeventeenthMovesUp) {
  FakeHost host;
  // Paired before the menu exists, so the rows must be filled while the menu is being built and
  // not by a later change.
  for (int i = 1; i <= 17; ++i) host.pair("d" + std::to_string(i), "Phone " + std::to_string(i));
  MenuRun run(host);
  run.start();

  auto shown = run.shownRows();
  ASSERT_EQ(shown.size(), 16u);
  EXPECT_EQ(shown.front(), "Remove Phone 1");
  EXPECT_EQ(shown.back(), "Remove Phone 16");

  // Removing d1 from slot 0 shifts the others up by one: d2 takes slot 0, and d17, which had no
  // slot until now, takes slot 15.
  run.clickAndSettle(run.menu_.rows()[0].item);
  EXPECT_EQ(host.forgotten(), std::vector<std::string>{"d1"});
  shown = run.shownRows();
  ASSERT_EQ(shown.size(), 16u);
  EXPECT_EQ(shown.front(), "Remove Phone 2");
  EXPECT_EQ(shown.back(), "Remove Phone 17");
  EXPECT_EQ(run.menu_.rows()[15].dev, "d17");
}

TEST(TrayMenu, ClickingARowRemovesExactlyItsPhone) {
  FakeHost host;
  host.pair("a", "Alpha");
  host.pair("b", "Beta");
  host.pair("c", "Gamma");
  MenuRun run(host);
  run.start();

  run.clickAndSettle(run.menu_.rows()[1].item);
  EXPECT_EQ(host.forgotten(), std::vector<std::string>{"b"});
  EXPECT_EQ(run.shownRows(), (std::vector<std::string>{"Remove Alpha", "Remove Gamma"}));
  EXPECT_EQ(host.forgetAllCalls(), 0);

  // The row that now stands for Gamma removes Gamma.
  run.clickAndSettle(run.menu_.rows()[1].item);
  EXPECT_EQ(host.forgotten(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(run.shownRows(), std::vector<std::string>{"Remove Alpha"});
}

TEST(TrayMenu, RemoveAllEmptiesTheListAndHidesItself) {
  FakeHost host;
  host.pair("a", "Alpha");
  host.pair("b", "Beta");
  MenuRun run(host);
  run.start();
  const TrayItem removeAll = run.menu_.removeAll();
  ASSERT_TRUE(run.at(removeAll).visible);

  ASSERT_TRUE(run.svc_.click(removeAll));
  // The removal runs on the menu's own task, so its result is polled for instead of being read
  // right after the click.
  ASSERT_TRUE(eventually([&] { return !run.at(removeAll).visible; }, kWaitMs, kPollMs));
  EXPECT_EQ(host.forgetAllCalls(), 1);
  EXPECT_TRUE(run.shownRows().empty());
  for (const auto& r : run.menu_.rows()) EXPECT_TRUE(r.dev.empty());
  // Hidden entries take no clicks.
  ASSERT_TRUE(run.svc_.awaitListener(removeAll, 5000));
  // A listener is known to be waiting here, so the refusal comes from the entry being hidden and
  // not from a busy task.
  EXPECT_FALSE(run.svc_.click(removeAll));
}

TEST(TrayMenu, LayoutRowFollowsTheLayoutInEffect) {
  FakeHost host;
  host.severalLayouts = true;  // us,ru followed, us in effect: the row is there all the same
  MenuRun run(host);
  run.start();
  const auto top = run.svc_.topLevel();
  ASSERT_EQ(top.size(), head(false).size() + 1 + tail().size());
  // The row directly after the head, index 3. The same item is checked again after the change.
  const TrayItem row = top[head(false).size()];
  EXPECT_EQ(run.at(row).title, "Keyboard layout: us");
  EXPECT_FALSE(run.at(row).enabled);
  ASSERT_TRUE(host.layoutChanged);

  host.us = false;
  host.layoutName = "ru";
  host.layoutChanged();
  EXPECT_EQ(run.at(row).title, "Keyboard layout: ru");
  // The existing row was retitled; no second one was added.
  EXPECT_EQ(run.svc_.topLevel().size(), top.size());
}

TEST(TrayMenu, WarningRowHidesWhenTheDeviceAppears) {
  FakeHost host;
  host.injectionUnavailable = true;
  MenuRun run(host);
  run.start();
  const TrayItem warning = run.menu_.injectWarning();
  ASSERT_TRUE(run.at(warning).visible);

  // The poller's order: clear the flag, then hide the row.
  host.injectionUnavailable = false;
  run.menu_.clearInjectWarning();
  EXPECT_FALSE(run.at(warning).visible);
  // Later rebuilds never bring it back.
  host.pair("a", "Alpha");
  EXPECT_FALSE(run.at(warning).visible);
}

// onReady() has not run, so there are no rows at all, not even 16 hidden ones. A phone is paired
// first so that the rebuild has something it could wrongly show.
TEST(TrayMenu, NothingHappensBeforeTheMenuExists) {
  FakeHost host;
  host.pair("a", "Alpha");
  TrayModel svc;
  TrayMenu menu(svc, host.ops());
  menu.rebuildPaired();
  menu.clearInjectWarning();
  EXPECT_TRUE(svc.entries().empty());
  EXPECT_TRUE(menu.rows().empty());
}

// The second click needs the settling of the first, since a click made while the task is still
// busy would be lost.
TEST(TrayMenu, PairAPhoneAsksForAFreshCodeEveryTime) {
  FakeHost host;
  MenuRun run(host);
  run.start();
  run.clickAndSettle(run.menu_.pairItem());
  run.clickAndSettle(run.menu_.pairItem());
  EXPECT_EQ(host.pairCalls(), 2);
}

TEST(TrayMenu, AboutLogsAndNotifies) {
  // Declared first so that it is capturing before the menu starts and until the menu's tasks have
  // been joined.
  LogCapture log;
  FakeHost host;
  MenuRun run(host);
  run.start();
  run.clickAndSettle(run.menu_.aboutItem());

  const auto notes = host.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Quorvel Host");
  EXPECT_EQ(notes[0].second,
            "Version 1.1.1\nsupport@quorvel.app\nWi-Fi required \xC2\xB7 internet never used");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "About: Quorvel Host 1.1.1 (support@quorvel.app)"),
            lines.end());
}

// Pair, About and Quit are served by one task, so holding it inside one action makes the others
// deaf. Lost clicks are not queued: after the release there is still no note and no quit request.
TEST(TrayMenu, ClickOnTopLevelItemWhileTheTaskIsBusyIsLost) {
  FakeHost host;
  MenuRun run(host);
  run.start();
  host.blockPairing();
  ASSERT_TRUE(run.svc_.click(run.menu_.pairItem()));
  // Waits until the task has really entered the pairing call; otherwise it might not yet be held
  // there when the clicks below are made.
  ASSERT_TRUE(eventually([&] { return host.pairCalls() == 1; }, kWaitMs, kPollMs));

  // The click task is inside "Pair a phone…": nobody waits on About or Quit.
  EXPECT_FALSE(run.svc_.click(run.menu_.aboutItem()));
  EXPECT_FALSE(run.svc_.click(run.menu_.quitItem()));
  host.release();
  ASSERT_TRUE(run.svc_.awaitListener(run.menu_.aboutItem(), 5000));
  EXPECT_TRUE(host.notes().empty());
  EXPECT_FALSE(run.svc_.quitRequested());
}

// Nothing here calls quit() directly before the join, so a Quit click that failed to stop the
// service would show as a hang at the join.
TEST(TrayMenu, QuitStopsTheServiceEndsEveryTaskAndRunsTheExitCallbackOnce) {
  FakeHost host;
  MenuRun run(host);
  run.start();
  ASSERT_TRUE(run.svc_.click(run.menu_.quitItem()));
  run.runner_.join();  // returns only because of the click
  EXPECT_EQ(run.exits_.load(), 1);
  EXPECT_TRUE(run.svc_.stopped());
  run.menu_.joinTasks();  // the 16 row tasks and the click task have ended
  // A change after the tray stopped is harmless.
  host.pair("a", "Alpha");
  EXPECT_EQ(run.shownRows(), std::vector<std::string>{"Remove Alpha"});
}

// Rebuilds from many tasks at once while the registry changes and rows are clicked: after
// the last rebuild the rows match the registry, and every row's title names the phone whose
// id it holds.
TEST(TrayMenu, RowTableStaysConsistentUnderConcurrentRebuildsAndClicks) {
  FakeHost host;
  // Twenty phones for 16 slots, so from the start some are in the registry without a row.
  for (int i = 0; i < 20; ++i) host.pair("d" + std::to_string(i), "N" + std::to_string(i));
  MenuRun run(host);
  run.start();

  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value because the loop changes t while the threads are
    // already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The three threads start 7 ids apart and wrap at 24: for t = 2, i = 9 gives 23 and i = 10
        // gives 0. They thus re-pair the same ids in different orders, and d20 to d23 join as new
        // phones.
        const int n = (t * 7 + i) % 24;
        host.pair("d" + std::to_string(n), "N" + std::to_string(n));
      }
    });
  }
  threads.emplace_back([&] {
    const auto rows = run.menu_.rows();
    // The result is ignored on purpose: a click may find its row busy or hidden. Delivered ones
    // remove phones while the other threads add them back.
    for (int i = 0; i < kRounds; ++i) run.svc_.click(rows[static_cast<std::size_t>(i % 16)].item);
  });
  for (auto& th : threads) th.join();
  // Every change above was followed by a rebuild on the same task; nothing runs now.
  for (const auto& r : run.menu_.rows()) ASSERT_TRUE(run.svc_.awaitListener(r.item, 5000));

  const auto phones = host.phones();
  const auto rows = run.menu_.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TrayEntry e = run.at(rows[i].item);
    // Slots follow registry order. With more than 16 phones the surplus has no slot and goes
    // unchecked; with fewer, the slots left over must be both cleared and hidden.
    if (i < phones.size()) {
      EXPECT_EQ(rows[i].dev, phones[i].dev);
      EXPECT_EQ(e.title, "Remove " + phones[i].name);
      EXPECT_TRUE(e.visible);
    } else {
      EXPECT_TRUE(rows[i].dev.empty());
      EXPECT_FALSE(e.visible);
    }
  }
}

}  // namespace
}  // namespace qv
