// The kernel's uinput device node.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "input/uinput.h"

namespace qv {
namespace {

std::string realPath() { return kUinputPath; }

// Folds errno into the result at once, before another call can overwrite it; injectInit negates it
// again to classify the failure.
int realOpen(const char* path, int flags, unsigned mode) {
  const int fd = ::open(path, flags, static_cast<mode_t>(mode));
  return fd < 0 ? -errno : fd;
}

// The argument is a plain number or an address cast to an integer, depending on the request.
int realIoctl(int fd, unsigned long request, unsigned long arg) {
  return ::ioctl(fd, request, arg) < 0 ? -errno : 0;
}

// A short write comes back as its smaller byte count, not as an error.
long realWrite(int fd, const void* data, std::size_t len) {
  const ssize_t n = ::write(fd, data, len);
  return n < 0 ? -errno : static_cast<long>(n);
}

int realClose(int fd) { return ::close(fd) < 0 ? -errno : 0; }

constexpr UinputSyscalls kReal{realPath, realOpen, realIoctl, realWrite, realClose};

}  // namespace

bool nodeNeedsPacing() { return true; }

const UinputSyscalls& defaultUinputSyscalls() { return kReal; }

}  // namespace qv
