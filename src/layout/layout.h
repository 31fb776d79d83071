// Keyboard layout: which xkb layout the desktop user types under, and how each character is
// reached on it (a direct key, or a dead key followed by one more key, as the desktop's
// compose table says).
//
// layoutInit fixes the layout at start-up when the user names one; otherwise it follows the
// layout the desktop has in effect (see layout/desktop.h) for the life of the process. Routes
// are asked for a layout given explicitly (layoutSequenceIn) or for the layout in effect
// (layoutSequence). Keys are asked from the xkbcommon tool "xkbcli"; each of its answers is
// cached per layout by keysym, and each route per layout by character, for the life of the
// process. Every function here is safe to call from any
// thread; the layout state and the caches are guarded by one mutex that is never held while
// an external program runs.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

class LayoutDesktop;

// Modifier bits that occur in layout routes (same bits as the "mods" of messages).
inline constexpr int kLayoutModShift = 2;
inline constexpr int kLayoutModAltGr = 16;

// One key of a layout route: a Linux key code (xkb keycode minus 8) and the modifiers to
// hold around it (only Shift 2 and AltGr 16 occur). The AltGr bit stands for the layout's
// third shift level, which is pressed with the key the layout binds to ISO_Level3_Shift:
// `level3Key` (Right Alt on most layouts, another key where Right Alt is a plain Alt).
// It is set exactly when `mods` holds the AltGr bit.
struct keyPress {
  std::uint16_t code = 0;
  int mods = 0;
  std::uint16_t level3Key = 0;
  bool operator==(const keyPress&) const = default;
};

// The Right Alt key, which most layouts bind to ISO_Level3_Shift.
inline constexpr std::uint16_t kLayoutRightAlt = 100;

// One key (the character's own), or two (the dead key, then the base character's key).
using LayoutRoute = std::vector<keyPress>;

// What the desktop reports: layout name, variant (may be empty) and where it came from.
// An empty layout means no source answered.
struct DetectedLayout {
  std::string layout;
  std::string variant;
  std::string source;
  bool operator==(const DetectedLayout&) const = default;
};

// A layout: an xkb layout name and variant (may be empty), as given by the user ("es(cat)")
// or the desktop; routes are cached per layout.
struct LayoutParts {
  std::string layout;
  std::string variant;
  bool operator==(const LayoutParts&) const = default;
  auto operator<=>(const LayoutParts&) const = default;
};

// A precomposed character split into its base character and the dead key's keysym name.
struct DeadKeySplit {
  char32_t base = 0;
  std::string deadKeysym;
  bool operator==(const DeadKeySplit&) const = default;
};

// Asks the desktop: "setxkbmap -query" (only with DISPLAY set), then gsettings
// org.gnome.desktop.input-sources "mru-sources" and "sources", then ~/.config/kxkbrc.
// Never fails: with no answer the layout is empty and the source is
// "no desktop layout source found".
DetectedLayout detectLayout();

// Splits "es(cat)", "es:cat" or "es" (surrounding blanks ignored).
LayoutParts splitLayout(std::string_view s);

// Start-up: pins the layout from the "-layout" value (empty when not given), else the
// environment variable QUORVEL_LAYOUT; otherwise follows the desktop's layouts when one of
// the desktops reports them, else detectLayout, else "us"; looks "xkbcli" up on PATH once;
// logs one line saying how characters will be typed, naming the layout in effect.
void layoutInit(std::string layoutFlag);

// True when characters go through the built-in US tables: no layout yet, plain "us", or a
// non-US layout without the xkbcli tool.
bool layoutIsUS();

// True when the layout tool was found at start-up.
bool layoutToolFound();

// The layout as shown to the user: "es(cat)", "de", or "us" before layoutInit.
std::string layoutDisplayName();

// The layout in effect ("us" before layoutInit).
LayoutParts layoutCurrent();

// The key of "xkbcli how-to-type" under a layout for a code point written as "0x%04X"
// (keysym false) or a keysym name (keysym true). Empty when the tool is not installed,
// fails, or offers no key the virtual device can press with modifiers it can give. The tool
// runs once per layout and keysym; later asks are answered from the cache.
std::optional<keyPress> xkbQueryFor(const LayoutParts& layout, const std::string& arg,
                                    bool keysym);
