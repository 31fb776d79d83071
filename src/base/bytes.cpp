/*
 * Converts bytes to and from base64 and hexadecimal text, and zeroes buffers before release. Both
 * base64 directions share one alphabet: the encoder indexes it directly, the decoder through a
 * reverse table built from it at compile time. base64DecodeDetailed does the decoding and keeps
 * partial output on failure; base64Decode wraps it and wipes that output, so its callers get
 * either the whole result or an error.
 */
#include "base/bytes.h"

#include <array>
#include <string>

namespace qv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup from character to 6-bit value. 0xFF marks characters outside the alphabet and
// cannot clash with a real value, which is at most 63. Padding and line breaks also map to 0xFF,
// so the decoder handles them only after a failed lookup.
constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

Error corrupt(std::size_t offset) {
  return Error{"illegal base64 data at input byte " + std::to_string(offset)};
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t len) {
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over, and the missing ones count as zero bits. The single byte 0x41
  // gives v = 0x410000, whose top two 6-bit groups are both 16, so the output is "QQ==".
  if (const std::size_t rest = len - i; rest > 0) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Decodes quantum by quantum. The error offsets, the count of bytes produced before an
// error and the tolerance of CR/LF match the decoder the phone protocol was defined against,
// because the host's diagnostic line reports them.
Base64Decoded base64DecodeDetailed(std::string_view src) {
  Base64Decoded result;
  // Large enough for the whole output, so the vector does not reallocate and leave a copy of
  // decoded data where a later wipe cannot reach it.
  result.bytes.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (true) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    Status err;
    bool done = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out of input is a normal end only between quanta; an unfinished quantum is an
        // error.
        if (j == 0) return result;
        // Steps back over the symbols already read. "QUJDRA" stops with si = 6 and j = 2, so it
        // reports offset 4, where the incomplete quantum starts.
        result.error = corrupt(si - j);
        return result;
      }
      const char in = src[si];
      ++si;
      const std::uint8_t out = kDecodeMap[static_cast<unsigned char>(in)];
      if (out != 0xFF) {
        dbuf[j] = out;
        continue;
      }
      if (isNewline(in)) {
        // Cancels the loop's increment, so a line break takes no symbol slot. At j = 0 the
        // unsigned index wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (in != '=') {
        result.error = corrupt(si - 1);
        return result;
      }
      // Padding: only valid after two or three symbols of the last quantum.
      if (j == 0 || j == 1) {
        result.error = corrupt(si - 1);
        return result;
      }
      // After two symbols a second '=' is required, possibly after line breaks; after three
      // symbols the one just read completes the padding.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) {
          result.error = corrupt(src.size());
          return result;
        }
        if (src[si] != '=') {
          // "QQ=A" reports offset 2, the position of the first '=', not that of the character
          // found in place of the second.
          result.error = corrupt(si - 1);
          return result;
        }
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Held back instead of returned at once, so the last quantum's bytes are still stored.
      // "QQ==x" yields the byte 0x41 together with an error at offset 4.
      if (si < src.size()) err = corrupt(si);
      dlen = j;
      done = true;
      break;
    }
    const std::uint32_t val = (std::uint32_t(dbuf[0]) << 18) | (std::uint32_t(dbuf[1]) << 12) |
                              (std::uint32_t(dbuf[2]) << 6) | dbuf[3];
    const std::uint8_t b0 = static_cast<std::uint8_t>(val >> 16);
    const std::uint8_t b1 = static_cast<std::uint8_t>(val >> 8);
    const std::uint8_t b2 = static_cast<std::uint8_t>(val);
    // A quantum of dlen symbols carries dlen - 1 bytes, so a padded one adds one or two.
    if (dlen >= 2) result.bytes.push_back(b0);
    if (dlen >= 3) result.bytes.push_back(b1);
    if (dlen >= 4) result.bytes.push_back(b2);
    if (err) {
      result.error = err;
      return result;
    }
    if (done) {
      // Padding ended the text; anything after it was reported above.
      return result;
    }
  }
}

Result<Bytes> base64Decode(std::string_view text) {
  Base64Decoded d = base64DecodeDetailed(text);
  if (d.error) {
    // The partial output may be secret and the caller never sees it, so it is zeroed before being
    // dropped.
    wipe(d.bytes);
    return *d.error;
  }
  return std::move(d.bytes);
}

std::string hexEncode(const std::uint8_t* data, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  // Stops before an unpaired last character. The length is checked only after the loop, so a bad
  // pair is reported ahead of an odd length.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair; for 'g' the message ends in "U+0067".
      const char bad = hi < 0 ? text[i] : text[i + 1];
      return Error{"encoding/hex: invalid byte: U+00" + hexEncode(reinterpret_cast<const std::uint8_t*>(&bad), 1)};
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) return Error{"encoding/hex: odd length hex string"};
  return out;
}

void wipe(Bytes& b) {
  if (!b.empty()) {
    // Clearing alone would leave the old contents in the heap block. The volatile writes must come
    // first, while size() still gives the number of bytes to zero.
    volatile std::uint8_t* p = b.data();
    for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
  }
  b.clear();
}

void wipe(std::string& s) {
  if (!s.empty()) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }
  s.clear();
}

}  // namespace qv
