// The watchdog's decisions, driven by a fake boot-time clock and scripted interface lists.
#include <gtest/gtest.h>

#include <optional>

#include "discovery/discovery.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Listing = std::optional<std::vector<NetInterface>>;  // nullopt: the list cannot be read

NetInterface iface(std::string name, bool up, bool loopback, std::vector<std::string> addrs) {
  NetInterface n;
  n.name = std::move(name);
  n.up = up;
  n.loopback = loopback;
  n.multicast = !loopback;
  n.addresses = std::move(addrs);
  return n;
}

const std::vector<NetInterface> kBase = {
    iface("lo", true, true, {"127.0.0.1/8", "::1/128"}),
    iface("eth0", true, false, {"192.168.1.20/24", "fe80::1/64"}),
    iface("wlan0", false, false, {"10.0.0.5/24"}),
};

std::vector<NetInterface> with(std::vector<NetInterface> list, const std::string& name,
                               void (*edit)(NetInterface&)) {
  for (NetInterface& n : list) {
    if (n.name == name) edit(n);
  }
  return list;
}

struct Step {
  std::chrono::seconds gap;  // how far the clock moves during the pass's sleep
  Listing listing;           // what the interface listing shows after the sleep
  WatchdogAction expected;
};

struct Case {
  const char* name;
  Listing start;
  std::vector<Step> steps;
};

const char* kChanged = "network changed — re-advertising";
const char* kWoke = "woke from suspend — re-advertising";

std::vector<Case> cases() {
  const auto newLease = with(kBase, "eth0", [](NetInterface& n) {
    n.addresses = {"192.168.1.21/24", "fe80::1/64"};
  });
  const auto secondAddress = with(kBase, "eth0", [](NetInterface& n) {
    n.addresses.push_back("192.168.1.99/24");
  });
  const auto loopbackOnly = with(kBase, "lo", [](NetInterface& n) {
    n.addresses.push_back("127.0.0.2/8");
  });
  const auto downChanged = with(kBase, "wlan0", [](NetInterface& n) {
    n.addresses = {"10.0.0.6/24"};
  });
  const auto ethDown = with(kBase, "eth0", [](NetInterface& n) { n.up = false; });
  const auto wlanUp = with(kBase, "wlan0", [](NetInterface& n) { n.up = true; });
  const auto ethUnreadable = with(kBase, "eth0", [](NetInterface& n) {
    n.addressesReadable = false;
  });
  auto vpn = kBase;
  vpn.push_back(iface("tun0", true, false, {"10.8.0.2/32"}));
  auto upNoAddress = kBase;
  upNoAddress.push_back(iface("eth1", true, false, {}));

  using A = WatchdogAction;
  return {
      {"nothing changes", kBase, {{15s, kBase, A::none}, {15s, kBase, A::none}}},
      {"new lease on an up interface", kBase, {{15s, newLease, A::networkChanged},
                                               {15s, newLease, A::none}}},
      {"second address", kBase, {{15s, secondAddress, A::networkChanged}}},
      {"VPN interface comes up", kBase, {{15s, vpn, A::networkChanged}}},
      {"up interface without addresses appears", kBase, {{15s, upNoAddress, A::none}}},
      {"loopback-only change", kBase, {{15s, loopbackOnly, A::none}}},
      {"address change on a down interface", kBase, {{15s, downChanged, A::none}}},
      {"interface with addresses goes down", kBase, {{15s, ethDown, A::networkChanged}}},
      {"down interface with addresses comes up", kBase, {{15s, wlanUp, A::networkChanged}}},
      {"change back to the old addresses counts too", kBase,
       {{15s, newLease, A::networkChanged}, {15s, kBase, A::networkChanged}}},
      {"address listing fails for one interface", kBase,
       {{15s, ethUnreadable, A::networkChanged}}},
      {"listing fails", kBase, {{15s, std::nullopt, A::networkChanged},
                                {15s, std::nullopt, A::none},
                                {15s, kBase, A::networkChanged}}},
      {"no network at start, then an address", std::vector<NetInterface>{},
       {{15s, std::vector<NetInterface>{}, A::none}, {15s, kBase, A::networkChanged}}},
      {"gap of 61 s", kBase, {{61s, kBase, A::wokeFromSuspend}, {15s, kBase, A::none}}},
      {"gap of exactly 60 s is not a suspend", kBase, {{60s, kBase, A::none}}},
      {"gap and change at once: only the change", kBase,
       {{61s, newLease, A::networkChanged}, {15s, newLease, A::none}}},
  };
}

