// What the host types for a character that the keymap has no way to type at all: phone
// keyboards send typographic punctuation and accented words that many keymaps (plain US
// first of all) cannot give. Rather than lose them, the host types a plain stand-in that
// reads the same, and says so once in the log:
//
//   ’ ‘ ‚ ′         '     (apostrophes, single quotes, prime)
//   “ ” „ ″ « »     "     (double quotes, double prime, guillemets)
//   ‐ ‑ ‒ – — −     -     (hyphen, non-breaking hyphen, figure dash, en and em dash, minus)
//   …               ...   (ellipsis)
//   U+00A0 U+202F   space (no-break space, narrow no-break space)
//
// and a letter with marks that still cannot be typed (é under plain US without a compose
// key) as its base letter: the canonical decomposition without its marks (é -> e, Å -> A).
// A stand-in is used only when the character itself cannot be typed in any way the keymap
// offers; each of its characters is then routed through the keymap like any other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The table's plain text for a typographic character; empty for every other character.
std::optional<std::u32string> typographicSubstitute(char32_t r);

// A letter with marks as its canonical decomposition without the marks; empty for a
// character that is no letter, has no canonical decomposition or keeps nothing but marks.
std::optional<std::u32string> baseLetter(char32_t r);

// The table's substitute, else the base letter; empty when the character has neither.
std::optional<std::u32string> standInFor(char32_t r);

// The log line for a character typed as its stand-in: "typed ’ (U+2019) as '".
std::string standInNote(char32_t r, std::u32string_view as);

}  // namespace qv
