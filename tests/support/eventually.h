// Waits for a condition that another thread (or another process) makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qv::test_support {

// Polls `pred` every `pollMs` until it holds or `timeoutMs` have passed; asks once more at
// the end so a condition that turned true during the last sleep still counts.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = 10000, int pollMs = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return pred();
}

}  // namespace qv::test_support