// Runs the real Watchdog over a fake clock whose sleep moves by each step's gap.
class Harness {
 public:
  explicit Harness(Listing start) : listing_(std::move(start)) {
    WatchdogDeps deps;
    deps.clock = &clock_;
    deps.lister = [this]() -> Result<std::vector<NetInterface>> {
      if (!listing_) return Error{"cannot list"};
      return *listing_;
    };
    deps.advertise = [this] { ++advertised; };
    deps.sleep = [this](std::chrono::nanoseconds d) {
      EXPECT_EQ(d, std::chrono::nanoseconds(15s)) << "the watchdog sleeps 15 s per pass";
      clock_.advance(nextGap_);
    };
    watchdog_.emplace(std::move(deps));
  }

  WatchdogAction pass(std::chrono::seconds gap, Listing listing) {
    nextGap_ = gap;
    listing_ = std::move(listing);
    return watchdog_->runPass();
  }

  int advertised = 0;

 private:
  FakeClock clock_;
  Listing listing_;
  std::chrono::seconds nextGap_{15};
  std::optional<Watchdog> watchdog_;
};

TEST(Watchdog, DecisionTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    Harness h(c.start);
    int expectedAdvertised = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("pass " + std::to_string(i + 1));
      const Step& s = c.steps[i];
      EXPECT_EQ(h.pass(s.gap, s.listing), s.expected);
      std::vector<std::string> want;
      if (s.expected == WatchdogAction::networkChanged) want = {kChanged};
      if (s.expected == WatchdogAction::wokeFromSuspend) want = {kWoke};
      EXPECT_EQ(logs.take(), want);
      if (s.expected != WatchdogAction::none) ++expectedAdvertised;
      EXPECT_EQ(h.advertised, expectedAdvertised);
    }
  }
}

// Passes of 15 s with nothing changing until the given pass number; returns the passes on
// which an advertisement happened.
std::vector<int> renewalPasses(int passes, int changeAt, std::chrono::seconds changeGap,
                               bool changeAddresses) {
  const auto changed = with(kBase, "eth0", [](NetInterface& n) {
    n.addresses = {"192.168.1.77/24"};
  });
  Harness h(kBase);
  std::vector<int> out;
  bool isChanged = false;
  for (int p = 1; p <= passes; ++p) {
    std::chrono::seconds gap = 15s;
    if (p == changeAt) {
      gap = changeGap;
      isChanged = changeAddresses;
    }
    const int before = h.advertised;
    h.pass(gap, isChanged ? changed : kBase);
    if (h.advertised != before) out.push_back(p);
  }
  return out;
}

TEST(Watchdog, SilentRenewalEveryTenMinutes) {
  test_support::LogCapture logs;
  // 40 passes of 15 s are exactly 600 s: the renewal falls on pass 40, then on pass 80.
  EXPECT_EQ(renewalPasses(85, -1, 15s, false), (std::vector<int>{40, 80}));
  EXPECT_TRUE(logs.take().empty()) << "the periodic renewal logs nothing";
}

TEST(Watchdog, EveryReAdvertisementRestartsTheTenMinutes) {
  test_support::LogCapture logs;
  // A network change at pass 10 (150 s): the next renewal is 600 s later, at pass 50.
  EXPECT_EQ(renewalPasses(95, 10, 15s, true), (std::vector<int>{10, 50, 90}));
  // A wake at pass 10 after a 100 s gap: time after it is 235 s; the renewal comes at 835 s,
  // which is pass 50 (235 + 40 * 15).
  EXPECT_EQ(renewalPasses(55, 10, 100s, false), (std::vector<int>{10, 50}));
  // A long suspend does not add a renewal of its own on top of the wake.
  EXPECT_EQ(renewalPasses(12, 2, 3600s, false), (std::vector<int>{2}));
}

TEST(WatchdogDecider, NetworkChangeUpdatesTheReference) {
  WatchdogDecider d("a", 0);
  EXPECT_EQ(d.pass("b", 0, 15'000'000'000), WatchdogAction::networkChanged);
  EXPECT_EQ(d.reference(), "b");
  EXPECT_EQ(d.lastAdvertisedNanos(), 15'000'000'000);
  EXPECT_EQ(d.pass("b", 15'000'000'000, 30'000'000'000), WatchdogAction::none);
  EXPECT_EQ(d.lastAdvertisedNanos(), 15'000'000'000);
  // One nanosecond over 60 s is a gap; exactly 60 s is not.
  EXPECT_EQ(d.pass("b", 30'000'000'000, 90'000'000'000), WatchdogAction::none);
  EXPECT_EQ(d.pass("b", 90'000'000'000, 150'000'000'001), WatchdogAction::wokeFromSuspend);
}

}  // namespace
}  // namespace qv
