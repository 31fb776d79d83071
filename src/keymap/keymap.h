// The keymap typing goes through: an xkb keymap compiled with libxkbcommon, walked once into
// an immutable reverse table (character -> the keys that give it, per layout of the keymap).
//
// Every key the table offers comes from the keymap itself: the key bound to the character's
// keysym at some shift level, and the keys that give that level's modifiers (Shift, the
// third and fifth level shifts, wherever the keymap binds them). Characters without a key
// of their own get a dead-key route from the desktop's compose table, else, where the keymap
// binds the compose key (Multi_key), the shortest sequence after it. Each route is played
// through a fresh keyboard state and compose state of the same keymap before it enters the
// table, exactly as an application on the desktop reads the keys: a route that does not give
// back its character is left out, so the host never types one.
//
// Building takes milliseconds and happens at start and after a change of the desktop's
// keymap, never while typing; lookups afterwards are hash lookups on plain data, safe from
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "keymap/source.h"

namespace qv {

class ComposeTable;

// One key of a route: the Linux key code (xkb keycode minus 8) to tap, and the keys to hold
// down around it, in the order they are pressed (0 ends the list).
struct keyPress {
  std::uint16_t code = 0;
  std::array<std::uint16_t, 3> hold{};
  bool operator==(const keyPress&) const = default;

  std::size_t holdCount() const {
    std::size_t n = 0;
    while (n < hold.size() && hold[n] != 0) ++n;
    return n;
  }
};

// One key (the character's own), or several in order (a dead key, then the second key).
using KeyRoute = std::vector<keyPress>;

// Linux key codes the virtual device declares: a route never names any other.
inline constexpr std::uint16_t kKeymapMinDeviceKey = 1;
inline constexpr std::uint16_t kKeymapMaxDeviceKey = 255;

// A precomposed character split into its base character and the dead key's keysym name.
struct DeadKeySplit {
  char32_t base = 0;
  std::string deadKeysym;
  bool operator==(const DeadKeySplit&) const = default;
};

// A character whose canonical decomposition is a base character and one accent that a dead
// key adds, e.g. U+00E9 -> ('e', "dead_acute"). Empty otherwise. A dead-key route through
// the character's own accent is preferred over any other the compose table offers.
std::optional<DeadKeySplit> deadKeyRoute(char32_t r);

// The routes of one layout (xkb group) of a keymap.
struct KeymapGroup {
  std::string name;  // the layout's name in the keymap, e.g. "German"
  std::unordered_map<char32_t, keyPress> keys;        // one key (with held keys) per character
  std::unordered_map<std::uint32_t, keyPress> keysyms;  // the same by keysym (dead keys, ...)
  std::unordered_map<char32_t, KeyRoute> deadKeyRoutes;  // a dead key, then a second key
  // The compose key, then the keys of the shortest sequence after it (where the layout binds
  // Multi_key), for characters with neither a key nor a dead-key route.
  std::unordered_map<char32_t, KeyRoute> composeKeyRoutes;
};

class KeymapTable {
 public:
  std::size_t groupCount() const { return groups_.size(); }
  const KeymapGroup* group(std::size_t g) const {
    return g < groups_.size() ? &groups_[g] : nullptr;
  }

  // The key that gives r by itself on layout g, with the keys to hold; empty when none.
  std::optional<keyPress> keyFor(std::size_t g, char32_t r) const;
  // The key of a keysym on layout g (e.g. Multi_key, a dead key); empty when none.
  std::optional<keyPress> keysymKey(std::size_t g, std::uint32_t keysym) const;
  // A dead key and its second key that give r on layout g; empty when none.
  std::optional<KeyRoute> deadKeyRouteFor(std::size_t g, char32_t r) const;
  // The compose key and the sequence after it that give r on layout g; empty when none.
  std::optional<KeyRoute> composeKeyRouteFor(std::size_t g, char32_t r) const;

  // Where the keymap came from, for log lines.
  std::string origin;
  // Wall time of the compile, the walk and the replays, in microseconds.
  std::int64_t buildMicros = 0;

 private:
  friend class KeymapBuilder;
  std::vector<KeymapGroup> groups_;
};

// Compiles a keymap and builds its table. Names go through the xkb rules (the library's own
// rules and model when empty; the environment's XKB_DEFAULT_* are never read); text is a
// full xkb keymap. `compose`, when given, is the desktop's compose table, for the dead-key
// and compose-key routes; `composeFile` and `composeLocale` name the same table for the replay (empty: the
// locale's table). The error names what could not be compiled and the library's reason.
Result<std::shared_ptr<const KeymapTable>> buildKeymapTable(const KeymapSource& source,
                                                            const ComposeTable* compose,
                                                            const std::string& composeFile,
                                                            const std::string& composeLocale);

// Splits an xkb options list given by a user ("lv3:caps_switch, compose:ralt"): blanks
// around each item dropped, empty items left out. An item that is not a group name, a
// colon and an option name made of letters, digits and "_-+" is refused, naming the item.
Result<std::string> parseXkbOptions(std::string_view text);

// The option names of an xkb rules listing (the "! option" section of e.g. evdev.lst: one
// name per line, then its description). A listing without that section gives none.
std::vector<std::string> optionsOfRulesList(std::string_view text);

// A layout or variant of an xkb rules listing with its description ("de", "", "German";
// "us", "dvorak", "English (Dvorak)"): the description is the layout's name inside a keymap,
// which is all a compositor's keymap and its settings tell of it.
struct RulesLayout {
  std::string layout;
  std::string variant;
  std::string description;
  bool operator==(const RulesLayout&) const = default;
};

// The "! layout" and "! variant" sections of a rules listing, in their order.
std::vector<RulesLayout> layoutsOfRulesList(std::string_view text);

// The same of the system's rules listing (evdev.lst); empty when it cannot be read.
std::vector<RulesLayout> systemRulesLayouts();

// The options of a parsed list that the system's xkb rules do not know: the keyboard library
// ignores those without a word, so a misspelt option would change nothing. Empty as well when
// the rules listing cannot be read (nothing to check against).
std::vector<std::string> unknownXkbOptions(const std::string& options);

}  // namespace qv
