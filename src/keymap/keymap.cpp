#include "keymap/keymap.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <tuple>
#include <utility>

#include <utf8proc.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include "base/utf8.h"
#include "keymap/compose.h"

namespace qv {
namespace {

// Combining mark ending a canonical decomposition -> the dead key that adds it.
struct DeadKeyEntry {
  char32_t mark;
  std::string_view keysym;
};
constexpr std::array<DeadKeyEntry, 13> kDeadKeys{{
    {0x0300, "dead_grave"},
    {0x0301, "dead_acute"},
    {0x0302, "dead_circumflex"},
    {0x0303, "dead_tilde"},
    {0x0304, "dead_macron"},
    {0x0306, "dead_breve"},
    {0x0307, "dead_abovedot"},
    {0x0308, "dead_diaeresis"},
    {0x030A, "dead_abovering"},
    {0x030B, "dead_doubleacute"},
    {0x030C, "dead_caron"},
    {0x0327, "dead_cedilla"},
    {0x0328, "dead_ogonek"},
}};

// Left Shift and Right Alt: the keys a desktop user knows as Shift and AltGr, taken before
// any other key that gives the same modifier.
constexpr std::uint16_t kPreferredShift = 42;
constexpr std::uint16_t kPreferredOther = 100;

// The library's messages are collected (errors only, bounded) so that a failed compile can
// say why, instead of going to the host's stderr.
constexpr std::size_t kMaxReason = 400;

void collectLog(xkb_context* ctx, xkb_log_level level, const char* format, va_list args) {
  auto* sink = static_cast<std::string*>(xkb_context_get_user_data(ctx));
  if (sink == nullptr || level > XKB_LOG_LEVEL_ERROR || sink->size() >= kMaxReason) return;
  char buf[256];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::string_view line(buf);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return;
  if (!sink->empty()) *sink += "; ";
  *sink += line.substr(0, kMaxReason - std::min(kMaxReason, sink->size()));
}

struct ContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateFree {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct ComposeTableFree {
  void operator()(xkb_compose_table* t) const { xkb_compose_table_unref(t); }
};
struct ComposeStateFree {
  void operator()(xkb_compose_state* s) const { xkb_compose_state_unref(s); }
};
using ContextPtr = std::unique_ptr<xkb_context, ContextFree>;
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapFree>;
using StatePtr = std::unique_ptr<xkb_state, StateFree>;
using ComposeTablePtr = std::unique_ptr<xkb_compose_table, ComposeTableFree>;
using ComposeStatePtr = std::unique_ptr<xkb_compose_state, ComposeStateFree>;

// A context that reads the system's xkb data only: the XKB_DEFAULT_* variables of the
// environment must not change what a desktop's names mean.
ContextPtr newContext(std::string* reasons) {
  ContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!ctx) return ctx;
  xkb_context_set_user_data(ctx.get(), reasons);
  xkb_context_set_log_fn(ctx.get(), collectLog);
  xkb_context_set_log_level(ctx.get(), XKB_LOG_LEVEL_ERROR);
  return ctx;
}

bool onDevice(xkb_keycode_t kc) {
  return kc >= 8u + kKeymapMinDeviceKey && kc <= 8u + kKeymapMaxDeviceKey;
}

std::uint16_t linuxCode(xkb_keycode_t kc) { return static_cast<std::uint16_t>(kc - 8); }

StatePtr stateOn(xkb_keymap* keymap, xkb_layout_index_t group) {
  StatePtr state(xkb_state_new(keymap));
  if (state) xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
  return state;
}

// The text an application reads from a route played on a fresh keyboard state locked to
// `group`, with the compose state an application keeps (when there is a compose table):
// empty when the keys give nothing whole (a dead key left pending, a cancelled sequence, a
// keysym without a character).
std::optional<std::u32string> play(xkb_keymap* keymap, xkb_compose_table* compose,
                                   xkb_layout_index_t group, const KeyRoute& route) {
  StatePtr state = stateOn(keymap, group);
  if (!state) return std::nullopt;
  ComposeStatePtr cs;
  if (compose != nullptr) cs.reset(xkb_compose_state_new(compose, XKB_COMPOSE_STATE_NO_FLAGS));
  std::u32string out;
  // One key goes down: its keysym under the state so far is what the application sees.
  auto press = [&](std::uint16_t code, bool produces) -> bool {
    const xkb_keycode_t kc = code + 8u;
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), kc);
    xkb_state_update_key(state.get(), kc, XKB_KEY_DOWN);
    // A modifier's keysym is passed over by compose (the feed is ignored).
    if (cs && xkb_compose_state_feed(cs.get(), sym) == XKB_COMPOSE_FEED_ACCEPTED) {
      switch (xkb_compose_state_get_status(cs.get())) {
        case XKB_COMPOSE_COMPOSING:
          return true;
        case XKB_COMPOSE_CANCELLED:
          return false;
        case XKB_COMPOSE_COMPOSED: {
          char buf[64];
          const int n = xkb_compose_state_get_utf8(cs.get(), buf, sizeof buf);
          xkb_compose_state_reset(cs.get());
          if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
          for (char32_t c : decodeRunes(std::string_view(buf, static_cast<std::size_t>(n))))
            out.push_back(c);
          return true;
        }
        case XKB_COMPOSE_NOTHING:
          break;
      }
    }
    if (!produces) return true;
    const std::uint32_t c = xkb_keysym_to_utf32(sym);
    if (c == 0) return false;
    out.push_back(static_cast<char32_t>(c));
    return true;
  };
  for (const keyPress& k : route) {
    const std::size_t n = k.holdCount();
    for (std::size_t i = 0; i < n; ++i) {
      if (!press(k.hold[i], false)) return std::nullopt;
    }
    if (!press(k.code, true)) return std::nullopt;
    xkb_state_update_key(state.get(), k.code + 8u, XKB_KEY_UP);
    for (std::size_t i = n; i-- > 0;) xkb_state_update_key(state.get(), k.hold[i] + 8u, XKB_KEY_UP);
  }
  if (cs && xkb_compose_state_get_status(cs.get()) == XKB_COMPOSE_COMPOSING) return std::nullopt;
  return out;
}

