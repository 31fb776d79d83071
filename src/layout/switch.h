// A brief switch of the layout in effect, so that one run of characters is typed on a
// configured layout the user is not on. The switch has one owner for the whole process, and
// this is its contract.
//
// Whoever types a run holds the input lock from before `layoutBeginSwitch` until after
// `layoutEndSwitch`, so no other phone's key lands on the run's layout.
//
// - begin, `layoutBeginSwitch(index)`:
//   1. remember: the user's layout, the one to come back to, is recorded first, under the
//      lock that shutdown takes too, so a restore after a signal always finds it;
//   2. settle: wait until the desktop has read every key of ours typed since the last settle
//      (it would read the late ones on the run's layout otherwise);
//   3. lock: put `index` in effect, unless shutdown came meanwhile. A refusal puts the user's
//      layout back, is logged, and the run's switch is over (false).
// - each character: the typist asks whether the run is still wanted (its phone still there)
//   without letting the input lock go, and on "no" goes straight to the end.
// - end, `layoutEndSwitch(index)`: settle (the desktop has read the run's keys), then put the
//   remembered layout back, unless the user picked another during the run (theirs wins) or
//   shutdown has already put it back.
// - shutdown, `layoutRestoreForShutdown()`: under the same lock, puts the remembered layout
//   back at once, without waiting for the typist, and refuses every later switch.
//
// "Settled" means the same on every desktop: the desktop has read our keys, up to the last key
// released, counted once per release of our own device (`layoutNoteKeyRelease` is told every
// release written to the device, in order). Each desktop proves it as it can: the X server by
// its raw key events of our device, sway and Hyprland by a round trip on the IPC that shares
// the compositor's loop with our device, KDE by a short wait. A desktop that never tells costs
// at most `kSettleLimit`; one that is still reading our keys, late, is waited for while it
// reads (the X server, up to 30 s), so a long run is not cut short of its layout.
//
// Nothing here compiles a keymap or asks the desktop for its whole setup: news that arrives
// during a switch (it would name the run's layout as the user's) is held back and asked again
// on the layout module's own thread once the switch has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv {

// How long a settle waits for the desktop to read our keys, when it reads none.
inline constexpr auto kSettleLimit = std::chrono::milliseconds(1000);

// Puts configured layout `index` in effect for one run (see above). False when the desktop
// refused (logged) or the host is shutting down; the user's layout is then in effect.
bool layoutBeginSwitch(std::size_t index);

// Ends the run begun by a successful `layoutBeginSwitch(index)` (see above).
void layoutEndSwitch(std::size_t index);

// For the host's way out (Quit, a signal): puts the user's layout back if a switch is under
// way, without waiting for it, and refuses any later switch.
void layoutRestoreForShutdown();

// Told every key release written to our device, in order, with the input lock held.
void layoutNoteKeyRelease(std::uint16_t code);

// A number that changes whenever a switch begins or ends; odd while one is under way. A
// desktop answer read while it stayed the same and even was not taken during a switch.
std::uint64_t layoutSwitchEpoch();

}  // namespace qv
