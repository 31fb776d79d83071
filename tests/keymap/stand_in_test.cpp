// Stand-ins for characters a keymap cannot type: the typographic table, base letters from the
// canonical decomposition, and the log line's exact text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "keymap/stand_in.h"

namespace qv {
namespace {

TEST(StandIn, TypographicTable) {
  const struct {
    char32_t r;
    std::u32string want;
  } cases[] = {
      {U'’', U"'"}, {U'‘', U"'"}, {U'‚', U"'"}, {U'′', U"'"},
      {U'“', U"\""}, {U'”', U"\""}, {U'„', U"\""}, {U'″', U"\""}, {U'«', U"\""}, {U'»', U"\""},
      {U'‐', U"-"}, {U'‑', U"-"}, {U'‒', U"-"}, {U'–', U"-"}, {U'—', U"-"}, {U'−', U"-"},
      {U'…', U"..."}, {0x00A0, U" "}, {0x202F, U" "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typographicSubstitute(c.r), c.want) << static_cast<unsigned>(c.r);
    EXPECT_EQ(standInFor(c.r), c.want) << static_cast<unsigned>(c.r);
  }
  // Characters just beside the table's, and plain ones, have no substitute.
  for (char32_t r : {U'\'', U'"', U'-', U'‛', U'‟', U'‹', U'›', U'•', U'\u2009', U'é'}) {
    EXPECT_EQ(typographicSubstitute(r), std::nullopt) << static_cast<unsigned>(r);
  }
}

TEST(StandIn, BaseLetters) {
  const struct {
    char32_t r;
    std::optional<std::u32string> want;
  } cases[] = {
      {U'é', U"e"}, {U'ï', U"i"}, {U'ñ', U"n"}, {U'ç', U"c"}, {U'Å', U"A"},
      {U'ǘ', U"u"},   // two marks
      {U'ệ', U"e"},   // two marks, one below
      {U'ῷ', U"ω"},   // a Greek letter keeps its base letter
      {U'ø', std::nullopt}, {U'ß', std::nullopt}, {U'æ', std::nullopt},  // no decomposition
      {U'ﬁ', std::nullopt},    // a compatibility decomposition only
      {U'가', std::nullopt},   // a Hangul syllable splits into letters, not a letter and marks
      {U'\u0301', std::nullopt},  // a combining mark alone is no letter
      {U'Ω', std::nullopt},    // OHM SIGN: its canonical decomposition is one letter, no mark
      {U'e', std::nullopt}, {U'😀', std::nullopt}, {0x110000, std::nullopt}, {0xD800, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseLetter(c.r), c.want) << static_cast<unsigned>(c.r);
    EXPECT_EQ(standInFor(c.r), c.want) << static_cast<unsigned>(c.r);
  }
}

TEST(StandIn, Note) {
  EXPECT_EQ(standInNote(U'’', U"'"), "typed ’ (U+2019) as '");
  EXPECT_EQ(standInNote(U'é', U"e"), "typed é (U+00E9) as e");
  EXPECT_EQ(standInNote(U'…', U"..."), "typed … (U+2026) as ...");
  EXPECT_EQ(standInNote(0x202F, U" "), "typed \u202F (U+202F) as  ");
}

}  // namespace
}  // namespace qv