bool playsAs(xkb_keymap* keymap, xkb_compose_table* compose, xkb_layout_index_t group,
             const KeyRoute& route, char32_t r) {
  const std::optional<std::u32string> got = play(keymap, compose, group, route);
  return got && got->size() == 1 && (*got)[0] == r;
}

// The keysym a key gives with its held keys, on a fresh state locked to `group`.
xkb_keysym_t symOf(xkb_keymap* keymap, xkb_layout_index_t group, const keyPress& k) {
  StatePtr state = stateOn(keymap, group);
  if (!state) return XKB_KEY_NoSymbol;
  for (std::size_t i = 0, n = k.holdCount(); i < n; ++i)
    xkb_state_update_key(state.get(), k.hold[i] + 8u, XKB_KEY_DOWN);
  return xkb_state_key_get_one_sym(state.get(), k.code + 8u);
}

// The modifiers the host may hold for a level: the ones that choose shift levels. Control,
// Alt, the logo key and the locks would also reach the application as shortcuts or stick.
xkb_mod_mask_t forbiddenMods(xkb_keymap* keymap) {
  xkb_mod_mask_t out = 0;
  for (const char* name : {XKB_MOD_NAME_CTRL, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO,
                           XKB_MOD_NAME_CAPS, XKB_MOD_NAME_NUM}) {
    const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap, name);
    if (i != XKB_MOD_INVALID && i < 32) out |= xkb_mod_mask_t{1} << i;
  }
  return out;
}

