// A virtual keyboard of our own on a wlroots compositor (sway, Hyprland, labwc, river, Wayfire:
// a seat that offers zwp_virtual_keyboard_manager_v1), for characters no layout of the user
// types. Its keymap is the seat's keymap plus extra keys on spare keycodes, so it types the
// user's characters as the user's keyboard does and ours beside them, and it changes nothing
// of the user's keyboard: its layout and group stay where the user left them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

// The highest xkb keycode an extra key may have: XWayland refuses keycodes above 255.
inline constexpr std::uint32_t kMaxOwnXkbKeycode = 255;

// The xkb keycodes of `seatKeymap` (xkb text) that give no symbol at any level of any layout,
// within 9..255 and the keymap's own range, highest first: the codes an extra key may take
// without hiding a key of the user's. An error when the keymap does not compile.
Result<std::vector<std::uint32_t>> spareXkbKeycodes(std::string_view seatKeymap);

// One extra key: an xkb keycode (a spare one) and the character it gives at every level.
struct ExtraKey {
  std::uint32_t code = 0;
  char32_t ch = 0;
};

// The keymap of our virtual keyboard: `seatKeymap` as libxkbcommon writes it, with each extra
// key added (its keysym from xkb_utf32_to_keysym, one level, so no modifier changes it) and a
// mark that tells the text apart as ours (isOwnKeysKeymap). An error when the seat's keymap
// does not compile, a key is not spare in it, a code repeats, or a character has no keysym.
Result<std::string> keymapWithExtraKeys(std::string_view seatKeymap,
                                        std::span<const ExtraKey> extras);

// True for a keymap made by keymapWithExtraKeys, also once a compositor has compiled it and
// written it out again to hand it to its clients (sway hands a keyboard's keymap to every
// client when that keyboard types, our own wl_keyboard included).
bool isOwnKeysKeymap(std::string_view text);

// One key typed on the virtual keyboard: its xkb keycode, the modifier mask held around it
// and the layout (group) it is read in, both as indices of the keymap uploaded.
struct VirtualKeyPress {
  std::uint32_t code = 0;
  std::uint32_t mods = 0;
  std::uint32_t group = 0;
};

class VirtualKeyboard {
 public:
  // A connection to the compositor of WAYLAND_DISPLAY whose first seat offers virtual
  // keyboards; null when there is none. Nothing is created on the seat yet.
  static std::unique_ptr<VirtualKeyboard> open();
  ~VirtualKeyboard();
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // Makes `text` (xkb text) the keymap of our virtual keyboard, creating the keyboard the
  // first time (it then lives as long as this object); uploads nothing when it is the keymap
  // it has. Returns once the compositor has taken it.
  Status setKeymap(const std::string& text);

  // Taps each key in turn, its modifiers and layout sent with it, then leaves no modifier
  // held; returns once the compositor has read them all. An error before a keymap is set or
  // once the compositor has closed the connection.
  Status type(std::span<const VirtualKeyPress> keys);

  // Keymap uploads so far.
  std::size_t uploads() const { return uploads_; }

  struct Connection;

 private:
  explicit VirtualKeyboard(std::unique_ptr<Connection> c);
  Status sync();

  std::unique_ptr<Connection> c_;
  std::string keymap_;
  std::size_t uploads_ = 0;
};

}  // namespace qv

#include "desktop/own_keys.h"

namespace qv {

// Keys of our own on a wlroots compositor: the characters of the shared pool on spare keys of
// our virtual keyboard, whose keymap is `seatKeymap` (the user's, as the seat hands it) plus
// them. Null when the seat offers no virtual keyboards (GNOME, KDE, no Wayland at all) or the
// keymap does not compile. The virtual keyboard behind it is the host's one for its whole run,
// shared by every backend made here (a new one is made when the user's keymap changes).
std::unique_ptr<OwnKeys> openWlrootsOwnKeys(const std::string& seatKeymap);

}  // namespace qv
