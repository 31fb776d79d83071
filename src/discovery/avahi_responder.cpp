// The Avahi responder. avahi-daemon is the desktop's own responder, so the host registers
// through it whenever it answers on the system bus; where no daemon runs (minimal systems,
// containers) the embedded avahi-core stack answers from inside this process.
//
// Every Avahi object lives on the thread of an avahi_threaded_poll; calls from other threads
// hold that poll's lock, and callbacks (which run on the poll thread with the lock held) never
// take any lock of ours, so the order is always mdnsLock -> poll lock.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <utility>

#include "discovery/discovery.h"

namespace qv {

namespace {

Error avahiError(const char* what, int code) {
  return Error{std::string("mdns: ") + what + ": " + avahi_strerror(code)};
}

// The machine's host name as the first label (what goes before ".local").
Result<std::string> machineHostLabel() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return Error{std::string("mdns: cannot read the host name: ") + std::strerror(errno)};
  }
  std::string name(buf);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty()) return Error{"mdns: the host name is empty"};
  return name;
}

struct LocalAddress {
  AvahiIfIndex ifindex;
  AvahiAddress address;
};

// The addresses of the interfaces the responder serves (up, multicast-capable, not loopback
// and not point-to-point, as Avahi itself chooses), as they are now.
Result<std::vector<LocalAddress>> servedAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Error{std::string("mdns: cannot list network interfaces: ") + std::strerror(errno)};
  }
  std::vector<LocalAddress> out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    const unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) ||
        (flags & IFF_POINTOPOINT)) {
      continue;
    }
    LocalAddress la{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      la.address.proto = AVAHI_PROTO_INET;
      la.address.data.ipv4.address =
          reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      la.address.proto = AVAHI_PROTO_INET6;
      std::memcpy(la.address.data.ipv6.address,
                  &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    const unsigned idx = if_nametoindex(ifa->ifa_name);
    if (idx == 0 || idx > INT_MAX) continue;
    la.ifindex = static_cast<AvahiIfIndex>(idx);
    out.push_back(la);
  }
  freeifaddrs(list);
  if (out.empty()) return Error{"mdns: no network interface has an address"};
  return out;
}

// The checks every registration passes before a responder is involved.
Status validate(const ServiceSpec& spec) {
  if (spec.instance.empty()) return Error{"mdns: empty instance name"};
  if (spec.type.empty()) return Error{"mdns: empty service type"};
  if (spec.port <= 0 || spec.port > 65535) return Error{"mdns: bad port"};
  return std::nullopt;
}

std::vector<AvahiIfIndex> interfaceIndexes(const ServiceSpec& spec) {
  std::vector<AvahiIfIndex> out;
  for (const std::string& name : spec.interfaces) {
    const unsigned idx = if_nametoindex(name.c_str());
    if (idx != 0 && idx <= INT_MAX) out.push_back(static_cast<AvahiIfIndex>(idx));
  }
  if (spec.interfaces.empty()) out.push_back(AVAHI_IF_UNSPEC);
  return out;
}

// An Avahi string list built from texts, freed on scope exit.
struct TxtList {
  explicit TxtList(const std::vector<std::string>& texts) {
    std::vector<const char*> ptrs;
    for (const std::string& t : texts) ptrs.push_back(t.c_str());
    list = avahi_string_list_new_from_array(ptrs.data(), static_cast<int>(ptrs.size()));
  }
  ~TxtList() { avahi_string_list_free(list); }
  TxtList(const TxtList&) = delete;
  TxtList& operator=(const TxtList&) = delete;
  AvahiStringList* list = nullptr;
};

// Replaces an Avahi-allocated alternative name into a std::string.
std::string alternative(char* (*fn)(const char*), const std::string& name) {
  char* alt = fn(name.c_str());
  if (!alt) return name;
  std::string out(alt);
  avahi_free(alt);
  return out;
}

// ======================= Embedded stack (avahi-core) =======================================

class EmbeddedRegistration;

// One embedded responder: the poll thread and the server. Shared by the responder and its
// registrations so that none outlives it.
struct EmbeddedCore {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  std::list<EmbeddedRegistration*> pending;  // waiting for the server to run; poll lock

  ~EmbeddedCore() {
    if (poll) avahi_threaded_poll_stop(poll);
    if (server) avahi_server_free(server);
    if (poll) avahi_threaded_poll_free(poll);
  }

  static void serverCallback(AvahiServer* s, AvahiServerState state, void* userdata);
};

class EmbeddedRegistration : public MdnsRegistration {
 public:
  EmbeddedRegistration(std::shared_ptr<EmbeddedCore> core, ServiceSpec spec, std::string hostLabel,
                       std::vector<LocalAddress> addresses)
      : core_(std::move(core)),
        spec_(std::move(spec)),
        serviceName_(spec_.instance),
        hostLabel_(std::move(hostLabel)),
        addresses_(std::move(addresses)) {}

  ~EmbeddedRegistration() override { shutdown(); }

