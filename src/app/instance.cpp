#include "app/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/result.h"

namespace qv {
namespace {

// The held lock's descriptor; never closed, so the lock lasts until the process ends.
int gLockFd = -1;

int portIn(int fd) {
  char buf[16];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535) return 0;
  return port;
}

}  // namespace

InstanceCheck lockInstance(const std::string& dir) {
  InstanceCheck check;
  const std::string path = dir + "/" + kInstanceLockName;
  // Never truncated on open: the file may be the running host's, with its port in it. Not
  // inherited by the programs the host starts, which would otherwise keep the lock alive.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    check.error = sysError("open", path, errno).text;
    return check;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      check.outcome = InstanceCheck::Outcome::heldByOther;
      check.otherPort = portIn(fd);
    } else {
      check.error = sysError("lock", path, err).text;
    }
    ::close(fd);
    return check;
  }
  // What an earlier host that ended wrote is no longer true. Left in place, a second host would
  // name that port until this one writes its own.
  const bool cleared = ::ftruncate(fd, 0) == 0;
  (void)cleared;
  gLockFd = fd;
  check.outcome = InstanceCheck::Outcome::acquired;
  return check;
}

void recordInstancePort(int port) {
  if (gLockFd < 0) return;
  const std::string text = std::to_string(port) + "\n";
  // Only a second host reads the port; without it, that one says this host is still starting.
  const bool written = ::ftruncate(gLockFd, 0) == 0 &&
                       ::pwrite(gLockFd, text.data(), text.size(), 0) ==
                           static_cast<ssize_t>(text.size());
  (void)written;
}

}  // namespace qv
