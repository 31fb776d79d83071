// A private D-Bus session bus for one test, and a test peer on it that can play the
// StatusNotifierWatcher and the tray host (calls, signal capture).
#pragma once

#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// dbus-daemon with a throw-away configuration listening on a socket in a temporary directory.
class PrivateBus {
 public:
  PrivateBus() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array. If it fails, dir_ stays empty, ok() is false and the destructor has nothing to
    // remove.
    char tmpl[] = "/tmp/qv-tray-bus-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string config = dir_ + "/bus.conf";
    // The stream is a temporary that closes at the end of this statement, so the whole
    // configuration is on disk before the daemon is started to read it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" << dir_ << "/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the daemon; the copy that dup2 makes on
    // descriptor 1 does not inherit the flag and survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string cfgArg = "--config-file=" + config;
    pid_ = fork();
    if (pid_ == 0) {
      // The bus goes when the test process goes, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], 1);
      execl("/usr/bin/dbus-daemon", "dbus-daemon", cfgArg.c_str(), "--nofork", "--nopidfile",
            "--print-address=1", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
      // child copied from the test process.
      _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would not see end of file
    // when the child exits without printing an address. In that case the line stays empty and ok()
    // reports false.
    close(fds[1]);
    if (pid_ < 0) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaping the daemon first means it has ended before its socket directory is deleted. The
      // error_code overload below keeps a failed deletion from throwing out of the destructor.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string dir_;
  std::string address_;
};

// A bus connection with its own main loop thread: objects it exports and signals it
// subscribes to are served there, while tests make blocking calls from their own thread.
class Peer {
 public:
  // Returns only after the connection attempt has finished on the loop thread. The promise also
  // publishes conn_ to the calling thread, which is why later reads of it take no lock. A failed
  // connection leaves conn_ null, so check ok() before any other use.
  explicit Peer(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> started;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      started.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    started.get_future().wait();
  }

  ~Peer() {
    if (conn_) {
      // The callbacks carry a raw pointer to this Peer, so they are detached on the thread that
      // runs them, before the loop stops and the members go away.
      onLoop([&] {
        for (guint s : subs_) g_dbus_connection_signal_unsubscribe(conn_, s);
        if (objectId_) g_dbus_connection_unregister_object(conn_, objectId_);
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      });
    }
    g_main_loop_quit(loop_);
    thread_.join();
    // With the loop thread joined, this thread dispatches what is still queued in the context, so
    // that late cleanup callbacks run before the context is released.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    for (auto& s : signals_) g_variant_unref(s.params);
  }

  bool ok() const { return conn_ != nullptr; }
  GDBusConnection* conn() const { return conn_; }
  std::string uniqueName() const { return g_dbus_connection_get_unique_name(conn_); }

  // Runs `fn` on the loop thread and blocks until it has finished. Called from the loop thread
  // itself, GLib runs the job at once, so the wait does not deadlock.
  void onLoop(const std::function<void()>& fn) {
    std::promise<void> done;
    // A C callback cannot capture, so the job travels as a pointer to this stack object. That
    // works because the function waits for set_value before its frame ends.
    struct Job {
      const std::function<void()>* fn;
      std::promise<void>* done;
    } job{&fn, &done};
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          (*j->fn)();
          j->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &job);
    done.get_future().wait();
  }

  // A blocking call; the reply (floating-free, owned by the caller) or null with `error`.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method,
                 GVariant* params, std::string* error = nullptr) {
    // A floating `params` is consumed by the call, so callers pass g_variant_new results inline
    // and do not unref them. No reply type is requested, which leaves checking the reply's type to
    // the caller. The wait is limited to 5000 ms.
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path, iface, method, params,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r && error) *error = e ? e->message : "?";
    if (e) g_error_free(e);
    return r;
  }

  // Exports a StatusNotifierWatcher that records every registration, then owns its name.
  bool becomeWatcher() {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {&Peer::watcherMethod, &Peer::watcherProperty, nullptr, {}};
    // The object has to exist before the name is requested: a tray that sees the name appear may
    // call it at once.
    onLoop([&] {
      objectId_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher",
                                                    info->interfaces[0], &vt, this, nullptr, nullptr);
    });
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    if (!r) return false;
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    return code == 1;  // primary owner
  }

  struct Registration {
    std::string service;
    std::string sender;
  };
  std::vector<Registration> registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  // Counts registrations since the Peer was created, not new ones, so one that arrived before the
  // call satisfies the wait immediately. Returns false on timeout.
  bool waitRegistrations(std::size_t n, int timeoutMs = 10000) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return registrations_.size() >= n; });
  }

  // Captures every signal of the menu and the item interfaces.
  void captureTraySignals() {
    // GDBus delivers a signal to the context that was the thread default when subscribing.
    // Subscribing from the test thread would target a context that this loop does not run.
    onLoop([&] {
      for (const char* iface : {"com.canonical.dbusmenu", "org.kde.StatusNotifierItem"}) {
        subs_.push_back(g_dbus_connection_signal_subscribe(
            conn_, nullptr, iface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &Peer::onSignal, this, nullptr));
      }
    });
    // A round trip to the bus makes sure the match rules are in place.
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetId", nullptr);
    if (r) g_variant_unref(r);
  }

  struct Signal {
    std::string name;
    // Holds a reference taken in onSignal and dropped in ~Peer.
    GVariant* params;
  };
  // Waits for a signal with this name after the first `skip` ones of that name; returns its
  // parameters (owned by the peer) or null.
  GVariant* waitSignal(const std::string& name, std::size_t skip = 0, int timeoutMs = 10000) {
    std::unique_lock lock(mu_);
    GVariant* found = nullptr;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      std::size_t seen = 0;
      for (auto& s : signals_) {
        if (s.name != name) continue;
        if (seen++ == skip) {
          found = s.params;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Taken before an action, the count serves as the `skip` value for waitSignal, which then
  // ignores the older signals.
  std::size_t signalCount(const std::string& name) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& s : signals_) n += s.name == name;
    return n;
  }

 private:
  static void watcherMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                            const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                            gpointer self) {
    auto* p = static_cast<Peer*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // The & borrows the string from `params`; the Registration stores its own copy, which
      // outlives this callback.
      g_variant_get(params, "(&s)", &service);
      {
        std::lock_guard lock(p->mu_);
        p->registrations_.push_back({service, sender});
      }
      p->cv_.notify_all();
    }
    // Both methods get this empty reply, including the host registration that is not recorded, so
    // no caller is left waiting for a timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* watcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* prop, GError**, gpointer) {
    const std::string p = prop;
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    // Answers RegisteredStatusNotifierItems with an empty list, whatever registrations_ holds.
    return g_variant_new_strv(nullptr, 0);
  }
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GVariant* params, gpointer self) {
    auto* p = static_cast<Peer*>(self);
    {
      std::lock_guard lock(p->mu_);
      // The caller's reference covers only this callback, so one more is taken to keep the
      // parameters for waitSignal.
      p->signals_.push_back({name, g_variant_ref(params)});
    }
    p->cv_.notify_all();
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  guint objectId_ = 0;
  // Touched only inside onLoop jobs, so it needs no lock.
  std::vector<guint> subs_;
  // Guards registrations_ and signals_, which the loop thread fills and test threads read. Both
  // kinds of waiter share cv_, hence notify_all and a predicate in each wait.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Registration> registrations_;
  std::vector<Signal> signals_;
};

}  // namespace qv::test
