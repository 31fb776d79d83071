/*
 * Checks the Base64, hex, JSON and UTF-8 helpers against fixed results, with much weight on
 * malformed input. Base64 and hex decoding refuse it, while jsonString(), decodeRunes() and
 * sanitizeUtf8() put U+FFFD in place of each bad byte and go on. The tests share no state.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/json.h"
#include "base/utf8.h"

namespace qv {
namespace {

TEST(Base64, EncodesStandardPadded) {
  EXPECT_EQ(base64Encode(toBytes("")), "");
  EXPECT_EQ(base64Encode(toBytes("f")), "Zg==");
  EXPECT_EQ(base64Encode(toBytes("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(toBytes("foo")), "Zm9v");
  // These bytes split into the six-bit values 62, 63 and 60; the first two give "+" and "/", the
  // characters in which the URL-safe alphabet differs.
  EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

// The diagnostic line reports the decoder's error text and how many bytes came out first.
TEST(Base64, DecodeReportsOffsetAndBytesBeforeTheError) {
  struct Case {
    std::string in;
    // Bytes of groups finished before the error still count: "Zm9vY" yields 3, then fails at
    // offset 4, where the incomplete group starts.
    std::size_t decoded;
    std::string err;  // empty: success
  } cases[] = {
      {"Zm9vYmFy", 6, ""},
      {"Zg==", 1, ""},
      {"Zm8=", 2, ""},
      {"", 0, ""},
      {"Zm9v\r\nYmFy", 6, ""},  // line breaks are skipped
      {"Zg", 0, "illegal base64 data at input byte 0"},            // padding missing
      {"Zm8", 0, "illegal base64 data at input byte 0"},
      {"Zm9vY", 3, "illegal base64 data at input byte 4"},
      {"{\"t\":\"ping\"}", 0, "illegal base64 data at input byte 0"},
      {"Zm9v!mFy", 3, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", 1, "illegal base64 data at input byte 4"},      // data after padding
      {"Z===", 0, "illegal base64 data at input byte 1"},
      {"Zg=", 0, "illegal base64 data at input byte 3"},
      {"Zg=x", 0, "illegal base64 data at input byte 2"},
      {"=", 0, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    const Base64Decoded d = base64DecodeDetailed(c.in);
    EXPECT_EQ(d.bytes.size(), c.decoded) << c.in;
    EXPECT_EQ(d.error ? d.error->text : "", c.err) << c.in;
    EXPECT_EQ(base64Decode(c.in).ok(), c.err.empty()) << c.in;
  }
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  auto ok = hexDecode("00ABff");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Bytes{0x00, 0xab, 0xff}));
  // An odd number of digits is refused, not padded to a whole byte.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xffz", "\"a\xEF\xBF\xBDz\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

TEST(Json, FrameHasSortedKeysAndNoSpaces) {
  // The keys are listed out of order, so the sorted output below cannot come from insertion order.
  Frame f{{"t", std::string("hi")}, {"v", std::int64_t{2}}, {"name", std::string("box<1>")},
          {"os", std::string("linux")}, {"hid", std::string("ab")}, {"qv", std::int64_t{1}}};
  EXPECT_EQ(encodeFrame(f),
            R"({"hid":"ab","name":"box\u003c1\u003e","os":"linux","qv":1,"t":"hi","v":2})");
  EXPECT_EQ(encodeFrame(Frame{{"t", std::string("pong")}}), R"({"t":"pong"})");
  EXPECT_EQ(encodeFrame(Frame{{"n", std::int64_t{-42}}}), R"({"n":-42})");
}

TEST(Utf8, InvalidBytesReadAsOneReplacementEach) {
  EXPECT_EQ(decodeRunes("a\xc3\xa9"), (std::vector<char32_t>{U'a', U'é'}));
  EXPECT_EQ(decodeRunes("\xc3"), (std::vector<char32_t>{0xFFFD}));
  // A sequence cut short counts by the byte: two of a character's three bytes give two
  // replacements, not one.
  EXPECT_EQ(decodeRunes("\xe2\x82"), (std::vector<char32_t>{0xFFFD, 0xFFFD}));
  // Decoded without the length check, these two bytes would give 0x2F, a plain "/".
  EXPECT_EQ(decodeRunes("\xc0\xaf"), (std::vector<char32_t>{0xFFFD, 0xFFFD}));  // overlong
  // The bits spell U+110000, one past the limit, and each of the four bytes is replaced singly.
  EXPECT_EQ(decodeRunes("\xf4\x90\x80\x80").size(), 4u);                       // past U+10FFFF
  EXPECT_EQ(sanitizeUtf8("ok\xff"), "ok\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUtf8("€"));
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace qv
