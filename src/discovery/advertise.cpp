// The advertisement: one live registration at most, replaced whole under mdnsLock.
#include <utility>

#include "base/log.h"
#include "base/process.h"
#include "discovery/discovery.h"

namespace qv {

std::string instanceName(const std::string& hostName) {
  return "Quorvel Host (" + hostName + ")";
}

ServiceSpec currentServiceSpec() {
  ServiceSpec s;
  s.instance = instanceName(hostName());
  s.type = kServiceType;
  s.domain = kServiceDomain;
  s.port = listenPort();
  s.txt = {kServiceTxt};
  return s;
}

Advertiser::Advertiser(MdnsResponder& responder, SpecSource service)
    : responder_(responder), spec_(std::move(service)) {}

Advertiser::~Advertiser() { withdraw(); }

bool Advertiser::advertise() {
  Status failure;
  {
    std::lock_guard<std::mutex> lock(mdnsLock);
    // The old registration always goes first, so two never answer at once.
    if (mdnsRegistration) {
      mdnsRegistration->shutdown();
      mdnsRegistration.reset();
    }
    auto made = responder_.registerService(spec_());
    if (made.ok() && made.value()) {
      mdnsRegistration = std::move(made.value());
    } else if (made.ok()) {
      failure = Error{"mdns: responder returned no registration"};
    } else {
      failure = made.error();
    }
  }
  // Log lines are written after the lock is released. The one line says what happens next too:
  // the watchdog tries again on a network change, after a suspend and at its renewal.
  if (failure)
    logf("mDNS registration failed (the phone may not auto-discover): %v — phones can still "
         "connect by address; trying again when the network changes and every 10 minutes",
         failure);
  return !failure;
}

void Advertiser::withdraw() {
  std::lock_guard<std::mutex> lock(mdnsLock);
  if (mdnsRegistration) {
    mdnsRegistration->shutdown();
    mdnsRegistration.reset();
  }
}

bool Advertiser::registered() const {
  std::lock_guard<std::mutex> lock(mdnsLock);
  return mdnsRegistration != nullptr;
}

namespace {

// The responder and the advertiser over it; the advertiser is declared last so it withdraws
// before the responder goes.
struct Holder {
  explicit Holder(std::unique_ptr<MdnsResponder> r)
      : responder(std::move(r)), advertiser(*responder) {}
  std::unique_ptr<MdnsResponder> responder;
  Advertiser advertiser;
};

// The process-wide holder. Never destroyed at exit: the process may end (status 0 after the
// tray quits) while the watchdog is inside advertise(), and a static destructor racing it would
// tear the responder down under its feet.
struct Global {
  std::mutex mu;  // guards `current` only; never held across a registration
  std::shared_ptr<Holder> current;
};

Global& global() {
  static Global* g = new Global;
  return *g;
}

std::shared_ptr<Holder> processHolder(bool create) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.current && create) g.current = std::make_shared<Holder>(makeAvahiResponder());
  return g.current;
}

}  // namespace

void setResponder(std::unique_ptr<MdnsResponder> responder) {
  std::shared_ptr<Holder> old;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lock(g.mu);
    old = std::exchange(g.current, std::make_shared<Holder>(std::move(responder)));
  }
  if (old) old->advertiser.withdraw();
}

bool advertise() { return processHolder(true)->advertiser.advertise(); }

void withdrawAdvertisement() {
  if (auto h = processHolder(false)) h->advertiser.withdraw();
}

bool advertisementLive() {
  auto h = processHolder(false);
  return h && h->advertiser.registered();
}

}  // namespace qv
