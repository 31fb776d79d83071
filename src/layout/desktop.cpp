/*
 * Parses the X server's rules-names value into a layout list, and picks the desktop backend by
 * running the openers in a session-dependent order until one succeeds.
 */
#include "layout/desktop.h"

#include <cstdlib>

namespace qv {
namespace {

// Empty fields are kept so that positions still line up: ",x" gives "" and "x", and empty input
// gives one empty field. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A variable set to the empty string counts as unset.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::vector<LayoutParts> layoutsFromRulesNames(std::string_view value) {
  const std::vector<std::string_view> fields = splitOn(value, '\0');
  if (fields.size() < 3 || fields[2].empty()) return {};
  const std::vector<std::string_view> layouts = splitOn(fields[2], ',');
  const std::vector<std::string_view> variants =
      fields.size() > 3 ? splitOn(fields[3], ',') : std::vector<std::string_view>{};
  std::vector<LayoutParts> out;
  for (size_t i = 0; i < layouts.size(); ++i) {
    if (layouts[i].empty()) return {};  // a gap would shift every later group
    // Layouts "us,ru" with variants ",phonetic" give us and ru(phonetic); a missing or shorter
    // variants list leaves the rest without a variant.
    out.push_back(LayoutParts{std::string(layouts[i]),
                              i < variants.size() ? std::string(variants[i]) : std::string()});
  }
  return out;
}

std::unique_ptr<LayoutDesktop> openDesktopLayouts() {
  using Opener = std::unique_ptr<LayoutDesktop> (*)();
  const bool wayland = set("WAYLAND_DISPLAY");
  const Opener x11First[] = {openX11Layouts, openKdeLayouts, openGnomeLayouts};
  const Opener compositorFirst[] = {openKdeLayouts, openGnomeLayouts, openX11Layouts};
  for (Opener open : wayland ? compositorFirst : x11First) {
    if (std::unique_ptr<LayoutDesktop> d = open()) return d;
  }
  return nullptr;
}

}  // namespace qv
