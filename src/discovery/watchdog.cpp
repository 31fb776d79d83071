// The advertisement watchdog: re-advertises when the addresses change, after a suspend, and
// every 10 minutes regardless.
#include <thread>

#include "base/log.h"
#include "discovery/discovery.h"

namespace qv {

namespace {
constexpr std::int64_t nanos(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
}
}  // namespace

WatchdogDecider::WatchdogDecider(std::string referenceFingerprint, std::int64_t startNanos)
    : reference_(std::move(referenceFingerprint)), lastAdvertised_(startNanos) {}

WatchdogAction WatchdogDecider::pass(const std::string& fingerprint, std::int64_t beforeNanos,
                                     std::int64_t afterNanos) {
  WatchdogAction action = WatchdogAction::none;
  // A network change wins over a gap seen in the same pass.
  if (fingerprint != reference_) {
    reference_ = fingerprint;
    action = WatchdogAction::networkChanged;
  } else if (afterNanos - beforeNanos > nanos(kSuspendGap)) {
    action = WatchdogAction::wokeFromSuspend;
  } else if (afterNanos - lastAdvertised_ >= nanos(kRenewalPeriod)) {
    action = WatchdogAction::renewal;
  }
  if (action != WatchdogAction::none) lastAdvertised_ = afterNanos;
  return action;
}

Watchdog::Watchdog(WatchdogDeps deps)
    : deps_(std::move(deps)),
      decider_(ifaceFingerprint(deps_.lister), deps_.clock->nowNanos()) {}

WatchdogAction Watchdog::runPass() {
  const std::int64_t before = deps_.clock->nowNanos();
  deps_.sleep(kWatchdogPeriod);
  const std::int64_t after = deps_.clock->nowNanos();
  const WatchdogAction action = decider_.pass(ifaceFingerprint(deps_.lister), before, after);
  switch (action) {
    case WatchdogAction::networkChanged:
      logf("network changed — re-advertising");
      break;
    case WatchdogAction::wokeFromSuspend:
      logf("woke from suspend — re-advertising");
      break;
    case WatchdogAction::renewal:  // silent by design: it happens every 10 minutes
    case WatchdogAction::none:
      break;
  }
  if (action != WatchdogAction::none) deps_.advertise();
  return action;
}

void Watchdog::runForever() {
  for (;;) runPass();
}

void advertiseWatchdog() {
  WatchdogDeps deps;
  // The boot-time clock keeps counting through a suspend, so a sleep that spans one shows up
  // as a long gap; the sleep itself runs on the monotonic clock.
  deps.clock = &boottimeClock();
  deps.lister = listSystemInterfaces;
  deps.advertise = [] { advertise(); };
  deps.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  Watchdog(std::move(deps)).runForever();
}

}  // namespace qv
