// Clocks behind a seam, so expiry and the advertisement watchdog can be tested without
// waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since an arbitrary fixed point; never goes backwards.
  virtual std::int64_t nowNanos() const = 0;
};

// CLOCK_MONOTONIC: stops during suspend. For sleeps and the pairing-code expiry.
const Clock& monotonicClock();
// CLOCK_BOOTTIME: keeps counting during suspend. For the advertisement watchdog.
const Clock& boottimeClock();

// A clock that moves only when told; for tests.
class FakeClock : public Clock {
 public:
  std::int64_t nowNanos() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  void set(std::int64_t n) { now_ = n; }

 private:
  std::int64_t now_ = 1'000'000'000;
};

}  // namespace qv
