// Pointer frames: movement, buttons and clicks, scrolling, zoom.
#include <linux/input-event-codes.h>

#include <limits>

#include "input/held.h"
#include "input_fixture.h"

namespace qv::test {
namespace {

// A click is two complete button calls, as the "mc" message makes them.
void click(std::int64_t b, std::int64_t mods) {
  // Both calls carry the modifiers, so they are pressed and released around each half. A click
  // with Ctrl is therefore six frames and not four.
  mouseButton(b, true, mods);
  mouseButton(b, false, mods);
}

// An axis that is zero is left out, but the frame is still ended. Counts are cut to their low 32
// bits: 2^32 + 5 arrives as 5 and -2^32 - 1 as -1.
TEST_F(InputTest, MovementFrames) {
  runCases({
      {"dx only", [] { moveMouse(5, 0); }, {{rel(REL_X, 5)}}},
      {"both zero is a frame end alone", [] { moveMouse(0, 0); }, {{}}},
      {"both axes, X first", [] { moveMouse(-3, 7); }, {{rel(REL_X, -3), rel(REL_Y, 7)}}},
      {"dy only", [] { moveMouse(0, -1); }, {{rel(REL_Y, -1)}}},
      {"counts pass through unscaled", [] { moveMouse(100000, -100000); },
       {{rel(REL_X, 100000), rel(REL_Y, -100000)}}},
      {"low 32 bits of a large count", [] { moveMouse((std::int64_t{1} << 32) + 5, -(std::int64_t{1} << 32) - 1); },
       {{rel(REL_X, 5), rel(REL_Y, -1)}}},
  });
}

// The first argument is horizontal and the second vertical, yet the vertical record is written
// first. Unlike a movement of zero, a scroll of zero writes no frame end.
TEST_F(InputTest, ScrollFrames) {
  runCases({
      {"both zero emits nothing", [] { scrollWheel(0, 0); }, {}},
      {"vertical before horizontal in one frame", [] { scrollWheel(2, -1); },
       {{rel(REL_WHEEL, -1), rel(REL_HWHEEL, 2)}}},
      {"vertical only", [] { scrollWheel(0, 3); }, {{rel(REL_WHEEL, 3)}}},
      {"horizontal only", [] { scrollWheel(-4, 0); }, {{rel(REL_HWHEEL, -4)}}},
  });
}

// Button numbers other than 1 and 2 act as left, as 7 and -1 show. Modifiers get frames of their
// own before and after the button.
TEST_F(InputTest, ButtonFrames) {
  runCases({
      {"b 7 presses left", [] { mouseButton(7, true, 0); }, {{down(BTN_LEFT)}}},
      {"b 0 with Shift", [] { mouseButton(0, true, 2); },
       {{down(KEY_LEFTSHIFT)}, {down(BTN_LEFT)}, {up(KEY_LEFTSHIFT)}}},
      {"b 1 is right", [] { mouseButton(1, true, 0); }, {{down(BTN_RIGHT)}}},
      {"b 2 is middle", [] { mouseButton(2, false, 0); }, {{up(BTN_MIDDLE)}}},
      {"b -1 is left", [] { mouseButton(-1, false, 0); }, {{up(BTN_LEFT)}}},
      {"click middle", [] { click(2, 0); }, {{down(BTN_MIDDLE)}, {up(BTN_MIDDLE)}}},
      {"click left with Ctrl is six frames", [] { click(0, 1); },
       {{down(KEY_LEFTCTRL)}, {down(BTN_LEFT)}, {up(KEY_LEFTCTRL)},
        {down(KEY_LEFTCTRL)}, {up(BTN_LEFT)}, {up(KEY_LEFTCTRL)}}},
      {"click right with held Meta", [] {
         // Meta is already held, so neither half of the click presses or releases it, and three
         // frames remain.
         setModifierHeld(8, true);
         click(1, 8);
       },
       {{down(KEY_LEFTMETA)}, {down(BTN_RIGHT)}, {up(BTN_RIGHT)}}},
      {"a middle button left pressed is released with the rest", [] {
         mouseButton(2, true, 0);
         releaseAllModifiers();
       },
       {{down(BTN_MIDDLE)}, {up(BTN_MIDDLE)}}},
  });
}

TEST_F(InputTest, ButtonsSetTheHeldFlags) {
  struct Case {
    std::int64_t b;
    bool down;
    HeldInput after;
  };
  // The rows build on each other and must stay in order: each expected state includes the buttons
  // left down by earlier rows. Press 7 is undone by release 99, since both count as left.
  const Case cases[] = {
      {0, true, {0, true, false, false}},  {0, false, {0, false, false, false}},
      {7, true, {0, true, false, false}},  {1, true, {0, true, true, false}},
      {2, true, {0, true, true, true}},    {1, false, {0, true, false, true}},
      {2, false, {0, true, false, false}}, {99, false, {0, false, false, false}},
  };
  for (const Case& c : cases) {
    // Shift (2) goes with each call, and the expected mask stays 0: modifiers wrapped around a
    // button do not count as held.
    mouseButton(c.b, c.down, 2);
    EXPECT_EQ(heldInputState(), c.after) << "b " << c.b << " down " << c.down;
  }
}

// The sign alone decides, and any size gives one tap. The smallest 64-bit value cannot be negated,
// and 2^32 cut to 32 bits would be 0, so both test that the full value is compared with zero.
TEST_F(InputTest, ZoomFrames) {
  const Frames zoomIn = {{down(KEY_LEFTCTRL)}, {down(KEY_EQUAL), up(KEY_EQUAL)}, {up(KEY_LEFTCTRL)}};
  const Frames zoomOut = {{down(KEY_LEFTCTRL)}, {down(KEY_MINUS), up(KEY_MINUS)}, {up(KEY_LEFTCTRL)}};
  runCases({
      {"d 3 is one tap", [] { zoom(3); }, zoomIn},
      {"d 1", [] { zoom(1); }, zoomIn},
      {"d -2", [] { zoom(-2); }, zoomOut},
      {"most negative", [] { zoom(std::numeric_limits<std::int64_t>::min()); }, zoomOut},
      {"large positive whose low bits are zero", [] { zoom(std::int64_t{1} << 32); }, zoomIn},
      {"d 0 does nothing", [] { zoom(0); }, {}},
      {"held Ctrl stays held", [] {
         // Ctrl is left out around the tap and stays down after it.
         setModifierHeld(1, true);
         zoom(1);
       },
       {{down(KEY_LEFTCTRL)}, {down(KEY_EQUAL), up(KEY_EQUAL)}}},
  });
}

}  // namespace
}  // namespace qv::test
