// A recording stand-in for the device node's system calls.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
  std::vector<int> closed;
  int ioctlsSinceOpen = 0;

  std::vector<Ev> events();
  void clearEvents();
};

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
