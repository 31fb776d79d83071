// The device's pacing: the ring the kernel gives each reader, the burst and rate taken from
// it, and what readers that drain once per frame see of a long text (on the fake clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "input/pace.h"
#include "input_fixture.h"

namespace qv::test {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// 2,000 characters: an English sentence repeated, 45 of them capitals (2,045 key presses).
std::string pasteText() {
  const std::string sentence = "The quick brown fox jumps over the lazy dog. ";
  std::string s;
  while (s.size() < 2000) s += sentence;
  return s.substr(0, 2000);
}

TEST(DevicePacingRule, ReaderRingFollowsTheDeviceCapabilities) {
  struct Case {
    const char* name;
    EvdevCapabilities caps;
    unsigned events;
  } cases[] = {
      {"keys only: 8 a packet, the minimum", {0, 0}, 64},
      {"this device: two axes and two wheels", {4, 0}, 128},
      {"three absolute axes", {0, 3}, 128},
      {"twenty axes: 28 a packet", {20, 0}, 256},
  };
  for (const Case& c : cases) EXPECT_EQ(evdevBufferEvents(c.caps), c.events) << c.name;
  EXPECT_EQ(pacingForBuffer(128), (DevicePacing{64, 16 * kMs, 32}));
}

TEST(DevicePacingRule, BucketRefillsAtTheRateUpToTheBurst) {
  FakeClock clock;
  static FakeClock* sClock = &clock;
  sClock = &clock;
  EventPacer pacer(DevicePacing{16, 16 * kMs, 8}, PacingTime{&clock, [](std::int64_t t) {
                     if (t > sClock->nowNanos()) sClock->set(t);
                   }});
  const std::int64_t start = clock.nowNanos();
  // A full bucket: two frames of eight go at once.
  for (int i = 0; i < 16; ++i) pacer.admit(i % 8 == 7);
  EXPECT_EQ(clock.nowNanos(), start);
  // The next frame waits until eight records have come back: 16 ms at 8 per 16 ms.
  pacer.admit(false);
  EXPECT_EQ(clock.nowNanos(), start + 16 * kMs);
  // The rest of a frame never waits, even beyond the longest frame.
  for (int i = 0; i < 10; ++i) pacer.admit(false);
  pacer.admit(true);
  EXPECT_EQ(clock.nowNanos(), start + 16 * kMs);
  // A long quiet moment fills the bucket only up to the burst.
  clock.advance(std::chrono::seconds(100));
  const std::int64_t later = clock.nowNanos();
  for (int i = 0; i < 16; ++i) pacer.admit(i % 8 == 7);
  EXPECT_EQ(clock.nowNanos(), later);
  pacer.admit(false);
  EXPECT_GT(clock.nowNanos(), later);
}

// The most records that arrive within any span of `spanNanos` (both ends included): what a
// reader that drains and is then away that long finds queued, at its worst phase.
std::size_t mostWithin(const std::vector<std::int64_t>& times, std::int64_t spanNanos) {
  std::size_t most = 0, from = 0;
  for (std::size_t to = 0; to < times.size(); ++to) {
    while (times[to] - times[from] > spanNanos) ++from;
    most = std::max(most, to - from + 1);
  }
  return most;
}

using Pacing = InputTest;
constexpr std::uint16_t kShift = 42;

TEST_F(Pacing, LongTextNeverOverflowsAReaderAwayUpToTwoFrames) {
  const std::string text = pasteText();
  const std::int64_t start = pacingClock().nowNanos();
  typeString(text);
  const std::vector<Ev> evs = fake().events();
  const std::vector<std::int64_t> times = fake().writeTimes;
  ASSERT_EQ(times.size(), evs.size());
  ASSERT_TRUE(std::is_sorted(times.begin(), times.end()));

  // Every press arrives, in order, untouched by the pacing: 2,045 presses, each released.
  const auto presses = std::count_if(evs.begin(), evs.end(), [](const Ev& e) { return e.type == kEvKey && e.value == 1; });
  const auto releases = std::count_if(evs.begin(), evs.end(), [](const Ev& e) { return e.type == kEvKey && e.value == 0; });
  EXPECT_EQ(presses, 2045);
  EXPECT_EQ(releases, 2045);

  // The kernel keeps at most 127 unread records of a reader's 128; readers away 1, 4 and 16 ms
  // per frame, and one late by almost a whole second frame, never reach it.
  for (std::int64_t away : {1 * kMs, 4 * kMs, 16 * kMs, 31 * kMs})
    EXPECT_LE(mostWithin(times, away), 127u) << "away " << away / kMs << " ms";
  EXPECT_LE(mostWithin(times, 16 * kMs), 96u);

  // A frame's records leave together: the pacing waits only before a frame.
  std::int64_t frameStart = times.front();
  for (std::size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(times[i], frameStart) << "record " << i << " waited inside its frame";
    if (evs[i] == Ev{kEvSyn, kSynReport, 0} && i + 1 < evs.size()) frameStart = times[i + 1];
  }

  // And the text still goes at well over 500 characters a second.
  const double seconds = static_cast<double>(times.back() - start) / 1e9;
  EXPECT_LT(seconds, 2000.0 / 500.0);
  EXPECT_GT(seconds, 2.0) << "the text went faster than a 16 ms reader can take";
}

TEST_F(Pacing, WordsShortcutsAndKeysAreNotDelayed) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a word with a capital and a space", [] { typeString("Hello, world "); }},
      {"a shortcut with three modifiers", [] { pressNamed("f5", 1 | 2 | 4); }},
      {"a single key", [] { typeChar("x", 0); }},
      {"a click and a scroll", [] {
         mouseButton(0, true, 0);
         mouseButton(0, false, 0);
         scrollWheel(0, 1);
       }},
  };
  for (const auto& [name, act] : cases) {
    // After a quiet moment the bucket is full again.
    pacingClock().advance(1'000 * kMs);
    const std::int64_t before = pacingClock().nowNanos();
    fake().clearEvents();
    act();
    EXPECT_FALSE(fake().events().empty()) << name;
    EXPECT_EQ(pacingClock().nowNanos(), before) << name << " waited";
  }
}

