// Types sentences through the host's virtual keyboard under a wlroots compositor, as the host
// does for characters outside the seat's keymap: the keymap is the one the host reads from the
// seat (through its own Wayland reader), each character the seat's keymap has is typed on its
// key with its modifiers in the layout in effect, every other character on a spare key of our
// keymap. Then it checks that the host still takes the user's keymap for the seat's, although
// the compositor has handed it ours meanwhile.
//
//   wl_own_keys SENTENCE...   (or @ipc:COMMAND, a command to sway in between) prints one JSON line: {"uploads": N, "seat_keymap_kept": B,
//                             "active": I}; status 1 when something failed (said on stderr).
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/virtual_keyboard.h"

namespace {

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  std::unique_ptr<LayoutDesktop> layouts = openWaylandLayouts();
  if (!layouts) return fail("no Wayland compositor with a seat");
  const LayoutSetup setup = layouts->current();
  const auto* seatText = std::get_if<std::string>(&setup.keymap.keymap);
  if (seatText == nullptr || seatText->empty()) return fail("no keymap from the seat");
  layouts->watch([] {});

  std::unique_ptr<VirtualKeyboard> vk = VirtualKeyboard::open();
  if (!vk) return fail("the seat offers no virtual keyboard");

  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* km = xkb_keymap_new_from_string(ctx, seatText->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (km == nullptr) return fail("the seat's keymap does not compile");
  const auto group = static_cast<std::uint32_t>(setup.active);
  // The seat's characters in the layout in effect: code and modifiers of their lowest level.
  std::map<char32_t, VirtualKeyPress> seatKeys;
  for (xkb_keycode_t code = xkb_keymap_max_keycode(km); code >= xkb_keymap_min_keycode(km) && code > 0; --code) {
    for (xkb_level_index_t v = xkb_keymap_num_levels_for_key(km, code, group); v-- > 0;) {
      const xkb_keysym_t* syms = nullptr;
      xkb_mod_mask_t masks[4];
      if (xkb_keymap_key_get_syms_by_level(km, code, group, v, &syms) != 1 ||
          xkb_keymap_key_get_mods_for_level(km, code, group, v, masks, 4) < 1) {
        continue;
      }
      const char32_t ch = xkb_keysym_to_utf32(syms[0]);
      if (ch >= 0x20 && ch != 0x7F) seatKeys[ch] = VirtualKeyPress{code, masks[0], group};
    }
  }
  Result<std::vector<std::uint32_t>> spare = spareXkbKeycodes(*seatText);
  if (!spare) return fail(spare.error().text);

  std::vector<ExtraKey> extras;
  for (int a = 1; a < argc; ++a) {
    // "@ipc:COMMAND": a command to sway in between, as swaymsg sends it.
    if (std::string_view(argv[a]).starts_with("@ipc:")) {
      const std::string cmd = std::string("swaymsg -q -- ") + (argv[a] + 5);
      if (std::system(cmd.c_str()) != 0) return fail("swaymsg failed: " + cmd);
      continue;
    }
    // Bound keys stay bound while the new characters fit beside them; else every key is
    // given anew, past the reuse delay of keys of our own.
    const std::u32string sentence = decode(argv[a]);
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < sentence.size(); ++i) {
      const char32_t ch = sentence[i];
      if (!seatKeys.contains(ch) && sentence.find(ch) == i &&
          std::none_of(extras.begin(), extras.end(), [&](const ExtraKey& x) { return x.ch == ch; })) {
        ++fresh;
      }
    }
    if (extras.size() + fresh > spare->size()) {
      extras.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::vector<VirtualKeyPress> keys;
    for (char32_t ch : sentence) {
      if (auto it = seatKeys.find(ch); it != seatKeys.end()) {
        keys.push_back(it->second);
        continue;
      }
      auto e = std::find_if(extras.begin(), extras.end(), [&](const ExtraKey& x) { return x.ch == ch; });
      if (e == extras.end()) {
        if (extras.size() == spare->size()) return fail("more characters than spare keys");
        extras.push_back({(*spare)[extras.size()], ch});
        e = extras.end() - 1;
      }
      keys.push_back(VirtualKeyPress{e->code, 0, group});
    }
    Result<std::string> text = keymapWithExtraKeys(*seatText, extras);
    if (!text) return fail(text.error().text);
    if (Status s = vk->setKeymap(*text)) return fail(s->text);
    if (Status s = vk->type(keys)) return fail(s->text);
  }
  // The compositor hands every client our keymap once our keyboard types; the host's reader
  // gets it too and must keep the user's.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const LayoutSetup after = layouts->current();
  const auto* afterText = std::get_if<std::string>(&after.keymap.keymap);
  const bool kept = afterText != nullptr && *afterText == *seatText;
  std::printf("{\"uploads\": %zu, \"seat_keymap_kept\": %s, \"active\": %zu}\n", vk->uploads(),
              kept ? "true" : "false", after.active);
  xkb_keymap_unref(km);
  xkb_context_unref(ctx);
  return kept ? 0 : 1;
}
