/*
 * Replaces the device's system calls and its pacing clock with in-memory versions that record what
 * they are given. The replacements are plain functions, so they reach the current fake through one
 * global pointer, which a FakeUinputScope sets and clears; only one scope can be active at a time.
 * Recording happens under the fake's mutex, and the helpers at the end turn the raw writes into
 * events and frames for comparison.
 */
#include "fake_uinput.h"

#include <cstring>
#include <thread>

#include "input/input.h"
#include "input/pace.h"

namespace qv::test {
namespace {

FakeUinput* gFake = nullptr;
FakePacingClock gPacingClock;

// Moves the clock forward, never back. When several threads wait at once, a failed exchange
// reloads now, and a thread that finds the target already reached adds nothing. Two waits from 400
// to 1000 therefore add 600 to slept, not 1200.
void fakeSleepUntil(std::int64_t nanos) {
  std::int64_t now = gPacingClock.now.load();
  while (now < nanos && !gPacingClock.now.compare_exchange_weak(now, nanos)) {
  }
  if (now < nanos) gPacingClock.slept += nanos - now;
}

const PacingTime kFakeTime{&gPacingClock, fakeSleepUntil};

std::string fakePath() {
  std::lock_guard lock(gFake->mu);
  return gFake->path;
}

int fakeOpen(const char* path, int flags, unsigned mode) {
  std::lock_guard lock(gFake->mu);
  gFake->openedPaths.push_back(path);
  gFake->openFlags.push_back(flags);
  gFake->openModes.push_back(mode);
  // Failures come back as negative errno values, after the attempt has been recorded.
  if (gFake->openErrno != 0) return -gFake->openErrno;
  gFake->ioctlsSinceOpen = 0;
  return gFake->nextFd++;
}

int fakeIoctl(int fd, unsigned long request, unsigned long arg) {
  std::lock_guard lock(gFake->mu);
  IoctlCall call{fd, request, arg, {}};
  // Here arg is a pointer to the caller's record, so the bytes are copied during the call and the
  // address, which varies, is zeroed for comparison.
  if (request == kUiDevSetup) {
    const auto* p = reinterpret_cast<const unsigned char*>(arg);
    call.setup.assign(p, p + kSetupSize);
    call.arg = 0;
  }
  gFake->ioctls.push_back(std::move(call));
  // The count advances on every call, and the default of -1 matches none.
  if (gFake->ioctlsSinceOpen++ == gFake->failIoctlAt) return -gFake->failIoctlErrno;
  return 0;
}

long fakeWrite(int, const void* data, std::size_t len) {
  // Yields before taking the mutex, so that other threads can get their writes in first.
  if (gFake->yieldOnWrite) std::this_thread::yield();
  std::lock_guard lock(gFake->mu);
  const auto* p = static_cast<const unsigned char*>(data);
  gFake->writes.emplace_back(p, p + len);
  gFake->writeTimes.push_back(gPacingClock.nowNanos());
  return gFake->writeResult != 0 ? gFake->writeResult : static_cast<long>(len);
}

int fakeClose(int fd) {
  std::lock_guard lock(gFake->mu);
  gFake->closed.push_back(fd);
  return 0;
}

constexpr UinputSyscalls kFake{fakePath, fakeOpen, fakeIoctl, fakeWrite, fakeClose};

std::uint32_t le32(const unsigned char* p) {
  // The top byte is widened to unsigned first, since shifting a value such as 0xff by 24 would not
  // fit in an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<Ev> FakeUinput::events() {
  std::lock_guard lock(mu);
  std::vector<Ev> out;
  for (const auto& w : writes) {
    if (w.size() != kEventSize) continue;
    out.push_back(Ev{static_cast<std::uint16_t>(w[16] | (w[17] << 8)),
                     static_cast<std::uint16_t>(w[18] | (w[19] << 8)),
                     static_cast<std::int32_t>(le32(&w[20]))});
  }
  return out;
}

void FakeUinput::clearEvents() {
  std::lock_guard lock(mu);
  writes.clear();
  writeTimes.clear();
}

FakeUinputScope::FakeUinputScope() : fake_(new FakeUinput) {
  gFake = fake_;
  setUinputSyscallsForTest(&kFake);
  // Only the waiting total restarts; the clock's time carries on from the previous scope.
  gPacingClock.slept = 0;
  setPacingTimeForTest(&kFakeTime);
}

FakeUinputScope::~FakeUinputScope() {
  // Closing must come first, while the fake calls are installed and gFake is still valid.
  injectClose();
  setUinputSyscallsForTest(nullptr);
  setPacingTimeForTest(nullptr);
  gFake = nullptr;
  delete fake_;
}

FakeUinput& currentFake() { return *gFake; }

FakePacingClock& pacingClock() { return gPacingClock; }

std::vector<std::vector<Ev>> framesOf(const std::vector<Ev>& evs) {
  std::vector<std::vector<Ev>> frames;
  std::vector<Ev> cur;
  for (const Ev& e : evs) {
    if (e == Ev{kEvSyn, kSynReport, 0}) {
      frames.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(e);
    }
  }
  if (!cur.empty()) frames.push_back(std::move(cur));
  return frames;
}

std::string describe(const std::vector<std::vector<Ev>>& frames) {
  std::string s;
  for (const auto& f : frames) {
    s += "[";
    for (const Ev& e : f) {
      s += " " + std::to_string(e.type) + ":" + std::to_string(e.code) + "=" +
           std::to_string(e.value);
    }
    s += " ]";
  }
  return s;
}

}  // namespace qv::test