// For each modifier bit, the key that sets exactly that bit while held, on layout `group`,
// as the keymap binds it (Shift, the third-level shift wherever an option put it, the
// fifth-level shift); 0 where no key does.
std::array<std::uint16_t, 32> modifierKeys(xkb_keymap* keymap, xkb_layout_index_t group) {
  std::array<std::uint16_t, 32> keys{};
  const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap);
       ++kc) {
    if (!onDevice(kc)) continue;
    StatePtr state = stateOn(keymap, group);
    if (!state) break;
    xkb_state_update_key(state.get(), kc, XKB_KEY_DOWN);
    const xkb_mod_mask_t held = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
    const xkb_mod_mask_t other = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LATCHED) |
                                 xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
    if (std::popcount(held) != 1 || other != 0) continue;
    if (xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) != group) continue;
    const int bit = std::countr_zero(held);
    const std::uint16_t code = linuxCode(kc);
    const std::uint16_t preferred =
        static_cast<xkb_mod_index_t>(bit) == shift ? kPreferredShift : kPreferredOther;
    if (keys[bit] == 0 || code == preferred) keys[bit] = code;
  }
  return keys;
}

// Keys a character is typed on only when the main keys cannot give it. The numeric keypad:
// programs may read its keys as something else (a terminal in application keypad mode sends
// them as escape sequences, games and editors bind them), so "(" or "*" from the keypad is not
// what the phone asked for there. The 102nd key (between left Shift and Z) exists only on ISO
// keyboards, and keymaps for other models give it other symbols or none.
bool isSecondaryKey(std::uint16_t code) {
  return (code >= 71 && code <= 83) || code == 55 || code == 96 || code == 98 || code == 117 ||
         code == 118 || code == 121 || code == 95 || code == 179 || code == 180 || code == 86;
}

// A candidate key for one character or keysym, ranked main keys before the secondary ones, then by the
// number of keys held, then by the order of the walk (lowest key code, lowest level).
struct Candidate {
  std::uint32_t what;  // character or keysym
  int held;
  std::size_t order;
  keyPress key;
};

void sortCandidates(std::vector<Candidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) {
    const bool ka = isSecondaryKey(a.key.code), kb = isSecondaryKey(b.key.code);
    return std::tie(a.what, ka, a.held, a.order) < std::tie(b.what, kb, b.held, b.order);
  });
}

std::string libraryReason(const std::string& reasons) {
  return reasons.empty() ? std::string("the keyboard library gave no reason") : reasons;
}

}  // namespace

std::optional<DeadKeySplit> deadKeyRoute(char32_t r) {
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(r))) return std::nullopt;
  std::string encoded;
  appendRune(encoded, r);
  // Canonical decompositions of one character are at most four code points long.
  std::array<utf8proc_int32_t, 8> buf{};
  const utf8proc_ssize_t n = utf8proc_decompose(
      reinterpret_cast<const utf8proc_uint8_t*>(encoded.data()),
      static_cast<utf8proc_ssize_t>(encoded.size()), buf.data(),
      static_cast<utf8proc_ssize_t>(buf.size()), UTF8PROC_DECOMPOSE);
  if (n != 2) return std::nullopt;
  for (const DeadKeyEntry& e : kDeadKeys) {
    if (static_cast<char32_t>(buf[1]) == e.mark) {
      return DeadKeySplit{static_cast<char32_t>(buf[0]), std::string(e.keysym)};
    }
  }
  return std::nullopt;
}

