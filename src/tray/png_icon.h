// The tray icon's picture: the PNG built into the program, decoded to pixels, and the
// ARGB pixmaps a StatusNotifierItem host draws.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qv {

// The icon PNG embedded at build time.
const Bytes& trayIconPNG();

// A decoded picture: 8-bit RGBA, rows top to bottom, not premultiplied.
struct RgbaImage {
  int width = 0;
  int height = 0;
  Bytes rgba;  // width * height * 4
};

// Decodes a non-interlaced 8-bit RGBA PNG (colour type 6), the only kind the icon is.
// Chunk CRCs are checked; any other kind of PNG is refused with an error.
Result<RgbaImage> decodePng(const Bytes& png);

// The picture resized to size x size by area averaging (alpha-weighted, so transparent
// pixels do not darken the edges).
RgbaImage resizeImage(const RgbaImage& src, int size);

// One element of a StatusNotifierItem pixmap: each pixel as the bytes A, R, G, B.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  Bytes argb;
};

TrayPixmap toPixmap(const RgbaImage& image);

// The pixmap sizes sent to tray hosts, small panels to large.
inline constexpr int kTrayPixmapSizes[] = {16, 22, 24, 32, 48, 64};

// The icon at every size of kTrayPixmapSizes; empty when the PNG cannot be decoded.
std::vector<TrayPixmap> trayPixmaps(const Bytes& png);

}  // namespace qv
