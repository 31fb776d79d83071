/*
 * Loads libwayland-client into one process-wide table of function pointers and makes the first
 * protocol requests through it. connectWayland checks that the table is complete before it
 * connects; the registry and bind helpers call through it directly, so they need a display that
 * connectWayland returned.
 */
#include "desktop/wayland_client.h"

#include <dlfcn.h>

#include <cstdlib>

#include "desktop/run_time_library.h"

namespace qv {

const WlLib& wl() {
  // Initialised once even when threads race here; neither table nor library is released, so the
  // pointers stay valid until exit.
  static const WlLib* loaded = [] {
    auto* w = new WlLib;
    void* lib = ::dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return w;
    // The chain stops at the first symbol that fails, so a library lacking wl_proxy_marshal_flags
    // leaves ok false, just like a missing one.
    w->ok = bindSymbol(lib, w->connect, "wl_display_connect") &&
            bindSymbol(lib, w->disconnect, "wl_display_disconnect") &&
            bindSymbol(lib, w->getFd, "wl_display_get_fd") &&
            bindSymbol(lib, w->roundtrip, "wl_display_roundtrip") &&
            bindSymbol(lib, w->dispatchPending, "wl_display_dispatch_pending") &&
            bindSymbol(lib, w->prepareRead, "wl_display_prepare_read") &&
            bindSymbol(lib, w->readEvents, "wl_display_read_events") &&
            bindSymbol(lib, w->cancelRead, "wl_display_cancel_read") &&
            bindSymbol(lib, w->flush, "wl_display_flush") &&
            bindSymbol(lib, w->getError, "wl_display_get_error") &&
            bindSymbol(lib, w->marshalFlags, "wl_proxy_marshal_flags") &&  // libwayland >= 1.20
            bindSymbol(lib, w->addListener, "wl_proxy_add_listener") &&
            bindSymbol(lib, w->destroy, "wl_proxy_destroy") &&
            bindSymbol(lib, w->getVersion, "wl_proxy_get_version") &&
            bindSymbol(lib, w->registryInterface, "wl_registry_interface") &&
            bindSymbol(lib, w->seatInterface, "wl_seat_interface") &&
            bindSymbol(lib, w->keyboardInterface, "wl_keyboard_interface");
    return w;
  }();
  return *loaded;
}

WlDisplay* connectWayland() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  // Without this check, libwayland would try its default socket name, wayland-0.
  if (name == nullptr || *name == '\0') return nullptr;
  const WlLib& w = wl();
  if (!w.ok) return nullptr;
  return w.connect(nullptr);
}

WlProxy* wlRegistryOf(WlDisplay* display, WlHandler* handlers, void* data) {
  const WlLib& w = wl();
  // A wl_display is itself a proxy in libwayland, which this cast relies on.
  auto* d = reinterpret_cast<WlProxy*>(display);
  WlProxy* registry =
      w.marshalFlags(d, kWlDisplayGetRegistry, w.registryInterface, w.getVersion(d), 0, nullptr);
  // Attached before events are next dispatched, so no announced global is missed.
  if (registry != nullptr) w.addListener(registry, handlers, data);
  return registry;
}

WlProxy* wlBind(WlProxy* registry, std::uint32_t name, const WlInterface* iface,
                const char* ifaceName, std::uint32_t version) {
  // Bind's new object has no fixed type, so interface name and version also go on the wire; the
  // final null holds the new id's place.
  return wl().marshalFlags(registry, kWlRegistryBind, iface, version, 0, name, ifaceName, version,
                           nullptr);
}

}  // namespace qv
