// The Avahi responder. avahi-daemon is the desktop's own responder, so the host registers
// through it (over D-Bus) whenever it answers on the system bus; where no daemon runs (minimal
// systems, containers) the embedded avahi-core stack answers from inside this process.
//
// Embedded stack: every Avahi object lives on the thread of an avahi_threaded_poll; calls from
// other threads hold that poll's lock, and callbacks (which run on the poll thread with the
// lock held) never take any lock of ours but the goodbye marker's, a leaf lock held only to
// set or read its flag, so the order is always mdnsLock -> poll lock.
// Daemon: signals arrive on a thread of the registration's own, which shutdown() joins before
// touching its state.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gio/gio.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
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
Status validate(const ServiceSpec& service) {
  if (service.instance.empty()) return Error{"mdns: empty instance name"};
  if (service.type.empty()) return Error{"mdns: empty service type"};
  if (service.port <= 0 || service.port > 65535) return Error{"mdns: bad port"};
  return std::nullopt;
}

std::vector<AvahiIfIndex> interfaceIndexes(const ServiceSpec& service) {
  std::vector<AvahiIfIndex> out;
  for (const std::string& name : service.interfaces) {
    const unsigned idx = if_nametoindex(name.c_str());
    if (idx != 0 && idx <= INT_MAX) out.push_back(static_cast<AvahiIfIndex>(idx));
  }
  if (service.interfaces.empty()) out.push_back(AVAHI_IF_UNSPEC);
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

// How long after withdrawing the marker timeout is set, and how long shutdown() waits for it
// at most: the goodbyes are due at once, so the mark normally fires within milliseconds.
constexpr unsigned kGoodbyeMarkMsec = 5;
constexpr auto kGoodbyeWait = std::chrono::milliseconds(500);

// Set on the poll thread when the timeout queued behind the goodbye packets fires.
class GoodbyeMarker {
 public:
  static void fired(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<GoodbyeMarker*>(userdata);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->fired_ = true;
    self->cv_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [this] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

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
  EmbeddedRegistration(std::shared_ptr<EmbeddedCore> core, ServiceSpec service, std::string hostLabel,
                       std::vector<LocalAddress> addresses)
      : core_(std::move(core)),
        spec_(std::move(service)),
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
    const AvahiPoll* api = avahi_threaded_poll_get(core_->poll);
    GoodbyeMarker marker;
    AvahiTimeout* mark = nullptr;
    avahi_threaded_poll_lock(core_->poll);
    core_->pending.remove(this);
    if (group_) {
      // Freeing the group withdraws its records: the goodbye packets are queued on the poll
      // thread to go out at once. A timeout queued just after them fires once they are sent,
      // so the caller (about to end the process, say) knows they left.
      avahi_s_entry_group_free(group_);
      group_ = nullptr;
      timeval when{};
      avahi_elapse_time(&when, kGoodbyeMarkMsec, 0);
      mark = api->timeout_new(api, &when, GoodbyeMarker::fired, &marker);
    }
    avahi_threaded_poll_unlock(core_->poll);
    if (mark) {
      marker.wait(kGoodbyeWait);
      avahi_threaded_poll_lock(core_->poll);
      api->timeout_free(mark);
      avahi_threaded_poll_unlock(core_->poll);
    }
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
    for (AvahiIfIndex idx : serviceInterfaces()) {
      int r = avahi_server_add_service_strlst(
          server, group_, idx, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          serviceName_.c_str(), spec_.type.c_str(), spec_.domain.c_str(), fqdn.c_str(),
          static_cast<uint16_t>(spec_.port), txt.list);
      if (r < 0) return avahiError("cannot add service", r);
    }
    return std::nullopt;
  }

  // Without named interfaces the service goes where its address records go: every served
  // interface that had an address when the registration was made. A link that gains its first
  // address later changes the fingerprint, and the watchdog registers anew.
  std::vector<AvahiIfIndex> serviceInterfaces() const {
    if (!spec_.interfaces.empty()) return interfaceIndexes(spec_);
    std::vector<AvahiIfIndex> out;
    for (const LocalAddress& la : addresses_) {
      if (std::find(out.begin(), out.end(), la.ifindex) == out.end()) out.push_back(la.ifindex);
    }
    return out;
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
  Result<std::unique_ptr<MdnsRegistration>> registerService(const ServiceSpec& service) override {
    if (Status st = validate(service)) return *st;
    auto host = machineHostLabel();
    if (!host) return host.error();
    auto addresses = servedAddresses();
    if (!addresses) return addresses.error();
    return registerChecked(service, host.value(), std::move(addresses.value()));
  }

  Result<std::unique_ptr<MdnsRegistration>> registerChecked(const ServiceSpec& service,
                                                            const std::string& hostLabel,
                                                            std::vector<LocalAddress> addresses) {
    if (!core_) {
      if (auto made = startCore(hostLabel); made.ok()) {
        core_ = std::move(made.value());
      } else {
        return made.error();
      }
    }
    auto reg = std::make_unique<EmbeddedRegistration>(core_, service, hostLabel,
                                                      std::move(addresses));
    avahi_threaded_poll_lock(core_->poll);
    Status st = reg->start(core_->server);
    avahi_threaded_poll_unlock(core_->poll);
    if (st) return *st;
    return std::unique_ptr<MdnsRegistration>(std::move(reg));
  }

 private:
  static Result<std::shared_ptr<EmbeddedCore>> startCore(const std::string& hostLabel) {
    // The stack's own chatter (interfaces joined, send failures on links without a route)
    // would land on the host's standard output beside the log; the outcome that matters, a
    // failed registration, is logged by the advertisement itself.
    static std::once_flag quiet;
    std::call_once(quiet, [] { avahi_set_log_function([](AvahiLogLevel, const char*) {}); });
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

// ======================= System daemon (D-Bus) ==============================================
//
// avahi-daemon is reached through its D-Bus interface directly rather than through the
// avahi-client library: libavahi-client and libavahi-core both export avahi_entry_group_free,
// so a process holding both has one library's internal calls land in the other's function.

constexpr const char* kAvahiBusName = "org.freedesktop.Avahi";
constexpr const char* kAvahiServerIface = "org.freedesktop.Avahi.Server";
constexpr const char* kAvahiGroupIface = "org.freedesktop.Avahi.EntryGroup";
constexpr int kDaemonCallTimeoutMs = 5000;
constexpr gint32 kServerRunning = 2;      // AVAHI_SERVER_RUNNING
constexpr gint32 kGroupCollision = 3;     // AVAHI_ENTRY_GROUP_COLLISION

struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e ? e->message : "unknown error"; }
};

// A synchronous call; the reply (or null on error).
GVariant* busCall(GDBusConnection* conn, const char* path, const char* iface, const char* method,
                  GVariant* args, const char* replyType, GErrorHolder& err) {
  return g_dbus_connection_call_sync(conn, kAvahiBusName, path, iface, method, args,
                                     replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kDaemonCallTimeoutMs,
                                     nullptr, &err.e);
}

class DaemonRegistration : public MdnsRegistration {
 public:
  explicit DaemonRegistration(ServiceSpec service) : spec_(std::move(service)), name_(spec_.instance) {}
  ~DaemonRegistration() override { shutdown(); }

  // Connects to avahi-daemon on the system bus and publishes; fails when it does not answer.
  Status connect() {
    GErrorHolder err;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err.e);
    if (!address) return Error{"mdns: no system bus: " + err.text()};
    // A private connection, so closing it at shutdown touches nobody else's.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.e);
    g_free(address);
    if (!conn_) return Error{"mdns: cannot connect to the system bus: " + err.text()};
    g_dbus_connection_set_exit_on_close(conn_, FALSE);

    GVariant* state = busCall(conn_, "/", kAvahiServerIface, "GetState", nullptr, "(i)", err);
    if (!state) return Error{"mdns: avahi-daemon does not answer: " + err.text()};
    gint32 st = 0;
    g_variant_get(state, "(i)", &st);
    g_variant_unref(state);

    // Signals are delivered on this registration's own loop thread.
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    subs_[0] = g_dbus_connection_signal_subscribe(
        conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kAvahiBusName, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, this,
        nullptr);
    subs_[1] = g_dbus_connection_signal_subscribe(conn_, kAvahiBusName, kAvahiServerIface,
                                                  "StateChanged", "/", nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, onServerState, this,
                                                  nullptr);
    subs_[2] = g_dbus_connection_signal_subscribe(conn_, kAvahiBusName, kAvahiGroupIface,
                                                  "StateChanged", nullptr, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, onGroupState, this,
                                                  nullptr);
    g_main_context_pop_thread_default(ctx_);

    if (st == kServerRunning) {
      if (Status failed = publish()) return failed;
    }
    // Until now only this thread touched the state; from here only the loop thread does,
    // until shutdown() has joined it.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      // A flag rather than g_main_loop_quit: a quit that comes before the loop starts running
      // would be lost, and shutdown() would wait forever.
      while (!stop_.load()) g_main_context_iteration(ctx_, TRUE);
      g_main_context_pop_thread_default(ctx_);
    });
    return std::nullopt;
  }

  void shutdown() override {
    if (done_) return;
    done_ = true;
    if (thread_.joinable()) {
      stop_.store(true);
      g_main_context_wakeup(ctx_);
      thread_.join();
    }
    if (conn_) {
      for (guint& id : subs_) {
        if (id) g_dbus_connection_signal_unsubscribe(conn_, id);
        id = 0;
      }
      if (!groupPath_.empty()) {
        GErrorHolder err;
        if (GVariant* r = busCall(conn_, groupPath_.c_str(), kAvahiGroupIface, "Free", nullptr,
                                  nullptr, err)) {
          g_variant_unref(r);
        }
        groupPath_.clear();
      }
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      conn_ = nullptr;
    }
    if (ctx_) {
      // Let pending unsubscribe notifications run before the context goes.
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
    }
    if (ctx_) g_main_context_unref(ctx_);
    ctx_ = nullptr;
  }

 private:
  // Creates the entry group when there is none, fills it and commits it.
  Status publish() {
    GErrorHolder err;
    if (groupPath_.empty()) {
      GVariant* r = busCall(conn_, "/", kAvahiServerIface, "EntryGroupNew", nullptr, "(o)", err);
      if (!r) return Error{"mdns: cannot create entry group: " + err.text()};
      const char* path = nullptr;
      g_variant_get(r, "(&o)", &path);
      groupPath_ = path;
      g_variant_unref(r);
    }
    for (AvahiIfIndex idx : interfaceIndexes(spec_)) {
      GVariantBuilder txt;
      g_variant_builder_init(&txt, G_VARIANT_TYPE("aay"));
      for (const std::string& t : spec_.txt) {
        g_variant_builder_add_value(&txt, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, t.data(),
                                                                    t.size(), 1));
      }
      // No host given: the daemon's own host name, whose address records it publishes.
      GVariant* args = g_variant_new("(iiussssqaay)", static_cast<gint32>(idx),
                                     static_cast<gint32>(AVAHI_PROTO_UNSPEC), 0u, name_.c_str(),
                                     spec_.type.c_str(), spec_.domain.c_str(), "",
                                     static_cast<guint16>(spec_.port), &txt);
      GVariant* r = busCall(conn_, groupPath_.c_str(), kAvahiGroupIface, "AddService", args,
                            nullptr, err);
      if (!r) return Error{"mdns: cannot add service: " + err.text()};
      g_variant_unref(r);
    }
    GVariant* r = busCall(conn_, groupPath_.c_str(), kAvahiGroupIface, "Commit", nullptr, nullptr,
                          err);
    if (!r) return Error{"mdns: cannot commit entry group: " + err.text()};
    g_variant_unref(r);
    return std::nullopt;
  }

  void groupCall(const char* method) {
    if (groupPath_.empty()) return;
    GErrorHolder err;
    if (GVariant* r = busCall(conn_, groupPath_.c_str(), kAvahiGroupIface, method, nullptr,
                              nullptr, err)) {
      g_variant_unref(r);
    }
  }

  // Loop thread. The daemon restarted: its old entry group died with it; publish again.
  static void onOwnerChanged(GDBusConnection*, const char*, const char*, const char*,
                             const char*, GVariant* params, gpointer userdata) {
    auto* self = static_cast<DaemonRegistration*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
    self->groupPath_.clear();
    if (newOwner && *newOwner) {
      GErrorHolder err;
      GVariant* state = busCall(self->conn_, "/", kAvahiServerIface, "GetState", nullptr, "(i)",
                                err);
      if (!state) return;
      gint32 st = 0;
      g_variant_get(state, "(i)", &st);
      g_variant_unref(state);
      if (st == kServerRunning) self->publish();
    }
  }

  // Loop thread. While the daemon settles its host name our records wait; they are added again
  // once it runs (the service points at that name).
  static void onServerState(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* params, gpointer userdata) {
    auto* self = static_cast<DaemonRegistration*>(userdata);
    gint32 st = 0;
    const char* error = nullptr;
    g_variant_get(params, "(i&s)", &st, &error);
    if (st == kServerRunning) {
      if (self->groupPath_.empty()) {
        self->publish();
        return;
      }
      GErrorHolder err;
      GVariant* r = busCall(self->conn_, self->groupPath_.c_str(), kAvahiGroupIface, "IsEmpty",
                            nullptr, "(b)", err);
      if (!r) return;
      gboolean empty = FALSE;
      g_variant_get(r, "(b)", &empty);
      g_variant_unref(r);
      if (empty) self->publish();
    } else {
      self->groupCall("Reset");
    }
  }

  // Loop thread. Another host holds our instance name: take the next alternative.
  static void onGroupState(GDBusConnection*, const char*, const char* path, const char*,
                           const char*, GVariant* params, gpointer userdata) {
    auto* self = static_cast<DaemonRegistration*>(userdata);
    if (self->groupPath_ != path) return;
    gint32 st = 0;
    const char* error = nullptr;
    g_variant_get(params, "(i&s)", &st, &error);
    if (st != kGroupCollision) return;
    self->name_ = alternative(avahi_alternative_service_name, self->name_);
    self->groupCall("Reset");
    self->publish();
  }

  ServiceSpec spec_;
  std::string name_;
  GDBusConnection* conn_ = nullptr;
  GMainContext* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  guint subs_[3] = {0, 0, 0};
  std::string groupPath_;
  std::thread thread_;
  bool done_ = false;
};

// ======================= The chooser ========================================================

class AvahiResponder : public MdnsResponder {
 public:
  Result<std::unique_ptr<MdnsRegistration>> registerService(const ServiceSpec& service) override {
    if (Status st = validate(service)) return *st;
    auto host = machineHostLabel();
    if (!host) return host.error();
    auto addresses = servedAddresses();
    if (!addresses) return addresses.error();
    auto daemon = std::make_unique<DaemonRegistration>(service);
    if (!daemon->connect().has_value()) {
      // Two responders on one machine would answer for the same names: the embedded one
      // (idle now, the advertiser shut its registration first) goes.
      embedded_.reset();
      return std::unique_ptr<MdnsRegistration>(std::move(daemon));
    }
    daemon.reset();
    if (!embedded_) embedded_ = std::make_unique<EmbeddedResponder>();
    return embedded_->registerChecked(service, host.value(), std::move(addresses.value()));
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