  // Under the poll lock: publishes now when the server runs, else when it starts running.
  Status start(AvahiServer* server) {
    if (avahi_server_get_state(server) != AVAHI_SERVER_RUNNING) {
      core_->pending.push_back(this);
      return std::nullopt;
    }
    return publish(server);
  }

  // Poll thread (lock held): the server reached the running state.
  void serverRunning(AvahiServer* server) { publish(server); }

  void shutdown() override {
    if (!core_) return;
    avahi_threaded_poll_lock(core_->poll);
    core_->pending.remove(this);
    // Freeing the group withdraws its records with goodbye packets.
    if (group_) avahi_s_entry_group_free(group_);
    group_ = nullptr;
    avahi_threaded_poll_unlock(core_->poll);
    core_.reset();
  }

 private:
  Status publish(AvahiServer* server) {
    if (!group_) {
      group_ = avahi_s_entry_group_new(server, groupCallback, this);
      if (!group_) return avahiError("cannot create entry group", avahi_server_errno(server));
    }
    if (Status st = fill(server)) {
      avahi_s_entry_group_free(group_);
      group_ = nullptr;
      return st;
    }
    if (int r = avahi_s_entry_group_commit(group_); r < 0) {
      avahi_s_entry_group_free(group_);
      group_ = nullptr;
      return avahiError("cannot commit entry group", r);
    }
    return std::nullopt;
  }

  // The address records (the addresses present now, each on its own interface) and the service.
  Status fill(AvahiServer* server) {
    const std::string fqdn = hostLabel_ + ".local";
    for (LocalAddress& la : addresses_) {
      int r = avahi_server_add_address(server, group_, la.ifindex, la.address.proto,
                                       static_cast<AvahiPublishFlags>(0), fqdn.c_str(),
                                       &la.address);
      if (r < 0) return avahiError("cannot add address record", r);
    }
    TxtList txt(spec_.txt);
    for (AvahiIfIndex idx : interfaceIndexes(spec_)) {
      int r = avahi_server_add_service_strlst(
          server, group_, idx, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          serviceName_.c_str(), spec_.type.c_str(), spec_.domain.c_str(), fqdn.c_str(),
          static_cast<uint16_t>(spec_.port), txt.list);
      if (r < 0) return avahiError("cannot add service", r);
    }
    return std::nullopt;
  }

  // Poll thread. Another host answers for one of our names: move both names to their next
  // alternatives and publish again, as DNS-SD expects of a responder.
  static void groupCallback(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state,
                            void* userdata) {
    auto* self = static_cast<EmbeddedRegistration*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || self->group_ != g) return;
    self->serviceName_ = alternative(avahi_alternative_service_name, self->serviceName_);
    self->hostLabel_ = alternative(avahi_alternative_host_name, self->hostLabel_);
    avahi_s_entry_group_reset(g);
    if (!self->fill(s).has_value()) avahi_s_entry_group_commit(g);
  }

  std::shared_ptr<EmbeddedCore> core_;
  ServiceSpec spec_;
  std::string serviceName_;
  std::string hostLabel_;
  std::vector<LocalAddress> addresses_;
  AvahiSEntryGroup* group_ = nullptr;
};

void EmbeddedCore::serverCallback(AvahiServer* s, AvahiServerState state, void* userdata) {
  auto* core = static_cast<EmbeddedCore*>(userdata);
  if (state != AVAHI_SERVER_RUNNING) return;
  std::list<EmbeddedRegistration*> ready;
  ready.swap(core->pending);
  for (EmbeddedRegistration* r : ready) r->serverRunning(s);
}

class EmbeddedResponder : public MdnsResponder {
 public:
  Result<std::unique_ptr<MdnsRegistration>> registerService(const ServiceSpec& spec) override {
    if (Status st = validate(spec)) return *st;
    auto host = machineHostLabel();
    if (!host) return host.error();
    auto addresses = servedAddresses();
    if (!addresses) return addresses.error();
    return registerChecked(spec, host.value(), std::move(addresses.value()));
  }

  Result<std::unique_ptr<MdnsRegistration>> registerChecked(const ServiceSpec& spec,
                                                            const std::string& hostLabel,
                                                            std::vector<LocalAddress> addresses) {
    if (!core_) {
      if (auto made = startCore(hostLabel); made.ok()) {
        core_ = std::move(made.value());
      } else {
        return made.error();
      }
    }
    auto reg = std::make_unique<EmbeddedRegistration>(core_, spec, hostLabel,
                                                      std::move(addresses));
    avahi_threaded_poll_lock(core_->poll);
    Status st = reg->start(core_->server);
    avahi_threaded_poll_unlock(core_->poll);
    if (st) return *st;
    return std::unique_ptr<MdnsRegistration>(std::move(reg));
  }

