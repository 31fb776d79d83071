// The interface fingerprint text.
#include <gtest/gtest.h>

#include "discovery/discovery.h"

namespace qv {
namespace {

// Checks how a list of interfaces turns into one fingerprint text. The table builds each list with
// iface and compares the text from fingerprintOf with the same list fed through ifaceFingerprint
// by an injected lister. Separate tests cover a listing that fails and the machine's real one,
// where loopback must be listed yet stay out of the fingerprint.
NetInterface iface(std::string name, bool up, bool loopback, std::vector<std::string> addrs,
                   bool readable = true) {
  NetInterface n;
  n.name = std::move(name);
  n.up = up;
  n.loopback = loopback;
  n.addresses = std::move(addrs);
  n.addressesReadable = readable;
  return n;
}

TEST(Fingerprint, Table) {
  struct Case {
    const char* name;
    std::vector<NetInterface> list;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no interfaces", {}, ""},
      {"only loopback", {iface("lo", true, true, {"127.0.0.1/8", "::1/128"})}, ""},
      {"up interface without addresses", {iface("eth0", true, false, {})}, ""},
      {"down interface is left out", {iface("eth0", false, false, {"10.0.0.1/8"})}, ""},
      {"unreadable addresses are left out",
       {iface("eth0", true, false, {"10.0.0.1/8"}, false),
        iface("eth1", true, false, {"10.1.0.1/16"})},
       "eth1=10.1.0.1/16"},
      {"entries sorted in byte order across interfaces, joined without spaces",
       {iface("wlan0", true, false, {"192.168.1.5/24"}),
        iface("eth0", true, false, {"fe80::1/64", "10.0.0.2/24"}),
        iface("Eth9", true, false, {"172.16.0.1/12"}),
        iface("lo", true, true, {"127.0.0.1/8"})},
       "Eth9=172.16.0.1/12,eth0=10.0.0.2/24,eth0=fe80::1/64,wlan0=192.168.1.5/24"},
      // "eth0=" sorts before "eth0.5=" only by bytes ('.' 0x2E < '=' 0x3D): byte order, not
      // per-interface grouping.
      {"byte order, not grouped by interface",
       {iface("eth0", true, false, {"10.0.0.2/24"}),
        iface("eth0.5", true, false, {"10.5.0.2/24"})},
       "eth0.5=10.5.0.2/24,eth0=10.0.0.2/24"},
      // Bytes above 0x7F sort after ASCII (unsigned comparison).
      {"non-ASCII interface names sort after ASCII",
       {iface("\xc3\xa9th", true, false, {"10.0.0.3/24"}),
        iface("zz", true, false, {"10.0.0.4/24"})},
       "zz=10.0.0.4/24,\xc3\xa9th=10.0.0.3/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprintOf(c.list), c.want);
    // The explicit return type lets the lambda turn the plain vector into a successful Result.
    EXPECT_EQ(ifaceFingerprint([&]() -> Result<std::vector<NetInterface>> { return c.list; }),
              c.want);
  }
}

TEST(Fingerprint, UnreadableListIsQuestionMark) {
  // A failed listing must differ from the empty text of a machine without usable addresses, so
  // that the watchdog sees losing the listing as a change.
  EXPECT_EQ(fingerprintOf(Error{"no netlink"}), "?");
}

// The machine's own listing: loopback is there with its address, flagged as loopback.
TEST(Fingerprint, SystemListingSeesLoopback) {
  auto list = listSystemInterfaces();
  // Stops the test here on failure, since the loop below reads value().
  ASSERT_TRUE(list.ok()) << list.error().text;
  bool sawLoopback = false;
  for (const NetInterface& n : list.value()) {
    if (n.name != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(n.up);
    EXPECT_TRUE(n.loopback);
    EXPECT_NE(std::find(n.addresses.begin(), n.addresses.end(), "127.0.0.1/8"),
              n.addresses.end());
  }
  // Without this, a listing that lacks lo would skip every check in the loop and still pass.
  EXPECT_TRUE(sawLoopback);
  EXPECT_EQ(ifaceFingerprint().find("lo="), std::string::npos);
}

}  // namespace
}  // namespace qv
