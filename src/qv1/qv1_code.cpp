// The pairing code: drawing, display form, normalization of what the user typed, CODE8.
#include <utf8proc.h>

#include "base/utf8.h"
#include "qv1/qv1.h"

namespace qv {
namespace {

// Draws a random 60-bit pairing code, shows it as twelve base-32 symbols in hyphenated groups of
// four, and turns typed text back into eight bytes. Reading goes through normalization first, so
// case, separators and look-alike letters do not matter. Both directions share one alphabet and
// symbol order, so they must change together.
constexpr int kSymbols = 12;
constexpr std::uint64_t kValueLimit = std::uint64_t{1} << 60;

Error badCode() { return Error{std::string(kQv1ErrBadPairingCode)}; }

}  // namespace

std::string qv1FormatCode(std::uint64_t value) {
  // Keeps the low 60 bits, twelve symbols of 5 bits each; the top four bits of a 64-bit draw are
  // dropped.
  value &= kValueLimit - 1;
  char symbols[kSymbols];
  for (int i = kSymbols - 1; i >= 0; --i) {
    symbols[i] = kQv1CodeAlphabet[value % 32];
    value >>= 5;
  }
  std::string out;
  out.reserve(14);
  for (int i = 0; i < kSymbols; ++i) {
    if (i == 4 || i == 8) out.push_back('-');
    out.push_back(symbols[i]);
  }
  return out;
}

Result<std::string> qv1GenerateCode() {
  Result<Bytes> raw = qv1RandomBytes(8);
  if (!raw) return raw.error();
  std::uint64_t value = 0;
  for (std::uint8_t b : raw.value()) value = (value << 8) | b;
  wipe(raw.value());
  std::string code = qv1FormatCode(value);
  value = 0;
  return code;
}

std::string qv1NormalizeCode(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    const char32_t cp = decodeRune(text, pos, len);
    pos += len;
    // Simple (one-to-one) upper-case mapping: U+0131 dotless i becomes "I", "ß" stays.
    const auto upper = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
    char c;
    // Look-alikes fold into digits, so "il-o" gives "110"; characters outside 0-9 and A-Z are
    // skipped.
    if (upper == U'I' || upper == U'L') {
      c = '1';
    } else if (upper == U'O') {
      c = '0';
    } else if ((upper >= U'0' && upper <= U'9') || (upper >= U'A' && upper <= U'Z')) {
      c = static_cast<char>(upper);
    } else {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

Result<Bytes> qv1CodeBytes(std::string_view text) {
  const std::string norm = qv1NormalizeCode(text);
  if (norm.size() != kSymbols) return badCode();
  std::uint64_t value = 0;
  for (char c : norm) {
    const std::size_t pos = kQv1CodeAlphabet.find(c);
    if (pos == std::string_view::npos) return badCode();
    value = value * 32 + pos;
  }
  if (value >= kValueLimit) return badCode();
  Bytes out(8);
  // Big-endian output: the value 258 ends in the bytes 1, 2, and the first byte stays below 16.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return out;
}

}  // namespace qv
