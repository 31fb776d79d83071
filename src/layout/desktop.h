// The desktop's own view of its keyboard layouts: every layout the user has configured, the
// one in effect right now, news when that changes and, where the desktop has a documented
// way to do it, a brief change of the layout in effect so that one run of characters can be
// typed on a layout the user is not on.
//
// Three desktops answer: the X server (layout list from its rules names, the group from its
// keyboard state, libX11 loaded at run time), GNOME (org.gnome.desktop.input-sources through
// GSettings) and KDE Plasma (org.kde.keyboard on the session bus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keymap/source.h"
#include "layout/layout.h"

namespace qv {

// The layouts configured on the desktop, in its order, which of them is in effect, and the
// keymap the desktop applies (layout i of the keymap is layouts[i]; empty names when the
// desktop reports only the layouts, which are then compiled by name).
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

  // Returns once the desktop has taken in the keys typed so far, whose last released key is
  // the Linux key code `lastCode`, so that changing the layout back cannot overtake them.
  virtual void settle(std::uint16_t /*lastCode*/) {}
};

// Probes the desktops in turn (under Wayland the compositor's settings come before the X
// server, since XWayland's keyboard is not the one applied to our device) and returns the
// first that reports at least one layout, watching nothing yet; null when none does.
std::unique_ptr<LayoutDesktop> openDesktopLayouts();

// The single backends, for the probe above and for tests.
std::unique_ptr<LayoutDesktop> openX11Layouts();
std::unique_ptr<LayoutDesktop> openGnomeLayouts();
std::unique_ptr<LayoutDesktop> openKdeLayouts();

// Parses the X server's _XKB_RULES_NAMES value (rules, model, layouts, variants, options,
// separated by NUL bytes) into its layout list, variants paired by position.
std::vector<LayoutParts> layoutsFromRulesNames(std::string_view value);

// Joins layouts for log lines: "us,ru", "de(neo),ru".
std::string joinLayoutNames(const std::vector<LayoutParts>& layouts);

// The display form of one layout: "es(cat)", "ru".
std::string layoutPartsName(const LayoutParts& l);

}  // namespace qv
