// The compositors' keyboard layouts, both read through GLib on one thread of their own:
// GNOME's input sources (org.gnome.desktop.input-sources "sources" and "mru-sources", the
// layout in effect first in the most-recently-used order) watched with GSettings change
// notifications, switched for a run by pressing the user's own switch-input-source shortcut on
// our device (GNOME has no call that switches), and KDE Plasma's org.kde.keyboard service on the session bus (layout list,
// layout in effect, its change signals, and setLayout for a brief switch).
#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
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
constexpr const char* kWmKeybindings = "org.gnome.desktop.wm.keybindings";
constexpr const char* kSwitchShortcut = "switch-input-source";
constexpr std::string_view kNoShortcut =
    "GNOME: the input source switch shortcut (org.gnome.desktop.wm.keybindings "
    "switch-input-source) is %s; characters of another input source are skipped";
constexpr std::string_view kShortcutKeyMissing =
    "GNOME: the input source switch shortcut %s needs a key our keyboard's keymap lacks; "
    "characters of another input source are skipped";
constexpr std::string_view kNotConfirmed =
    "GNOME did not confirm the input source %s within %d ms of its shortcut; the characters "
    "that need it are skipped";
constexpr std::string_view kInputMethodInEffect =
    "GNOME: the input method %s is in effect; the host does not switch away from it";

LayoutParts fromGnomeId(std::string_view id) {
  const size_t plus = id.find('+');
  if (plus == std::string_view::npos) return LayoutParts{std::string(id), ""};
  return LayoutParts{std::string(id.substr(0, plus)), std::string(id.substr(plus + 1))};
}

std::string gnomeIdOf(const LayoutParts& l) {
  return l.variant.empty() ? l.layout : l.layout + "+" + l.variant;
}

// Every entry of an a(ss) list, in order.
std::vector<GnomeSource> sourceEntries(GVariant* list) {
  std::vector<GnomeSource> out;
  if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(ss)"))) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* type = nullptr;
  const gchar* id = nullptr;
  while (g_variant_iter_next(&it, "(&s&s)", &type, &id)) {
    if (*id != '\0') out.push_back(GnomeSource{type, id});
  }
  return out;
}

// The xkb entries among `all`, in order; input-method engines are passed over.
std::vector<LayoutParts> xkbEntries(const std::vector<GnomeSource>& all) {
  std::vector<LayoutParts> out;
  for (const GnomeSource& s : all) {
    if (s.type == "xkb") out.push_back(fromGnomeId(s.id));
  }
  return out;
}

// The layout of an input method that is IBus's own engine for an xkb layout
// ("xkb:fr::fra", "xkb:de:nodeadkeys:ger"): GNOME hands out that layout's keymap while it is in
// effect, so its keys are the ones to type with. Other input methods say nothing of theirs.
std::optional<LayoutParts> inputMethodLayout(const GnomeSource& s) {
  constexpr std::string_view kXkbEngine = "xkb:";
  if (s.type == "xkb" || !std::string_view(s.id).starts_with(kXkbEngine)) return std::nullopt;
  const std::string_view rest = std::string_view(s.id).substr(kXkbEngine.size());
  const size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view variant = rest.substr(colon + 1);
  return LayoutParts{std::string(rest.substr(0, colon)), std::string(variant.substr(0, variant.find(':')))};
}

