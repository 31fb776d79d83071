// A recording stand-in for the device node's system calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "input/uinput.h"

namespace qv::test {

struct IoctlCall {
  int fd;
  unsigned long request;
  unsigned long arg;           // the integer argument (0 for the setup record)
  std::vector<unsigned char> setup;  // the 92 bytes passed with UI_DEV_SETUP
  bool operator==(const IoctlCall&) const = default;
};

struct Ev {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
  bool operator==(const Ev&) const = default;
};

// Events are decoded from the written records; malformed writes are kept as raw sizes.
struct FakeUinput {
  std::mutex mu;
  std::string path = "/fake/uinput";
  int nextFd = 40;
  int openErrno = 0;      // open fails with this errno when non-zero
  int failIoctlAt = -1;   // index (in this device's sequence) of the ioctl that fails
  int failIoctlErrno = EPERM;
  int writeResult = 0;    // when non-zero, every write returns this instead of succeeding
  // A slow device: each write gives up the processor, so that operations racing without
  // the input lock would interleave their events.
  bool yieldOnWrite = false;

  std::vector<std::string> openedPaths;
  std::vector<int> openFlags;
  std::vector<unsigned> openModes;
  std::vector<IoctlCall> ioctls;
  std::vector<std::vector<unsigned char>> writes;
  std::vector<std::int64_t> writeTimes;  // the pacing clock at each write
  std::vector<int> closed;
  int ioctlsSinceOpen = 0;

  std::vector<Ev> events();
  void clearEvents();
};

// The device's pacing runs on this clock while a fake is installed: a wait moves it forward
// at once, so tests never sleep, and every write is stamped with it.
struct FakePacingClock final : Clock {
  std::int64_t nowNanos() const override { return now.load(); }
  void advance(std::int64_t nanos) { now += nanos; }
  std::atomic<std::int64_t> now{1'000'000'000};
  std::atomic<std::int64_t> slept{0};  // total time spent waiting
};
FakePacingClock& pacingClock();

// Installs a fresh fake for the current test and removes it (closing any device) at the end.
class FakeUinputScope {
 public:
  FakeUinputScope();
  ~FakeUinputScope();
  FakeUinput& fake() { return *fake_; }

 private:
  FakeUinput* fake_;
};

FakeUinput& currentFake();

// Splits an event list into frames, each ending with (and excluding) its SYN_REPORT. Events
// after the last SYN form a final, unterminated frame.
std::vector<std::vector<Ev>> framesOf(const std::vector<Ev>& evs);

inline Ev down(std::uint16_t code) { return {kEvKey, code, 1}; }
inline Ev up(std::uint16_t code) { return {kEvKey, code, 0}; }
inline Ev rel(std::uint16_t axis, std::int32_t v) { return {kEvRel, axis, v}; }

std::string describe(const std::vector<std::vector<Ev>>& frames);

}  // namespace qv::test
