// Several phones acting at once: the held state and the device's view stay in step, and
// the frames of different operations never mix.
#include <linux/input-event-codes.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "input/held.h"
#include "input_fixture.h"

namespace qv::test {
namespace {

TEST_F(InputTest, ConcurrentOperationsKeepHeldStateConsistent) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  fake().yieldOnWrite = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::int64_t bit = std::int64_t{1} << (t % 5);
      for (int i = 0; i < kRounds; ++i) {
        switch ((i + t) % 9) {
          case 0: setModifierHeld(bit, true); break;
          case 1: typeChar("A", 1); break;
          case 2: mouseButton(t % 2, true, 4); break;
          case 3: moveMouse(i, -i); break;
          case 4: setModifierHeld(bit, false); break;
          case 5: scrollWheel(1, 1); break;
          case 6: zoom(i % 2 ? 1 : -1); break;
          case 7: if (i % 4 == 0) releaseAllModifiers(); else typeString("b%"); break;
          case 8: mouseButton(t % 2, false, 0); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Replay the device's view of every key and button.
  const std::vector<Ev> evs = fake().events();
  std::map<std::uint16_t, bool> isDown;
  for (const Ev& e : evs)
    if (e.type == kEvKey) isDown[e.code] = e.value != 0;

  const HeldInput held = heldInputState();
  const std::pair<std::int64_t, std::uint16_t> mods[] = {
      {1, KEY_LEFTCTRL}, {2, KEY_LEFTSHIFT}, {4, KEY_LEFTALT}, {8, KEY_LEFTMETA}, {16, KEY_RIGHTALT}};
  for (const auto& [bit, key] : mods)
    EXPECT_EQ(isDown[key], (held.mods & bit) != 0) << "modifier " << key;
  EXPECT_EQ(isDown[BTN_LEFT], held.left);
  EXPECT_EQ(isDown[BTN_RIGHT], held.right);
  for (std::uint16_t key : {KEY_A, KEY_B, KEY_5, KEY_EQUAL, KEY_MINUS})
    EXPECT_FALSE(isDown[key]) << "key " << key << " left pressed";

  // No frame mixes pointer motion with keys: each operation's frames are its own.
  for (const auto& f : framesOf(evs)) {
    bool hasKey = false, hasRel = false;
    for (const Ev& e : f) (e.type == kEvKey ? hasKey : hasRel) = true;
    EXPECT_FALSE(hasKey && hasRel) << describe({f});
  }
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back(), (Ev{kEvSyn, kSynReport, 0})) << "the stream ends mid-frame";

  releaseAllModifiers();
  EXPECT_EQ(heldInputState(), HeldInput{});
  isDown.clear();
  for (const Ev& e : fake().events())
    if (e.type == kEvKey) isDown[e.code] = e.value != 0;
  for (const auto& [code, d] : isDown) EXPECT_FALSE(d) << "key " << code << " still down";
}

TEST_F(InputTest, DeviceAppearingWhileConnectionsTypeLosesNothingOnceCreated) {
  injectClose();
  fake().clearEvents();
  std::atomic<bool> stop{false};
  std::thread typer([&] {
    while (!stop.load()) typeChar("a", 0);
  });
  // Creation on another task while typing goes on: events before it are dropped, after it
  // every record is whole and every frame complete.
  ASSERT_EQ(injectInit(), std::nullopt);
  for (int i = 0; i < 200 && fake().events().size() < 30; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  typer.join();
  const auto frames = framesOf(fake().events());
  ASSERT_FALSE(frames.empty());
  for (std::size_t i = 1; i < frames.size(); ++i)
    EXPECT_EQ(frames[i], (std::vector<Ev>{down(KEY_A), up(KEY_A)}));
  for (const auto& w : fake().writes) EXPECT_EQ(w.size(), 24u);
}

}  // namespace
}  // namespace qv::test
