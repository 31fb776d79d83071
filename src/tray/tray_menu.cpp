/*
 * Builds the tray menu once and turns clicks into host actions. onReady adds the rows and starts
 * one thread for the four fixed commands, while the first rebuild starts one thread for each
 * paired-phone row. The threads block in waitClick and end when it returns 0; the command thread
 * also ends after Quit. mu_ guards the handles and rows, tasksMu_ the thread list, and mu_ is
 * taken first where both are held. svc_ and ops_ are set in the constructor and not reassigned, so
 * they are read without a lock.
 */
#include "tray/tray_menu.h"

#include "base/log.h"
#include "base/process.h"

namespace qv {

std::string trayRowTitle(const std::string& name) { return kTrayRemovePrefix + name; }

std::string aboutText() { return format(kAboutFormat, kAppVersion, kSupportContact); }

TrayMenu::TrayMenu(TrayService& service, TrayHostOps ops) : svc_(service), ops_(std::move(ops)) {}

// Destroying a std::thread that is still joinable terminates the program, so the tasks are joined
// before tasks_ goes away.
TrayMenu::~TrayMenu() { joinTasks(); }

void TrayMenu::startTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

void TrayMenu::joinTasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // The list is taken over under the lock but joined outside it, so startTask is not blocked
    // meanwhile. A second call finds an empty list and returns at once. A click task must not call
    // this, as it would wait for itself.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

void TrayMenu::onReady(const Bytes& iconPNG) {
  {
    std::lock_guard lock(mu_);
    if (built_) return;  // the menu is built once
    built_ = true;
  }
  const int port = ops_.listenPort ? ops_.listenPort() : 0;
  svc_.setIcon(iconPNG);
  svc_.setTitle(kTrayTitle);
  svc_.setTooltip(format(kTrayTooltipFormat, port));

  svc_.disableItem(svc_.addItem(format(kTrayListeningFormat, port), ""));

  // The row is stored before the flag is read, and the poller clears the flag before it
  // hides the row: whichever runs first, the row ends up hidden once the device exists.
  TrayItem warning = 0;
  {
    std::lock_guard lock(mu_);
    warning = svc_.addItem(kTrayInjectWarning, kTrayInjectWarningTip);
    trayInjectWarning_ = warning;
  }
  svc_.disableItem(warning);
  if (!(ops_.injectionUnavailable && ops_.injectionUnavailable())) svc_.hideItem(warning);

  svc_.disableItem(svc_.addItem(kTrayLocalOnly, kTrayLocalOnlyTip));

  // The row names the layout in effect and follows the user's switches; where several
  // layouts are followed it stays even while the one in effect is plain US.
  const bool several = ops_.layoutFollowsSeveral && ops_.layoutFollowsSeveral();
  if (several || (ops_.layoutIsUS && !ops_.layoutIsUS())) {
    const std::string name = ops_.layoutDisplayName ? ops_.layoutDisplayName() : std::string();
    const TrayItem row = svc_.addItem(kTrayLayoutPrefix + name, kTrayLayoutTip);
    svc_.disableItem(row);
    if (ops_.setOnLayoutChange) {
      // The callback keeps this and the row's handle, so the menu must live as long as the
      // callback can be run.
      ops_.setOnLayoutChange([this, row] {
        const std::string now = ops_.layoutDisplayName ? ops_.layoutDisplayName() : std::string();
        svc_.setItemTitle(row, kTrayLayoutPrefix + now);
      });
    }
  }

  svc_.addSeparator();

  const TrayItem pair = svc_.addItem(kTrayPair, kTrayPairTip);
  {
    // Both submenu handles are set under one lock, because rebuildLocked takes a non-zero
    // trayPairedMenu_ to mean that trayRemoveAll_ is set too.
    std::lock_guard lock(mu_);
    pair_ = pair;
    trayPairedMenu_ = svc_.addItem(kTrayPaired, kTrayPairedTip);
    trayRemoveAll_ = svc_.addSubItem(trayPairedMenu_, kTrayRemoveAll, kTrayRemoveAllTip);
  }

  rebuildPaired();  // the first rebuild makes the 16 rows
  if (ops_.setOnChange) ops_.setOnChange([this] { rebuildPaired(); });

  svc_.addSeparator();
  const TrayItem about = svc_.addItem(kTrayAbout, "");
  svc_.addSeparator();
  const TrayItem quit = svc_.addItem(kTrayQuit, kTrayQuitTip);

  TrayItem removeAll = 0;
  {
    // quit_ is set after the rows were made, so whoever sees a non-zero quitItem() finds rows()
    // filled.
    std::lock_guard lock(mu_);
    about_ = about;
    quit_ = quit;
    removeAll = trayRemoveAll_;
  }
  startTask([this, items = std::vector<TrayItem>{pair, removeAll, about, quit}] {
    clickTask(items);
  });
}

void TrayMenu::clickTask(std::vector<TrayItem> items) {
  // The positions must match the list that onReady passes.
  const TrayItem pair = items[0], removeAll = items[1], about = items[2], quit = items[3];
  for (;;) {
    const TrayItem clicked = svc_.waitClick(items);
    if (clicked == 0) return;  // the service stopped
    if (clicked == pair) {
      if (ops_.pairPhone) ops_.pairPhone();
    } else if (clicked == removeAll) {
      if (ops_.forgetAll) ops_.forgetAll();
      rebuildPaired();
    } else if (clicked == about) {
      showAbout();
    } else if (clicked == quit) {
      svc_.quit();
      return;
    }
  }
}

void TrayMenu::rowTask(std::size_t index) {
  TrayItem item = 0;
  {
    // rebuildLocked starts this thread while mu_ is held, so the lock is granted only once all
    // rows are in the table and the index is valid.
    std::lock_guard lock(mu_);
    item = trayPairedRows_[index].item;
  }
  for (;;) {
    if (svc_.waitClick(std::span<const TrayItem>(&item, 1)) == 0) return;
    std::string dev;
    {
      std::lock_guard lock(mu_);
      dev = trayPairedRows_[index].dev;
    }
    if (dev.empty()) continue;  // a free row does nothing
    if (ops_.forget) ops_.forget(dev);
    rebuildPaired();
  }
}

void TrayMenu::rebuildPaired() {
  std::lock_guard lock(mu_);
  rebuildLocked();
}

void TrayMenu::rebuildLocked() {
  if (trayPairedMenu_ == 0) return;  // no menu (yet)
  if (trayPairedRows_.empty()) {
    trayPairedRows_.reserve(kTrayPairedRowCount);
    for (int i = 0; i < kTrayPairedRowCount; ++i) {
      trayPairedRow row;
      row.item = svc_.addSubItem(trayPairedMenu_, "", kTrayRemoveTip);
      svc_.hideItem(row.item);
      trayPairedRows_.push_back(row);
      startTask([this, i] { rowTask(static_cast<std::size_t>(i)); });
    }
  }
  // Runs with mu_ held, so ops_.list must not call back into this class.
  const std::vector<TrayPhone> devices = ops_.list ? ops_.list() : std::vector<TrayPhone>{};
  // Phones fill the rows from the top. With three phones, removing the first moves the others into
  // rows 0 and 1 and frees row 2, where the cleared dev makes a late click do nothing. Phones past
  // the sixteenth get no row.
  for (std::size_t i = 0; i < trayPairedRows_.size(); ++i) {
    trayPairedRow& row = trayPairedRows_[i];
    if (i < devices.size()) {
      row.dev = devices[i].dev;
      svc_.setItemTitle(row.item, trayRowTitle(devices[i].name));
      svc_.showItem(row.item);
    } else {
      row.dev.clear();
      svc_.hideItem(row.item);
    }
  }
  if (devices.empty()) {
    svc_.hideItem(trayRemoveAll_);
  } else {
    svc_.showItem(trayRemoveAll_);
  }
}

void TrayMenu::clearInjectWarning() {
  TrayItem warning = 0;
  {
    std::lock_guard lock(mu_);
    warning = trayInjectWarning_;
  }
  if (warning != 0) svc_.hideItem(warning);
}

void TrayMenu::showAbout() {
  const std::string text = aboutText();
  logf(kAboutLogFormat, kAppVersion, kSupportContact);
  if (ops_.notifyDesktop) ops_.notifyDesktop(kTrayTitle, text);
}

// The getters lock mu_ because onReady may be storing a handle on another thread. They must not be
// called with mu_ held, as std::mutex is not recursive.
TrayItem TrayMenu::injectWarning() const {
  std::lock_guard lock(mu_);
  return trayInjectWarning_;
}
TrayItem TrayMenu::pairedMenu() const {
  std::lock_guard lock(mu_);
  return trayPairedMenu_;
}
TrayItem TrayMenu::removeAll() const {
  std::lock_guard lock(mu_);
  return trayRemoveAll_;
}
TrayItem TrayMenu::pairItem() const {
  std::lock_guard lock(mu_);
  return pair_;
}
TrayItem TrayMenu::aboutItem() const {
  std::lock_guard lock(mu_);
  return about_;
}
TrayItem TrayMenu::quitItem() const {
  std::lock_guard lock(mu_);
  return quit_;
}
std::vector<trayPairedRow> TrayMenu::rows() const {
  std::lock_guard lock(mu_);
  return trayPairedRows_;
}

}  // namespace qv
