/*
 * Compares format() and quote() with fixed strings, then captures what logf() sends to a test
 * sink. A missing argument or an unprintable byte shows up as text in the result, not as a
 * failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace qv {
namespace {

// The 4 in %04X is a least width: 0xe9 is filled up to 00E9, while 0x1F600 keeps its five digits.
TEST(Format, Verbs) {
  const std::vector<std::string> names = {"HKDF PRK A.1", "sealed line 1"};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {format("Phone connected: %s", "127.0.0.1:5"), "Phone connected: 127.0.0.1:5"},
      {format("port %d", 50808), "port 50808"},
      {format("len=%d", std::size_t{7}), "len=7"},
      {format("%v %v", true, false), "true false"},
      {format("err=%v", Status{}), "err=<nil>"},
      {format("err=%v", Error{"qv1: bad public key"}), "err=qv1: bad public key"},
      {format("%v", std::span<const std::string>(names)), "[HKDF PRK A.1 sealed line 1]"},
      {format("%04X", 0xe9), "00E9"},
      {format("%04X", 0x1F600), "1F600"},
      {format("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {format("%q", QChar{U'é'}), "'é'"},
      {format("%q", QChar{U'\''}), R"('\'')"},
      {format("100%%"), "100%"},
      {format("%s and %s", "one"), "one and %!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteEscapesWhatCannotBePrinted) {
  struct Case {
    // A std::string can hold a zero byte; the row with one states its length, 5, because a plain
    // literal would end at the zero.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"é ü €", "\"é ü €\""},
      {"\u00a0", R"("\u00a0")"},   // no-break space is not shown as is
      {"\u2028", R"("\u2028")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

struct Captured {
  std::vector<std::string> lines;
};

TEST(Log, SinkSeesOneLinePerCallWithoutPrefix) {
  Captured cap;
  // The lambda captures nothing, so cap has to reach it through ctx.
  setLogSinkForTest([](std::string_view line, void* ctx) {
    static_cast<Captured*>(ctx)->lines.emplace_back(line);
  }, &cap);
  logf("Hello from %s", "Pixel");
  logf("already ends\n");
  // Detached before the assertions: a failed ASSERT returns at once, which would leave the sink
  // with a pointer to a dead cap.
  setLogSinkForTest(nullptr, nullptr);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], "Hello from Pixel");
  EXPECT_EQ(cap.lines[1], "already ends");
}

}  // namespace
}  // namespace qv
