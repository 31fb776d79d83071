// The built-in icon and the pixels tray hosts receive: PNG decoding (all row filters, refusal
// of damaged or unsupported files), resizing without dark fringes and the A,R,G,B byte order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tray/png_icon.h"

namespace qv {
namespace {

// Bitwise CRC-32 as PNG chunks carry it: the register starts as all ones, takes each byte in at
// the low end, and is complemented at the end. Computing it here rather than through the decoder
// keeps the test files independent of the code under test.
std::uint32_t testCrc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Appends the most significant byte first, the order PNG uses for lengths, dimensions and
// checksums. The shift counter must stay signed, since the loop ends when it reaches -8.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// The length field counts the data alone, while the checksum covers the type and the data. That is
// why `start` is taken only after the length has been written. `type` must supply at least four
// characters.
void addChunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, std::uint32_t(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, testCrc(&png[start], png.size() - start));
}

// A zlib stream made of stored (uncompressed) deflate blocks.
Bytes storedZlib(const Bytes& raw) {
  // The two header bytes read as 0x7801, a multiple of 31 as zlib requires. The loop tests at its
  // end so that empty input still produces one final block.
  Bytes z = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    // A stored block holds its length in 16 bits, so longer input is split into blocks of at most
    // 65535 bytes.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    // The length goes low byte first, followed by its ones' complement in the same order; the
    // Adler-32 sum at the end of the stream is big-endian instead.
    z.push_back(std::uint8_t(n));
    z.push_back(std::uint8_t(n >> 8));
    z.push_back(std::uint8_t(~n));
    z.push_back(std::uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
    pos += n;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  return z;
}

// Works in int because the estimate can leave the byte range. With a=50, b=60, c=40 it is 70, the
// distances are 20, 10 and 30, and b wins. Ties go to a, then b, and the order of the comparisons
// keeps that rule.
int paethRef(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Encodes RGBA pixels, row y filtered with filters[y % filters.size()].
Bytes makePng(int w, int h, const Bytes& rgba, const std::vector<int>& filters,
              std::uint8_t colorType = 6, std::uint8_t interlace = 0) {
  Bytes raw;
  const std::size_t stride = std::size_t(w) * 4;
  for (int y = 0; y < h; ++y) {
    const int f = filters[std::size_t(y) % filters.size()];
    raw.push_back(std::uint8_t(f));
    for (std::size_t i = 0; i < stride; ++i) {
      // Neighbours come from the unfiltered pixels, `a` four bytes back because a pixel has four
      // channels. Those outside the image count as 0.
      const int x = rgba[y * stride + i];
      const int a = i >= 4 ? rgba[y * stride + i - 4] : 0;
      const int b = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      const int c = (y > 0 && i >= 4) ? rgba[(y - 1) * stride + i - 4] : 0;
      // Any number above 3 uses the Paeth predictor, so a row marked with filter 5 is still
      // written in full and only its filter byte is invalid.
      const int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paethRef(a, b, c);
      // The difference wraps modulo 256: x=3 with a prediction of 10 is stored as 249.
      raw.push_back(std::uint8_t(x - pred));
    }
  }
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, std::uint32_t(w));
  put32(ihdr, std::uint32_t(h));
  // Colour type and interlace change only these header bytes; the rows are written as
  // non-interlaced RGBA whatever is passed.
  ihdr.insert(ihdr.end(), {8, colorType, 0, 0, interlace});
  addChunk(png, "IHDR", ihdr);
  addChunk(png, "tEXt", Bytes{'a', 0, 'b'});  // ancillary chunks are skipped
  addChunk(png, "IDAT", storedZlib(raw));
  addChunk(png, "IEND", {});
  return png;
}

// The same seed gives the same pixels on each run, so a failure can be repeated.
Bytes randomPixels(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes px(std::size_t(w) * h * 4);
  for (auto& v : px) v = std::uint8_t(rng());
  return px;
}

// Ten rows take the five-filter cycles round twice. The single-filter lists also put each filter
// on the first row, where there is no row above to predict from.
TEST(PngIcon, EveryRowFilterDecodesToTheOriginalPixels) {
  const Bytes px = randomPixels(7, 10, 1);
  for (const std::vector<int>& filters :
       std::vector<std::vector<int>>{{0}, {1}, {2}, {3}, {4}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}}) {
    auto img = decodePng(makePng(7, 10, px, filters));
    ASSERT_TRUE(img.ok()) << img.error().text;
    EXPECT_EQ(img->width, 7);
    EXPECT_EQ(img->height, 10);
    EXPECT_EQ(img->rgba, px) << "filters starting with " << filters[0];
  }
}

TEST(PngIcon, DamagedOrUnsupportedFilesAreRefused) {
  const Bytes px = randomPixels(4, 4, 2);
  const Bytes good = makePng(4, 4, px, {1});
  // Shows that the undamaged file decodes, so the refusals below come from the change made in each
  // case.
  ASSERT_TRUE(decodePng(good).ok());

  Bytes badCrc = good;
  // The last 12 bytes are IEND and the 4 before them the IDAT checksum, so this hits the first
  // byte of the Adler-32 sum.
  badCrc[good.size() - 20] ^= 0x01;  // inside the IDAT data
  // Drops IEND and the IDAT checksum, leaving the file to end right after the compressed data.
  Bytes truncated(good.begin(), good.end() - 16);
  Bytes badFilter = makePng(4, 4, px, {5});
  Bytes notPng = good;
  notPng[1] = 'X';

  struct Case {
    const char* name;
    Bytes png;
  } cases[] = {
      {"empty", {}},
      {"signature", notPng},
      {"checksum", badCrc},
      {"truncated", truncated},
      {"row filter", badFilter},
      {"palette", makePng(4, 4, px, {0}, 3)},
      {"grey+alpha", makePng(4, 4, px, {0}, 4)},
      {"interlaced", makePng(4, 4, px, {0}, 6, 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodePng(c.png).ok()) << c.name;
}

TEST(PngIcon, ImageDataOfTheWrongLengthIsRefused) {
  const Bytes px = randomPixels(4, 4, 3);
  Bytes png = makePng(4, 4, px, {0});
  // Declare one more row than the data holds (IHDR height at offsets 20..23).
  Bytes longer = png;
  // The header now calls for 5 rows of 17 bytes, 85 in all, while the stream inflates to 68.
  longer[23] = 5;
  // The header checksum is recomputed over the 4 type bytes and 13 data bytes, so that the refusal
  // comes from the length and not from a checksum mismatch.
  const std::uint32_t crc = testCrc(&longer[12], 17);
  for (int i = 0; i < 4; ++i) longer[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  EXPECT_FALSE(decodePng(longer).ok());
}

TEST(PngIcon, PixmapBytesAreAlphaRedGreenBlue) {
  // The second pixel is half-transparent blue. Its blue must stay 0xff, which shows that colour is
  // not multiplied by alpha.
  RgbaImage img{2, 1, {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80}};
  const TrayPixmap p = toPixmap(img);
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.height, 1);
  EXPECT_EQ(p.argb, (Bytes{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff}));
}

TEST(PngIcon, ResizingWeighsColourByAlpha) {
  // One opaque red pixel among transparent black ones: the colour stays pure red and only
  // the coverage drops.
  RgbaImage img{2, 2, {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  const RgbaImage one = resizeImage(img, 1);
  // Alpha averages to 255 / 4 = 63.75 and rounds to 64. An unweighted average would darken the red
  // to 64 as well.
  EXPECT_EQ(one.rgba, (Bytes{255, 0, 0, 64}));

  // A uniform picture keeps its colour at a size that does not divide evenly.
  RgbaImage flat{10, 10, {}};
  for (int i = 0; i < 100; ++i) flat.rgba.insert(flat.rgba.end(), {0x3D, 0x5B, 0xFF, 0xFF});
  // Each target pixel spans 3 1/3 source pixels per side, so partly covered pixels must be
  // weighted without shifting the colour.
  const RgbaImage three = resizeImage(flat, 3);
  ASSERT_EQ(three.rgba.size(), 36u);
  for (std::size_t i = 0; i < 36; i += 4) {
    EXPECT_EQ(three.rgba[i], 0x3D);
    EXPECT_EQ(three.rgba[i + 1], 0x5B);
    EXPECT_EQ(three.rgba[i + 2], 0xFF);
    EXPECT_EQ(three.rgba[i + 3], 0xFF);
  }
}

// Reads the chunk types of a PNG in order.
std::vector<std::string> chunkTypes(const Bytes& png, Bytes* exif) {
  // Walks from chunk to chunk by the stored lengths, starting after the 8-byte signature; each
  // chunk adds 12 bytes of length, type and checksum. Checksums are not verified and lengths are
  // taken as written, so the input must be well formed. `exif` may be null.
  std::vector<std::string> out;
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t len = (std::uint32_t(png[pos]) << 24) | (png[pos + 1] << 16) |
                              (png[pos + 2] << 8) | png[pos + 3];
    std::string type(png.begin() + long(pos + 4), png.begin() + long(pos + 8));
    if (type == "eXIf" && exif)
      exif->assign(png.begin() + long(pos + 8), png.begin() + long(pos + 8 + len));
    out.push_back(type);
    pos += 12 + len;
  }
  return out;
}

TEST(PngIcon, BuiltInIconIsA256SquareRgbaPngWithSrgbAndExif) {
  const Bytes& png = trayIconPNG();
  Bytes exif;
  const auto types = chunkTypes(png, &exif);
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  EXPECT_NE(std::find(types.begin(), types.end(), "sRGB"), types.end());
  // IHDR: 256 x 256, depth 8, colour type 6, not interlaced.
  EXPECT_EQ(Bytes(png.begin() + 16, png.begin() + 29),
            (Bytes{0, 0, 1, 0, 0, 0, 1, 0, 8, 6, 0, 0, 0}));
  // The EXIF block names sRGB (ColorSpace 1) and the 256 x 256 pixel dimensions.
  ASSERT_FALSE(exif.empty());
  // The expected strings below contain zero bytes, hence their explicit lengths. Each directory
  // entry is searched for as raw big-endian bytes (tag, type, count, value), so its position in
  // the block does not matter.
  const std::string e(exif.begin(), exif.end());
  EXPECT_EQ(e.substr(0, 4), std::string("MM\0*", 4));
  EXPECT_NE(e.find(std::string("\xA0\x01\x00\x03\x00\x00\x00\x01\x00\x01", 10)), std::string::npos);
  EXPECT_NE(e.find(std::string("\xA0\x02\x00\x04\x00\x00\x00\x01\x00\x00\x01\x00", 12)), std::string::npos);
  EXPECT_NE(e.find(std::string("\xA0\x03\x00\x04\x00\x00\x00\x01\x00\x00\x01\x00", 12)), std::string::npos);
}

struct Probe {
  int x, y;
  std::uint8_t r, g, b, a;
};

TEST(PngIcon, BuiltInIconShowsWhiteArtworkOnABlueRoundedSquare) {
  auto img = decodePng(trayIconPNG());
  ASSERT_TRUE(img.ok()) << img.error().text;
  // The size must be settled first, because the probes index the pixels with a fixed row width of
  // 256.
  ASSERT_EQ(img->width, 256);
  ASSERT_EQ(img->height, 256);
  const Probe probes[] = {
      {0, 0, 0, 0, 0, 0},                 // outside the rounded corner
      {255, 255, 0, 0, 0, 0},             // the opposite corner
      {128, 10, 0x3D, 0x5B, 0xFF, 0xFF},  // blue above the bar
      {128, 41, 0xFF, 0xFF, 0xFF, 0xFF},  // the bar's outline
      {100, 65, 0x3D, 0x5B, 0xFF, 0xFF},  // inside the bar, between two keys
      {128, 65, 0xFF, 0xFF, 0xFF, 0xFF},  // the middle key
      {128, 110, 0xFF, 0xFF, 0xFF, 0xFF}, // top of the Q's ring
      {128, 163, 0x3D, 0x5B, 0xFF, 0xFF}, // inside the Q
      {10, 128, 0x3D, 0x5B, 0xFF, 0xFF},  // left edge of the square
  };
  for (const Probe& p : probes) {
    const std::uint8_t* px = &img->rgba[(std::size_t(p.y) * 256 + p.x) * 4];
    SCOPED_TRACE("pixel " + std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_EQ(px[3], p.a);
    // A fully transparent pixel shows no colour, so its RGB values are left unchecked.
    if (p.a != 0) {
      EXPECT_EQ(px[0], p.r);
      EXPECT_EQ(px[1], p.g);
      EXPECT_EQ(px[2], p.b);
    }
  }
}

TEST(PngIcon, TrayPixmapsComeInEverySizeWithWholeRows) {
  const auto maps = trayPixmaps(trayIconPNG());
  const int sizes[] = {16, 22, 24, 32, 48, 64};
  // Order matters as well as count, since entries are compared by index; stopping here on a
  // mismatch keeps the loop within `sizes`.
  ASSERT_EQ(maps.size(), std::size(sizes));
  for (std::size_t i = 0; i < maps.size(); ++i) {
    EXPECT_EQ(maps[i].width, sizes[i]);
    EXPECT_EQ(maps[i].height, sizes[i]);
    EXPECT_EQ(maps[i].argb.size(), std::size_t(sizes[i]) * sizes[i] * 4);
  }
  // Data that is not a PNG yields an empty list.
  EXPECT_TRUE(trayPixmaps(Bytes{1, 2, 3}).empty());
}

}  // namespace
}  // namespace qv
