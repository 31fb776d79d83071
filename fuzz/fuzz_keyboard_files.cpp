// The keyboard settings files the host reads (console-setup's keyboard file, KDE's kxkbrc),
// both written by other programs or by hand. The first input byte picks the reader; every
// text gives names whose layout list has no empty layout, or nothing, and a KWin list paired
// with them keeps KWin's order and names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<qv::KeymapNames> names =
      (data[0] & 1) != 0 ? qv::parseKxkbrc(text) : qv::parseConsoleKeyboard(text);
  if (!names) return 0;
  const std::vector<qv::LayoutParts> layouts = qv::layoutsFromLists(names->layout, names->variant);
  if (layouts.empty()) std::abort();
  std::vector<std::string> kwin;
  for (const qv::LayoutParts& l : layouts) {
    if (l.layout.empty()) std::abort();
    kwin.push_back(l.layout);
  }
  const std::vector<qv::LayoutParts> paired = qv::kdeLayoutsWithVariants(kwin, *names);
  if (paired.size() != kwin.size()) std::abort();
  for (std::size_t i = 0; i < paired.size(); ++i) {
    if (paired[i].layout != kwin[i]) std::abort();
  }
  return 0;
}
