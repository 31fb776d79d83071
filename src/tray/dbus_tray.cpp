/*
 * Puts a tray icon and its menu on the D-Bus session bus, answering hosts from the state the base
 * service holds. run owns the connection and a private GLib main context; the bus callbacks in
 * Glue and publish execute on its thread. Other threads go through changed and quitting, which
 * post idle sources under pubMu_ rather than touching the bus. publish turns the collected changes
 * into signals, and hosts then read the new values back through Glue. Without a bus or a watcher
 * the loop still runs until it is told to quit.
 */
#include "tray/dbus_tray.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

#include "base/log.h"

namespace qv {

namespace {

// GDBus uses this description to dispatch calls and property reads, so each property type here
// must match the variant that Glue::itemProperty builds for it.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewMenu"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The out arguments fix the reply signatures: GetLayout returns "(u(ia{sv}av))", for instance. A
// reply built in Glue::menuMethod has to change together with its entry here.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// Must equal the interface name in kItemXml, because publish emits signals by this string while
// the object is registered from the XML. The same holds for kMenuIface and kMenuXml.
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

// Never returns null: g_error aborts the process, so callers can use interfaces[0] without a
// check.
GDBusNodeInfo* nodeInfo(const char* xml) {
  GError* e = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &e);
  if (!info) {
    // The XML is a constant of this file; a failure is a build defect.
    g_error("tray: bad interface description: %s", e ? e->message : "?");
  }
  return info;
}

// Parsed on first use and kept for the life of the process, so the pointer taken from
// interfaces[0] stays valid across runs.
GDBusNodeInfo* itemInfo() {
  static GDBusNodeInfo* info = nodeInfo(kItemXml);
  return info;
}

GDBusNodeInfo* menuInfo() {
  static GDBusNodeInfo* info = nodeInfo(kMenuXml);
  return info;
}

// The element type has to be named, since an empty array has no child to infer it from. The result
// is a floating reference that the enclosing variant or the caller takes over.
GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* pixmapsVariant(const std::vector<TrayPixmap>& list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : list) {
    // The pixel data is copied into the variant, so the list may change afterwards. The "@ay"
    // below then takes over the floating reference, so nothing is left to release.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// An empty list asks for everything, which is the dbusmenu convention and also what publish relies
// on when it passes {}.
bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The "&s" strings point into the variant; copying them lets callers release it as soon as this
// returns.
std::vector<std::string> stringList(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  const gchar* s = nullptr;
  g_variant_iter_init(&it, as);
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// The dbusmenu properties of one entry. Standard entries always carry label, enabled and
// visible so that a property update can also turn a value back to its default.
GVariant* entryProperties(const TrayEntry& e, const std::vector<std::string>& names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // A separator carries only its type and visibility; a label or enabled state set on the entry is
  // not sent.
  if (e.separator) {
    if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    if (wanted(names, "label"))
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(dbusmenuLabel(e.title).c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
    if (!e.tooltip.empty() && wanted(names, "accessible-desc"))
      g_variant_builder_add(&b, "{sv}", "accessible-desc", g_variant_new_string(e.tooltip.c_str()));
    if (!e.children.empty() && wanted(names, "children-display"))
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(e.visible));
  return g_variant_builder_end(&b);
}

}  // namespace

// In dbusmenu labels a single underscore marks the access key and a doubled one stands for itself,
// so "a_b" becomes "a__b" and shows as typed.
std::string dbusmenuLabel(const std::string& title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// C-style callbacks for GDBus. Being nested, they can reach the service's private members through
// the self pointer that run registers, so the service must outlive every registration and pending
// call.
struct DbusTrayService::Glue {
  // Builds the layout of one item and, by recursion, its children. The id is not checked here:
  // menuMethod refuses an unknown parent first, and child ids come from the same snapshot as the
  // entries.
  static GVariant* node(DbusTrayService& s, const std::vector<TrayEntry>& all,
                        const std::vector<TrayItem>& top, TrayItem id, int depth,
                        const std::vector<std::string>& names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    GVariant* props = nullptr;
    const std::vector<TrayItem>* kids = &top;
    // Id 0 is the root, which has no entry of its own; its children are the top-level list.
    if (id == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      if (wanted(names, "children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      props = g_variant_builder_end(&b);
    } else {
      // Ids start at 1, so item 3 is all[2].
      const TrayEntry& e = all[std::size_t(id) - 1];
      props = entryProperties(e, names);
      kids = &e.children;
    }
    // A negative depth means no limit and stays -1 all the way down. Depth 1 gives the children
    // with their properties but an empty list of grandchildren; depth 0 gives the item alone.
    if (depth != 0) {
      for (TrayItem c : *kids)
        g_variant_builder_add(&children, "v", node(s, all, top, c, depth < 0 ? -1 : depth - 1, names));
    }
    // Passing the builder for "av" also ends it, and "@a{sv}" takes over props, so neither needs
    // releasing.
    return g_variant_new("(i@a{sv}av)", id, props, &children);
  }

  static void itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar*, GVariant*, GDBusMethodInvocation* inv, gpointer) {
    // Activation, context menu, scrolling: the menu is the whole interface, so these only
    // need a prompt, successful answer.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* prop, GError** error, gpointer self) {
    auto& s = *static_cast<DbusTrayService*>(self);
    const std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(kTrayItemId);
    if (p == "Title") return g_variant_new_string(s.title().c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" ||
        p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
    // Tells the host to open the menu on a click instead of calling Activate, which itemMethod
    // answers without doing anything.
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "IconPixmap") {
      const Bytes icon = s.icon();
      // Converts the icon only when its bytes differ from the last ones converted. A non-empty
      // icon that gave no pixmaps is tried again at each read. The cache needs no lock because
      // property reads arrive on the loop thread.
      if (icon != s.pixmapSource_ || (s.pixmaps_.empty() && !icon.empty())) {
        s.pixmapSource_ = icon;
        s.pixmaps_ = trayPixmaps(icon);
      }
      return pixmapsVariant(s.pixmaps_);
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return emptyPixmaps();
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), s.tooltip().c_str(), "");
    // GDBus requires the error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property %s", prop);
    return nullptr;
  }

  static GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* prop, GError** error, gpointer) {
    const std::string p = prop;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property %s", prop);
    return nullptr;
  }

  // Answers the call and so uses up inv; callers must return at once, since an invocation may be
  // answered only once.
  static void unknownId(GDBusMethodInvocation* inv, int id) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "Unknown menu item id %d", id);
  }

  // Each branch must reach exactly one reply, on failure too, because a host would otherwise wait
  // until its call times out.
  static void menuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                         gpointer self) {
    auto& s = *static_cast<DbusTrayService*>(self);
    const std::string m = method;
    // One snapshot: the top-level list and the entries must come from the same moment, as
    // the menu may still be growing while a host reads it.
    const TrayModel::Snapshot snap = s.snapshot();
    const std::vector<TrayEntry>& all = snap.entries;
    // With four entries, 0 to 4 are known while -1 and 5 are not. The sign is tested before the
    // cast, which would turn a negative id into a huge index.
    auto known = [&](int id) { return id == 0 || (id > 0 && std::size_t(id) <= all.size()); };

    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* namesV = nullptr;
      // "@as" hands over a reference of its own, hence the unref once the names are copied.
      g_variant_get(params, "(ii@as)", &parent, &depth, &namesV);
      const auto names = stringList(namesV);
      g_variant_unref(namesV);
      // Must come before node, which indexes the entries with this id unchecked.
      if (!known(parent)) return unknownId(inv, parent);
      GVariant* layout = node(s, all, snap.top, parent, depth, names);
      // The snapshot may already hold a change that publish has not announced. The reply then
      // carries the older revision, and the LayoutUpdated that follows has a higher one, so the
      // host knows to fetch again.
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(u@(ia{sv}av))", s.revision_.load(), layout));
      return;
    }
    if (m == "GetGroupProperties") {
      GVariant* idsV = nullptr;
      GVariant* namesV = nullptr;
      g_variant_get(params, "(@ai@as)", &idsV, &namesV);
      const auto names = stringList(namesV);
      std::vector<int> ids;
      GVariantIter it;
      gint32 id = 0;
      g_variant_iter_init(&it, idsV);
      while (g_variant_iter_next(&it, "i", &id)) ids.push_back(id);
      g_variant_unref(idsV);
      g_variant_unref(namesV);
      // No ids means all entries. The root is not among them, and the loop below skips id 0 even
      // when it is asked for.
      if (ids.empty()) {
        for (const auto& e : all) ids.push_back(e.id);
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      for (int i : ids) {
        if (i <= 0 || std::size_t(i) > all.size()) continue;  // unknown ids are left out
        g_variant_builder_add(&b, "(i@a{sv})", i, entryProperties(all[std::size_t(i) - 1], names));
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
      return;
    }
    if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // Stricter than known: the root has no entry to look a property up in, so id 0 is refused
      // here.
      if (id <= 0 || std::size_t(id) > all.size()) return unknownId(inv, id);
      // Filtering by the one name builds a dictionary with at most that property. Sinking the
      // floating reference makes it ours, so the unref below really frees it.
      GVariant* props = g_variant_ref_sink(entryProperties(all[std::size_t(id) - 1], {name}));
      // Returns the value out of its variant box with its own reference, so props can go first.
      // The reply type is "v", which is why the value is boxed again below.
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (!value) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "Menu item %d has no property %s", id, name);
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@v)", g_variant_new_variant(value)));
      g_variant_unref(value);
      return;
    }
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      // The null pointers skip the event data and the timestamp, which are not used.
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (id < 0 || !known(id)) return unknownId(inv, id);
      // Decided before the reply, because event points into the call's parameters and the reply
      // gives up our hold on the invocation that owns them.
      const bool clicked = std::string(event) == "clicked";
      // Answer first: the action runs on the menu's own task, never inside the call.
      g_dbus_method_invocation_return_value(inv, nullptr);
      // A click on the root is answered as a success but starts nothing.
      if (clicked && id != 0) s.click(id);
      return;
    }
    if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      std::vector<int> clicks, errors;
      std::size_t count = 0;
      // g_variant_iter_loop releases data at each step, so leaving this loop early would leak it.
      // The event string is only borrowed, so it is compared here and just the id is kept.
      while (g_variant_iter_loop(it, "(i&svu)", &id, &event, &data, &ts)) {
        ++count;
        if (id < 0 || !known(id)) {
          errors.push_back(id);
        } else if (std::string(event) == "clicked" && id != 0) {
          clicks.push_back(id);
        }
      }
      g_variant_iter_free(it);
      // The call fails only when every event names an unknown item. In a menu of four, events for
      // 2, 9 and 1 succeed with idErrors [9] and click 2, then 1. An empty group succeeds with no
      // errors.
      if (count > 0 && errors.size() == count) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No known menu item in the event group");
        return;
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
      for (int e : errors) g_variant_builder_add(&b, "i", e);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&b)));
      // Clicks follow the reply, as for Event, in the order received; a repeated id is clicked
      // once per event.
      for (int c : clicks) s.click(c);
      return;
    }
    if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (id < 0 || !known(id)) return unknownId(inv, id);
      // Every change is announced by signal, so the host never needs to refetch here.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
      return;
    }
    if (m == "AboutToShowGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(ai)", &it);
      gint32 id = 0;
      // updates stays empty for the same reason AboutToShow answers FALSE; only unknown ids are
      // reported.
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      while (g_variant_iter_next(it, "i", &id)) {
        if (id < 0 || !known(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
      return;
    }
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No such method %s", method);
  }

  // Handles NameOwnerChanged for the watcher's name. An empty new owner means the name has left
  // the bus; any other value is a watcher that has to be told about this item.
  static void watcherOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* params, gpointer self) {
    auto& s = *static_cast<DbusTrayService*>(self);
    const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
    if (newOwner && *newOwner) {
      // A new or restarted watcher knows nothing of earlier registrations.
      s.registerWithWatcher();
    } else {
      logf("Tray: the StatusNotifierWatcher left the session bus; the icon returns when a new one starts");
      // Counts as having told the user, so a registration that fails after this does not log the
      // absence again. A successful one clears the flag.
      s.noWatcherLogged_ = true;
    }
  }

  // Completion of the call made by registerWithWatcher, delivered on the loop thread.
  static void registered(GObject* source, GAsyncResult* res, gpointer self) {
    auto& s = *static_cast<DbusTrayService*>(self);
    // Counted down before looking at the outcome, because run waits for zero at shutdown and a
    // skipped decrement would hang it.
    --s.pendingCalls_;
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
    if (reply) {
      g_variant_unref(reply);
      logf("Tray: registered with the StatusNotifierWatcher");
      s.noWatcherLogged_ = false;
      return;
    }
    // A cancelled call or a closed connection is the normal end of a pending registration at
    // shutdown, so neither is reported as a missing watcher.
    const bool cancelled = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                           g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED);
    if (!cancelled && !s.noWatcherLogged_) {
      logf("Tray: no StatusNotifierWatcher on the session bus (%v); serving phones without a tray icon",
           Error{e ? e->message : "unknown error"});
      s.noWatcherLogged_ = true;
    }
    if (e) g_error_free(e);
  }

  // Only reports the loss; the loop keeps running. run disconnects this handler before closing the
  // connection itself, so an orderly exit does not log it.
  static void closed(GDBusConnection*, gboolean, GError* e, gpointer) {
    logf("Tray: lost the session bus (%v); serving phones without a tray icon",
         Error{e ? e->message : "closed"});
  }
};