namespace {

// One entry of one of a layout's maps; empty when the layout or the entry is missing.
template <class Map>
std::optional<typename Map::mapped_type> lookup(const KeymapGroup* grp, Map KeymapGroup::*map,
                                                const typename Map::key_type& key) {
  if (grp == nullptr) return std::nullopt;
  const Map& m = grp->*map;
  if (auto it = m.find(key); it != m.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::optional<keyPress> KeymapTable::keyFor(std::size_t g, char32_t r) const {
  return lookup(group(g), &KeymapGroup::keys, r);
}

std::optional<keyPress> KeymapTable::keysymKey(std::size_t g, std::uint32_t keysym) const {
  return lookup(group(g), &KeymapGroup::keysyms, keysym);
}

std::optional<KeyRoute> KeymapTable::deadKeyRouteFor(std::size_t g, char32_t r) const {
  return lookup(group(g), &KeymapGroup::deadKeyRoutes, r);
}

std::optional<KeyRoute> KeymapTable::composeKeyRouteFor(std::size_t g, char32_t r) const {
  return lookup(group(g), &KeymapGroup::composeKeyRoutes, r);
}

class KeymapBuilder {
 public:
  KeymapBuilder(xkb_keymap* keymap, xkb_compose_table* compose, const ComposeTable* sequences,
                const std::vector<std::uint16_t>& ownCodes)
      : keymap_(keymap), compose_(compose), sequences_(sequences), ownCodes_(ownCodes) {}

  KeymapGroup build(xkb_layout_index_t group) {
    KeymapGroup out;
    if (const char* name = xkb_keymap_layout_get_name(keymap_, group)) out.name = name;
    walk(group, out);
    if (compose_ != nullptr && sequences_ != nullptr) {
      deadKeys(group, out);
      composeKey(group, out);
    }
    return out;
  }

  static void add(KeymapTable& table, KeymapGroup g) { table.groups_.push_back(std::move(g)); }

 private:
  // One walk over keys x levels of the layout, in the order of the walk.
  void walk(xkb_layout_index_t group, KeymapGroup& out) {
    const std::array<std::uint16_t, 32> modKeys = modifierKeys(keymap_, group);
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t forbidden = forbiddenMods(keymap_);
    StatePtr probe = stateOn(keymap_, group);
    if (!probe) return;
    std::vector<Candidate> chars;
    std::vector<Candidate> syms;
    std::size_t order = 0;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_);
         kc <= xkb_keymap_max_keycode(keymap_); ++kc) {
      if (!onDevice(kc) || std::find(ownCodes_.begin(), ownCodes_.end(), linuxCode(kc)) !=
                               ownCodes_.end()) {
        continue;
      }
      // The layout a key really uses when `group` is in effect (keys with fewer layouts
      // wrap or clamp as the keymap says).
      const xkb_layout_index_t layout = xkb_state_key_get_layout(probe.get(), kc);
      if (layout == XKB_LAYOUT_INVALID) continue;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, kc, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* symList = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, kc, layout, level, &symList) != 1) continue;
        const xkb_keysym_t sym = symList[0];
        std::array<xkb_mod_mask_t, 16> masks{};
        const std::size_t nMasks =
            xkb_keymap_key_get_mods_for_level(keymap_, kc, layout, level, masks.data(), masks.size());
        std::optional<keyPress> best;
        int bestHeld = 0;
        for (std::size_t m = 0; m < nMasks && m < masks.size(); ++m) {
          std::optional<keyPress> k = pressFor(linuxCode(kc), masks[m], modKeys, shift, forbidden);
          if (!k) continue;
          const int held = static_cast<int>(k->holdCount());
          if (!best || held < bestHeld) {
            best = k;
            bestHeld = held;
          }
        }
        if (!best) continue;
        ++order;
        syms.push_back(Candidate{sym, bestHeld, order, *best});
        const std::uint32_t c = xkb_keysym_to_utf32(sym);
        if (c >= 0x20 && c != 0x7F) chars.push_back(Candidate{c, bestHeld, order, *best});
      }
    }
    sortCandidates(chars);
    sortCandidates(syms);
    // The first candidate of each character that plays back as that character.
    for (const Candidate& c : chars) {
      const char32_t r = static_cast<char32_t>(c.what);
      if (out.keys.count(r) != 0) continue;
      if (playsAs(keymap_, compose_, group, KeyRoute{c.key}, r)) out.keys.emplace(r, c.key);
    }
    for (const Candidate& c : syms) {
      if (out.keysyms.count(c.what) != 0) continue;
      if (symOf(keymap_, group, c.key) == c.what) out.keysyms.emplace(c.what, c.key);
    }
  }

  // The key with the keys that set `mask`; empty when a modifier of the mask has no key, or
  // is one the host does not hold.
  static std::optional<keyPress> pressFor(std::uint16_t code, xkb_mod_mask_t mask,
                                          const std::array<std::uint16_t, 32>& modKeys,
                                          xkb_mod_index_t shift, xkb_mod_mask_t forbidden) {
    if ((mask & forbidden) != 0 || std::popcount(mask) > 3) return std::nullopt;
    keyPress k{code, {}};
    std::size_t n = 0;
    // Shift first, as a typist presses it, then the other shifts in modifier order.
    if (shift < 32 && (mask & (xkb_mod_mask_t{1} << shift)) != 0) {
      if (modKeys[shift] == 0) return std::nullopt;
      k.hold[n++] = modKeys[shift];
      mask &= ~(xkb_mod_mask_t{1} << shift);
    }
    while (mask != 0) {
      const int bit = std::countr_zero(mask);
      mask &= mask - 1;
      if (modKeys[bit] == 0 || modKeys[bit] == code) return std::nullopt;
      k.hold[n++] = modKeys[bit];
    }
    return k;
  }

  // The compose table's two-key sequences the layout can type, best first: through the
  // dead key of the character's own accent, then the fewest held keys, then the order of
  // the file; the first one that plays back as the character is kept.
  void deadKeys(xkb_layout_index_t group, KeymapGroup& out) {
    for (const auto& [r, sequences] : sequences_->allSequences()) {
      if (out.keys.count(r) != 0) continue;
      const std::optional<DeadKeySplit> own = deadKeyRoute(r);
      std::vector<std::tuple<bool, std::size_t, std::size_t, KeyRoute>> found;
      for (std::size_t i = 0; i < sequences.size(); ++i) {
        const DeadKeySequence& seq = sequences[i];
        const auto dead = out.keysyms.find(xkb_keysym_from_name(seq.dead.c_str(), XKB_KEYSYM_NO_FLAGS));
        if (dead == out.keysyms.end()) continue;
        const auto second =
            out.keysyms.find(xkb_keysym_from_name(seq.second.c_str(), XKB_KEYSYM_NO_FLAGS));
        if (second == out.keysyms.end()) continue;
        found.emplace_back(!(own && own->deadKeysym == seq.dead),
                           dead->second.holdCount() + second->second.holdCount(), i,
                           KeyRoute{dead->second, second->second});
      }
      std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
               std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
      });
      for (auto& f : found) {
        if (playsAs(keymap_, compose_, group, std::get<3>(f), r)) {
          out.deadKeyRoutes.emplace(r, std::move(std::get<3>(f)));
          break;
        }
      }
    }
  }

  // Where the layout binds the compose key: for each character still without a route, the
  // shortest sequence after it whose keys the layout has (fewest held keys, then the order of
  // the file), kept only when it plays back as the character.
  void composeKey(xkb_layout_index_t group, KeymapGroup& out) {
    const auto multi = out.keysyms.find(XKB_KEY_Multi_key);
    if (multi == out.keysyms.end()) return;
    const auto keyOf = [&out](const std::string& name) -> const keyPress* {
      const auto it = out.keysyms.find(xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS));
      return it == out.keysyms.end() ? nullptr : &it->second;
    };
    const KeysymModifierCount held = [&keyOf](const std::string& name) -> std::optional<int> {
      const keyPress* k = keyOf(name);
      if (k == nullptr) return std::nullopt;
      return static_cast<int>(k->holdCount());
    };
    for (const auto& [r, sequences] : sequences_->allComposeKeySequences()) {
      if (out.keys.count(r) != 0 || out.deadKeyRoutes.count(r) != 0) continue;
      const std::optional<std::vector<std::string>> chosen =
          chooseComposeKeySequence(sequences, held);
      if (!chosen) continue;
      KeyRoute route{multi->second};
      for (const std::string& name : *chosen) route.push_back(*keyOf(name));
      if (playsAs(keymap_, compose_, group, route, r)) out.composeKeyRoutes.emplace(r, route);
    }
  }

  xkb_keymap* keymap_;
  xkb_compose_table* compose_;
  const ComposeTable* sequences_;
  const std::vector<std::uint16_t>& ownCodes_;
};

