// The desktop's own view of its keyboard layouts: every layout the user has configured, the
// one in effect right now, news when that changes and, where the desktop has a documented
// way to do it, a brief change of the layout in effect so that one run of characters can be
// typed on a layout the user is not on.
//
// These desktops answer: the X server (layout list from its rules names, the group from its
// keyboard state, libX11 loaded at run time), GNOME (org.gnome.desktop.input-sources through
// GSettings), KDE Plasma (org.kde.keyboard on the session bus), any other Wayland compositor
// (the keymap it sends to its clients; sway's and Hyprland's IPC for the layout in effect)
// and the console (console-setup's file).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/own_keys.h"
#include "keymap/keymap.h"
#include "keymap/source.h"

namespace qv {

// A layout: an xkb layout name and variant (may be empty), as given by the user ("es(cat)")
// or the desktop.
struct LayoutParts {
  std::string layout;
  std::string variant;
  bool operator==(const LayoutParts&) const = default;
  auto operator<=>(const LayoutParts&) const = default;
};

// The layouts configured on the desktop, in its order, which of them is in effect, and the
// keymap the desktop applies to our device (its layouts with the options, model and remaps
// that go with them; layout i of the keymap is layouts[i]; empty names when the desktop
// reports only the layouts, which are then compiled by name).
struct LayoutSetup {
  std::vector<LayoutParts> layouts;
  std::size_t active = 0;
  KeymapSource keymap;
  bool operator==(const LayoutSetup&) const = default;
};

class LayoutDesktop {
 public:
  virtual ~LayoutDesktop() = default;

  // How the desktop is named in log lines, e.g. "X11 keyboard group".
  virtual std::string source() const = 0;

  // Asks the desktop now. An empty list means it no longer reports anything usable.
  virtual LayoutSetup current() = 0;

  // Starts watching. `changed` runs (on a thread of the desktop's own) whenever the layouts
  // or the layout in effect may have changed; the receiver asks current() again.
  virtual void watch(std::function<void()> changed) = 0;

  // True when lockLayout can change the layout in effect.
  virtual bool canSwitch() const { return false; }

  // Puts layout `index` in effect; true once the desktop has accepted it.
  virtual bool lockLayout(std::size_t /*index*/) { return false; }

  // The index of the layout in effect, asked with as little as the desktop needs (never a
  // keymap read); empty when it does not answer. Asked at the end of a switch, with the input
  // lock held.
  virtual std::optional<std::size_t> activeIndex() {
    const LayoutSetup now = current();
    if (now.layouts.empty()) return std::nullopt;
    return now.active;
  }

  // Notes the point from which the keys typed are counted for settle(): called right after a
  // settle, with the input lock held, so nothing is written in between.
  virtual void markKeys() {}

  // Returns once the desktop has read the keys of our device written since markKeys(), whose
  // last released key is the Linux key code `lastCode`, released `releases` times since the
  // mark (0: nothing to wait for), so that changing the layout cannot overtake them; or once
  // `limit` has passed without the desktop reading any of our keys (a desktop that reads late
  // but steadily is waited for, within a bound of its own). Each release of our device counts
  // once, and no other device's.
  virtual void settle(std::uint16_t /*lastCode*/, std::size_t /*releases*/,
                      std::chrono::milliseconds /*limit*/) {}

  // Keys of our own on this desktop (own_keys.h), made when first asked; null where the
  // desktop lets our device carry none.
  virtual std::shared_ptr<OwnKeys> ownKeys() { return nullptr; }

