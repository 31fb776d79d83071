// The pairing code: display form, typed variants, CODE8.
#include <set>

#include "qv1/qv1.h"
#include "testutil.h"

namespace qv {
namespace {

TEST(PairingCode, TypedTextsAndTheirCode8) {
  // "QW80-ZMT5-QSNF" has the value 0x0bf100fd345be6af.
  const std::string code8 = "0bf100fd345be6af";
  const struct {
    const char* name;
    const char* text;
    const char* code8;  // nullptr: refused
  } cases[] = {
      {"display form", "QW80-ZMT5-QSNF", "0bf100fd345be6af"},
      {"lower case", "qw80-zmt5-qsnf", "0bf100fd345be6af"},
      {"spaces for hyphens", "QW80 ZMT5 QSNF", "0bf100fd345be6af"},
      {"no separators", "QW80ZMT5QSNF", "0bf100fd345be6af"},
      {"stray punctuation and blanks", " qw8.0/zmt5_qsnf \t", "0bf100fd345be6af"},
      {"letter O for the digit zero", "QW8O-ZMT5-QSNF", "0bf100fd345be6af"},
      {"lower-case o for zero", "qw8o-zmt5-qsnf", "0bf100fd345be6af"},
      {"I, L and l read as one", "1111-IIII-LLll", "0084210842108421"},
      {"dotless i upper-cases to I, read as one", "\xc4\xb1" "111-1111-1111", "0084210842108421"},
      {"fullwidth digits are dropped", "\xef\xbc\x91" "111-1111-1111", nullptr},
      {"a character without ASCII upper case is dropped", "QW80-\xc3\xa9ZMT5-QSNF", "0bf100fd345be6af"},
      {"U is not a symbol", "QW80-ZMT5-QSNU", nullptr},
      {"11 symbols", "QW80-ZMT5-QSN", nullptr},
      {"13 symbols", "QW80-ZMT5-QSNFF", nullptr},
      {"empty", "", nullptr},
      {"only separators", "----", nullptr},
      {"smallest value", "0000-0000-0000", "0000000000000000"},
      {"largest value", "ZZZZ-ZZZZ-ZZZZ", "0fffffffffffffff"},
  };
  // The dropped fullwidth digit leaves only eleven ones, so that text is refused for its length,
  // while the dropped accented letter was an extra character and leaves a full code behind.
  for (const auto& c : cases) {
    Result<Bytes> r = qv1CodeBytes(c.text);
    if (c.code8) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(hexEncode(r.value()), c.code8) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, "qv1: bad pairing code") << c.name;
    }
  }
}

TEST(PairingCode, Normalization) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"qw80-zmt5-qsnf", "QW80ZMT5QSNF"},
      {"o O i I l L", "001111"},
      {"\xc4\xb1", "1"},             // dotless i -> I -> 1
      {"\xc3\x9f", ""},              // sharp s has no simple upper-case mapping to ASCII
      {"\xef\xbd\x81", ""},          // fullwidth a upper-cases to fullwidth A: not ASCII
      {"u-U", "UU"},                 // survives normalization, refused later
      {"\xff" "A\xc3", "A"},         // invalid UTF-8 bytes are dropped
      {"", ""},
  };
  // Normalization checks neither length nor alphabet, so empty and short results are legitimate
  // here; qv1CodeBytes does the refusing.
  for (const auto& c : cases) EXPECT_EQ(qv1NormalizeCode(c.in), c.out) << '"' << c.in << '"';
}

TEST(PairingCode, DisplayFormOfValues) {
  EXPECT_EQ(qv1FormatCode(0), "0000-0000-0000");
  EXPECT_EQ(qv1FormatCode((std::uint64_t{1} << 60) - 1), "ZZZZ-ZZZZ-ZZZZ");
  EXPECT_EQ(qv1FormatCode(0x0bf100fd345be6afULL), "QW80-ZMT5-QSNF");
  EXPECT_EQ(qv1FormatCode(31), "0000-0000-000Z");
  // 31 is the last alphabet symbol, Z. Shifted by 55 it fills bits 55 to 59, the first symbol
  // shown; unshifted it fills the last one.
  EXPECT_EQ(qv1FormatCode(std::uint64_t{31} << 55), "Z000-0000-0000");
  // Only 60 bits count: the top four bits of the drawn number are cleared.
  EXPECT_EQ(qv1FormatCode(0xf000000000000001ULL), "0000-0000-0001");
}

TEST(PairingCode, GeneratedCodesHaveTheDisplayShapeAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> code = qv1GenerateCode();
    ASSERT_TRUE(code);
    const std::string& c = code.value();
    // Twelve symbols plus hyphens at positions 4 and 9 make 14 characters.
    ASSERT_EQ(c.size(), 14u) << c;
    for (std::size_t p = 0; p < c.size(); ++p) {
      if (p == 4 || p == 9) EXPECT_EQ(c[p], '-') << c;
      else EXPECT_NE(kQv1CodeAlphabet.find(c[p]), std::string_view::npos) << c;
    }
    Result<Bytes> code8 = qv1CodeBytes(c);
    ASSERT_TRUE(code8) << c;
    // Twelve symbols carry 60 bits, so the top four bits of the first byte stay clear.
    EXPECT_EQ(code8.value()[0] & 0xf0, 0) << c;
    std::uint64_t v = 0;
    // Folding the bytes most significant first rebuilds the number that qv1FormatCode takes.
    for (std::uint8_t b : code8.value()) v = (v << 8) | b;
    EXPECT_EQ(qv1FormatCode(v), c);
    seen.insert(c);
  }
  // The set drops duplicates, so its size counts distinct codes; a generator stuck on one value
  // would leave 1.
  EXPECT_GT(seen.size(), 195u) << "codes must be drawn afresh";
}

}  // namespace
}  // namespace qv