namespace {

std::string namesText(const KeymapNames& n) {
  std::string out = n.layout;
  if (!n.variant.empty()) out += "(" + n.variant + ")";
  if (!n.model.empty()) out += " model " + n.model;
  if (!n.options.empty()) out += " options " + n.options;
  return out;
}

KeymapPtr compileNames(xkb_context* ctx, const KeymapNames& names) {
  xkb_rule_names rmlvo{};
  rmlvo.rules = names.rules.empty() ? nullptr : names.rules.c_str();
  rmlvo.model = names.model.empty() ? nullptr : names.model.c_str();
  rmlvo.layout = names.layout.c_str();
  rmlvo.variant = names.variant.c_str();
  // An empty list (not null): no options, whatever the library's defaults say.
  rmlvo.options = names.options.c_str();
  return KeymapPtr(xkb_keymap_new_from_names(ctx, &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

ComposeTablePtr replayCompose(xkb_context* ctx, const std::string& file,
                              const std::string& locale) {
  const std::string loc = locale.empty() ? std::string("C") : locale;
  if (!file.empty()) {
    if (FILE* f = std::fopen(file.c_str(), "re")) {
      ComposeTablePtr t(xkb_compose_table_new_from_file(ctx, f, loc.c_str(),
                                                        XKB_COMPOSE_FORMAT_TEXT_V1,
                                                        XKB_COMPOSE_COMPILE_NO_FLAGS));
      std::fclose(f);
      if (t) return t;
    }
  }
  return ComposeTablePtr(
      xkb_compose_table_new_from_locale(ctx, loc.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS));
}

}  // namespace

Result<std::shared_ptr<const KeymapTable>> buildKeymapTable(const KeymapSource& source,
                                                            const ComposeTable* compose,
                                                            const std::string& composeFile,
                                                            const std::string& composeLocale) {
  const auto start = std::chrono::steady_clock::now();
  std::string reasons;
  ContextPtr ctx = newContext(&reasons);
  if (!ctx) return Error{"the keyboard library could not start"};

  // Names: one keymap per layout of the list, each with the same model and options, so that
  // layout i of the desktop is layout i of the table whatever the library's group limit.
  std::vector<KeymapPtr> keymaps;
  if (const auto* names = std::get_if<KeymapNames>(&source.keymap)) {
    const std::vector<std::string> layouts = splitCommas(names->layout);
    const std::vector<std::string> variants = splitCommas(names->variant);
    for (std::size_t i = 0; i < layouts.size(); ++i) {
      KeymapNames one = *names;
      one.layout = layouts[i];
      one.variant = i < variants.size() ? variants[i] : std::string();
      if (one.layout.empty()) return Error{"an empty layout name in \"" + names->layout + "\""};
      reasons.clear();
      KeymapPtr km = compileNames(ctx.get(), one);
      if (!km) return Error{"\"" + namesText(one) + "\" cannot be compiled: " + libraryReason(reasons)};
      keymaps.push_back(std::move(km));
    }
  } else {
    const std::string& text = std::get<std::string>(source.keymap);
    KeymapPtr km(xkb_keymap_new_from_buffer(ctx.get(), text.data(), text.size(),
                                            XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!km) return Error{"the keymap text cannot be compiled: " + libraryReason(reasons)};
    keymaps.push_back(std::move(km));
  }

  ComposeTablePtr replay;
  if (compose != nullptr) replay = replayCompose(ctx.get(), composeFile, composeLocale);

  auto table = std::make_shared<KeymapTable>();
  table->origin = source.origin;
  for (const KeymapPtr& km : keymaps) {
    KeymapBuilder builder(km.get(), replay.get(), replay ? compose : nullptr, source.ownCodes);
    const xkb_layout_index_t groups = xkb_keymap_num_layouts(km.get());
    for (xkb_layout_index_t g = 0; g < groups; ++g) KeymapBuilder::add(*table, builder.build(g));
  }
  if (table->groupCount() == 0) return Error{"the keymap has no layout"};
  table->buildMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  return std::shared_ptr<const KeymapTable>(std::move(table));
}

Result<std::string> parseXkbOptions(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    const std::size_t colon = item.find(':');
    bool ok = colon != std::string_view::npos && colon > 0 && colon + 1 < item.size();
    for (std::size_t i = 0; ok && i < item.size(); ++i) {
      const char c = item[i];
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '+';
      ok = word || (i == colon);
    }
    if (!ok) return Error{"\"" + std::string(item) + "\" is not an xkb option (group:name, e.g. lv3:caps_switch)"};
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

namespace {

// Calls f(section, name, rest) for every entry line of an xkb rules listing: the section is
// the word after the last "!" header ("layout", "variant", "option"...), the name the first
// word of the line, the rest what follows it with blanks trimmed.
template <class F>
void forEachRulesEntry(std::string_view text, F&& f) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::string_view section;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (!line.empty() && line.front() == '!') {
      section = line.substr(1);
      while (!section.empty() && blank(section.front())) section.remove_prefix(1);
      continue;
    }
    std::size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !blank(line[end])) ++end;
    if (end == at) continue;
    std::string_view rest = line.substr(end);
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    f(section, line.substr(at, end - at), rest);
  }
}

std::optional<std::string> rulesListing() {
  // The rules the keymaps are compiled with, in the library's own data directory.
  std::string reasons;
  ContextPtr ctx = newContext(&reasons);
  std::optional<std::string> listing;
  for (unsigned i = 0; ctx && !listing && i < xkb_context_num_include_paths(ctx.get()); ++i) {
    if (const char* dir = xkb_context_include_path_get(ctx.get(), i)) {
      listing = readSmallFile(std::string(dir) + "/rules/evdev.lst");
    }
  }
  return listing;
}

}  // namespace

std::vector<std::string> optionsOfRulesList(std::string_view text) {
  std::vector<std::string> out;
  forEachRulesEntry(text, [&](std::string_view section, std::string_view name, std::string_view) {
    if (section == "option") out.emplace_back(name);
  });
  return out;
}

std::vector<RulesLayout> layoutsOfRulesList(std::string_view text) {
  std::vector<RulesLayout> out;
  forEachRulesEntry(text, [&](std::string_view section, std::string_view name, std::string_view rest) {
    if (section == "layout") {
      out.push_back(RulesLayout{std::string(name), "", std::string(rest)});
    } else if (section == "variant") {
      // "dvorak          us: English (Dvorak)": the variant, its layout, its description.
      const std::size_t colon = rest.find(": ");
      if (colon == std::string_view::npos || colon == 0) return;
      out.push_back(RulesLayout{std::string(rest.substr(0, colon)), std::string(name),
                                std::string(rest.substr(colon + 2))});
    }
  });
  return out;
}

std::vector<RulesLayout> systemRulesLayouts() {
  const std::optional<std::string> listing = rulesListing();
  return listing ? layoutsOfRulesList(*listing) : std::vector<RulesLayout>{};
}

std::vector<std::string> unknownXkbOptions(const std::string& options) {
  if (options.empty()) return {};
  const std::optional<std::string> listing = rulesListing();
  if (!listing) return {};
  const std::vector<std::string> known = optionsOfRulesList(*listing);
  if (known.empty()) return {};
  std::vector<std::string> unknown;
  for (const std::string& o : splitCommas(options)) {
    if (std::find(known.begin(), known.end(), o) == known.end()) unknown.push_back(o);
  }
  return unknown;
}

}  // namespace qv
