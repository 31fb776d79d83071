// The desktop side of the layout tests, judged with libxkbcommon, never with the host's code.
//
//   xkb_desk bridge EVENTS OUT   Feeds the key records the host writes to its simulated device
//                                into the X server (XTest), as the server's own reading of the
//                                device would, and writes to OUT what a focused window receives:
//                                each key press translated by libxkbcommon with the modifiers
//                                and the group the server had in effect for it. Prints "ready"
//                                once its window has the focus; runs until stdin closes.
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
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

int bridge(const std::string& events, const std::string& outPath) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(d, w);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  // The records are fed as they are read; on a loaded machine a press may wait for its
  // release longer than the repeat delay, which must not add characters the host never sent.
  XAutoRepeatOff(d);
  XSync(d, False);
  std::FILE* out = std::fopen(outPath.c_str(), "ab");
  if (!out) return 2;
  std::printf("ready\n");
  std::fflush(stdout);

  std::map<std::string, xkb_keymap*> keymaps;
  long offset = 0;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    long end = offset;
    for (const Record& r : readRecords(events, offset, &end)) {
      if (r.type == 1) XTestFakeKeyEvent(d, r.code + 8, r.value != 0, CurrentTime);
    }
    offset = end;
    XFlush(d);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != KeyPress) continue;
      const auto [layouts, variants] = rulesLayouts(d);
      xkb_keymap*& km = keymaps[layouts + "|" + variants];
      if (!km) km = keymapFor(ctx, layouts, variants);
      if (!km) continue;
      xkb_state* st = xkb_state_new(km);
      const unsigned core = ev.xkey.state;
      const char* names[8] = {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CAPS, XKB_MOD_NAME_CTRL, "Mod1",
                              "Mod2", "Mod3", "Mod4", "Mod5"};
      xkb_mod_mask_t mods = 0;
      for (int i = 0; i < 8; ++i) {
        if ((core & (1u << i)) == 0) continue;
        const xkb_mod_index_t idx = xkb_keymap_mod_get_index(km, names[i]);
        if (idx != XKB_MOD_INVALID) mods |= 1u << idx;
      }
      xkb_state_update_mask(st, mods, 0, 0, 0, 0, (core >> 13) & 3);
      const std::string text = utf8Of(st, ev.xkey.keycode);
      xkb_state_unref(st);
      std::fwrite(text.data(), 1, text.size(), out);
      std::fflush(out);
    }
    if (poll(fds, 2, 5) > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  std::fclose(out);
  for (auto& [names, km] : keymaps) xkb_keymap_unref(km);
  xkb_context_unref(ctx);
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
  if (mode == "bridge" && argc == 4) return bridge(argv[2], argv[3]);
  if (mode == "lock" && argc == 3) return lock(std::atoi(argv[2]));
  if (mode == "group" && argc == 2) return group();
  if (mode == "decode" && argc >= 6) return decode(argc, argv);
  std::fprintf(stderr, "usage: xkb_desk bridge EVENTS OUT | lock GROUP | group | decode ...\n");
  return 2;
}
