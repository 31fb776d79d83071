/*
 * Turns the bytes of a PNG into ARGB pixmaps at the tray's fixed sizes. trayPixmaps runs the whole
 * path: decodePng walks the chunks, joins and inflates the image data and undoes the row filters,
 * then resizeImage and toPixmap run once per size. An error at any stage ends decoding without a
 * partial picture. The functions share no state but the CRC table, which is built on first use and
 * then only read.
 */
#include "tray/png_icon.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace qv {

namespace {

std::uint32_t readU32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

// Entry n holds the result of eight division steps on n. The polynomial is in reflected form, so
// bits leave at the low end: for n = 128, seven plain shifts bring c to 1 and the eighth step
// gives 0xEDB88320.
const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t len) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < len; ++i) c = crcTable()[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Inflates a zlib stream, refusing to produce more than `limit` bytes.
Result<Bytes> inflate(const Bytes& in, std::size_t limit) {
  GZlibDecompressor* dec = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB);
  Bytes out;
  std::uint8_t buf[16384];
  std::size_t pos = 0;
  Status err;
  for (;;) {
    gsize read = 0, written = 0;
    GError* e = nullptr;
    GConverterResult r = g_converter_convert(
        G_CONVERTER(dec), in.data() + pos, in.size() - pos, buf, sizeof buf,
        G_CONVERTER_INPUT_AT_END, &read, &written, &e);
    if (r == G_CONVERTER_ERROR) {
      err = Error{std::string("png: bad image data: ") + (e ? e->message : "inflate failed")};
      if (e) g_error_free(e);
      break;
    }
    pos += read;
    out.insert(out.end(), buf, buf + written);
    // Checked after each round, so out passes limit by at most one buffer before the stream is
    // refused.
    if (out.size() > limit) {
      err = Error{"png: image data too long"};
      break;
    }
    if (r == G_CONVERTER_FINISHED) break;
    // All remaining input was offered, so a round without progress would repeat forever.
    if (read == 0 && written == 0) {
      err = Error{"png: image data truncated"};
      break;
    }
  }
  g_object_unref(dec);
  if (err) return *err;
  return out;
}

// Picks whichever of left (a), upper (b) and upper-left (c) is nearest to a + b - c. With a = 10,
// b = 20, c = 12 the target is 18 and the distances are 8, 2 and 6, so b wins. Ties must go to a,
// then b, because the encoder used that order.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

Result<RgbaImage> decodePng(const Bytes& png) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0)
    return Error{"png: not a PNG file"};
  std::size_t pos = 8;
  bool haveHeader = false, ended = false;
  std::uint32_t width = 0, height = 0;
  Bytes idat;
  while (!ended) {
    // Length, type and CRC take 12 bytes besides the data. pos never passes png.size(), so this
    // subtraction cannot wrap, and the test keeps the next one from wrapping. A file without IEND
    // ends here.
    if (png.size() - pos < 12) return Error{"png: truncated chunk"};
    const std::uint32_t len = readU32(&png[pos]);
    if (len > png.size() - pos - 12) return Error{"png: truncated chunk"};
    const std::uint8_t* type = &png[pos + 4];
    const std::uint8_t* data = &png[pos + 8];
    if (crc32(type, len + 4) != readU32(data + len)) return Error{"png: chunk checksum mismatch"};
    const std::string kind(reinterpret_cast<const char*>(type), 4);
    if (!haveHeader && kind != "IHDR") return Error{"png: missing header"};
    if (kind == "IHDR") {
      if (haveHeader || len != 13) return Error{"png: bad header"};
      width = readU32(data);
      height = readU32(data + 4);
      if (width == 0 || height == 0 || width > 4096 || height > 4096)
        return Error{"png: unsupported size"};
      // 8-bit RGBA, deflate, adaptive filtering, no interlacing.
      if (data[8] != 8 || data[9] != 6 || data[10] != 0 || data[11] != 0 || data[12] != 0)
        return Error{"png: unsupported pixel format"};
      haveHeader = true;
    } else if (kind == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    } else if (kind == "IEND") {
      ended = true;
    } else if ((type[0] & 0x20) == 0) {
      // An upper-case first letter marks a chunk that a decoder must understand: PLTE is refused,
      // while tEXt is skipped.
      return Error{"png: unsupported critical chunk " + kind};
    }
    pos += 12 + len;
  }
  const std::size_t stride = std::size_t(width) * 4;
  // One filter byte precedes each row, so a 16 x 16 picture needs (64 + 1) * 16 = 1040 bytes. The
  // 4096 cap on both sides bounds the memory used.
  const std::size_t expected = (stride + 1) * height;
  auto raw = inflate(idat, expected);
  if (!raw) return raw.error();
  if (raw->size() != expected) return Error{"png: image data has the wrong length"};

  RgbaImage img;
  img.width = int(width);
  img.height = int(height);
  img.rgba.resize(stride * height);
  const Bytes& in = *raw;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t filter = in[y * (stride + 1)];
    const std::uint8_t* src = &in[y * (stride + 1) + 1];
    std::uint8_t* dst = &img.rgba[y * stride];
    const std::uint8_t* prev = y > 0 ? &img.rgba[(y - 1) * stride] : nullptr;
    // Neighbours come from output already restored, so rows must go top down and bytes left to
    // right. Neighbours outside the picture count as 0.
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= 4 ? dst[i - 4] : 0;
      const int b = prev ? prev[i] : 0;
      const int c = (prev && i >= 4) ? prev[i - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = paeth(a, b, c); break;
        default: return Error{"png: bad row filter"};
      }
      // Filters work modulo 256: 200 with a prediction of 100 gives 300, stored as 44.
      dst[i] = std::uint8_t(src[i] + pred);
    }
  }
  return img;
}

