// The interface fingerprint: a text that changes whenever an up, non-loopback interface gains,
// loses or changes an address.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "discovery/discovery.h"

namespace qv {

namespace {

int prefixLength(const unsigned char* mask, std::size_t len) {
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

// "address/prefix" of one getifaddrs entry, or empty for anything that is not IPv4 or IPv6.
std::string addressText(const ifaddrs* ifa) {
  // An entry may carry no address at all, so this test has to come before sa_family is read.
  if (!ifa->ifa_addr) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  int prefix = 0;
  if (ifa->ifa_addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return {};
    // An address without a netmask keeps prefix 0 and is still listed, as "address/0".
    if (ifa->ifa_netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
      prefix = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
  } else if (ifa->ifa_addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return {};
    if (ifa->ifa_netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
      prefix = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin6_addr), 16);
    }
  } else {
    return {};
  }
  return std::string(buf) + "/" + std::to_string(prefix);
}

}  // namespace

Result<std::vector<NetInterface>> listSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Error{std::string("getifaddrs: ") + std::strerror(errno)};
  }
  // One record per interface name, in first-seen order.
  std::vector<NetInterface> out;
  // getifaddrs gives one entry per address, so a name can come up several times; the map finds the
  // record its earlier entries opened.
  std::map<std::string, std::size_t> index;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // emplace leaves a known name's position alone. For a new name, out.size() is the position the
    // push_back below fills.
    auto [it, fresh] = index.emplace(ifa->ifa_name, out.size());
    if (fresh) {
      NetInterface n;
      n.name = ifa->ifa_name;
      out.push_back(std::move(n));
    }
    NetInterface& n = out[it->second];
    n.up = n.up || (ifa->ifa_flags & IFF_UP);
    n.loopback = n.loopback || (ifa->ifa_flags & IFF_LOOPBACK);
    n.multicast = n.multicast || (ifa->ifa_flags & IFF_MULTICAST);
    std::string text = addressText(ifa);
    // Entries of other address families still set the flags above but add no address, so an
    // interface without IPv4 or IPv6 leaves no trace in the fingerprint.
    if (!text.empty()) n.addresses.push_back(std::move(text));
  }
  freeifaddrs(list);
  return out;
}

std::string fingerprintOf(const Result<std::vector<NetInterface>>& interfaces) {
  // Real entries contain "=", so "?" never equals a readable list. The watchdog therefore sees a
  // change when reading starts to fail and another when it recovers, but none between two
  // failures.
  if (!interfaces.ok()) return "?";
  std::vector<std::string> entries;
  for (const NetInterface& n : interfaces.value()) {
    if (!n.up || n.loopback || !n.addressesReadable) continue;
    for (const std::string& a : n.addresses) entries.push_back(n.name + "=" + a);
  }
  // Sorting keeps a mere change in the system's listing order from looking like a network change.
  std::sort(entries.begin(), entries.end());  // std::string compares bytes as unsigned
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += entries[i];
  }
  return out;
}

// Takes the lister from the caller, so the watchdog can run over a made-up interface list.
std::string ifaceFingerprint(const InterfaceLister& lister) { return fingerprintOf(lister()); }

std::string ifaceFingerprint() { return fingerprintOf(listSystemInterfaces()); }

}  // namespace qv
