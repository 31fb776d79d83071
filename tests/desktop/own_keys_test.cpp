// The pool of keys of our own, on a fake clock: its bound, least-recently-used reuse, the
// reuse delay after a release, and a hostile text of thousands of distinct emoji.
#include "desktop/own_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>

namespace qv {
namespace {

using Clock = OwnKeyPool::Clock;
using std::chrono::milliseconds;

std::vector<std::uint16_t> codesFrom(std::uint16_t first, std::size_t n) {
  std::vector<std::uint16_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// A backend whose keymap is a map in memory; every change is recorded with its time.
class FakeKeymap final : public PooledOwnKeys {
 public:
  FakeKeymap(std::vector<std::uint16_t> spare, Clock::time_point* now)
      : PooledOwnKeys(spare, OwnKeyTime{[now] { return *now; },
                                        [now](Clock::time_point t) {
                                          if (t > *now) *now = t;
                                        }}),
        now_(now) {}
  std::string way() const override { return "keys of our own (a test keymap)"; }
  Status apply(const std::vector<OwnKeyBinding>& set) override {
    if (refuse) return Error{"refused"};
    for (const OwnKeyBinding& b : set) keymap[b.code] = b.ch;
    changeTimes.push_back(*now_);
    return std::nullopt;
  }
  void replaced() { forgetBindings(); }
  bool refuse = false;
  std::map<std::uint16_t, char32_t> keymap;
  std::vector<Clock::time_point> changeTimes;

 private:
  Clock::time_point* now_;
};

TEST(OwnKeyPool, TakesAtMostThePoolOfValidDistinctSpareCodes) {
  struct Case {
    std::vector<std::uint16_t> spare;
    std::size_t size;
  };
  const Case cases[] = {
      {codesFrom(100, 40), kOwnKeyPool},
      {{0, 248, 300, 247, 247, 200}, 2},  // 0, above 247 and repeats are not spare keys
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnKeyPool(c.spare).size(), c.size);
}

TEST(OwnKeyPool, BoundCharactersKeepTheirCodeAndOnlyNewOnesAreSet) {
  OwnKeyPool pool(codesFrom(200, 4));
  const Clock::time_point t0{};
  auto first = pool.plan(U"ab", t0);
  ASSERT_TRUE(first);
  auto change = std::get<OwnKeyPool::Change>(*first);
  EXPECT_EQ(change.codes.size(), 2u);
  EXPECT_EQ(change.set.size(), 2u);
  EXPECT_NE(change.codes[0], change.codes[1]);
  pool.commit(change, t0);

  auto second = pool.plan(U"bca", t0);
  ASSERT_TRUE(second);
  const auto again = std::get<OwnKeyPool::Change>(*second);
  EXPECT_EQ(again.codes[0], change.codes[1]);
  EXPECT_EQ(again.codes[2], change.codes[0]);
  ASSERT_EQ(again.set.size(), 1u);
  EXPECT_EQ(again.set[0].ch, U'c');
  EXPECT_EQ(again.set[0].code, again.codes[1]);

  // A character twice in one text gets one key.
  auto twice = pool.plan(U"dd", t0);
  ASSERT_TRUE(twice);
  const auto d = std::get<OwnKeyPool::Change>(*twice);
  EXPECT_EQ(d.codes[0], d.codes[1]);
  EXPECT_EQ(d.set.size(), 1u);

  EXPECT_FALSE(pool.plan(U"vwxyz", t0));  // more than the pool
  EXPECT_FALSE(pool.plan(std::u32string(1, U'\0'), t0));
}

TEST(OwnKeyPool, ReusesTheLeastRecentlyUsedKeyOnlyAfterItsReuseDelay) {
  OwnKeyPool pool(codesFrom(200, 2));
  Clock::time_point now{};
  const auto bindAt = [&](std::u32string_view chars) {
    auto p = pool.plan(chars, now);
    EXPECT_TRUE(p);
    auto c = std::get<OwnKeyPool::Change>(*p);
    pool.commit(c, now);
    return c.codes;
  };
  const std::uint16_t a = bindAt(U"a")[0];
  now += milliseconds(10);
  const std::uint16_t b = bindAt(U"b")[0];
  now += milliseconds(10);
  pool.released(b, now);
  now += milliseconds(10);
  pool.released(a, now);  // a is now the most recently used

  // c takes b's key (least recently used), but not before 200 ms after b's release.
  auto early = pool.plan(U"c", now);
  ASSERT_TRUE(early);
  const auto* until = std::get_if<Clock::time_point>(&*early);
  ASSERT_NE(until, nullptr);
  EXPECT_EQ(*until, now - milliseconds(10) + kOwnKeyReuse);
  now = *until;
  EXPECT_EQ(bindAt(U"c")[0], b);
  EXPECT_EQ(pool.codeOf(U'b'), std::nullopt);
  EXPECT_EQ(pool.codeOf(U'a'), a);

  // After the keymap was replaced under us no key has a character, but the delays still run.
  pool.forget();
  EXPECT_TRUE(pool.bindings().empty());
}

TEST(OwnKeyPieces, SplitsATextSoThatEachPieceNeedsAtMostTheLimit) {
  const auto needs = [](char32_t c) { return c >= 0x1F000; };
  struct Case {
    std::u32string text;
    std::size_t limit;
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {U"hi \U0001F600 \U0001F389", 2, {6}},
      {U"\U0001F600a\U0001F389b\U0001F44D", 2, {4, 5}},
      {U"\U0001F600\U0001F600\U0001F389\U0001F600\U0001F44D", 2, {4, 5}},  // repeats are free
      {U"", 2, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ownKeyPieces(c.text, c.limit, needs), c.ends);
}

TEST(PooledOwnKeys, ARefusedChangeBindsNothing) {
  Clock::time_point now{};
  FakeKeymap keys(codesFrom(200, 4), &now);
  keys.refuse = true;
  EXPECT_FALSE(keys.bind(U"ab"));
  keys.refuse = false;
  auto codes = keys.bind(U"ab");
  ASSERT_TRUE(codes);
  EXPECT_EQ(keys.changes(), 1u);
  EXPECT_EQ(keys.keymap.at((*codes)[0]), U'a');
  // Bound already: no change of the keymap at all.
  ASSERT_TRUE(keys.bind(U"ba"));
  EXPECT_EQ(keys.changes(), 1u);
  // Replaced under us: the next bind sets them again.
  keys.replaced();
  ASSERT_TRUE(keys.bind(U"a"));
  EXPECT_EQ(keys.changes(), 2u);
}

// 10,000 distinct emoji typed as a text would be: pieces of at most the pool, each bound then
// typed (each key pressed and released in order). The keymap never holds more than the pool,
// each key typed gives its character at that moment, no key is rebound within the reuse delay
// of its release, and the changes per second stay bounded.
TEST(PooledOwnKeys, AHostileTextStaysWithinThePoolAndPacesItsChanges) {
  Clock::time_point now{};
  FakeKeymap keys(codesFrom(160, 60), &now);
  std::u32string text;
  for (char32_t c = 0x1F000; text.size() < 10000; ++c) text.push_back(c);

  std::u32string typed;
  std::map<std::uint16_t, Clock::time_point> releasedAt;
  const auto needs = [](char32_t) { return true; };
  std::size_t begin = 0;
  for (std::size_t end : ownKeyPieces(text, kOwnKeyPool, needs)) {
    const std::u32string_view piece(text.data() + begin, end - begin);
    const auto before = keys.keymap;
    auto codes = keys.bind(piece);
    ASSERT_TRUE(codes);
    // A key rebound had been released at least the reuse delay before.
    for (const auto& [code, ch] : keys.keymap) {
      auto old = before.find(code);
      if (old != before.end() && old->second != ch && releasedAt.count(code) != 0) {
        ASSERT_GE(now - releasedAt[code], kOwnKeyReuse);
      }
    }
    for (std::size_t i = 0; i < piece.size(); ++i) {
      typed.push_back(keys.keymap.at((*codes)[i]));
      now += milliseconds(1);  // the press and release of one key
      keys.released((*codes)[i]);
      releasedAt[(*codes)[i]] = now;
    }
    begin = end;
  }
  EXPECT_EQ(typed, text);
  EXPECT_LE(keys.keymap.size(), kOwnKeyPool);
  std::set<std::uint16_t> used;
  for (const auto& [code, ch] : keys.keymap) used.insert(code);
  EXPECT_LE(used.size(), kOwnKeyPool);

  // Changes within any one second of the fake clock.
  const auto& t = keys.changeTimes;
  std::size_t most = 0;
  for (std::size_t i = 0, j = 0; i < t.size(); ++i) {
    while (t[i] - t[j] >= std::chrono::seconds(1)) ++j;
    most = std::max(most, i - j + 1);
  }
  EXPECT_EQ(keys.changes(), (text.size() + kOwnKeyPool - 1) / kOwnKeyPool);
  EXPECT_LE(most, 5u);
}

}  // namespace
}  // namespace qv
