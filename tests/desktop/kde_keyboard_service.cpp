// A stand-in for KDE Plasma's keyboard service on a private session bus: the
// org.kde.KeyboardLayouts interface of org.kde.keyboard at /Layouts as KWin 5.27 has it
// (getLayout, setLayout, getLayoutsList, switchToNextLayout, switchToPreviousLayout,
// layoutChanged, layoutListChanged). As KWin, setLayout answers false for an index out of
// range and true for the layout already in effect, and signals only a change.
//
//   kde_keyboard_service LAYOUTS ACTIVE EVENTS LOG
//
// LAYOUTS lists KWin's answer for each layout, entries separated by ';', each "short name|
// display name|long name" as KWin gives them ("us||English (Dvorak);ru||Russian": the
// variant is never in the answer, and the display name is the user's own label or empty);
// ACTIVE the index in effect at start. Every change of the layout in
// effect, by setLayout or by a "set N" line on stdin (the user's own switch), appends
// "OFFSET N" to LOG, where OFFSET is the size the host's simulated device file had reached:
// the keys after that offset are read under layout N. Prints "ready" once the name is owned.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* kXml =
    "<node><interface name='org.kde.KeyboardLayouts'>"
    "<method name='getLayout'><arg type='u' direction='out'/></method>"
    "<method name='setLayout'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='getLayoutsList'><arg type='a(sss)' direction='out'/></method>"
    "<method name='switchToNextLayout'/>"
    "<method name='switchToPreviousLayout'/>"
    "<signal name='layoutChanged'><arg type='u'/></signal>"
    "<signal name='layoutListChanged'/>"
    "</interface></node>";

struct KWinLayout {
  std::string shortName, displayName, longName;
};
std::vector<KWinLayout> gLayouts;
guint gActive = 0;
std::string gEvents, gLog;
GDBusConnection* gBus = nullptr;

void setActive(guint index) {
  struct stat st {};
  const long size = ::stat(gEvents.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  if (std::FILE* f = std::fopen(gLog.c_str(), "a")) {
    std::fprintf(f, "%ld %u\n", size, index);
    std::fclose(f);
  }
  gActive = index;
  g_dbus_connection_emit_signal(gBus, nullptr, "/Layouts", "org.kde.KeyboardLayouts",
                                "layoutChanged", g_variant_new("(u)", index), nullptr);
  g_dbus_connection_flush_sync(gBus, nullptr, nullptr);
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const std::string m = method;
  if (m == "getLayout") {
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", gActive));
  } else if (m == "setLayout") {
    guint index = 0;
    g_variant_get(params, "(u)", &index);
    const bool ok = index < gLayouts.size();
    if (ok && index != gActive) setActive(index);
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", ok));
  } else if (m == "switchToNextLayout" || m == "switchToPreviousLayout") {
    const guint n = static_cast<guint>(gLayouts.size());
    const guint next = m == "switchToNextLayout" ? (gActive + 1) % n : (gActive + n - 1) % n;
    if (next != gActive) setActive(next);
    g_dbus_method_invocation_return_value(call, nullptr);
  } else {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
    for (const KWinLayout& l : gLayouts) {
      g_variant_builder_add(&b, "(sss)", l.shortName.c_str(), l.displayName.c_str(),
                            l.longName.c_str());
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(a(sss))", &b));
  }
}

gboolean onStdin(GIOChannel* ch, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  unsigned index = 0;
  if (std::sscanf(line, "set %u", &index) == 1 && index < gLayouts.size()) {
    if (index != gActive) setActive(index);
    std::printf("set %u\n", index);
    std::fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  gchar** parts = g_strsplit(argv[1], ";", -1);
  for (gchar** p = parts; *p; ++p) {
    gchar** f = g_strsplit(*p, "|", 3);
    if (g_strv_length(f) != 3) return 2;
    gLayouts.push_back(KWinLayout{f[0], f[1], f[2]});
    g_strfreev(f);
  }
  g_strfreev(parts);
  gActive = static_cast<guint>(std::atoi(argv[2]));
  gEvents = argv[3];
  gLog = argv[4];
  gBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!gBus) return 2;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(gBus, "/Layouts", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      gBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.kde.keyboard", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return 2;
  g_variant_unref(r);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onStdin, loop);
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
