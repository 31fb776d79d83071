// The tray service as the menu logic sees it, and its in-memory item model.
//
// TrayService is what the host needs of a tray: run with a ready and an exit callback, an
// icon with title and tooltip, menu items added in order, per-item title/enabled/visible
// changes, per-item click streams and quit. TrayModel implements all of it in memory; on its
// own it is the tray of a session without a bus (nothing is shown, everything still works),
// and the D-Bus service publishes the same model to the desktop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace qv {

// Handle of a menu item: its menu id, 1 and up in the order of adding. 0 is no item (and the
// menu's root).
using TrayItem = std::int32_t;

class TrayService {
 public:
  virtual ~TrayService() = default;

  // Blocks the calling thread until quit is requested. Calls onReady once on a thread of its
  // own when it starts, and onExit once when it stops, before returning.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  virtual void setIcon(const Bytes& png) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;

  // Items appear in the order they were added. An empty tooltip means none.
  virtual TrayItem addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual TrayItem addSubItem(TrayItem parent, const std::string& title,
                              const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;

  virtual void setItemTitle(TrayItem item, const std::string& title) = 0;
  virtual void disableItem(TrayItem item) = 0;
  virtual void hideItem(TrayItem item) = 0;
  virtual void showItem(TrayItem item) = 0;

  // Waits for a click on one of `items` and returns that item; returns 0 once the service
  // has stopped (the click streams have ended). A click is delivered only to a task waiting
  // on that item at that moment; a click nobody waits for is dropped.
  virtual TrayItem waitClick(std::span<const TrayItem> items) = 0;

  // Asks the service to stop; a second request has no further effect.
  virtual void quit() = 0;
};

// One menu entry as the model holds it.
struct TrayEntry {
  TrayItem id = 0;
  TrayItem parent = 0;  // 0: top level
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool visible = true;
  std::vector<TrayItem> children;
};

// What changed since the last publication; filled by the model, drained by a publisher.
struct TrayChanges {
  bool icon = false;
  bool title = false;
  bool tooltip = false;
  std::vector<TrayItem> properties;  // items whose title, enabled or visible state changed
  std::vector<TrayItem> layouts;     // parents whose list of shown children changed
  bool empty() const {
    return !icon && !title && !tooltip && properties.empty() && layouts.empty();
  }
};

class TrayModel : public TrayService {
 public:
  TrayModel() = default;
  TrayModel(const TrayModel&) = delete;
  TrayModel& operator=(const TrayModel&) = delete;
  ~TrayModel() override;

  // Without a bus: the ready callback runs on its own thread, the call blocks until quit,
  // then the click streams end and the exit callback runs.
  void run(std::function<void()> onReady, std::function<void()> onExit) override;

  void setIcon(const Bytes& png) override;
  void setTitle(const std::string& title) override;
  void setTooltip(const std::string& tooltip) override;
  TrayItem addItem(const std::string& title, const std::string& tooltip) override;
  TrayItem addSubItem(TrayItem parent, const std::string& title,
                      const std::string& tooltip) override;
  void addSeparator() override;
  void setItemTitle(TrayItem item, const std::string& title) override;
  void disableItem(TrayItem item) override;
  void hideItem(TrayItem item) override;
  void showItem(TrayItem item) override;
  TrayItem waitClick(std::span<const TrayItem> items) override;
  void quit() override;

  // A user's click on an item: handed to a task waiting on it, if any. Clicks on unknown,
  // separator, disabled or hidden items are not delivered. Returns whether it was delivered.
  bool click(TrayItem item);

  // Waits until some task waits for clicks on `item`; false on timeout. Lets a caller make
  // sure a click will not be dropped merely because the handler task is still busy.
  bool awaitListener(TrayItem item, int timeoutMs);

  // Ends every click stream now and for good: waiting tasks get 0.
  void stop();
  bool stopped() const;
  bool quitRequested() const;

  // Snapshots for publishers and tests.
  std::optional<TrayEntry> entry(TrayItem item) const;
  std::vector<TrayItem> topLevel() const;
  std::vector<TrayEntry> entries() const;  // every entry, in id order
  // Every entry and the top-level order, read together so that they agree.
  struct Snapshot {
    std::vector<TrayEntry> entries;
    std::vector<TrayItem> top;
  };
  Snapshot snapshot() const;
  Bytes icon() const;
  std::string title() const;
  std::string tooltip() const;

 protected:
  // Called after every change, without the model's lock held. A publisher schedules the
  // draining of takeChanges() here.
  virtual void changed() {}
  // Called once when quit is first requested, without the lock held.
  virtual void quitting() {}
  TrayChanges takeChanges();

 private:
  TrayItem addEntry(TrayItem parent, bool separator, const std::string& title,
                    const std::string& tooltip);
  TrayEntry* find(TrayItem item);  // mu_ held
  const TrayEntry* find(TrayItem item) const;
  void markProperties(TrayItem item);  // mu_ held
  void markLayout(TrayItem parent);    // mu_ held
  void setVisible(TrayItem item, bool visible);

  struct Waiter {
    std::span<const TrayItem> items;
    TrayItem clicked = 0;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;  // waiter list changes and deliveries
  std::vector<TrayEntry> entries_;  // index id-1
  std::vector<TrayItem> top_;
  Bytes icon_;
  std::string title_;
  std::string tooltip_;
  std::vector<Waiter*> waiters_;
  bool stopped_ = false;
  bool quit_ = false;
  TrayChanges changes_;
};

}  // namespace qv
