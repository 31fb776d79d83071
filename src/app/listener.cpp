#include "app/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <variant>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "base/process.h"
#include "conn/admission.h"
#include "conn/connection.h"

namespace qv {
namespace {

constexpr std::size_t kConnectionStack = 512 * 1024;
constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::seconds(1);

// Why a listening socket could not be had: the message, and whether it says that the address
// family itself is missing (no IPv6 in the kernel, no IPv6 address to bind).
struct ListenFailure {
  Error error;
  bool familyUnavailable = false;
};

ListenFailure listenError(int port, const char* call, int err) {
  const bool unavailable = err == EAFNOSUPPORT || err == EPFNOSUPPORT ||
                           err == EPROTONOSUPPORT || err == ESOCKTNOSUPPORT ||
                           err == EADDRNOTAVAIL;
  return {Error{"listen tcp :" + std::to_string(port) + ": " + call + ": " + errnoText(err)},
          unavailable};
}

std::function<int(int, int, int)>& socketOverride() {
  static std::function<int(int, int, int)> fn;
  return fn;
}

std::variant<int, ListenFailure> listenFamily(int family, int port) {
  const int type = SOCK_STREAM | SOCK_CLOEXEC;
  const int fd = socketOverride() ? socketOverride()(family, type, 0) : ::socket(family, type, 0);
  if (fd < 0) return listenError(port, "socket", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    const int zero = 0;  // one socket for IPv6 and IPv4 alike
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return listenError(port, "bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return listenError(port, "listen", err);
  }
  return fd;
}

struct ConnectionStart {
  int fd;
  sockaddr_storage peer;
  std::unique_ptr<AdmissionTicket> ticket;
};

void* serveConnection(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  try {
    handle(start->fd, start->peer, std::move(start->ticket));
  } catch (...) {
    // Only exhaustion (out of memory) gets here; handle's clean-ups have run while the
    // exception passed. One connection ends, the host goes on serving the others.
  }
  return nullptr;
}

// Starts handle() on a detached thread with a modest stack: a host may hold many idle
// connections. False when no thread could be made.
bool startConnectionTask(int fd, const sockaddr_storage& peer, std::unique_ptr<AdmissionTicket> ticket) {
  auto start = std::make_unique<ConnectionStart>(ConnectionStart{fd, peer, std::move(ticket)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, serveConnection, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();
  return true;
}

}  // namespace

Result<int> listenAll(int port) {
  auto dual = listenFamily(AF_INET6, port);
  if (const int* fd = std::get_if<int>(&dual)) return *fd;
  const ListenFailure& failure = std::get<ListenFailure>(dual);
  // Only a machine without IPv6 serves IPv4 alone on this port. Any other failure (the port
  // held by another program, say) must not leave IPv6 phones to whoever holds it.
  if (!failure.familyUnavailable) return failure.error;
  auto v4 = listenFamily(AF_INET, port);
  if (const int* fd = std::get_if<int>(&v4)) return *fd;
  return std::get<ListenFailure>(v4).error;
}

void setSocketFunctionForTest(std::function<int(int family, int type, int protocol)> open) {
  socketOverride() = std::move(open);
}

int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

Result<int> openListener() {
  auto fd = listenAll(kDefaultPort);
  if (!fd) fd = listenAll(0);
  if (!fd) return fd.error();
  ProcessValues& pv = processValues();
  pv.listenPort = boundPort(*fd);
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) == 0) pv.hostName = name;
  return fd;
}

void acceptLoop(int listenFd) {
  Admission& admission = processAdmission();
  auto pause = std::chrono::milliseconds(0);
  while (true) {
    // Waiting for the next phone also wakes for the admission's aggregated log lines.
    const std::int64_t untilLog = admission.flushLog();
    pollfd waiting{listenFd, POLLIN, 0};
    if (::poll(&waiting, 1, untilLog == kNoDeadline ? -1 : static_cast<int>(untilLog / 1'000'000 + 1)) == 0) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    bool failed = fd < 0;
    if (!failed) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Admitted before its task starts: room is made for it at once when the bound is full.
      if (!startConnectionTask(fd, peer, admission.admit(fd, peer))) {
        ::close(fd);
        failed = true;
      }
    } else if (errno == EINTR || errno == ECONNABORTED) {
      continue;  // the phone gave up before we took it: nothing to wait for
    }
    if (!failed) {
      pause = std::chrono::milliseconds(0);
      continue;
    }
    pause = pause.count() == 0 ? kFirstPause
                               : std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace qv