// An empty address makes run look up the session bus.
DbusTrayService::DbusTrayService(std::string busAddress) : address_(std::move(busAddress)) {}

DbusTrayService::~DbusTrayService() = default;

// Runs on the loop thread, from run and again for every new watcher. The call is asynchronous: its
// answer reaches Glue::registered with a bare this, and pendingCalls_ lets run wait for such
// answers before it returns.
void DbusTrayService::registerWithWatcher() {
  if (!conn_) return;
  ++pendingCalls_;
  g_dbus_connection_call(conn_, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(conn_)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &Glue::registered, this);
}

// Merges bursts: the first change schedules one publish and later ones return early until it
// starts, so five quick changes can end in a single round of signals. Before run sets ctx_ nothing
// is scheduled; run calls this itself once the loop can be reached.
void DbusTrayService::changed() {
  std::lock_guard lock(pubMu_);
  if (!ctx_ || publishScheduled_) return;
  publishScheduled_ = true;
  GSource* src = g_idle_source_new();
  g_source_set_callback(
      src,
      [](gpointer self) -> gboolean {
        static_cast<DbusTrayService*>(self)->publish();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // The context takes its own reference to the source, so ours can be dropped. Holding pubMu_
  // keeps ctx_ alive here, as run clears it under the same lock before releasing it.
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

// Posts the quit instead of calling g_main_loop_quit directly. A direct call landing between run's
// quitRequested check and g_main_loop_run would be lost, whereas a queued source fires once the
// loop turns.
void DbusTrayService::quitting() {
  std::lock_guard lock(pubMu_);
  if (!ctx_) return;
  GSource* src = g_idle_source_new();
  g_source_set_callback(
      src,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void DbusTrayService::publish() {
  {
    // Cleared before takeChanges, so a change arriving from here on schedules another round.
    // Clearing it afterwards could lose a change made in between.
    std::lock_guard lock(pubMu_);
    publishScheduled_ = false;
  }
  TrayChanges ch = takeChanges();
  if (!conn_ || ch.empty()) return;
  // A null destination broadcasts the signal. The args are floating and consumed by the call; null
  // stands for a signal without arguments.
  auto emit = [&](const char* path, const char* iface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(conn_, nullptr, path, iface, signal, args, nullptr);
  };
  if (ch.title) emit(kTrayItemPath, kItemIface, "NewTitle", nullptr);
  if (ch.icon) emit(kTrayItemPath, kItemIface, "NewIcon", nullptr);
  if (ch.tooltip) emit(kTrayItemPath, kItemIface, "NewToolTip", nullptr);
  if (!ch.properties.empty()) {
    const std::vector<TrayEntry> all = entries();
    GVariantBuilder upd;
    g_variant_builder_init(&upd, G_VARIANT_TYPE("a(ia{sv})"));
    for (TrayItem id : ch.properties) {
      if (id <= 0 || std::size_t(id) > all.size()) continue;
      // The empty name list sends the full set of properties, since the change record says which
      // item changed but not which property.
      g_variant_builder_add(&upd, "(i@a{sv})", id, entryProperties(all[std::size_t(id) - 1], {}));
    }
    emit(kTrayMenuPath, kMenuIface, "ItemsPropertiesUpdated",
         g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&upd),
                       g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
  }
  if (!ch.layouts.empty()) {
    // Raised before the signals go out and once per batch, so all signals of a round share one
    // revision and a GetLayout they trigger returns at least that number.
    const std::uint32_t rev = ++revision_;
    // Parent 0 covers the whole tree and makes the other parents redundant. Layouts {3, 0, 5} give
    // one signal for 0, while {3, 5} give two with the same revision.
    const bool whole = std::find(ch.layouts.begin(), ch.layouts.end(), 0) != ch.layouts.end();
    if (whole) {
      emit(kTrayMenuPath, kMenuIface, "LayoutUpdated", g_variant_new("(ui)", rev, 0));
    } else {
      for (TrayItem parent : ch.layouts)
        emit(kTrayMenuPath, kMenuIface, "LayoutUpdated", g_variant_new("(ui)", rev, parent));
    }
  }
}

// Blocks the calling thread until quitting, then takes everything down in reverse. Exported
// objects, the subscription and pending calls all carry this, so none may survive the return.
void DbusTrayService::run(std::function<void()> onReady, std::function<void()> onExit) {
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers callbacks to the context that is the thread default when an object is
  // registered or a call is made, so this must come before any use of the bus.
  g_main_context_push_thread_default(ctx);
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  cancel_ = g_cancellable_new();

  GError* e = nullptr;
  std::string address = address_;
  if (address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (a) {
      address = a;
      g_free(a);
    }
  }
  // A failed lookup leaves the address empty and skips this call, so e is never passed in already
  // set.
  if (!address.empty()) {
    // Opens a connection of its own instead of the process-wide shared one, so closing it below
    // affects nobody else. The message bus flag performs the Hello handshake that yields the
    // unique name registerWithWatcher sends.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
  }
  guint itemReg = 0, menuReg = 0, watchSub = 0;
  gulong closedHandler = 0;
  if (!conn_) {
    logf("Tray: no session bus (%v); serving phones without a tray icon",
         Error{e ? e->message : "no address"});
  } else {
    // Keeps the loss of the bus from ending the process; Glue::closed just logs it.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    closedHandler = g_signal_connect(conn_, "closed", G_CALLBACK(&Glue::closed), this);
    static const GDBusInterfaceVTable itemVt = {&Glue::itemMethod, &Glue::itemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuVt = {&Glue::menuMethod, &Glue::menuProperty, nullptr, {}};
    // Both objects exist before the watcher hears of the item: hosts read them right away.
    itemReg = g_dbus_connection_register_object(conn_, kTrayItemPath, itemInfo()->interfaces[0],
                                                &itemVt, this, nullptr, nullptr);
    menuReg = g_dbus_connection_register_object(conn_, kTrayMenuPath, menuInfo()->interfaces[0],
                                                &menuVt, this, nullptr, nullptr);
    // Subscribe before registering, so a watcher that starts in between is not missed.
    watchSub = g_dbus_connection_signal_subscribe(
        conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
        &Glue::watcherOwnerChanged, this, nullptr);
    registerWithWatcher();
  }
  if (e) g_error_free(e);

  {
    // From here on other threads can post work to the loop through changed and quitting.
    std::lock_guard lock(pubMu_);
    ctx_ = ctx;
    loop_ = loop;
  }
  changed();  // publish whatever was set before the loop existed
  std::thread ready;
  // Gets its own thread because this one must go on to serve the bus; a slow onReady would
  // otherwise leave hosts without answers.
  if (onReady) ready = std::thread(std::move(onReady));
  // A quit requested before ctx_ was set posted nothing, so it has to be noticed here or the loop
  // would run on.
  if (!quitRequested()) g_main_loop_run(loop);

  stop();  // click streams end: the menu's tasks finish
  if (ready.joinable()) ready.join();
  {
    // Once these are null no new source can be posted, which lets the draining below come to an
    // end.
    std::lock_guard lock(pubMu_);
    ctx_ = nullptr;
    loop_ = nullptr;
  }
  // Makes a registration still waiting for the watcher finish at once instead of holding up the
  // wait below until its timeout.
  g_cancellable_cancel(cancel_);
  if (conn_) {
    g_dbus_connection_signal_unsubscribe(conn_, watchSub);
    g_dbus_connection_unregister_object(conn_, itemReg);
    g_dbus_connection_unregister_object(conn_, menuReg);
    g_signal_handler_disconnect(conn_, closedHandler);
    // Replies already given (the "clicked" that asked to quit among them) go out before the
    // connection closes; closing is how an item leaves, the watcher then drops it.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    while (pendingCalls_ > 0) g_main_context_iteration(ctx, TRUE);
    // The wait above has let registered run for each outstanding call, so none is left holding
    // this.
    g_object_unref(conn_);
    conn_ = nullptr;
  }
  // Let queued idle work and unsubscription notices run before the context goes.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_object_unref(cancel_);
  cancel_ = nullptr;
  // Released only after the draining, because a queued quit source holds the bare loop pointer.
  g_main_loop_unref(loop);
  // Has to happen on the thread that pushed the context, and before the last reference goes.
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  // Last on purpose: the connection, loop and context are already gone when the owner is told.
  if (onExit) onExit();
}

}  // namespace qv
