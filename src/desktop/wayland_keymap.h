// The keymap a Wayland compositor sends to a keyboard: a file descriptor and a size.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace qv {

// The keymap format the host reads (xkb's text form, version 1).
inline constexpr std::uint32_t kWaylandKeymapXkbV1 = 1;
// A keymap is some tens of kilobytes; anything near this is not one.
inline constexpr std::uint32_t kMaxWaylandKeymapSize = 16u << 20;

// The text of the keymap a compositor announces as (`format`, `fd`, `size`): the first `size`
// bytes of the file, up to the NUL that ends the text (all of them when there is none). Read
// with pread, never mapped, so a file shorter than announced costs nothing but the keymap; the
// fd is left open and its offset untouched. An error when the format is not xkb text, the size
// is 0 or over the cap, the fd is not a regular file (a pipe could hold the caller forever),
// the text is empty, or the file ends before the text does.
Result<std::string> readWaylandKeymap(std::uint32_t format, int fd, std::uint32_t size);

}  // namespace qv
