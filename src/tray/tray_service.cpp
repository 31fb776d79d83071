/*
 * Keeps the tray's menu and texts in memory under one mutex, records what changed, and hands
 * clicks to tasks blocked on other threads. Setters write a value and a mark in changes_ under
 * mu_, release it, then call changed(), from which a subclass can collect the marks with
 * takeChanges(). waitClick() enters a record from its own stack in waiters_, and click() fills it
 * in. run() sleeps until quit() sets quit_, then calls stop(), whose stopped_ ends the click
 * waits. One condition variable serves run(), waitClick() and awaitListener(), each with its own
 * condition, so every notification wakes them all.
 */
#include "tray/tray_service.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qv {

namespace {

void addUnique(std::vector<TrayItem>& list, TrayItem item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

TrayModel::~TrayModel() = default;

void TrayModel::run(std::function<void()> onReady, std::function<void()> onExit) {
  std::thread ready;
  if (onReady) ready = std::thread(std::move(onReady));
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
  }
  // Must come before the join: a ready callback still blocked in waitClick() returns only once
  // stopped_ is set, so joining first would hang.
  stop();
  if (ready.joinable()) ready.join();
  if (onExit) onExit();
}

void TrayModel::setIcon(const Bytes& png) {
  {
    std::lock_guard lock(mu_);
    icon_ = png;
    changes_.icon = true;
  }
  // The lock is released by now: an override that calls takeChanges() from here would otherwise
  // lock mu_ twice on one thread.
  changed();
}

void TrayModel::setTitle(const std::string& title) {
  {
    std::lock_guard lock(mu_);
    if (title_ == title) return;
    title_ = title;
    changes_.title = true;
  }
  changed();
}

void TrayModel::setTooltip(const std::string& tooltip) {
  {
    std::lock_guard lock(mu_);
    if (tooltip_ == tooltip) return;
    tooltip_ = tooltip;
    changes_.tooltip = true;
  }
  changed();
}

TrayItem TrayModel::addEntry(TrayItem parent, bool separator, const std::string& title,
                             const std::string& tooltip) {
  TrayItem id = 0;
  {
    std::lock_guard lock(mu_);
    TrayEntry e;
    // The id is the index plus one: with two entries held, the new one gets id 3 and lands at
    // index 2. Entries are never erased, so ids stay valid.
    e.id = static_cast<TrayItem>(entries_.size() + 1);
    e.parent = parent;
    e.separator = separator;
    e.title = title;
    e.tooltip = tooltip;
    if (parent == 0) {
      top_.push_back(e.id);
    } else {
      TrayEntry* p = find(parent);
      // Refused before entries_ grows, so a bad parent uses up no id. p must not be used after the
      // push_back below, which may move the entries.
      if (!p || p->separator) return 0;
      p->children.push_back(e.id);
      // The parent turns into a submenu: its own properties change too.
      markProperties(parent);
    }
    id = e.id;
    entries_.push_back(std::move(e));
    markLayout(parent);
  }
  changed();
  return id;
}

TrayItem TrayModel::addItem(const std::string& title, const std::string& tooltip) {
  return addEntry(0, false, title, tooltip);
}

TrayItem TrayModel::addSubItem(TrayItem parent, const std::string& title,
                               const std::string& tooltip) {
  // addEntry() reads parent 0 as the root, so the 0 from a failed add would otherwise produce a
  // top-level item.
  if (parent == 0) return 0;
  return addEntry(parent, false, title, tooltip);
}

void TrayModel::addSeparator() { addEntry(0, true, "", ""); }

void TrayModel::setItemTitle(TrayItem item, const std::string& title) {
  {
    std::lock_guard lock(mu_);
    TrayEntry* e = find(item);
    if (!e || e->title == title) return;
    e->title = title;
    markProperties(item);
  }
  changed();
}

void TrayModel::disableItem(TrayItem item) {
  {
    std::lock_guard lock(mu_);
    TrayEntry* e = find(item);
    if (!e || !e->enabled) return;
    e->enabled = false;
    markProperties(item);
  }
  changed();
}

void TrayModel::setVisible(TrayItem item, bool visible) {
  {
    std::lock_guard lock(mu_);
    TrayEntry* e = find(item);
    if (!e || e->visible == visible) return;
    e->visible = visible;
    markProperties(item);
    // The set of entries a host shows under the parent changed: hosts that only refresh a
    // submenu on a layout signal still pick it up.
    markLayout(e->parent);
  }
  changed();
}

void TrayModel::hideItem(TrayItem item) { setVisible(item, false); }
void TrayModel::showItem(TrayItem item) { setVisible(item, true); }

TrayItem TrayModel::waitClick(std::span<const TrayItem> items) {
  std::unique_lock lock(mu_);
  if (stopped_) return 0;
  // w lives on this stack and only views the caller's ids, so those must outlast the wait; its
  // pointer leaves waiters_ before the return.
  Waiter w{items, 0};
  waiters_.push_back(&w);
  cv_.notify_all();
  cv_.wait(lock, [&] { return w.clicked != 0 || stopped_; });
  // After a click the pointer is already gone and this removes nothing; after stop() this is what
  // takes it out.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &w), waiters_.end());
  cv_.notify_all();
  return w.clicked;
}

bool TrayModel::click(TrayItem item) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  const TrayEntry* e = find(item);
  if (!e || e->separator || !e->enabled || !e->visible) return false;
  for (Waiter* w : waiters_) {
    if (w->clicked != 0) continue;  // already handed a click, not yet woken
    if (std::find(w->items.begin(), w->items.end(), item) == w->items.end()) continue;
    w->clicked = item;
    // Remove it now so that a second click finds no waiter until the task waits again.
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    cv_.notify_all();
    return true;
  }
  return false;
}

