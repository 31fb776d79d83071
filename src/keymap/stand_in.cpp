#include "keymap/stand_in.h"

#include <utf8proc.h>

#include <array>
#include <cstdio>
#include <utility>

#include "base/utf8.h"

namespace qv {
namespace {

// Sorted by code point. Kept to what phone keyboards put in on their own (smart punctuation,
// autocorrect, the French keyboards' spacing) and whose plain form reads the same.
constexpr std::array<std::pair<char32_t, std::u32string_view>, 19> kSubstitutes{{
    {0x00A0, U" "},    // NO-BREAK SPACE
    {0x00AB, U"\""},   // « LEFT-POINTING DOUBLE ANGLE QUOTATION MARK
    {0x00BB, U"\""},   // » RIGHT-POINTING DOUBLE ANGLE QUOTATION MARK
    {0x2010, U"-"},    // ‐ HYPHEN
    {0x2011, U"-"},    // ‑ NON-BREAKING HYPHEN
    {0x2012, U"-"},    // ‒ FIGURE DASH
    {0x2013, U"-"},    // – EN DASH
    {0x2014, U"-"},    // — EM DASH
    {0x2018, U"'"},    // ‘ LEFT SINGLE QUOTATION MARK
    {0x2019, U"'"},    // ’ RIGHT SINGLE QUOTATION MARK
    {0x201A, U"'"},    // ‚ SINGLE LOW-9 QUOTATION MARK
    {0x201C, U"\""},   // “ LEFT DOUBLE QUOTATION MARK
    {0x201D, U"\""},   // ” RIGHT DOUBLE QUOTATION MARK
    {0x201E, U"\""},   // „ DOUBLE LOW-9 QUOTATION MARK
    {0x2026, U"..."},  // … HORIZONTAL ELLIPSIS
    {0x202F, U" "},    // NARROW NO-BREAK SPACE
    {0x2032, U"'"},    // ′ PRIME
    {0x2033, U"\""},   // ″ DOUBLE PRIME
    {0x2212, U"-"},    // − MINUS SIGN
}};

bool isLetter(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

bool isMark(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

}  // namespace

std::optional<std::u32string> typographicSubstitute(char32_t r) {
  for (const auto& [from, to] : kSubstitutes) {
    if (from == r) return std::u32string(to);
  }
  return std::nullopt;
}

std::optional<std::u32string> baseLetter(char32_t r) {
  const auto cp = static_cast<utf8proc_int32_t>(r);
  if (!utf8proc_codepoint_valid(cp) || !isLetter(utf8proc_category(cp))) return std::nullopt;
  // A canonical decomposition of one code point is at most four code points long.
  std::array<utf8proc_int32_t, 8> buf{};
  const utf8proc_ssize_t n =
      utf8proc_decompose_char(cp, buf.data(), static_cast<utf8proc_ssize_t>(buf.size()),
                              UTF8PROC_DECOMPOSE, nullptr);
  if (n <= 1 || n > static_cast<utf8proc_ssize_t>(buf.size())) return std::nullopt;
  std::u32string out;
  bool marks = false;
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    const utf8proc_int32_t c = buf[static_cast<std::size_t>(i)];
    if (isMark(utf8proc_category(c))) {
      marks = true;
    } else {
      out.push_back(static_cast<char32_t>(c));
    }
  }
  // Without a mark to drop (a Hangul syllable splits into its letters) there is no base
  // letter that reads the same.
  if (!marks || out.empty()) return std::nullopt;
  return out;
}

std::optional<std::u32string> standInFor(char32_t r) {
  if (std::optional<std::u32string> s = typographicSubstitute(r)) return s;
  return baseLetter(r);
}

std::string standInNote(char32_t r, std::u32string_view as) {
  char code[16];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(r));
  std::string out = "typed " + encodeRune(r) + " (U+" + code + ") as ";
  for (char32_t c : as) appendRune(out, c);
  return out;
}

}  // namespace qv
