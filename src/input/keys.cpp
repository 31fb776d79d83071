/*
 * Turns characters and key names into key codes by table lookup; nothing here sends a key. A
 * character goes through asciiKey, which tries letters by index, then the digit row, the symbol
 * map and space, and returns a code plus whether Shift is needed. Named and media keys have maps
 * of their own and give a bare code. An empty optional means no entry, so the caller has to choose
 * another route or drop the input. The maps are function-local statics, filled on first use and
 * constant from then on.
 */
#include "input/keys.h"

#include <map>
#include <string>

#include "base/utf8.h"

namespace qv {
namespace {

// a..z in alphabet order.
constexpr std::uint16_t kLetterCodes[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                            49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

struct DigitRow {
  char32_t plain;
  char32_t shifted;
  std::uint16_t code;
};

// One row serves both characters of a key, so '2' gives code 3 without Shift and '@' gives code 3
// with it.
constexpr DigitRow kDigits[] = {
    {U'1', U'!', 2}, {U'2', U'@', 3}, {U'3', U'#', 4}, {U'4', U'$', 5}, {U'5', U'%', 6},
    {U'6', U'^', 7}, {U'7', U'&', 8}, {U'8', U'*', 9}, {U'9', U'(', 10}, {U'0', U')', 11},
};

// Both characters of a key share its code and differ in the Shift flag: '-' is {12, false}, '_' is
// {12, true}. Symbols above the digits live in kDigits instead.
const std::map<char32_t, KeyEntry>& usSymbols() {
  static const std::map<char32_t, KeyEntry> table = {
      {U'-', {12, false}},  {U'_', {12, true}},  {U'=', {13, false}}, {U'+', {13, true}},
      {U'[', {26, false}},  {U'{', {26, true}},  {U']', {27, false}}, {U'}', {27, true}},
      {U'\\', {43, false}}, {U'|', {43, true}},  {U';', {39, false}}, {U':', {39, true}},
      {U'\'', {40, false}}, {U'"', {40, true}},  {U'`', {41, false}}, {U'~', {41, true}},
      {U',', {51, false}},  {U'<', {51, true}},  {U'.', {52, false}}, {U'>', {52, true}},
      {U'/', {53, false}},  {U'?', {53, true}},
  };
  return table;
}

// std::less<> lets find take a string_view without building a std::string. Codes must stay within
// 1 to 255, the range allUsedKeys declares, or the device would not report the key.
const std::map<std::string, std::uint16_t, std::less<>>& namedKeys() {
  static const std::map<std::string, std::uint16_t, std::less<>> table = {
      {"tab", 15},     {"enter", 28},    {"return", 28},   {"backspace", 14}, {"space", 57},
      {"esc", 1},      {"escape", 1},    {"left", 105},    {"right", 106},    {"up", 103},
      {"down", 108},   {"home", 102},    {"end", 107},     {"fdel", 111},     {"f1", 59},
      {"f2", 60},      {"f3", 61},       {"f4", 62},       {"f5", 63},        {"f6", 64},
      {"f7", 65},      {"f8", 66},       {"f9", 67},       {"f10", 68},       {"f11", 87},
      {"f12", 88},     {"kp0", 82},      {"kp1", 79},      {"kp2", 80},       {"kp3", 81},
      {"kp4", 75},     {"kp5", 76},      {"kp6", 77},      {"kp7", 71},       {"kp8", 72},
      {"kp9", 73},     {"kpdot", 83},    {"kpplus", 78},   {"kpminus", 74},   {"kpmul", 55},
      {"kpdiv", 98},   {"kpenter", 96},
  };
  return table;
}

const std::map<std::string, std::uint16_t, std::less<>>& mediaKeys() {
  static const std::map<std::string, std::uint16_t, std::less<>> table = {
      {"playpause", 164}, {"next", 163},  {"prev", 165},     {"mute", 113},
      {"volup", 115},     {"voldown", 114}, {"brightup", 225}, {"brightdown", 224},
  };
  return table;
}

// Built before any connection is served, so later lookups only read.
[[maybe_unused]] const bool kTablesBuilt = (usSymbols(), namedKeys(), mediaKeys(), true);

}  // namespace

// Takes a single bit, not a mask: 3 (Ctrl and Shift together) matches no case and gives 0.
std::uint16_t modKey(std::int64_t bit) {
  switch (bit) {
    case kModCtrl: return kKeyLeftCtrl;
    case kModShift: return kKeyLeftShift;
    case kModAlt: return kKeyLeftAlt;
    case kModMeta: return kKeyLeftMeta;
    case kModAltGr: return kKeyRightAlt;
    default: return 0;
  }
}

std::optional<KeyEntry> digitKey(char32_t r) {
  for (const DigitRow& d : kDigits) {
    if (r == d.plain) return KeyEntry{d.code, false};
    if (r == d.shifted) return KeyEntry{d.code, true};
  }
  return std::nullopt;
}

// The letter's distance from 'a' or 'A' indexes kLetterCodes: 'C' is index 2, so code 46 with
// Shift. Control characters and anything beyond ASCII fall through to nullopt.
std::optional<KeyEntry> asciiKey(char32_t r) {
  if (r >= U'a' && r <= U'z') return KeyEntry{kLetterCodes[r - U'a'], false};
  if (r >= U'A' && r <= U'Z') return KeyEntry{kLetterCodes[r - U'A'], true};
  if (auto d = digitKey(r)) return d;
  const auto& sym = usSymbols();
  if (auto it = sym.find(r); it != sym.end()) return it->second;
  if (r == U' ') return KeyEntry{kKeySpace, false};
  return std::nullopt;
}

std::optional<std::uint16_t> namedKey(std::string_view name) {
  const auto& t = namedKeys();
  if (auto it = t.find(name); it != t.end()) return it->second;
  return std::nullopt;
}

std::optional<std::uint16_t> mediaKey(std::string_view name) {
  const auto& t = mediaKeys();
  if (auto it = t.find(name); it != t.end()) return it->second;
  return std::nullopt;
}

// Counts names, not distinct keys: "enter" and "return" share code 28 but count as two.
std::size_t namedKeyCount() { return namedKeys().size(); }
std::size_t mediaKeyCount() { return mediaKeys().size(); }
std::size_t usSymbolCount() { return usSymbols().size(); }

// A text that starts with U+0000 also gives 0, so callers cannot tell it from an empty one.
char32_t firstRune(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t len = 0;
  return decodeRune(s, 0, len);
}

}  // namespace qv
