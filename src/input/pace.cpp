#include "input/pace.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <cerrno>

namespace qv {

unsigned evdevBufferEvents(const EvdevCapabilities& caps) {
  // The input core estimates the events of one packet of a device without multi-touch: one
  // SYN_REPORT, one event per absolute and per relative axis, and room for 7 KEY and MSC
  // events.
  const unsigned perPacket = 1 + caps.absAxes + caps.relAxes + 7;
  // evdev gives each reader room for 8 such packets, at least 64 events, rounded up to a
  // power of two: for a keyboard with a pointer and two wheels, 12 * 8 = 96 -> 128.
  constexpr unsigned kPackets = 8, kMinimum = 64;
  return std::bit_ceil(std::max(perPacket * kPackets, kMinimum));
}

DevicePacing pacingForBuffer(unsigned bufferEvents) {
  // The ring holds one event fewer than its size: when the newest event would fill it, evdev
  // drops what is queued and reports SYN_DROPPED. Half of it goes out at once (about twenty
  // plain characters: a word or a shortcut never waits), and a quarter per 16 ms frame after
  // that. A reader that drains once per frame then never holds more than three quarters of its
  // ring, and one that is late by nearly a whole second frame still loses nothing:
  // 64 + 32 = 96 of 127 per frame, overflow only after (127 - 64) / 2 = 31 ms away.
  // The steady rate, 2,000 records a second, types about 650 plain characters a second
  // (a key press, its release and the frame end each).
  constexpr std::int64_t kFrameNanos = 16'000'000;
  const std::int64_t n = bufferEvents;
  return DevicePacing{n / 2, kFrameNanos, n / 4};
}

namespace {

void sleepUntilMonotonic(std::int64_t nanos) {
  timespec ts{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

PacingTime realPacingTime() { return PacingTime{&monotonicClock(), sleepUntilMonotonic}; }

EventPacer::EventPacer(DevicePacing rule, PacingTime time) { reset(rule, time); }

void EventPacer::reset(DevicePacing rule, PacingTime time) {
  std::lock_guard lock(mu_);
  rule_ = rule;
  time_ = time;
  level_ = rule.burstEvents * rule.framePeriodNanos;
  lastRefill_ = time.clock->nowNanos();
  atFrameStart_ = true;
}

void EventPacer::refill(std::int64_t now) {
  const std::int64_t full = rule_.burstEvents * rule_.framePeriodNanos;
  // A long quiet moment only fills the bucket; cap the span so the product cannot overflow.
  const std::int64_t elapsed = std::clamp<std::int64_t>(now - lastRefill_, 0, rule_.framePeriodNanos * rule_.burstEvents);
  level_ = std::min(full, level_ + elapsed * rule_.eventsPerFrame);
  lastRefill_ = std::max(lastRefill_, now);
}

void EventPacer::admit(bool endsFrame) {
  std::unique_lock lock(mu_);
  const std::int64_t cost = rule_.framePeriodNanos;
  const std::int64_t need = kLongestFrameEvents * cost;
  // Only a frame's first record waits: the rest follow at once (a frame longer than the
  // longest one would borrow, and the next frame waits for it).
  while (atFrameStart_) {
    refill(time_.clock->nowNanos());
    if (level_ >= need) break;
    const std::int64_t wait = (need - level_ + rule_.eventsPerFrame - 1) / rule_.eventsPerFrame;
    const std::int64_t until = lastRefill_ + wait;
    const auto sleepUntil = time_.sleepUntil;
    lock.unlock();
    sleepUntil(until);
    lock.lock();
  }
  level_ -= cost;
  atFrameStart_ = endsFrame;
}

}  // namespace qv
