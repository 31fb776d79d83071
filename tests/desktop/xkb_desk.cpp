// The desktop side of the layout tests, judged with libxkbcommon, never with the host's code.
//
//   xkb_desk bridge EVENTS OUT [LATE_MS]
//                                Feeds the key records the host writes to its simulated device
//                                into the X server (XTest), as the server's own reading of the
//                                device would, and writes to OUT what a focused window receives
//                                from that device: each key press translated by libxkbcommon
//                                with the modifiers and the group the server had in effect for
//                                it, dead keys composed as an X application's input method
//                                does. Keys of any other keyboard reaching the window are left
//                                out. With LATE_MS, a server that reads the device late: each
//                                record is fed LATE_MS after the one before it, and no sooner
//                                than LATE_MS after it was written. OUT "-": no window of its
//                                own, the records go to whichever window has the focus.
//                                Prints "ready" once its window has the focus; runs until stdin
//                                closes.
//   xkb_desk second EVENTS FROM DEVICE
//                                The user's other keyboard: on the XInput slave DEVICE, presses
//                                and releases the key last released in the records from byte
//                                FROM on, as many times as those records release it, with its
//                                master's focus on the window the core keyboard types into.
//   xkb_desk keymaps DEVICE OUT  Watches the keymap of the XInput slave DEVICE as another X
//                                client sees it: for each keymap change the server reports for
//                                that device (XkbMapNotify) writes a line "TIME BOUND CODES" to
//                                OUT, TIME the server's time of the change in ms, BOUND how many
//                                keys have symbols then that had none when the watch began, and
//                                CODES how many distinct such keys there have been since.
//                                Prints "ready SPARE" once watching, SPARE the keys of DEVICE
//                                that had no symbol then (key codes 9 to 255); runs until stdin
//                                closes.
//   xkb_desk lock GROUP          Locks the X server's keyboard group (as a desktop's switcher).
//   xkb_desk group               Prints the X server's locked keyboard group (0 for the first
//                                layout), as a desktop's indicator shows it.
//   xkb_desk decode EVENTS LAYOUTS FROM GROUP [OFFSET:GROUP...]
//                                Prints the text that the records from byte FROM on type under
//                                the keymap of LAYOUTS ("us,ru"), starting on group GROUP and
//                                changing group where the device file had reached OFFSET.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Record {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
};

std::vector<Record> readRecords(const std::string& path, long from, long* end) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  std::vector<Record> out;
  char buf[24];
  long at = from;
  while (in.read(buf, 24)) {
    Record r{};
    std::memcpy(&r.type, buf + 16, 2);
    std::memcpy(&r.code, buf + 18, 2);
    std::memcpy(&r.value, buf + 20, 4);
    out.push_back(r);
    at += 24;
  }
  if (end) *end = at;
  return out;
}