  // Why there are no keys of our own here, e.g. "GNOME on Wayland offers no way".
  virtual std::string noOwnKeysReason() const;
};

// How a desktop that switches with the user's own shortcut (GNOME) presses it on our device:
// through the keymap of our device and in order with every other key we write.
struct DeviceKeys {
  // The Linux key code that gives `keysym` on our device's keymap, the layout in effect
  // first; empty when no key gives it.
  std::function<std::optional<std::uint16_t>(std::uint32_t keysym)> keyOf;
  // Writes one key event and its report to our device; called with the input lock held.
  std::function<void(std::uint16_t code, bool down)> write;
  // The keys down on our device that phones hold across messages (their modifiers): a
  // shortcut pressed with them would be another shortcut (Shift+Super+space goes backwards),
  // so they are let go around it. Called with the input lock held; may be empty.
  std::function<std::vector<std::uint16_t>()> held;
};

// Installed once at start by whoever owns the device; a desktop without them cannot press a
// shortcut and says so.
void setDesktopDeviceKeys(DeviceKeys keys);
DeviceKeys desktopDeviceKeys();

// A keyboard shortcut as GNOME's settings write it ("<Super>space", "<Shift><Alt>space",
// "XF86Keyboard"): the Linux modifier keys to hold, in order, and the keysym to tap.
struct Accelerator {
  std::vector<std::uint16_t> modifiers;
  std::uint32_t keysym = 0;
  bool operator==(const Accelerator&) const = default;
};

// Parses one accelerator; the error names what is not understood (an empty text, a
// modifier our device has no key for, an unknown key name).
Result<Accelerator> parseAccelerator(std::string_view text);

// One input source of GNOME's: its type ("xkb", "ibus") and id ("us", "de+neo").
struct GnomeSource {
  std::string type;
  std::string id;
  bool operator==(const GnomeSource&) const = default;
};

// GNOME Shell's most-recently-used order of its sources: the entries of `mru` that are
// configured, then the configured sources it does not name, in their order. Its first entry
// is the source in effect; the n-th is reached by holding the shortcut's modifiers and
// tapping its key n times.
std::vector<GnomeSource> gnomeMruOrder(const std::vector<GnomeSource>& sources,
                                       const std::vector<GnomeSource>& mru);

// How characters outside the keymap are typed on `desktop` with `keys` (null: no backend),
// for the line "characters outside the keymap: ...", e.g. "keys of our own (X11 device
// keymap)" or "stand-ins only (GNOME on Wayland offers no way)".
std::string outsideKeymapWay(const LayoutDesktop* desktop, const OwnKeys* keys);

// Probes the desktops in turn (under Wayland the compositor's settings come before the X
// server, since XWayland's keyboard is not the one applied to our device) and returns the
// first that reports at least one layout, watching nothing yet; null when none does.
std::unique_ptr<LayoutDesktop> openDesktopLayouts();

// The single backends, for the probe above and for tests.
std::unique_ptr<LayoutDesktop> openX11Layouts();
// The X server's layouts as above, switched with GNOME's own shortcut where GNOME Shell runs
// on the server (XDG_CURRENT_DESKTOP names GNOME and its input sources are set).
std::unique_ptr<LayoutDesktop> openX11Desktop();
std::unique_ptr<LayoutDesktop> openGnomeLayouts();
std::unique_ptr<LayoutDesktop> openKdeLayouts();
// How GNOME is pressed and how long it is given to answer: `confirm` for the source
// pressed for to come first in mru-sources, `lost` from the press until the host counts a press
// GNOME never answered as lost and counts its steps from mru-sources again.
struct GnomeSwitchLimits {
  std::chrono::milliseconds confirm{3000};
  std::chrono::milliseconds lost{10000};
  // Between the taps of one press, as a person taps: GNOME's switcher must be up first.
  std::chrono::milliseconds tapPace{250};
};
// Called by GNOME's switch before each tap of its shortcut's key (0 before the first), the
// shortcut's modifiers held: where GNOME may read the taps faster than its switcher takes them,
// the desktop waits there.
using GnomeBeforeTap = std::function<void(std::size_t tap)>;
std::unique_ptr<LayoutDesktop> openGnomeLayouts(GnomeSwitchLimits limits,
                                                GnomeBeforeTap beforeTap = {});
// Any other Wayland compositor: the keymap it sends to a wl_keyboard, with the layout in
// effect from sway's or Hyprland's IPC where one of them runs.
std::unique_ptr<LayoutDesktop> openWaylandLayouts();
// The console keyboard of a machine without a desktop: console-setup's file at `path`.
std::unique_ptr<LayoutDesktop> openConsoleLayouts(const std::string& path = "/etc/default/keyboard");

// Reads console-setup's keyboard file (shell assignments of XKBMODEL, XKBLAYOUT, XKBVARIANT
// and XKBOPTIONS, quoted or not, comments and blank lines passed over). Empty when the text
// names no layout.
std::optional<KeymapNames> parseConsoleKeyboard(std::string_view text);

// Reads the [Layout] group of KDE's kxkbrc: LayoutList, VariantList, Options and Model (as
// KeymapNames; rules empty). Empty when it names no layout.
std::optional<KeymapNames> parseKxkbrc(std::string_view text);

// KDE's layouts with their real variants: KWin answers each layout as (short name, display
// name, long name) with no variant, so the variants come from kxkbrc's lists, paired with
// KWin's entries by layout name in order of occurrence (the n-th "us" of KWin's list is the
// n-th "us" of kxkbrc's).
std::vector<LayoutParts> kdeLayoutsWithVariants(const std::vector<std::string>& kwinNames,
                                                const KeymapNames& kxkbrc);

// The keymap names of a layout list with its options and model: layouts and variants joined
// by position ("us,ru" with ",phonetic").
KeymapNames keymapNamesOf(const std::vector<LayoutParts>& layouts, std::string options,
                          std::string model);

// Parses the X server's _XKB_RULES_NAMES value (rules, model, layouts, variants, options,
// separated by NUL bytes) into its layout list, variants paired by position.
std::vector<LayoutParts> layoutsFromRulesNames(std::string_view value);

// The keymap names of the same value, field by field.
KeymapNames keymapNamesFromRulesNames(std::string_view value);

// Pairs a comma-separated layout list with its variant list by position; empty when a layout
// is missing (a gap would shift every later group).
std::vector<LayoutParts> layoutsFromLists(std::string_view layouts, std::string_view variants);

// A keyboard as a compositor's IPC describes it.
struct CompositorKeyboard {
  std::string id;                        // sway's identifier, Hyprland's device name
  std::vector<std::string> layoutNames;  // sway: the keymap's layout names, in its order
  std::optional<std::size_t> active;     // sway: the layout in effect, by index
  std::string activeName;                // the name of the layout in effect
  KeymapNames names;                     // Hyprland: the xkb names it compiled
  bool ours = false;                     // the host's own virtual keyboard
  bool operator==(const CompositorKeyboard&) const = default;
};

// The keyboard to follow in sway's answer to GET_INPUTS: the one named `ourName`, else the
// first keyboard with a named layout that is not a virtual keyboard (a client's, such as our
// own for keys of our own), else the first virtual one with a named layout, else the first
// keyboard. Empty when the answer is not such a list or holds no keyboard.
std::optional<CompositorKeyboard> swayKeyboardOf(std::string_view inputs, std::string_view ourName);

// True when sway's answer to RUN_COMMAND reports every command carried out.
bool swayCommandSucceeded(std::string_view reply);

// One message of sway's IPC: "i3-ipc", the payload's length and the message type (32 bits
// each, in the machine's byte order), then the payload.
struct SwayIpcMessage {
  std::uint32_t type = 0;
  std::string payload;
};
inline constexpr std::size_t kSwayIpcMaxPayload = 4u << 20;

// Takes the first whole message off `buffer`: the message, or nothing while it is still
// incomplete; an error when the bytes are not sway's framing or the payload is over the limit.
Result<std::optional<SwayIpcMessage>> takeSwayIpcMessage(std::string& buffer);

// sway's framing of one message.
std::string swayIpcFrame(std::uint32_t type, std::string_view payload);

// The keyboard to follow in Hyprland's answer to "j/devices": the one Hyprland names after
// `ourName` (lower case, blanks as '-'), else the main keyboard, else the first.
std::optional<CompositorKeyboard> hyprlandKeyboardOf(std::string_view devices,
                                                     std::string_view ourName);

// The layouts of a keymap given by their names inside it ("German", "English (Dvorak)"),
// found among the rules listing's descriptions; a name not found stands as its own layout.
std::vector<LayoutParts> layoutsOfKeymapNames(const std::vector<std::string>& names,
                                              const std::vector<RulesLayout>& rules);

// Joins layouts for log lines: "us,ru", "de(neo),ru".
std::string joinLayoutNames(const std::vector<LayoutParts>& layouts);

// The display form of one layout: "es(cat)", "ru".
std::string layoutPartsName(const LayoutParts& l);

}  // namespace qv
