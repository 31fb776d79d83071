// Multicast DNS advertisement of the host ("_hsbtk._tcp" in "local.") and the watchdog that
// renews it when the network changes, after a suspend, and every 10 minutes.
//
// The responder (Avahi: the system avahi-daemon when it answers, else an embedded stack) sits
// behind MdnsResponder so the advertisement and watchdog logic can be tested without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace qv {

// ---- What is advertised -------------------------------------------------------------------

inline constexpr const char* kServiceType = "_hsbtk._tcp";
inline constexpr const char* kServiceDomain = "local.";
inline constexpr const char* kServiceTxt = "os=linux";

// "Quorvel Host (" + hostName + ")".
std::string instanceName(const std::string& hostName);

struct ServiceSpec {
  std::string instance;
  std::string type;
  std::string domain;
  int port = 0;
  std::vector<std::string> txt;
  // Interface names; empty means every interface that is up and multicast-capable.
  std::vector<std::string> interfaces;
};

// The service of the current process values (hostName, listenPort).
ServiceSpec currentServiceSpec();

// ---- Responder seam -----------------------------------------------------------------------

// A live registration. shutdown() stops answering for it; calling it again does nothing.
// Destroying a registration shuts it down.
class MdnsRegistration {
 public:
  virtual ~MdnsRegistration() = default;
  virtual void shutdown() = 0;
};

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Fails when the instance or type is empty, the port is 0, the machine's host name cannot
  // be read, or no interface has an address.
  virtual Result<std::unique_ptr<MdnsRegistration>> registerService(const ServiceSpec& service) = 0;
};

// The Avahi responder: avahi-daemon over the system bus when it answers at registration time,
// otherwise the embedded stack running in this process.
std::unique_ptr<MdnsResponder> makeAvahiResponder();
// Only the embedded stack, never the system daemon (used where the daemon must not be reached).
std::unique_ptr<MdnsResponder> makeEmbeddedAvahiResponder();

// ---- The advertisement --------------------------------------------------------------------

// Holds mdnsLock and mdnsRegistration. The process has one (see advertise()); tests make their
// own over a fake responder.
class Advertiser {
 public:
  using SpecSource = std::function<ServiceSpec()>;
  explicit Advertiser(MdnsResponder& responder, SpecSource service = currentServiceSpec);
  ~Advertiser();

  // Shuts the current registration down, then registers anew; true when registered. A failure
  // is logged as "mDNS registration failed (the phone may not auto-discover): %v — " followed
  // by what the host does next.
  bool advertise();
  // Shuts the current registration down, if any; registers nothing.
  void withdraw();
  bool registered() const;

 private:
  MdnsResponder& responder_;
  SpecSource spec_;
  mutable std::mutex mdnsLock;
  std::unique_ptr<MdnsRegistration> mdnsRegistration;
};

// Replaces the process-wide responder (default: makeAvahiResponder()). Call before the first
// advertise(); withdraws any current registration first.
void setResponder(std::unique_ptr<MdnsResponder> responder);

// Process-wide operations used by start-up, the tray and the watchdog. advertise() is true when
// the service is registered.
bool advertise();
void withdrawAdvertisement();
// True while the process-wide advertisement holds a live registration.
bool advertisementLive();

// ---- Interface fingerprint ----------------------------------------------------------------

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  // False when listing this interface's addresses failed: it is left out of the fingerprint.
  bool addressesReadable = true;
  // "address/prefix-length": IPv4 dotted decimal, IPv6 standard compressed text.
  std::vector<std::string> addresses;
};

// Lists the machine's interfaces; an error when the list cannot be read.
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;
Result<std::vector<NetInterface>> listSystemInterfaces();

// Sorted "name=addr/len" entries of the up, non-loopback interfaces joined by ","; "?" when
// the list cannot be read.
std::string fingerprintOf(const Result<std::vector<NetInterface>>& interfaces);
std::string ifaceFingerprint(const InterfaceLister& lister);
std::string ifaceFingerprint();

// ---- Watchdog -----------------------------------------------------------------------------

inline constexpr std::chrono::seconds kWatchdogPeriod{15};
inline constexpr std::chrono::seconds kSuspendGap{60};
inline constexpr std::chrono::seconds kRenewalPeriod{600};

enum class WatchdogAction { none, networkChanged, wokeFromSuspend, renewal };

// The decision core of the watchdog: fed each pass's fingerprint and times, tells what to do.
class WatchdogDecider {
 public:
  WatchdogDecider(std::string referenceFingerprint, std::int64_t startNanos);
  // beforeNanos/afterNanos: the clock read before and after the sleep.
  WatchdogAction pass(const std::string& fingerprint, std::int64_t beforeNanos,
                      std::int64_t afterNanos);
  const std::string& reference() const { return reference_; }
  std::int64_t lastAdvertisedNanos() const { return lastAdvertised_; }

 private:
  std::string reference_;
  std::int64_t lastAdvertised_;
};

// The watchdog with its collaborators injected.
struct WatchdogDeps {
  const Clock* clock = nullptr;                                  // keeps counting in suspend
  InterfaceLister lister;                                        // for the fingerprint
  std::function<void()> advertise;                               // re-registers
  std::function<void(std::chrono::nanoseconds)> sleep;           // waits one period
};

class Watchdog {
 public:
  // Takes the reference fingerprint and notes the start time as the last advertisement.
  explicit Watchdog(WatchdogDeps deps);
  // One pass: sleep one period, fingerprint, decide, log and advertise as decided.
  WatchdogAction runPass();
  // Passes forever.
  [[noreturn]] void runForever();

 private:
  WatchdogDeps deps_;
  WatchdogDecider decider_;
};

// Never returns: the process-wide watchdog on the boot-time clock. Run it on a thread of its own.
[[noreturn]] void advertiseWatchdog();

}  // namespace qv
