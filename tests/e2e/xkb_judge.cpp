// The typing judge: libxkbcommon says what a layout can produce and what a run of device
// records types under it, as an application receives them (an xkb state for the keys, the
// locale's compose table for dead keys). It shares no code with the host's routing.
//
//   xkb_judge enumerate LAYOUT VARIANT LOCALE [OPTIONS]
//     One line per printable character the layout produces: "U+XXXX" and how ("key" for a
//     key at one of its levels, or "dead" for a dead key followed by one more key).
//   xkb_judge composed LAYOUT VARIANT LOCALE [OPTIONS]
//     One line "U+XXXX" per printable character the compose key gives (where the layout has
//     a key for Multi_key) followed by at most four keys of the layout.
//   xkb_judge replay LAYOUT VARIANT LOCALE EVENTS DELIMITER [OPTIONS]
//     Replays the 24-byte input-event records of the file EVENTS. A press of the Linux key
//     DELIMITER ends a segment; one line per segment: "seg" followed by the code points typed
//     in it (hexadecimal), then "pending" when a dead key was still waiting and "held" with
//     the keys other than the delimiter still down. Last line: "down" with every key still
//     down at the end.
// VARIANT "-" means none; OPTIONS is an xkb options list (none when left out).
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr xkb_keycode_t kMinKey = 1 + 8, kMaxKey = 255 + 8;  // the device's Linux keys 1..255

struct Keymap {
  xkb_context* ctx = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_compose_table* compose = nullptr;
  ~Keymap() {
    xkb_compose_table_unref(compose);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
  }
};

