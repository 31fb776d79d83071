#include "layout/switch.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "desktop/desktop.h"
#include "layout/followed.h"

namespace qv {
namespace {

constexpr std::string_view kSwitchRefused =
    "could not switch the keyboard layout to %s for a moment; the characters that need it are "
    "skipped";

// The releases of each key code written to our device since the last settle, and the last
// key released: what a settle waits for the desktop to have read.
class KeyTally {
 public:
  void note(std::uint16_t code) {
    std::lock_guard lock(mu_);
    last_ = code;
    if (code < counts_.size()) ++counts_[code];
  }
  std::uint16_t last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::size_t releasesOfLast() {
    std::lock_guard lock(mu_);
    return last_ < counts_.size() ? counts_[last_] : 0;
  }
  void reset() {
    std::lock_guard lock(mu_);
    counts_.fill(0);
  }

 private:
  std::mutex mu_;
  std::uint16_t last_ = 0;
  std::array<std::uint32_t, 0x300> counts_{};
};

struct SwitchState {
  // One run under a switch at a time, from begin to end.
  std::mutex runMu;
  // Shared with shutdown: the layout to come back to and whether the host is on its way out.
  std::mutex restoreMu;
  std::optional<std::size_t> switchedFrom;  // guarded by restoreMu
  bool shuttingDown = false;                // guarded by restoreMu
  std::atomic<std::uint64_t> epoch{0};
  KeyTally tally;
};

// Never destroyed: a typing thread may still end its run while the process exits.
SwitchState& sw() {
  static SwitchState* s = new SwitchState;
  return *s;
}

// Waits until the desktop has read our keys up to the last release, then starts counting
// afresh. With the input lock held, nothing is written between the wait and the new mark.
void settleAndMark(LayoutDesktop& desktop) {
  SwitchState& s = sw();
  desktop.settle(s.tally.last(), s.tally.releasesOfLast(), kSettleLimit);
  desktop.markKeys();
  s.tally.reset();
}

void endRun(bool recheckNow) {
  SwitchState& s = sw();
  s.epoch.fetch_add(1);
  s.runMu.unlock();
  recheckAfterSwitch(recheckNow);
}

}  // namespace

bool layoutBeginSwitch(std::size_t index) {
  std::shared_ptr<LayoutDesktop> desktop = followedDesktop();
  if (!desktop) return false;
  SwitchState& s = sw();
  s.runMu.lock();
  {
    std::lock_guard lock(s.restoreMu);
    if (s.shuttingDown) {
      s.runMu.unlock();
      return false;
    }
    s.switchedFrom = followedActiveIndex();
    s.epoch.fetch_add(1);
  }
  settleAndMark(*desktop);
  bool ok = false;
  bool refused = false;
  {
    std::lock_guard lock(s.restoreMu);
    if (s.switchedFrom) {  // else shutdown has come and put it back already
      ok = desktop->lockLayout(index);
      if (!ok) {
        // A refused switch may still have changed something: the user's layout comes back.
        desktop->lockLayout(*s.switchedFrom);
        s.switchedFrom.reset();
        refused = true;
      }
    }
  }
  if (ok) return true;
  endRun(true);
  if (refused) logf(kSwitchRefused, followedLayoutName(index));
  return false;
}

void layoutEndSwitch(std::size_t index) {
  std::shared_ptr<LayoutDesktop> desktop = followedDesktop();
  if (!desktop) return;
  SwitchState& s = sw();
  settleAndMark(*desktop);
  bool userSwitched = false;
  {
    std::lock_guard lock(s.restoreMu);
    if (s.switchedFrom) {
      // A layout the user picked during the run (one other than ours in effect now) wins; the
      // recheck after the run takes it as the user's.
      const std::optional<std::size_t> now = desktop->activeIndex();
      userSwitched = now && *now != index;
      if (!userSwitched) desktop->lockLayout(*s.switchedFrom);
      s.switchedFrom.reset();
    }
  }
  endRun(userSwitched);
}

void layoutRestoreForShutdown() {
  SwitchState& s = sw();
  std::lock_guard lock(s.restoreMu);
  s.shuttingDown = true;
  if (!s.switchedFrom) return;
  if (std::shared_ptr<LayoutDesktop> desktop = followedDesktop()) {
    desktop->lockLayout(*s.switchedFrom);
  }
  s.switchedFrom.reset();
}

void layoutNoteKeyRelease(std::uint16_t code) { sw().tally.note(code); }

std::uint64_t layoutSwitchEpoch() { return sw().epoch.load(); }

void resetLayoutSwitchForTest() {
  SwitchState& s = sw();
  std::lock_guard lock(s.restoreMu);
  s.switchedFrom.reset();
  s.shuttingDown = false;
  s.tally.reset();
}

}  // namespace qv
