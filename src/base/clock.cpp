/*
 * Reads a POSIX clock chosen by id; each accessor returns one shared instance, built on first use.
 */
#include "base/clock.h"

#include <time.h>

namespace qv {
namespace {

class PosixClock : public Clock {
 public:
  explicit PosixClock(clockid_t id) : id_(id) {}
  std::int64_t nowNanos() const override {
    timespec ts{};
    clock_gettime(id_, &ts);
    // Widened before multiplying, so a narrower time_t cannot overflow.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

 private:
  clockid_t id_;
};

}  // namespace

const Clock& monotonicClock() {
  static const PosixClock clock(CLOCK_MONOTONIC);
  return clock;
}

const Clock& boottimeClock() {
  static const PosixClock clock(CLOCK_BOOTTIME);
  return clock;
}

}  // namespace qv