bool load(Keymap& k, const char* layout, const char* variant, const char* locale,
          const char* options) {
  k.ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (k.ctx == nullptr) return false;
  if (std::strncmp(layout, "file:", 5) == 0) {
    // A keymap as an X server holds it (xkbcomp's dump), options and remaps included.
    FILE* f = std::fopen(layout + 5, "r");
    if (f == nullptr) return false;
    k.keymap = xkb_keymap_new_from_file(k.ctx, f, XKB_KEYMAP_FORMAT_TEXT_V1,
                                        XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::fclose(f);
  } else {
    xkb_rule_names names{};
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = layout;
    names.variant = std::strcmp(variant, "-") == 0 ? "" : variant;
    names.options = options;
    k.keymap = xkb_keymap_new_from_names(k.ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  if (k.keymap == nullptr) {
    std::fprintf(stderr, "no keymap for %s(%s)\n", layout, variant);
    return false;
  }
  k.compose = xkb_compose_table_new_from_locale(k.ctx, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (k.compose == nullptr) {
    std::fprintf(stderr, "no compose table for %s\n", locale);
    return false;
  }
  return true;
}

// A character a user sees: not a control, format, surrogate, private-use, unassigned or
// line/paragraph separator code point.
bool printable(char32_t cp) {
  if (cp == 0 || cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

std::vector<char32_t> decodeUtf8(const char* s) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s);
  utf8proc_ssize_t len = static_cast<utf8proc_ssize_t>(std::strlen(s));
  while (len > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, len, &cp);
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++p;
      --len;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    len -= n;
  }
  return out;
}

bool isDead(xkb_keysym_t sym) {
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) < 0) return false;
  return std::strncmp(name, "dead_", 5) == 0;
}

int enumerate(const Keymap& k) {
  std::map<char32_t, std::string> chars;
  std::set<xkb_keysym_t> syms, deadSyms;
  for (xkb_keycode_t kc = kMinKey; kc <= kMaxKey; ++kc) {
    if (!xkb_keymap_key_get_name(k.keymap, kc)) continue;
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(k.keymap, kc, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* list = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(k.keymap, kc, 0, level, &list);
      if (n != 1) continue;
      syms.insert(list[0]);
      if (isDead(list[0])) deadSyms.insert(list[0]);
      const char32_t cp = xkb_keysym_to_utf32(list[0]);
      if (printable(cp)) chars.emplace(cp, "key");
    }
  }
  xkb_compose_state* st = xkb_compose_state_new(k.compose, XKB_COMPOSE_STATE_NO_FLAGS);
  for (xkb_keysym_t dead : deadSyms) {
    for (xkb_keysym_t second : syms) {
      xkb_compose_state_reset(st);
      xkb_compose_state_feed(st, dead);
      xkb_compose_state_feed(st, second);
      if (xkb_compose_state_get_status(st) != XKB_COMPOSE_COMPOSED) continue;
      char buf[64];
      xkb_compose_state_get_utf8(st, buf, sizeof buf);
      const std::vector<char32_t> cps = decodeUtf8(buf);
      if (cps.size() == 1 && printable(cps[0])) chars.emplace(cps[0], "dead");
    }
  }
  xkb_compose_state_unref(st);
  for (const auto& [cp, how] : chars) std::printf("U+%04X %s\n", static_cast<unsigned>(cp), how.c_str());
  return 0;
}

// Every keysym the layout's keys give at one of their levels.
std::set<xkb_keysym_t> layoutKeysyms(const Keymap& k) {
  std::set<xkb_keysym_t> syms;
  for (xkb_keycode_t kc = kMinKey; kc <= kMaxKey; ++kc) {
    if (!xkb_keymap_key_get_name(k.keymap, kc)) continue;
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(k.keymap, kc, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* list = nullptr;
      if (xkb_keymap_key_get_syms_by_level(k.keymap, kc, 0, level, &list) == 1) {
        syms.insert(list[0]);
      }
    }
  }
  return syms;
}

int composed(const Keymap& k) {
  const std::set<xkb_keysym_t> syms = layoutKeysyms(k);
  std::set<char32_t> chars;
  if (syms.count(XKB_KEY_Multi_key) != 0) {
    xkb_compose_state* st = xkb_compose_state_new(k.compose, XKB_COMPOSE_STATE_NO_FLAGS);
    // Depth first over the sequences still composing, each prefix fed afresh.
    std::vector<std::vector<xkb_keysym_t>> open{{XKB_KEY_Multi_key}};
    while (!open.empty()) {
      const std::vector<xkb_keysym_t> prefix = std::move(open.back());
      open.pop_back();
      for (xkb_keysym_t next : syms) {
        xkb_compose_state_reset(st);
        for (xkb_keysym_t s : prefix) xkb_compose_state_feed(st, s);
        if (xkb_compose_state_feed(st, next) != XKB_COMPOSE_FEED_ACCEPTED) continue;
        const xkb_compose_status status = xkb_compose_state_get_status(st);
        if (status == XKB_COMPOSE_COMPOSING && prefix.size() < 4) {
          std::vector<xkb_keysym_t> longer = prefix;
          longer.push_back(next);
          open.push_back(std::move(longer));
        } else if (status == XKB_COMPOSE_COMPOSED) {
          char buf[64];
          xkb_compose_state_get_utf8(st, buf, sizeof buf);
          const std::vector<char32_t> cps = decodeUtf8(buf);
          if (cps.size() == 1 && printable(cps[0])) chars.insert(cps[0]);
        }
      }
    }
    xkb_compose_state_unref(st);
  }
  for (char32_t cp : chars) std::printf("U+%04X\n", static_cast<unsigned>(cp));
  return 0;
}

int replay(const Keymap& k, const char* path, unsigned delimiter) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() % 24 != 0) {
    std::fprintf(stderr, "%zu bytes is no whole number of records\n", data.size());
    return 2;
  }
  xkb_state* state = xkb_state_new(k.keymap);
  xkb_compose_state* compose = xkb_compose_state_new(k.compose, XKB_COMPOSE_STATE_NO_FLAGS);
  std::set<unsigned> down;
  std::string segment = "seg";
  auto endSegment = [&] {
    if (xkb_compose_state_get_status(compose) == XKB_COMPOSE_COMPOSING) segment += " pending";
    std::string held;
    for (unsigned code : down) {
      if (code != delimiter) held += " " + std::to_string(code);
    }
    if (!held.empty()) segment += " held" + held;
    std::printf("%s\n", segment.c_str());
    segment = "seg";
    xkb_compose_state_reset(compose);
  };
  for (size_t off = 0; off < data.size(); off += 24) {
    std::uint16_t type, code;
    std::int32_t value;
    std::memcpy(&type, data.data() + off + 16, 2);
    std::memcpy(&code, data.data() + off + 18, 2);
    std::memcpy(&value, data.data() + off + 20, 4);
    if (type != 1) continue;  // EV_KEY only
    const xkb_keycode_t kc = code + 8u;
    if (value == 0) {
      down.erase(code);
      xkb_state_update_key(state, kc, XKB_KEY_UP);
      continue;
    }
    if (value != 1) continue;
    down.insert(code);
    if (code == delimiter) {
      endSegment();
      xkb_state_update_key(state, kc, XKB_KEY_DOWN);
      continue;
    }
    // As an application does: the key's symbol and text under the state before the press.
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, kc);
    char text[64] = {0};
    xkb_state_key_get_utf8(state, kc, text, sizeof text);
    xkb_state_update_key(state, kc, XKB_KEY_DOWN);
    if (xkb_compose_state_feed(compose, sym) == XKB_COMPOSE_FEED_IGNORED) continue;
    char composed[64] = {0};
    switch (xkb_compose_state_get_status(compose)) {
      case XKB_COMPOSE_COMPOSING:
        continue;
      case XKB_COMPOSE_COMPOSED:
        xkb_compose_state_get_utf8(compose, composed, sizeof composed);
        xkb_compose_state_reset(compose);
        break;
      case XKB_COMPOSE_CANCELLED:
        xkb_compose_state_reset(compose);
        continue;
      case XKB_COMPOSE_NOTHING:
        std::memcpy(composed, text, sizeof composed);
        break;
    }
    for (char32_t cp : decodeUtf8(composed)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, " %04X", static_cast<unsigned>(cp));
      segment += hex;
    }
  }
  if (segment != "seg") endSegment();
  std::string left = "down";
  for (unsigned code : down) left += " " + std::to_string(code);
  std::printf("%s\n", left.c_str());
  xkb_compose_state_unref(compose);
  xkb_state_unref(state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "enumerate") == 0) {
    Keymap k;
    if (!load(k, argv[2], argv[3], argv[4], argc >= 6 ? argv[5] : "")) return 2;
    return enumerate(k);
  }
  if (argc >= 5 && std::strcmp(argv[1], "composed") == 0) {
    Keymap k;
    if (!load(k, argv[2], argv[3], argv[4], argc >= 6 ? argv[5] : "")) return 2;
    return composed(k);
  }
  if (argc >= 7 && std::strcmp(argv[1], "replay") == 0) {
    Keymap k;
    if (!load(k, argv[2], argv[3], argv[4], argc >= 8 ? argv[7] : "")) return 2;
    return replay(k, argv[5], static_cast<unsigned>(std::stoul(argv[6])));
  }
  std::fprintf(stderr,
               "usage: xkb_judge enumerate LAYOUT VARIANT LOCALE [OPTIONS]\n"
               "       xkb_judge composed LAYOUT VARIANT LOCALE [OPTIONS]\n"
               "       xkb_judge replay LAYOUT VARIANT LOCALE EVENTS DELIMITER [OPTIONS]\n"
               "       (LAYOUT file:PATH: the keymap in PATH; VARIANT and OPTIONS ignored)\n");
  return 2;
}
