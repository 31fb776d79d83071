// The compositors' keyboard layouts, both read through GLib on one thread of their own:
// GNOME's input sources (org.gnome.desktop.input-sources "sources" and "mru-sources", the
// layout in effect first in the most-recently-used order) watched with GSettings change
// notifications, and KDE Plasma's org.kde.keyboard service on the session bus (layout list,
// layout in effect, its change signals, and setLayout for a brief switch).
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "keymap/compose.h"
#include "desktop/desktop.h"

namespace qv {
namespace {

// KDE reads our device through the compositor at its own pace, which cannot be observed from
// here; the switch back waits this long after the last key.
constexpr auto kKdeSettle = std::chrono::milliseconds(100);
constexpr int kCallTimeoutMs = 5000;
// The calls of a brief switch are made while every phone waits for the input: a KWin that does
// not answer costs them a second at most, not five.
constexpr int kSwitchCallTimeoutMs = 1000;

// One GLib main loop on a thread of its own, started on first use and never stopped:
// GSettings and bus signal notifications are delivered there.
class GLibThread {
 public:
  static GLibThread& get() {
    static GLibThread* t = new GLibThread;
    return *t;
  }
  // Runs f on the loop's thread and waits for it.
  void runSync(const std::function<void()>& f) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    struct Job {
      const std::function<void()>* f;
      std::mutex* mu;
      std::condition_variable* cv;
      bool* done;
    } job{&f, &mu, &cv, &done};
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          (*j->f)();
          std::lock_guard lock(*j->mu);
          *j->done = true;
          j->cv->notify_all();
          return G_SOURCE_REMOVE;
        },
        &job);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

 private:
  GLibThread() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
    }).detach();
  }
  GMainContext* ctx_;
  GMainLoop* loop_;
};

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// ---- GNOME ------------------------------------------------------------------------------

constexpr const char* kInputSources = "org.gnome.desktop.input-sources";

LayoutParts fromGnomeId(std::string_view id) {
  const size_t plus = id.find('+');
  if (plus == std::string_view::npos) return LayoutParts{std::string(id), ""};
  return LayoutParts{std::string(id.substr(0, plus)), std::string(id.substr(plus + 1))};
}

// The xkb entries of an a(ss) list, in order; input-method engines are passed over.
std::vector<LayoutParts> xkbEntries(GVariant* list) {
  std::vector<LayoutParts> out;
  if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(ss)"))) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* type = nullptr;
  const gchar* id = nullptr;
  while (g_variant_iter_next(&it, "(&s&s)", &type, &id)) {
    if (std::string_view(type) == "xkb" && *id != '\0') out.push_back(fromGnomeId(id));
  }
  return out;
}

class GnomeLayouts final : public LayoutDesktop {
 public:
  GnomeLayouts() {
    GLibThread::get().runSync([this] {
      settings_ = g_settings_new(kInputSources);
      readLocked();
      handler_ = g_signal_connect(settings_, "changed", G_CALLBACK(+[](GSettings*, gchar*, gpointer self) {
                         auto* me = static_cast<GnomeLayouts*>(self);
                         std::function<void()> changed;
                         {
                           std::lock_guard lock(me->mu_);
                           me->readLocked();
                           changed = me->changed_;
                         }
                         if (changed) changed();
                       }),
                       this);
    });
  }
  ~GnomeLayouts() override {
    GLibThread::get().runSync([this] {
      g_signal_handler_disconnect(settings_, handler_);
      g_object_unref(settings_);
    });
  }

  std::string source() const override { return "GNOME input sources"; }

  LayoutSetup current() override {
    std::lock_guard lock(mu_);
    return setup_;
  }

  void watch(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
  }

 private:
  // On the loop thread (or before it shares the object).
  void readLocked() {
    GVariant* sources = g_settings_get_value(settings_, "sources");
    GVariant* mru = g_settings_get_value(settings_, "mru-sources");
    LayoutSetup s;
    s.layouts = xkbEntries(sources);
    const std::vector<LayoutParts> recent = xkbEntries(mru);
    if (!recent.empty()) {
      for (size_t i = 0; i < s.layouts.size(); ++i) {
        if (s.layouts[i] == recent.front()) {
          s.active = i;
          break;
        }
      }
    }
    g_variant_unref(sources);
    g_variant_unref(mru);
    // GNOME applies its input sources as one keymap, their layouts in this order, with
    // xkb-options on top; the model is the library's default.
    std::string options;
    GVariant* opts = g_settings_get_value(settings_, "xkb-options");
    if (opts != nullptr && g_variant_is_of_type(opts, G_VARIANT_TYPE("as"))) {
      GVariantIter it;
      g_variant_iter_init(&it, opts);
      const gchar* o = nullptr;
      while (g_variant_iter_next(&it, "&s", &o)) {
        if (*o == '\0') continue;
        if (!options.empty()) options += ',';
        options += o;
      }
    }
    if (opts != nullptr) g_variant_unref(opts);
    if (!s.layouts.empty()) {
      s.keymap = KeymapSource{keymapNamesOf(s.layouts, std::move(options), ""), source()};
    }
    setup_ = std::move(s);
  }

  GSettings* settings_ = nullptr;
  gulong handler_ = 0;
  std::mutex mu_;
  LayoutSetup setup_;                // guarded by mu_
  std::function<void()> changed_;    // guarded by mu_
};

// ---- KDE Plasma -------------------------------------------------------------------------