xkb_keymap* keymapFor(xkb_context* ctx, const std::string& layouts, const std::string& variants) {
  xkb_rule_names names{"evdev", "pc105", layouts.c_str(), variants.c_str(), nullptr};
  return xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

std::string utf8Of(xkb_state* st, xkb_keycode_t key) {
  char buf[64];
  const int n = xkb_state_key_get_utf8(st, key, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// --- bridge ------------------------------------------------------------------------------

std::pair<std::string, std::string> rulesLayouts(Display* d) {
  Atom atom = XInternAtom(d, "_XKB_RULES_NAMES", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 1024, False, XA_STRING, &type,
                         &format, &items, &after, &data) == Success && data) {
    value.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '\0') {
      f.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  f.resize(5);
  return {f[2], f[3]};
}

// The XInput id of the device named `name` of kind `use` (XISlaveKeyboard...), and its
// master's id; -1 when the server has no such device.
std::pair<int, int> xiDevice(Display* d, const std::string& name, int use) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  std::pair<int, int> found{-1, -1};
  for (int i = 0; i < n; ++i) {
    if (info[i].use == use && name == info[i].name) found = {info[i].deviceid, info[i].attachment};
  }
  XIFreeDeviceInfo(info);
  return found;
}

bool haveXInput2(Display* d, int* opcode) {
  int event = 0, error = 0, major = 2, minor = 2;
  return XQueryExtension(d, "XInputExtension", opcode, &event, &error) &&
         XIQueryVersion(d, &major, &minor) == Success;
}

// The slave XTestFakeKeyEvent types on: the device the host's records are fed through.
constexpr const char* kXTestKeyboard = "Virtual core XTEST keyboard";

using Clock = std::chrono::steady_clock;

struct Pending {
  Record record;
  Clock::time_point due;
};

int bridge(const std::string& events, const std::string& outPath, int lateMs) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  int xiOpcode = 0;
  if (!haveXInput2(d, &xiOpcode)) return 2;
  const int ours = xiDevice(d, kXTestKeyboard, XISlaveKeyboard).first;
  if (ours < 0) return 2;
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_compose_table* composeTable =
      xkb_compose_table_new_from_locale(ctx, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (!composeTable) return 2;
  xkb_compose_state* compose = xkb_compose_state_new(composeTable, XKB_COMPOSE_STATE_NO_FLAGS);
  std::FILE* out = nullptr;
  if (outPath != "-") {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(d, w, StructureNotifyMask);
    // Device events name the slave a key came from, so a second keyboard's keys reaching
    // the same window are told apart from the host's.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, w, &mask, 1);
    XMapWindow(d, w);
    for (;;) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    out = std::fopen(outPath.c_str(), "ab");
    if (!out) return 2;
  }
  // The records are fed as they are read; on a loaded machine a press may wait for its
  // release longer than the repeat delay, which must not add characters the host never sent.
  XAutoRepeatOff(d);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  const auto late = std::chrono::milliseconds(lateMs);
  std::deque<Pending> queue;
  Clock::time_point lastDue{};
  std::map<std::string, xkb_keymap*> keymaps;
  long offset = 0;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    long end = offset;
    Clock::time_point now = Clock::now();
    for (const Record& r : readRecords(events, offset, &end)) {
      if (r.type != 1) continue;
      lastDue = std::max(now, lastDue) + late;
      queue.push_back({r, lastDue});
    }
    offset = end;
    while (!queue.empty() && queue.front().due <= now) {
      const Record& r = queue.front().record;
      XTestFakeKeyEvent(d, r.code + 8, r.value != 0, CurrentTime);
      queue.pop_front();
      // A late reader takes each record on its own.
      if (lateMs > 0) break;
    }
    XFlush(d);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode ||
          !XGetEventData(d, &ev.xcookie)) {
        continue;
      }
      const auto* key = static_cast<const XIDeviceEvent*>(ev.xcookie.data);
      if (ev.xcookie.evtype == XI_KeyPress && key->sourceid == ours && out) {
        const auto [layouts, variants] = rulesLayouts(d);
        xkb_keymap*& km = keymaps[layouts + "|" + variants];
        if (!km) km = keymapFor(ctx, layouts, variants);
        if (km) {
          xkb_state* st = xkb_state_new(km);
          const unsigned core = static_cast<unsigned>(key->mods.effective);
          const char* names[8] = {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CAPS, XKB_MOD_NAME_CTRL,
                                  "Mod1", "Mod2", "Mod3", "Mod4", "Mod5"};
          xkb_mod_mask_t mods = 0;
          for (int i = 0; i < 8; ++i) {
            if ((core & (1u << i)) == 0) continue;
            const xkb_mod_index_t idx = xkb_keymap_mod_get_index(km, names[i]);
            if (idx != XKB_MOD_INVALID) mods |= 1u << idx;
          }
          xkb_state_update_mask(st, mods, 0, 0, 0, 0,
                                static_cast<xkb_layout_index_t>(key->group.effective));
          const auto code = static_cast<xkb_keycode_t>(key->detail);
          std::string text;
          xkb_compose_state_feed(compose, xkb_state_key_get_one_sym(st, code));
          switch (xkb_compose_state_get_status(compose)) {
            case XKB_COMPOSE_NOTHING:
              text = utf8Of(st, code);
              break;
            case XKB_COMPOSE_COMPOSED: {
              char buf[64];
              const int n = xkb_compose_state_get_utf8(compose, buf, sizeof buf);
              if (n > 0) text.assign(buf, static_cast<size_t>(n));
              xkb_compose_state_reset(compose);
              break;
            }
            case XKB_COMPOSE_CANCELLED:
              xkb_compose_state_reset(compose);
              break;
            case XKB_COMPOSE_COMPOSING:
              break;
          }
          xkb_state_unref(st);
          std::fwrite(text.data(), 1, text.size(), out);
          std::fflush(out);
        }
      }
      XFreeEventData(d, &ev.xcookie);
    }
    int wait = 5;
    if (!queue.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - Clock::now());
      wait = static_cast<int>(std::clamp<long>(left.count(), 0, 5));
    }
    if (poll(fds, 2, wait) > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  if (out) std::fclose(out);
  for (auto& [names, km] : keymaps) xkb_keymap_unref(km);
  xkb_compose_state_unref(compose);
  xkb_compose_table_unref(composeTable);
  xkb_context_unref(ctx);
  XCloseDisplay(d);
  return 0;
}

