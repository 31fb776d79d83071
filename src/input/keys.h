// The US key tables and the modifier model, built at start and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::int64_t kModCtrl = 1, kModShift = 2, kModAlt = 4, kModMeta = 8,
                              kModAltGr = 16;
// The order in which modifier bits are walked everywhere.
inline constexpr std::int64_t kModBits[] = {kModCtrl, kModShift, kModAlt, kModMeta, kModAltGr};

inline constexpr std::uint16_t kKeyLeftCtrl = 29, kKeyLeftShift = 42, kKeyLeftAlt = 56,
                               kKeyLeftMeta = 125, kKeyRightAlt = 100;
inline constexpr std::uint16_t kKeySpace = 57, kKeyBackspace = 14, kKeyEqual = 13,
                               kKeyMinus = 12;

// The key of one modifier bit; 0 for any value that is not exactly one of the five bits.
std::uint16_t modKey(std::int64_t bit);

struct KeyEntry {
  std::uint16_t code;
  bool shift;
  bool operator==(const KeyEntry&) const = default;
};

// Digits and their US shifted symbols.
std::optional<KeyEntry> digitKey(char32_t r);

// The US lookup: letters, capitals (with Shift), digit row, US symbols, space.
std::optional<KeyEntry> asciiKey(char32_t r);

// Exact, case-sensitive lookups; nullopt for unknown names.
std::optional<std::uint16_t> namedKey(std::string_view name);
std::optional<std::uint16_t> mediaKey(std::string_view name);

// Number of entries of each table (for checks of their completeness).
std::size_t namedKeyCount();
std::size_t mediaKeyCount();
std::size_t usSymbolCount();

// First code point of a UTF-8 text; 0 for ""; an ill-formed first sequence reads U+FFFD.
char32_t firstRune(std::string_view s);

}  // namespace qv