// The same under the layout in effect.
std::optional<keyPress> xkbQuery(const std::string& arg, bool keysym);

// The key a layout binds to ISO_Level3_Shift, found once per layout: Right Alt when the
// layout binds it, else the first such key without modifiers. Empty when no key of the
// virtual device gives the third level.
std::optional<std::uint16_t> layoutLevel3Key(const LayoutParts& layout);

// Picks one key from the tool's table: rows whose modifiers are only Shift and Mod5 (the
// third level, usable only when `level3Key` is not 0) and whose Linux key code lies in
// 1..255 (the keys the virtual device declares); the row with the fewest modifiers wins, the
// first among equals.
std::optional<keyPress> parseHowToType(std::string_view output, std::uint16_t level3Key);

// A character whose canonical decomposition is a base character and one accent that a dead
// key adds, e.g. U+00E9 -> ('e', "dead_acute"). Empty otherwise.
std::optional<DeadKeySplit> deadKeyRoute(char32_t r);

// The route for a character under the layout in effect, cached after the first request.
// Empty when the layout has no way to type it (logged once per character).
std::optional<LayoutRoute> layoutSequence(char32_t r);

// The route for a character under `layout`, cached per layout: the key for its code point,
// else the key for its Unicode keysym name, else the dead key and second key of the compose
// table's two-key sequence for it with the fewest modifiers (without a readable compose
// table: the dead key for its accent and its base character). Logs nothing. `firstMiss`,
// when given, is set to true when this call found out that the layout cannot type r.
std::optional<LayoutRoute> layoutSequenceIn(const LayoutParts& layout, char32_t r,
                                            bool* firstMiss = nullptr);

// ---- The layouts of the desktop ---------------------------------------------------------

// What typing needs to know at one moment: the layouts configured (one when the layout is
// pinned or the desktop reports only one), the one in effect, whether the desktop can change
// it for a run of characters, and whether xkbcli is installed.
struct ActiveLayouts {
  std::vector<LayoutParts> layouts;
  std::size_t active = 0;
  bool canSwitch = false;
  bool tool = false;
};
ActiveLayouts layoutActive();

// True for plain "us" (no variant), the layout of the built-in tables.
bool isPlainUS(const LayoutParts& l);

// Puts configured layout `index` in effect for one run of characters. False (logged) when
// the desktop refused; then nothing of the run may be typed.
bool layoutBeginSwitch(std::size_t index);

// Waits until the desktop has taken in the run, whose last released key is `lastCode`, then
// puts the layout the user had back in effect.
void layoutEndSwitch(std::uint16_t lastCode);

// Logs, once per layout in effect and character, that r is skipped: no configured layout has
// it (`holder` null), or `holder` has it but the desktop cannot switch to it for a moment.
void layoutNoteSkipped(char32_t r, const LayoutParts* holder);

// Logs, once per layout in effect and character, that r was typed as the stand-in `as`
// (see keymap/stand_in.h).
void layoutNoteStandIn(char32_t r, std::u32string_view as);

// Runs `f` (on the desktop watcher's thread) after each change of the layout in effect.
void layoutSetOnChange(std::function<void()> f);

// Notes that the US tables cannot type r; logs it the first time only.
void layoutNoteUnreachable(char32_t r);

// ---- Seams for tests -------------------------------------------------------------------

// How the layout module reaches the system. Unset members use the real thing
// (qv::runCapture, qv::lookPath).
struct LayoutSystem {
  std::function<Result<std::string>(const std::vector<std::string>& argv)> run;
  std::function<std::optional<std::string>(const std::string& name)> lookPath;
  // Stands in for the desktop probe of layoutInit (may return null: no desktop answers).
  std::function<std::unique_ptr<LayoutDesktop>()> desktop;
};

// Replaces the system access; returns the previous one. Pass {} to restore the real one.
LayoutSystem setLayoutSystemForTest(LayoutSystem system);

// Forgets the layout, the desktop, the tool's path, every cache and the compose table, as at
// process start.
void resetLayoutForTest();

}  // namespace qv