TEST_F(Pacing, NoDeviceMeansNoWait) {
  injectClose();
  const std::int64_t before = pacingClock().nowNanos();
  typeString(pasteText());
  EXPECT_EQ(pacingClock().nowNanos(), before);
  EXPECT_TRUE(fake().events().empty());
}

// Keys of each character stay together, and nothing is left pressed.
void expectWholeCharacters(const std::vector<Ev>& evs) {
  std::vector<std::uint16_t> down;
  for (const Ev& e : evs) {
    if (e.type != kEvKey) continue;
    if (e.value == 1) down.push_back(e.code);
    else {
      ASSERT_FALSE(down.empty());
      EXPECT_EQ(down.back(), e.code) << "released out of order";
      down.pop_back();
    }
  }
  EXPECT_TRUE(down.empty());
}

TEST_F(Pacing, TextStopsBetweenCharactersOnceNoLongerWanted) {
  int asked = 0;
  typeString("ABCDEFGH", [&] { return ++asked <= 3; });
  EXPECT_EQ(asked, 4);
  const std::vector<Ev> evs = fake().events();
  expectWholeCharacters(evs);
  const Frames want = {{down(kShift)}, {down(30), up(30)}, {up(kShift)},
                       {down(kShift)}, {down(48), up(48)}, {up(kShift)},
                       {down(kShift)}, {down(46), up(46)}, {up(kShift)}};
  EXPECT_EQ(framesOf(evs), want) << describe(framesOf(evs));
}

TEST_F(Pacing, OtherInputGoesInBetweenTheCharactersOfAText) {
  // While the text asks whether to go on (it holds no lock then), another phone presses Enter.
  int asked = 0;
  typeString("abcdef", [&] {
    if (++asked == 3) std::thread([] { pressNamed("enter", 0); }).join();
    return true;
  });
  const Frames want = {{down(30), up(30)}, {down(48), up(48)}, {down(28), up(28)},
                       {down(46), up(46)}, {down(32), up(32)}, {down(18), up(18)}, {down(33), up(33)}};
  EXPECT_EQ(frames(), want) << describe(frames());
}

TEST_F(Pacing, APhoneArrivingMidTextIsServedBeforeTheTextEnds) {
  // On the real clock: the text takes about a second, and the lock is handed on in the order
  // asked, so a key pressed meanwhile lands between two of its characters, not after it.
  setPacingTimeForTest(nullptr);
  std::atomic<bool> started{false};
  std::thread other;
  typeString(pasteText().substr(0, 600), [&] {
    if (!started.exchange(true)) other = std::thread([] { pressNamed("enter", 0); });
    return true;
  });
  other.join();
  const std::vector<Ev> evs = fake().events();
  const auto enter = std::find(evs.begin(), evs.end(), down(28));
  ASSERT_NE(enter, evs.end());
  EXPECT_LT(enter - evs.begin(), static_cast<std::ptrdiff_t>(evs.size()) - 10) << "Enter waited for the whole text";
  EXPECT_EQ(*(enter - 1), (Ev{kEvSyn, kSynReport, 0})) << "Enter landed inside a character";
  expectWholeCharacters(evs);
}

}  // namespace
}  // namespace qv::test