constexpr const char* kKdeName = "org.kde.keyboard";
constexpr const char* kKdePath = "/Layouts";
constexpr const char* kKdeInterface = "org.kde.KeyboardLayouts";

GVariant* kdeCall(GDBusConnection* bus, const char* method, GVariant* args, const char* reply,
                  int timeoutMs = kCallTimeoutMs) {
  return g_dbus_connection_call_sync(bus, kKdeName, kKdePath, kKdeInterface, method, args,
                                     G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                     timeoutMs, nullptr, nullptr);
}

// KDE's keyboard settings file, as the user's session reads it.
KeymapNames readKxkbrc() {
  std::string dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    dir = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return {};
  }
  const std::optional<std::string> text = readSmallFile(dir + "/kxkbrc");
  if (!text) return {};
  return parseKxkbrc(*text).value_or(KeymapNames{});
}

class KdeLayouts final : public LayoutDesktop {
 public:
  explicit KdeLayouts(GDBusConnection* bus) : bus_(bus) {}
  ~KdeLayouts() override {
    if (subscribed_) {
      GLibThread::get().runSync([this] {
        for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
      });
    }
    g_object_unref(bus_);
  }

  std::string source() const override { return "KDE keyboard layouts"; }

  LayoutSetup current() override {
    LayoutSetup s;
    // KWin answers (short name, display name, long name): the display name is a label the
    // user may have chosen, never the variant. The variants, options and model are in kxkbrc.
    std::vector<std::string> names;
    if (GVariant* list = kdeCall(bus_, "getLayoutsList", nullptr, "(a(sss))")) {
      GVariantIter* it = nullptr;
      g_variant_get(list, "(a(sss))", &it);
      const gchar* name = nullptr;
      const gchar* shown = nullptr;
      const gchar* longName = nullptr;
      while (g_variant_iter_next(it, "(&s&s&s)", &name, &shown, &longName)) {
        names.emplace_back(name);
      }
      g_variant_iter_free(it);
      g_variant_unref(list);
    }
    for (const std::string& n : names) {
      if (n.empty()) return {};  // a gap would shift every later layout
    }
    const KeymapNames config = readKxkbrc();
    s.layouts = kdeLayoutsWithVariants(names, config);
    if (GVariant* active = kdeCall(bus_, "getLayout", nullptr, "(u)")) {
      guint32 index = 0;
      g_variant_get(active, "(u)", &index);
      if (index < s.layouts.size()) s.active = index;
      g_variant_unref(active);
    }
    if (!s.layouts.empty()) {
      s.keymap = KeymapSource{keymapNamesOf(s.layouts, config.options, config.model), source()};
    }
    return s;
  }

  void watch(std::function<void()> changed) override {
    changed_ = std::move(changed);
    GLibThread::get().runSync([this] {
      for (const char* signal : {"layoutChanged", "layoutListChanged"}) {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, kKdeName, kKdeInterface, signal, kKdePath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant*, gpointer self) { static_cast<KdeLayouts*>(self)->changed_(); },
            this, nullptr));
      }
      subscribed_ = true;
    });
  }

  bool canSwitch() const override { return true; }

  std::optional<std::size_t> activeIndex() override {
    GVariant* active = kdeCall(bus_, "getLayout", nullptr, "(u)", kSwitchCallTimeoutMs);
    if (active == nullptr) return std::nullopt;
    guint32 index = 0;
    g_variant_get(active, "(u)", &index);
    g_variant_unref(active);
    return index;
  }

  bool lockLayout(std::size_t index) override {
    GVariant* r = kdeCall(bus_, "setLayout", g_variant_new("(u)", static_cast<guint32>(index)),
                          "(b)", kSwitchCallTimeoutMs);
    if (r == nullptr) return false;
    gboolean ok = FALSE;
    g_variant_get(r, "(b)", &ok);
    g_variant_unref(r);
    return ok != FALSE;
  }

  void settle(std::uint16_t /*lastCode*/, std::size_t releases,
              std::chrono::milliseconds limit) override {
    if (releases > 0) std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kKdeSettle, limit));
  }

 private:
  GDBusConnection* bus_;
  std::function<void()> changed_;  // set before the subscriptions, then only read
  std::vector<guint> subscriptions_;
  bool subscribed_ = false;
};

}  // namespace

std::unique_ptr<LayoutDesktop> openGnomeLayouts() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (schemas == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, kInputSources, TRUE);
  if (schema == nullptr) return nullptr;
  g_settings_schema_unref(schema);
  // GNOME's keys are only worth following where GNOME keeps them: its own session, or a
  // settings backend chosen on purpose. Elsewhere the defaults say nothing about the user.
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const bool gnome = desktop != nullptr && std::string_view(desktop).find("GNOME") != std::string_view::npos;
  if (!gnome && !envSet("GSETTINGS_BACKEND")) return nullptr;
  auto d = std::make_unique<GnomeLayouts>();
  if (d->current().layouts.empty()) return nullptr;  // kept alive by nothing but this probe
  return d;
}

std::unique_ptr<LayoutDesktop> openKdeLayouts() {
  // Only an existing session bus: never start one (autolaunch) just to ask.
  if (!envSet("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kKdeName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  gboolean has = FALSE;
  if (owner != nullptr) {
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
  }
  if (!has) {
    g_object_unref(bus);
    return nullptr;
  }
  auto d = std::make_unique<KdeLayouts>(bus);
  if (d->current().layouts.empty()) return nullptr;
  return d;
}

}  // namespace qv
