// Process-wide values that every module may read. listenPort and hostName are written once
// during start-up, before any task that reads them starts.
#pragma once

#include <atomic>
#include <string>

namespace qv {

inline constexpr const char* kAppVersion = "1.1.1";
inline constexpr const char* kProductName = "Quorvel Host for Linux";

struct ProcessValues {
  int listenPort = 0;
  std::string hostName;
  std::atomic<bool> injectionUnavailable{false};
};

ProcessValues& processValues();

inline int listenPort() { return processValues().listenPort; }
inline const std::string& hostName() { return processValues().hostName; }

// True when WAYLAND_DISPLAY is non-empty or, failing that, DISPLAY is non-empty.
bool hasDesktopSession();

}  // namespace qv