int second(const std::string& events, long from, const std::string& device) {
  std::uint16_t last = 0;
  std::map<std::uint16_t, int> releases;
  for (const Record& r : readRecords(events, from, nullptr)) {
    if (r.type == 1 && r.value == 0) {
      last = r.code;
      ++releases[r.code];
    }
  }
  if (releases.empty()) return 1;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  int xiOpcode = 0;
  if (!haveXInput2(d, &xiOpcode)) return 2;
  const auto [slave, master] = xiDevice(d, device, XISlaveKeyboard);
  if (slave < 0) return 2;
  // The user types into the same window with this keyboard too.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  XISetFocus(d, master, focus, CurrentTime);
  XDevice* dev = XOpenDevice(d, static_cast<XID>(slave));
  if (!dev) return 2;
  for (int i = 0; i < releases[last]; ++i) {
    XTestFakeDeviceKeyEvent(d, dev, last + 8u, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceKeyEvent(d, dev, last + 8u, False, nullptr, 0, CurrentTime);
  }
  XSync(d, False);
  XCloseDevice(d, dev);
  XCloseDisplay(d);
  std::printf("%u %d\n", last, releases[last]);
  return 0;
}

// The keycodes of `device` with at least one symbol (those outside its range count as such:
// they are never spare).
std::vector<bool> keysWithSymbols(Display* d, int device) {
  std::vector<bool> out(256, true);
  XkbDescPtr desc = XkbGetMap(d, XkbKeySymsMask, static_cast<unsigned>(device));
  if (!desc) return out;
  for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
    out[static_cast<size_t>(kc)] = XkbKeyNumSyms(desc, kc) > 0;
  }
  XkbFreeKeyboard(desc, 0, True);
  return out;
}

int keymaps(const std::string& device, const std::string& outPath) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  int opcode = 0, xkbEvent = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &xkbEvent, &error, &major, &minor)) return 2;
  int xiOpcode = 0;
  if (!haveXInput2(d, &xiOpcode)) return 2;
  const int id = xiDevice(d, device, XISlaveKeyboard).first;
  if (id < 0) return 2;
  std::FILE* out = std::fopen(outPath.c_str(), "ab");
  if (!out) return 2;
  if (!XkbSelectEvents(d, static_cast<unsigned>(id), XkbMapNotifyMask, XkbMapNotifyMask)) {
    return 2;
  }
  const std::vector<bool> base = keysWithSymbols(d, id);
  std::vector<bool> ever(256, false);
  std::optional<XkbMapNotifyEvent> last;
  XSync(d, False);
  std::printf("ready %ld\n", std::count(base.begin() + 9, base.end(), false));
  std::fflush(stdout);
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != xkbEvent) continue;
      const auto& any = reinterpret_cast<const XkbAnyEvent&>(ev);
      if (any.xkb_type != XkbMapNotify || any.device != static_cast<unsigned>(id)) continue;
      // The server may report one change of a device's map twice (Xvfb 21 does, at times a
      // few milliseconds apart): a report the same as the one before it within 20 ms of
      // server time is the same change (keys of our own change at most every 200 ms).
      const auto& map = reinterpret_cast<const XkbMapNotifyEvent&>(ev);
      const auto same = [&](const XkbMapNotifyEvent& a) {
        return map.time - a.time <= 20 && a.changed == map.changed &&
               a.first_type == map.first_type && a.num_types == map.num_types &&
               a.first_key_sym == map.first_key_sym && a.num_key_syms == map.num_key_syms &&
               a.first_key_act == map.first_key_act && a.num_key_acts == map.num_key_acts;
      };
      if (last && same(*last)) continue;
      last = map;
      const std::vector<bool> now = keysWithSymbols(d, id);
      int bound = 0, codes = 0;
      for (size_t kc = 0; kc < now.size(); ++kc) {
        if (now[kc] && !base[kc]) {
          ++bound;
          ever[kc] = true;
        }
        codes += ever[kc] ? 1 : 0;
      }
      std::fprintf(out, "%lu %d %d\n", static_cast<unsigned long>(any.time), bound, codes);
      std::fflush(out);
    }
    if (poll(fds, 2, 100) > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  std::fclose(out);
  XCloseDisplay(d);
  return 0;
}

