// A simulated device node: the file named by QUORVEL_SIM_UINPUT. Creation fails with the
// open error while the file is missing (it is never created here), exactly as a missing
// /dev/uinput does; every event record is appended to it as the kernel would receive it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "input/uinput.h"

namespace qv {
namespace {

constexpr char kSimEnv[] = "QUORVEL_SIM_UINPUT";

const char* simFile() {
  const char* p = std::getenv(kSimEnv);
  return p != nullptr && *p != '\0' ? p : nullptr;
}

std::string simPath() {
  const char* p = simFile();
  return p ? p : "(QUORVEL_SIM_UINPUT not set)";
}

// Opens the file named by the variable (not the display text above), never creating it.
int simOpen(const char*, int flags, unsigned mode) {
  const char* path = simFile();
  if (path == nullptr) return -ENOENT;
  // Appending keeps each 24-byte record whole when several tasks write at once.
  const int fd = ::open(path, (flags & ~O_CREAT) | O_APPEND, static_cast<mode_t>(mode));
  return fd < 0 ? -errno : fd;
}

int simIoctl(int, unsigned long, unsigned long) { return 0; }

long simWrite(int fd, const void* data, std::size_t len) {
  const ssize_t n = ::write(fd, data, len);
  return n < 0 ? -errno : static_cast<long>(n);
}

int simClose(int fd) { return ::close(fd) < 0 ? -errno : 0; }

constexpr UinputSyscalls kSim{simPath, simOpen, simIoctl, simWrite, simClose};

}  // namespace

bool nodeNeedsPacing() {
  const char* p = std::getenv("QUORVEL_SIM_UNPACED");
  return p == nullptr || *p == '\0';
}

const UinputSyscalls& defaultUinputSyscalls() { return kSim; }

}  // namespace qv
