// Where the listener ends up when the dual-stack socket cannot be had: IPv4 alone only on a
// machine without IPv6, otherwise an error that sends the host to a system-chosen port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "app/listener.h"

namespace qv {
namespace {

int familyOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return addr.ss_family;
}

// A socket on [::]:port for IPv6 only, the way another program may hold the port.
int holdIpv6Only(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { setSocketFunctionForTest({}); }
};

TEST_F(ListenerTest, DualStackWhenIpv6IsThere) {
  auto fd = listenAll(0);
  ASSERT_TRUE(fd.ok()) << fd.error().text;
  EXPECT_EQ(familyOf(*fd), AF_INET6);
  ::close(*fd);
}

TEST_F(ListenerTest, IPv4AloneOnlyWhenTheKernelHasNoIpv6) {
  for (const int err : {EAFNOSUPPORT, EPROTONOSUPPORT}) {
    SCOPED_TRACE(err);
    setSocketFunctionForTest([err](int family, int type, int protocol) {
      if (family == AF_INET6) {
        errno = err;
        return -1;
      }
      return ::socket(family, type, protocol);
    });
    auto fd = listenAll(0);
    ASSERT_TRUE(fd.ok()) << fd.error().text;
    EXPECT_EQ(familyOf(*fd), AF_INET);
    ::close(*fd);
  }
  // Out of descriptors is no reason to drop IPv6: the error comes back as it is.
  setSocketFunctionForTest([](int family, int type, int protocol) {
    if (family == AF_INET6) {
      errno = EMFILE;
      return -1;
    }
    return ::socket(family, type, protocol);
  });
  auto fd = listenAll(0);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().text, "listen tcp :0: socket: too many open files");
}

TEST_F(ListenerTest, APortHeldForIpv6IsAnErrorNotAnIpv4OnlyListener) {
  const int holder = holdIpv6Only(0);
  ASSERT_GE(holder, 0);
  sockaddr_in6 addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin6_port);

  auto fd = listenAll(port);
  ASSERT_FALSE(fd.ok()) << "listening on " << familyOf(*fd);
  EXPECT_EQ(fd.error().text,
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
  ::close(holder);
}

}  // namespace
}  // namespace qv
