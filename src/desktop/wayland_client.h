// libwayland-client, loaded at run time like libX11 so that a machine without it still runs,
// and the few pieces of the core protocol the host speaks through it. Protocol stubs are
// written out over wl_proxy_marshal_flags (libwayland >= 1.20) rather than generated, since a
// generated stub would link the library in.
#pragma once

#include <cstdint>

namespace qv {

// libwayland-client's types, opaque here.
struct WlDisplay;
struct WlProxy;
struct WlInterface;
struct WlArray;

using WlHandler = void (*)();

// libwayland's description of a protocol interface (struct wl_message / wl_interface, a
// stable ABI), for the interfaces the host writes out itself; passed as a WlInterface.
struct WlMessageDef {
  const char* name;
  const char* signature;
  const WlInterface** types;
};
struct WlInterfaceDef {
  const char* name;
  int version;
  int methodCount;
  const WlMessageDef* methods;
  int eventCount;
  const WlMessageDef* events;
  const WlInterface* get() const { return reinterpret_cast<const WlInterface*>(this); }
};

struct WlLib {
  WlDisplay* (*connect)(const char*) = nullptr;
  void (*disconnect)(WlDisplay*) = nullptr;
  int (*getFd)(WlDisplay*) = nullptr;
  int (*roundtrip)(WlDisplay*) = nullptr;
  int (*dispatchPending)(WlDisplay*) = nullptr;
  int (*prepareRead)(WlDisplay*) = nullptr;
  int (*readEvents)(WlDisplay*) = nullptr;
  void (*cancelRead)(WlDisplay*) = nullptr;
  int (*flush)(WlDisplay*) = nullptr;
  int (*getError)(WlDisplay*) = nullptr;
  WlProxy* (*marshalFlags)(WlProxy*, std::uint32_t, const WlInterface*, std::uint32_t,
                           std::uint32_t, ...) = nullptr;
  int (*addListener)(WlProxy*, WlHandler*, void*) = nullptr;
  void (*destroy)(WlProxy*) = nullptr;
  std::uint32_t (*getVersion)(WlProxy*) = nullptr;
  const WlInterface* registryInterface = nullptr;
  const WlInterface* seatInterface = nullptr;
  const WlInterface* keyboardInterface = nullptr;
  bool ok = false;
};

// The library, loaded on first use (ok is false when it is not installed).
const WlLib& wl();

// Request numbers of the core protocol, and its constants.
inline constexpr std::uint32_t kWlDisplayGetRegistry = 1;
inline constexpr std::uint32_t kWlRegistryBind = 0;
inline constexpr std::uint32_t kWlSeatGetKeyboard = 1;
inline constexpr std::uint32_t kWlSeatCapabilityKeyboard = 2;

// A connection to the compositor named by WAYLAND_DISPLAY; null when there is none or the
// library is missing.
WlDisplay* connectWayland();

// The display's registry, its listener `handlers` (global, global_remove) called with `data`.
WlProxy* wlRegistryOf(WlDisplay* display, WlHandler* handlers, void* data);

// Binds the global `name` announced on `registry` as `iface` (named `ifaceName`) at `version`.
WlProxy* wlBind(WlProxy* registry, std::uint32_t name, const WlInterface* iface,
                const char* ifaceName, std::uint32_t version);

}  // namespace qv
