// Keyboard layout: which xkb layouts the desktop user types under, and how each character is
// reached on them (a key of the keymap, or a dead key followed by one more key, as the
// desktop's compose table says).
//
// layoutInit fixes the layout at start-up when the user names one; otherwise it follows the
// layouts the desktop has in effect (see desktop/desktop.h) for the life of the process. Routes
// come from the keymap table (keymap/keymap.h), compiled inside the host from the keymap the
// desktop reports, or from the layout names, at start and after each change on the desktop
// watcher's thread; typing only reads the table in effect. Every function here is safe to call
// from any thread; the layout state is guarded by one mutex that is never held while a keymap
// is compiled.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "desktop/desktop.h"
#include "keymap/keymap.h"
#include "keymap/source.h"

namespace qv {

class LayoutDesktop;

// One key (the character's own), or two (the dead key, then the base character's key).
using LayoutRoute = KeyRoute;

// What the desktop reports: layout name, variant (may be empty) and where it came from.
// An empty layout means no source answered.
struct DetectedLayout {
  std::string layout;
  std::string variant;
  std::string source;
  bool operator==(const DetectedLayout&) const = default;
};

// Asks the desktop: "setxkbmap -query" (only with DISPLAY set), then gsettings
// org.gnome.desktop.input-sources "mru-sources" and "sources", then ~/.config/kxkbrc.
// Never fails: with no answer the layout is empty and the source is
// "no desktop layout source found".
DetectedLayout detectLayout();

// Splits "es(cat)", "es:cat" or "es" (surrounding blanks ignored).
LayoutParts splitLayout(std::string_view s);

// Start-up: pins the layout from the "-layout" value (empty when not given), else the
// environment variable QUORVEL_LAYOUT, with the xkb options of "-xkb-options" (else
// QUORVEL_XKB_OPTIONS) added; otherwise follows the desktop's keymap when one of the desktops
// reports it, else detectLayout, else "us". Compiles the keymap and logs one line saying how
// characters will be typed, naming the layout in effect. A pinned layout or options that
// cannot be compiled are an error (the message names the value and how to list valid ones),
// and nothing is set up; options without a pinned layout are an error too.
Status layoutInit(std::string layoutFlag, std::string optionsFlag = "");

// True for plain "us" in effect, and whenever characters go through the built-in US tables (no
// keymap could be compiled at all, or before layoutInit).
bool layoutIsUS();

// The layout as shown to the user: "es(cat)", "de", or "us" before layoutInit.
std::string layoutDisplayName();

// The layout in effect ("us" before layoutInit).
LayoutParts layoutCurrent();

// ---- The layouts of the desktop ---------------------------------------------------------

// What typing needs to know at one moment: the layouts configured (one when the layout is
// pinned or the desktop reports only one), the one in effect, whether the desktop can change
// it for a run of characters, and the keymap table whose layout i is layouts[i] (null: no
// keymap could be had, the built-in US tables type).
struct ActiveLayouts {
  std::vector<LayoutParts> layouts;
  std::size_t active = 0;
  bool canSwitch = false;
  std::shared_ptr<const KeymapTable> keymap;
  // layoutGeneration() when this was taken.
  std::uint64_t generation = 0;
  // The keys of our own bound for the text being typed (character -> Linux key code), routed
  // after the compose key and before the stand-ins; null where there are none.
  std::shared_ptr<const std::unordered_map<char32_t, std::uint16_t>> ownKeys;
};
ActiveLayouts layoutActive();

// The keys of our own of the desktop followed (desktop/own_keys.h); null where it offers
// none. The first time, and whenever the way changes (our device appears), logs
// "characters outside the keymap: " and the way in use.
std::shared_ptr<OwnKeys> layoutOwnKeys();

// Publishes the keys of our own bound for the next characters as part of the keymap in
// effect, under a new generation.
void layoutSetOwnKeys(std::unordered_map<char32_t, std::uint16_t> keys);

// Changes whenever the layouts, the one in effect or the keymap table change: a plan made
// under another generation is out of date.
std::uint64_t layoutGeneration();

// True for plain "us" (no variant), the layout of the built-in tables.
bool isPlainUS(const LayoutParts& l);

// The keymap the desktop applies to our device, as last reported (names, or keymap text).
KeymapSource layoutKeymapSource();

// Logs, once per layout in effect and character, that r is skipped: no configured layout has
// it (`holder` null), or `holder` has it but the desktop cannot switch to it for a moment.
void layoutNoteSkipped(char32_t r, const LayoutParts* holder);

// Logs, once per layout in effect and character, that r was typed as the stand-in `as`
// (see keymap/stand_in.h).
void layoutNoteStandIn(char32_t r, std::u32string_view as);

// Runs `f` (on the desktop watcher's thread) after each change of the layout in effect.
void layoutSetOnChange(std::function<void()> f);

// Notes that the built-in US tables cannot type r; logs it the first time only.
void layoutNoteUnreachable(char32_t r);

// ---- Seams for tests -------------------------------------------------------------------

// How the layout module reaches the system. Unset members use the real thing
// (qv::runCapture, the system's keymap data).
struct LayoutSystem {
  std::function<Result<std::string>(const std::vector<std::string>& argv)> run;
  // Stands in for the compile of a keymap (e.g. to make one fail, or to count builds).
  std::function<Result<std::shared_ptr<const KeymapTable>>(const KeymapSource& source)> build;
  // Stands in for the desktop probe of layoutInit (may return null: no desktop answers).
  std::function<std::unique_ptr<LayoutDesktop>()> desktop;
};

// Replaces the system access; returns the previous one. Pass {} to restore the real one.
LayoutSystem setLayoutSystemForTest(LayoutSystem system);

// Returns once the rechecks asked of the layout module's own thread have run.
void layoutWaitForRecheckForTest();

// Forgets the layout, the desktop, the keymap, the notes and the compose table, as at
// process start.
void resetLayoutForTest();

}  // namespace qv