int lock(int group) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  if (!XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(group))) return 1;
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}

int group() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  XkbStateRec st{};
  const bool ok = XkbGetState(d, XkbUseCoreKbd, &st) == Success;
  XCloseDisplay(d);
  if (!ok) return 1;
  std::printf("%u\n", static_cast<unsigned>(st.locked_group));
  return 0;
}

int decode(int argc, char** argv) {
  const std::string events = argv[2];
  const long from = std::atol(argv[4]);
  xkb_layout_index_t group = static_cast<xkb_layout_index_t>(std::atoi(argv[5]));
  std::vector<std::pair<long, xkb_layout_index_t>> changes;
  for (int i = 6; i < argc; ++i) {
    const char* colon = std::strchr(argv[i], ':');
    if (!colon) return 2;
    changes.emplace_back(std::atol(argv[i]), std::atoi(colon + 1));
  }
  // LAYOUTS as "us(dvorak),ru": each layout with its variant in parentheses.
  std::string layouts, variants;
  for (std::string rest = argv[3]; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string one = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    std::string variant;
    if (const size_t open = one.find('('); open != std::string::npos && one.back() == ')') {
      variant = one.substr(open + 1, one.size() - open - 2);
      one.resize(open);
    }
    if (!layouts.empty()) {
      layouts += ',';
      variants += ',';
    }
    layouts += one;
    variants += variant;
  }
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* km = keymapFor(ctx, layouts, variants);
  if (!km) return 2;
  xkb_state* keys = xkb_state_new(km);  // the modifiers, driven by the key records alone
  xkb_state* st = xkb_state_new(km);    // the same modifiers on the group in effect
  std::string text;
  long at = from;
  for (const Record& r : readRecords(events, from, nullptr)) {
    for (const auto& [offset, g] : changes) {
      if (offset <= at) group = g;
    }
    if (r.type == 1) {
      const xkb_keycode_t key = r.code + 8;
      if (r.value != 0) {
        xkb_state_update_mask(st, xkb_state_serialize_mods(keys, XKB_STATE_MODS_DEPRESSED),
                              xkb_state_serialize_mods(keys, XKB_STATE_MODS_LATCHED),
                              xkb_state_serialize_mods(keys, XKB_STATE_MODS_LOCKED), 0, 0, group);
        text += utf8Of(st, key);
      }
      xkb_state_update_key(keys, key, r.value != 0 ? XKB_KEY_DOWN : XKB_KEY_UP);
    }
    at += 24;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  xkb_state_unref(st);
  xkb_state_unref(keys);
  xkb_keymap_unref(km);
  xkb_context_unref(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bridge" && (argc == 4 || argc == 5)) {
    return bridge(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 0);
  }
  if (mode == "second" && argc == 5) return second(argv[2], std::atol(argv[3]), argv[4]);
  if (mode == "keymaps" && argc == 4) return keymaps(argv[2], argv[3]);
  if (mode == "lock" && argc == 3) return lock(std::atoi(argv[2]));
  if (mode == "group" && argc == 2) return group();
  if (mode == "decode" && argc >= 6) return decode(argc, argv);
  std::fprintf(stderr, "usage: xkb_desk bridge EVENTS OUT [LATE_MS] | second EVENTS FROM DEVICE | "
               "keymaps DEVICE OUT | lock GROUP | group | decode ...\n");
  return 2;
}