bool TrayModel::awaitListener(TrayItem item, int timeoutMs) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Waiter* w : waiters_) {
      if (w->clicked == 0 && std::find(w->items.begin(), w->items.end(), item) != w->items.end())
        return true;
    }
    return false;
  });
}

void TrayModel::quit() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    // Click waits go on for now: they end when stop() is called, which run() does on waking.
    quit_ = true;
    cv_.notify_all();
  }
  quitting();
}

void TrayModel::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool TrayModel::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool TrayModel::quitRequested() const {
  std::lock_guard lock(mu_);
  return quit_;
}

std::optional<TrayEntry> TrayModel::entry(TrayItem item) const {
  std::lock_guard lock(mu_);
  const TrayEntry* e = find(item);
  if (!e) return std::nullopt;
  return *e;
}

std::vector<TrayItem> TrayModel::topLevel() const {
  std::lock_guard lock(mu_);
  return top_;
}

std::vector<TrayEntry> TrayModel::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

TrayModel::Snapshot TrayModel::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{entries_, top_};
}

Bytes TrayModel::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

std::string TrayModel::title() const {
  std::lock_guard lock(mu_);
  return title_;
}

std::string TrayModel::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

TrayChanges TrayModel::takeChanges() {
  std::lock_guard lock(mu_);
  TrayChanges out = std::move(changes_);
  // The move leaves the flags set, so start afresh. Under the same lock, a change falls either
  // into this batch or into the next.
  changes_ = TrayChanges{};
  return out;
}

// The pointer is good only until entries_ next grows, hence the lock. Zero, negative ids and ids
// past the last entry give null.
TrayEntry* TrayModel::find(TrayItem item) {
  if (item <= 0 || static_cast<std::size_t>(item) > entries_.size()) return nullptr;
  return &entries_[static_cast<std::size_t>(item) - 1];
}

const TrayEntry* TrayModel::find(TrayItem item) const {
  if (item <= 0 || static_cast<std::size_t>(item) > entries_.size()) return nullptr;
  return &entries_[static_cast<std::size_t>(item) - 1];
}

void TrayModel::markProperties(TrayItem item) { addUnique(changes_.properties, item); }
void TrayModel::markLayout(TrayItem parent) { addUnique(changes_.layouts, parent); }

}  // namespace qv