RgbaImage resizeImage(const RgbaImage& src, int size) {
  RgbaImage out;
  if (size <= 0 || src.width <= 0 || src.height <= 0) return out;
  out.width = out.height = size;
  out.rgba.resize(std::size_t(size) * size * 4);
  const double sx = double(src.width) / size, sy = double(src.height) / size;
  // Weights of the source columns/rows that each output column/row covers.
  auto spans = [](int n, int outN, double scale) {
    std::vector<std::vector<std::pair<int, double>>> w(static_cast<std::size_t>(outN));
    for (int o = 0; o < outN; ++o) {
      const double lo = o * scale, hi = (o + 1) * scale;
      // Shrinking 5 columns to 2 gives a scale of 2.5: output 0 takes columns 0 and 1 whole and
      // half of column 2, output 1 the other half and columns 3 and 4. The s < n bound holds even
      // if hi is rounded up.
      for (int s = int(std::floor(lo)); s < n && s < hi; ++s) {
        const double cover = std::min<double>(s + 1, hi) - std::max<double>(s, lo);
        if (cover > 0) w[std::size_t(o)].push_back({s, cover});
      }
    }
    return w;
  };
  const auto cols = spans(src.width, size, sx);
  const auto rows = spans(src.height, size, sy);
  for (int oy = 0; oy < size; ++oy) {
    for (int ox = 0; ox < size; ++ox) {
      double acc[4] = {0, 0, 0, 0}, area = 0;
      for (const auto& [y, wy] : rows[std::size_t(oy)]) {
        for (const auto& [x, wx] : cols[std::size_t(ox)]) {
          const std::uint8_t* p = &src.rgba[(std::size_t(y) * src.width + x) * 4];
          const double weight = wx * wy, alpha = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) acc[c] += p[c] * alpha * weight;
          acc[3] += alpha * weight;
          area += weight;
        }
      }
      std::uint8_t* d = &out.rgba[(std::size_t(oy) * size + ox) * 4];
      // Colour is divided by the summed alpha, and alpha by the area. Opaque red averaged equally
      // with a fully transparent pixel stays 255 red with alpha 128. Where everything is
      // transparent, colour becomes 0 instead of dividing by zero.
      const double alpha = area > 0 ? acc[3] / area : 0;
      for (int c = 0; c < 3; ++c)
        d[c] = acc[3] > 0 ? std::uint8_t(std::clamp(std::lround(acc[c] / acc[3]), 0L, 255L)) : 0;
      d[3] = std::uint8_t(std::clamp(std::lround(alpha * 255.0), 0L, 255L));
    }
  }
  return out;
}

TrayPixmap toPixmap(const RgbaImage& image) {
  TrayPixmap p;
  p.width = image.width;
  p.height = image.height;
  p.argb.resize(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    p.argb[i] = image.rgba[i + 3];
    p.argb[i + 1] = image.rgba[i];
    p.argb[i + 2] = image.rgba[i + 1];
    p.argb[i + 3] = image.rgba[i + 2];
  }
  return p;
}

std::vector<TrayPixmap> trayPixmaps(const Bytes& png) {
  std::vector<TrayPixmap> out;
  auto img = decodePng(png);
  if (!img) return out;
  // Each size is scaled from the full picture, so rounding losses do not add up.
  for (int size : kTrayPixmapSizes) out.push_back(toPixmap(resizeImage(*img, size)));
  return out;
}

}  // namespace qv
