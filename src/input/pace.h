// How fast event records may go to the device so that no reader of its evdev node loses any.
//
// The kernel gives every open evdev node (a compositor, an X server, libinput) its own ring of
// events. A reader that is busy for a moment (one that takes its input once per display frame)
// finds the ring full when records arrive faster than it reads: the kernel then throws away
// what was queued and reports SYN_DROPPED, and keys are lost. So the device lets a short burst
// through at once (a word, a shortcut, a click: never delayed) and beyond it writes no faster
// than a reader draining once per 16 ms frame can take.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace qv {

// The capabilities that size a reader's ring, for a device without multi-touch: the number
// of relative and absolute axes it declares.
struct EvdevCapabilities {
  unsigned relAxes = 0;
  unsigned absAxes = 0;
};

// The events one reader's ring holds, as evdev sizes it when the node is opened.
unsigned evdevBufferEvents(const EvdevCapabilities& caps);

struct DevicePacing {
  std::int64_t burstEvents;  // written at once after a quiet moment
  std::int64_t framePeriodNanos;
  std::int64_t eventsPerFrame;  // the steady rate beyond the burst
  bool operator==(const DevicePacing&) const = default;
};

// The burst and rate for a reader ring of `bufferEvents`.
DevicePacing pacingForBuffer(unsigned bufferEvents);

// The longest frame the host writes: all five modifiers and both held buttons released
// together, with its SYN_REPORT. A frame waits for room for this many before its first event,
// so its events are never split by a wait.
inline constexpr std::int64_t kLongestFrameEvents = 8;

// Time for pacing: now, and sleeping until a point on the same clock.
struct PacingTime {
  const Clock* clock;
  void (*sleepUntil)(std::int64_t nanos);
};

// The real monotonic clock and an absolute sleep on it.
PacingTime realPacingTime();

// A token bucket over event records: the level refills at the steady rate up to the burst,
// each record takes one, and a frame starts only when the level has room for the longest
// frame. Safe to call from several threads; the wait happens without the pacer's lock.
class EventPacer {
 public:
  EventPacer(DevicePacing rule, PacingTime time);
  // Starts over with a full bucket under another rule or time source.
  void reset(DevicePacing rule, PacingTime time);
  // Waits as long as needed, then counts one record. `endsFrame` marks SYN_REPORT.
  void admit(bool endsFrame);

 private:
  // The level is counted so that the refill is exact integer arithmetic: one record costs
  // framePeriodNanos, and each nanosecond brings eventsPerFrame.
  void refill(std::int64_t now);

  std::mutex mu_;
  DevicePacing rule_;         // guarded by mu_
  PacingTime time_;           // guarded by mu_
  std::int64_t level_;        // guarded by mu_
  std::int64_t lastRefill_;   // guarded by mu_
  bool atFrameStart_ = true;  // guarded by mu_
};

}  // namespace qv