// The strings of an "as" value.
std::vector<std::string> stringsOf(GVariant* v) {
  std::vector<std::string> out;
  if (v == nullptr || !g_variant_is_of_type(v, G_VARIANT_TYPE("as"))) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// GNOME confirms a switch through mru-sources only once its input method framework has taken
// it and dconf has written it, which on a busy computer (the first switcher popup of more than
// two sources above all) takes over a second. The wait ends at the confirmation, so only a
// switch that fails waits the whole limit.
class GnomeLayouts final : public LayoutDesktop {
 public:
  GnomeLayouts(GnomeSwitchLimits limits, GnomeBeforeTap beforeTap)
      : limits_(limits), beforeTap_(std::move(beforeTap)) {
    GLibThread::get().runSync([this] {
      settings_ = g_settings_new(kInputSources);
      if (GSettingsSchemaSource* schemas = g_settings_schema_source_get_default()) {
        if (GSettingsSchema* wm = g_settings_schema_source_lookup(schemas, kWmKeybindings, TRUE)) {
          if (g_settings_schema_has_key(wm, kSwitchShortcut)) keybindings_ = g_settings_new(kWmKeybindings);
          g_settings_schema_unref(wm);
        }
      }
      readLocked();
      auto onChange = +[](GSettings*, gchar*, gpointer self) {
        auto* me = static_cast<GnomeLayouts*>(self);
        std::function<void()> changed;
        {
          std::lock_guard lock(me->mu_);
          me->readLocked();
          changed = me->changed_;
        }
        me->news_.notify_all();
        if (changed) changed();
      };
      handler_ = g_signal_connect(settings_, "changed", G_CALLBACK(onChange), this);
      if (keybindings_ != nullptr) {
        // Read, like the sources, on this thread: the switch never waits for dconf.
        keyHandler_ = g_signal_connect(keybindings_, "changed::switch-input-source",
                                       G_CALLBACK(onChange), this);
      }
    });
  }
  ~GnomeLayouts() override {
    GLibThread::get().runSync([this] {
      g_signal_handler_disconnect(settings_, handler_);
      g_object_unref(settings_);
      if (keybindings_ != nullptr) {
        g_signal_handler_disconnect(keybindings_, keyHandler_);
        g_object_unref(keybindings_);
      }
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

  // GNOME switches only by its shortcut: without one we can press, a character of another
  // source is skipped with the line that says this desktop offers no way to switch.
  bool canSwitch() const override {
    std::lock_guard lock(mu_);
    return shortcutLocked().has_value();
  }

  std::optional<std::size_t> activeIndex() override {
    std::lock_guard lock(mu_);
    const std::vector<GnomeSource> order = gnomeMruOrder(sources_, mru_);
    if (order.empty()) return std::nullopt;
    // An input method in effect is the user's choice, never ours: none of the layouts, or the
    // one whose keys it types with.
    if (order.front().type != "xkb") {
      const std::optional<LayoutParts> method = inputMethodLayout(order.front());
      const auto at = method ? std::find(setup_.layouts.begin(), setup_.layouts.end(), *method)
                             : setup_.layouts.end();
      return static_cast<std::size_t>(at - setup_.layouts.begin());
    }
    return indexOfLocked(order.front());
  }

  bool lockLayout(std::size_t index) override {
    // The key is looked up in our keymap without mu_ held: the layout module asks canSwitch()
    // with its own lock held.
    std::optional<Accelerator> shortcut;
    std::string shortcutText;
    {
      std::lock_guard lock(mu_);
      shortcut = shortcutLocked();
      shortcutText = shortcutText_;
    }
    const DeviceKeys keys = desktopDeviceKeys();
    std::optional<std::uint16_t> key;
    if (shortcut && keys.keyOf) key = keys.keyOf(shortcut->keysym);
    std::unique_lock lock(mu_);
    // Steps counted from an order GNOME has not yet updated for our last press would land on
    // the wrong source once it does: wait for its word first.
    if (unanswered_) {
      const auto lost = unanswered_->at + limits_.lost;
      news_.wait_until(lock, lost, [&] { return !unanswered_; });
      unanswered_.reset();  // answered, or GNOME never took it
    }
    if (index >= setup_.layouts.size()) return false;
    const GnomeSource wanted{"xkb", gnomeIdOf(setup_.layouts[index])};
    const std::vector<GnomeSource> order = gnomeMruOrder(sources_, mru_);
    const auto at = std::find(order.begin(), order.end(), wanted);
    if (at == order.end()) return false;
    if (at == order.begin()) return true;
    // An input method may be in the middle of a composition: never switched away from.
    if (order.front().type != "xkb") {
      logf(kInputMethodInEffect, order.front().id);
      return false;
    }
    if (!shortcut || !key || !keys.write) {
      if (shortcut) logf(kShortcutKeyMissing, shortcutText);
      return false;
    }
    // The modifiers phones hold go up first, or the shortcut would be another one, and down
    // again once GNOME has answered, before the run's keys.
    const std::vector<std::uint16_t> lifted = keys.held ? keys.held() : std::vector<std::uint16_t>{};
    for (std::uint16_t k : lifted) keys.write(k, false);
    // As a person does: hold the modifiers, tap the key once per step through the
    // most-recently-used order, let go; GNOME switches when the modifiers are released.
    const auto taps = static_cast<std::size_t>(at - order.begin());
    for (std::uint16_t m : shortcut->modifiers) keys.write(m, true);
    for (std::size_t i = 0; i < taps; ++i) {
      if (i > 0 || beforeTap_) {
        // GNOME opens its switcher at the first tap and takes the keyboard only once it is
        // shown; a tap read before that starts a switch of its own, and neither completes.
        // Where the desktop sees the switcher open (X11), it waits for that; else it taps at a
        // person's pace.
        lock.unlock();
        if (beforeTap_) {
          beforeTap_(i);
        } else {
          std::this_thread::sleep_for(limits_.tapPace);
        }
        lock.lock();
      }
      keys.write(*key, true);
      keys.write(*key, false);
    }
    for (auto m = shortcut->modifiers.rbegin(); m != shortcut->modifiers.rend(); ++m) {
      keys.write(*m, false);
    }
    unanswered_ = Press{order, std::chrono::steady_clock::now()};
    // GNOME confirms by putting the source first in mru-sources.
    const bool confirmed = news_.wait_for(lock, limits_.confirm, [&] {
      const std::vector<GnomeSource> now = gnomeMruOrder(sources_, mru_);
      return !now.empty() && now.front() == wanted;
    });
    for (std::uint16_t k : lifted) keys.write(k, true);
    if (!confirmed) {
      logf(kNotConfirmed, layoutPartsName(setup_.layouts[index]),
           static_cast<int>(limits_.confirm.count()));
    }
    return confirmed;
  }

 private:
  // The first entry of the user's shortcut that parses. Caller holds mu_; logs once per value
  // why there is none.
  std::optional<Accelerator> shortcutLocked() const {
    for (const std::string& text : shortcutTexts_) {
      if (Result<Accelerator> a = parseAccelerator(text)) {
        shortcutText_ = text;
        return *a;
      }
    }
    const std::string said = shortcutTexts_.empty() ? "unbound" : "\"" + shortcutTexts_.front() + "\", which the host cannot press";
    if (said != shortcutLogged_) {
      shortcutLogged_ = said;
      logf(kNoShortcut, said);
    }
    return std::nullopt;
  }

  std::optional<std::size_t> indexOfLocked(const GnomeSource& s) const {
    const LayoutParts parts = fromGnomeId(s.id);
    for (std::size_t i = 0; i < setup_.layouts.size(); ++i) {
      if (setup_.layouts[i] == parts) return i;
    }
    return std::nullopt;
  }

  // On the loop thread (or before it shares the object).
  void readLocked() {
    GVariant* sources = g_settings_get_value(settings_, "sources");
    GVariant* mru = g_settings_get_value(settings_, "mru-sources");
    sources_ = sourceEntries(sources);
    mru_ = sourceEntries(mru);
    g_variant_unref(sources);
    g_variant_unref(mru);
    const std::vector<GnomeSource> order = gnomeMruOrder(sources_, mru_);
    // GNOME's word on the order since our last press: it has taken that press (or the user
    // has switched before it), and steps may be counted from the order again.
    if (unanswered_ && order != unanswered_->from) unanswered_.reset();
    LayoutSetup s;
    s.layouts = xkbEntries(sources_);
    const std::vector<LayoutParts> recent = xkbEntries(mru_);
    const std::optional<LayoutParts> method = order.empty() ? std::nullopt : inputMethodLayout(order.front());
    if (method) {
      // Followed, never switched to (it is no xkb source), for as long as it is in effect.
      auto at = std::find(s.layouts.begin(), s.layouts.end(), *method);
      if (at == s.layouts.end()) at = s.layouts.insert(s.layouts.end(), *method);
      s.active = static_cast<std::size_t>(at - s.layouts.begin());
    } else if (!recent.empty()) {
      for (size_t i = 0; i < s.layouts.size(); ++i) {
        if (s.layouts[i] == recent.front()) {
          s.active = i;
          break;
        }
      }
    }
    // GNOME applies its input sources as one keymap, their layouts in this order, with
    // xkb-options on top; the model is the library's default.
    std::string options;
    GVariant* opts = g_settings_get_value(settings_, "xkb-options");
    for (const std::string& o : stringsOf(opts)) {
      if (o.empty()) continue;
      if (!options.empty()) options += ',';
      options += o;
    }
    if (opts != nullptr) g_variant_unref(opts);
    if (!s.layouts.empty()) {
      s.keymap = KeymapSource{keymapNamesOf(s.layouts, std::move(options), ""), source()};
    }
    setup_ = std::move(s);
    shortcutTexts_.clear();
    if (keybindings_ != nullptr) {
      GVariant* v = g_settings_get_value(keybindings_, kSwitchShortcut);
      for (std::string& t : stringsOf(v)) {
        if (!t.empty()) shortcutTexts_.push_back(std::move(t));
      }
      g_variant_unref(v);
    }
  }

  GSettings* settings_ = nullptr;
  GSettings* keybindings_ = nullptr;
  gulong handler_ = 0;
  gulong keyHandler_ = 0;
  mutable std::mutex mu_;
  std::condition_variable news_;              // notified after each read
  LayoutSetup setup_;                         // guarded by mu_
  std::vector<GnomeSource> sources_;          // guarded by mu_
  std::vector<GnomeSource> mru_;              // guarded by mu_
  // Our last press of the shortcut while GNOME has not yet changed the order it was counted
  // from: nothing more is pressed until it does, or until the press counts as lost.
  struct Press {
    std::vector<GnomeSource> from;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Press> unanswered_;           // guarded by mu_
  const GnomeSwitchLimits limits_;
  const GnomeBeforeTap beforeTap_;
  std::vector<std::string> shortcutTexts_;    // guarded by mu_
  mutable std::string shortcutText_;          // guarded by mu_: the entry pressed
  mutable std::string shortcutLogged_;        // guarded by mu_
  std::function<void()> changed_;             // guarded by mu_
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

namespace {
std::mutex gDeviceKeysMu;
DeviceKeys& deviceKeys() {
  static DeviceKeys* k = new DeviceKeys;
  return *k;
}
}  // namespace

void setDesktopDeviceKeys(DeviceKeys keys) {
  std::lock_guard lock(gDeviceKeysMu);
  deviceKeys() = std::move(keys);
}

DeviceKeys desktopDeviceKeys() {
  std::lock_guard lock(gDeviceKeysMu);
  return deviceKeys();
}

Result<Accelerator> parseAccelerator(std::string_view text) {
  // GTK's modifier names, as GNOME's settings write them; Meta and Hyper have no key of ours.
  static constexpr std::pair<std::string_view, std::uint16_t> kModifiers[] = {
      {"shift", KEY_LEFTSHIFT}, {"control", KEY_LEFTCTRL}, {"ctrl", KEY_LEFTCTRL},
      {"primary", KEY_LEFTCTRL}, {"ctl", KEY_LEFTCTRL},   {"alt", KEY_LEFTALT},
      {"mod1", KEY_LEFTALT},     {"super", KEY_LEFTMETA}, {"mod4", KEY_LEFTMETA},
  };
  Accelerator a;
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '<') {
    const std::size_t close = rest.find('>');
    if (close == std::string_view::npos) return Error{"no closing > in \"" + std::string(text) + "\""};
    std::string name(rest.substr(1, close - 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto* m = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                                 [&](const auto& e) { return e.first == name; });
    if (m == std::end(kModifiers)) {
      return Error{"the modifier <" + std::string(rest.substr(1, close - 1)) + "> has no key of ours"};
    }
    if (std::find(a.modifiers.begin(), a.modifiers.end(), m->second) == a.modifiers.end()) {
      a.modifiers.push_back(m->second);
    }
    rest.remove_prefix(close + 1);
  }
  if (rest.empty()) return Error{"no key in \"" + std::string(text) + "\""};
  const std::string name(rest);
  xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
  if (sym == XKB_KEY_NoSymbol) return Error{"unknown key name \"" + name + "\""};
  a.keysym = sym;
  return a;
}

std::vector<GnomeSource> gnomeMruOrder(const std::vector<GnomeSource>& sources,
                                       const std::vector<GnomeSource>& mru) {
  std::vector<GnomeSource> out;
  for (const GnomeSource& s : mru) {
    if (std::find(sources.begin(), sources.end(), s) != sources.end() &&
        std::find(out.begin(), out.end(), s) == out.end()) {
      out.push_back(s);
    }
  }
  for (const GnomeSource& s : sources) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::unique_ptr<LayoutDesktop> openGnomeLayouts() { return openGnomeLayouts(GnomeSwitchLimits{}); }

std::unique_ptr<LayoutDesktop> openGnomeLayouts(GnomeSwitchLimits limits, GnomeBeforeTap beforeTap) {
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
  auto d = std::make_unique<GnomeLayouts>(limits, std::move(beforeTap));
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