 private:
  static Result<std::shared_ptr<EmbeddedCore>> startCore(const std::string& hostLabel) {
    auto core = std::make_shared<EmbeddedCore>();
    core->poll = avahi_threaded_poll_new();
    if (!core->poll) return Error{"mdns: cannot create the responder's event loop"};
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // The host's address records belong to each registration (the addresses present when it
    // is made), so the server publishes no host records of its own.
    config.host_name = avahi_strdup(hostLabel.c_str());
    config.publish_addresses = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.use_ipv4 = 1;
    config.use_ipv6 = 1;
    int err = 0;
    core->server = avahi_server_new(avahi_threaded_poll_get(core->poll), &config,
                                    EmbeddedCore::serverCallback, core.get(), &err);
    avahi_server_config_free(&config);
    if (!core->server) return avahiError("cannot start the embedded responder", err);
    if (avahi_threaded_poll_start(core->poll) < 0) {
      return Error{"mdns: cannot start the responder's thread"};
    }
    return core;
  }

  std::shared_ptr<EmbeddedCore> core_;
};

// ======================= System daemon (avahi-client) ======================================

class DaemonRegistration : public MdnsRegistration {
 public:
  explicit DaemonRegistration(ServiceSpec spec) : spec_(std::move(spec)), name_(spec_.instance) {}
  ~DaemonRegistration() override { shutdown(); }

  // Connects to avahi-daemon; fails when it does not answer.
  Status connect() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return Error{"mdns: cannot create the responder's event loop"};
    int err = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
                               clientCallback, this, &err);
    if (!client_) return avahiError("avahi-daemon", err);
    if (failure_) return failure_;
    if (avahi_threaded_poll_start(poll_) < 0) {
      return Error{"mdns: cannot start the responder's thread"};
    }
    return std::nullopt;
  }

  void shutdown() override {
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    // Freeing the client frees its entry group, which the daemon withdraws.
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    group_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  Status publish(AvahiClient* c) {
    if (!group_) {
      group_ = avahi_entry_group_new(c, groupCallback, this);
      if (!group_) return avahiError("cannot create entry group", avahi_client_errno(c));
    }
    if (!avahi_entry_group_is_empty(group_)) return std::nullopt;
    TxtList txt(spec_.txt);
    for (AvahiIfIndex idx : interfaceIndexes(spec_)) {
      // No host given: the daemon's own host name, whose address records it publishes.
      int r = avahi_entry_group_add_service_strlst(
          group_, idx, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name_.c_str(),
          spec_.type.c_str(), spec_.domain.c_str(), nullptr, static_cast<uint16_t>(spec_.port),
          txt.list);
      if (r < 0) return avahiError("cannot add service", r);
    }
    if (int r = avahi_entry_group_commit(group_); r < 0) {
      return avahiError("cannot commit entry group", r);
    }
    return std::nullopt;
  }

  // Poll thread (and once inside avahi_client_new).
  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<DaemonRegistration*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (Status st = self->publish(c)) self->failure_ = st;
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is renaming the host: our records come back once it runs again.
        if (self->group_) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED && self->client_ == c) {
          // The daemon went away (restart): wait for it and publish again when it is back.
          self->group_ = nullptr;
          avahi_client_free(c);
          self->client_ = nullptr;
          int err = 0;
          self->client_ = avahi_client_new(avahi_threaded_poll_get(self->poll_),
                                           AVAHI_CLIENT_NO_FAIL, clientCallback, self, &err);
        } else {
          self->failure_ = avahiError("avahi-daemon", avahi_client_errno(c));
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<DaemonRegistration*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || self->group_ != g) return;
    self->name_ = alternative(avahi_alternative_service_name, self->name_);
    avahi_entry_group_reset(g);
    self->publish(avahi_entry_group_get_client(g));
  }

  ServiceSpec spec_;
  std::string name_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  Status failure_;
};

// ======================= The chooser ========================================================

class AvahiResponder : public MdnsResponder {
 public:
  Result<std::unique_ptr<MdnsRegistration>> registerService(const ServiceSpec& spec) override {
    if (Status st = validate(spec)) return *st;
    auto host = machineHostLabel();
    if (!host) return host.error();
    auto addresses = servedAddresses();
    if (!addresses) return addresses.error();
    auto daemon = std::make_unique<DaemonRegistration>(spec);
    if (!daemon->connect().has_value()) {
      // Two responders on one machine would answer for the same names: the embedded one
      // (idle now, the advertiser shut its registration first) goes.
      embedded_.reset();
      return std::unique_ptr<MdnsRegistration>(std::move(daemon));
    }
    daemon.reset();
    if (!embedded_) embedded_ = std::make_unique<EmbeddedResponder>();
    return embedded_->registerChecked(spec, host.value(), std::move(addresses.value()));
  }

 private:
  std::unique_ptr<EmbeddedResponder> embedded_;
};

}  // namespace

std::unique_ptr<MdnsResponder> makeAvahiResponder() { return std::make_unique<AvahiResponder>(); }

std::unique_ptr<MdnsResponder> makeEmbeddedAvahiResponder() {
  return std::make_unique<EmbeddedResponder>();
}

}  // namespace qv
