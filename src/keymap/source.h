// Where a keymap comes from: either the xkb names a desktop keeps (rules, model, layouts,
// variants, options, as setxkbmap and console-setup take them), or the full keymap text a
// server or compositor hands out (xkb text format v1, which already carries every option and
// remap). Desktop sources report one of these; the keymap module compiles it into the table
// typing reads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// The names of an xkb keymap. `layout` and `variant` are comma-separated lists paired by
// position ("us,ru" with ",phonetic"); `options` is comma-separated ("lv3:caps_switch,
// compose:ralt"). Empty rules and model mean the library's defaults.
struct KeymapNames {
  std::string rules;
  std::string model;
  std::string layout;
  std::string variant;
  std::string options;
  bool operator==(const KeymapNames&) const = default;
};

// A keymap as a desktop reports it, and where it came from (for log lines, e.g.
// "X server keymap of Quorvel Virtual Input", "/etc/default/keyboard").
struct KeymapSource {
  std::variant<KeymapNames, std::string> keymap;  // names, or xkb keymap text
  std::string origin;
  // Linux key codes whose keys are the host's own (keys of our own set in our device's
  // keymap), not the desktop's: the table leaves them out, so a character they give now is
  // never taken for one of the keymap's.
  std::vector<std::uint16_t> ownCodes = {};
  bool operator==(const KeymapSource&) const = default;
};

}  // namespace qv
