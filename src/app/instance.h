// One host per configuration directory. The running host holds an advisory lock on
// "host.lock" in that directory for as long as it lives, and writes its port into the file
// once it listens. The kernel drops the lock when the process ends, however it ends, so a
// crashed host never leaves a stale lock behind.
#pragma once

#include <string>

namespace qv {

inline constexpr const char* kInstanceLockName = "host.lock";

struct InstanceCheck {
  enum class Outcome {
    acquired,   // this process is the host for the directory now
    heldByOther,  // another host runs on the directory
    unavailable,  // the lock file could not be opened or locked; `error` says why
  };
  Outcome outcome = Outcome::unavailable;
  // The other host's port; 0 when it has not written one yet (it is still starting).
  int otherPort = 0;
  std::string error;
};

// Takes the lock in `dir` for the rest of the process's life, or reports the host holding it.
InstanceCheck lockInstance(const std::string& dir);

// Writes the port into the held lock file (does nothing when no lock is held).
void recordInstancePort(int port);

}  // namespace qv
