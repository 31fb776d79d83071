// Input injection: the virtual keyboard-and-mouse device, keystrokes with modifiers and the
// pointer. Every operation is safe to call from any connection's task at any time, also
// before the device exists (events are then dropped while the held-key bookkeeping runs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv {

// ---- The virtual device ----------------------------------------------------------------

// Creates "Quorvel Virtual Input". On failure returns the system error of the failing call
// (the open error when the node is missing or not writable) and leaves no descriptor open;
// it may be called again later.
Status injectInit();

// Destroys the device and closes its descriptor; does nothing without a device.
void injectClose();

// The descriptor of the created device, -1 when there is none.
int uinputFd();

// Writes one 24-byte event record (zero time) with one write; dropped without a device or
// when the write fails.
void emit(std::uint16_t type, std::uint16_t code, std::int32_t value);

// Ends a frame: EV_SYN / SYN_REPORT / 0.
void syn();

// Every key code the device declares (1 to 255), each once.
std::vector<std::uint16_t> allUsedKeys();

// Who holds a key or button across messages: one number per phone connection (0 for callers
// that stand for no phone). What one owner holds is released apart from the others'.
using InputOwner = std::uint64_t;

// ---- Keystrokes ------------------------------------------------------------------------
// Modifier masks: 1 Ctrl, 2 Shift, 4 Alt, 8 Meta, 16 AltGr; other bits are ignored.

// Types the first character of the UTF-8 text `c` (nothing for "" or U+0000) with the
// extra modifiers `mods`, through the US tables or the keyboard layout's route.
void typeChar(const std::string& c, std::int64_t mods);

// Asked between the characters of a text: false once whoever asked for the text has gone,
// and the rest of it is not typed.
using StillWanted = std::function<bool()>;

// Types each character of `s` in order (invalid bytes read as U+FFFD) without modifiers.
// Other connections' input goes in between its characters, so a long text starves nobody.
void typeString(const std::string& s, const StillWanted& stillWanted = {});

// Taps a named key ("enter", "f5", "kpdiv", ...) with `mods` around it; unknown names do
// nothing.
void pressNamed(const std::string& name, std::int64_t mods);

// Holds (down) or lets go of one modifier across messages for `owner`; `bit` must be exactly
// one of 1, 2, 4, 8, 16, anything else does nothing. A modifier another owner holds is not
// let go.
void setModifierHeld(std::int64_t bit, bool down, InputOwner owner = 0);

// Taps a media key ("playpause", "volup", ...) without modifiers; unknown names do nothing.
void consumer(const std::string& name);

// Lets go of every modifier and button `owner` holds, except those another owner holds too,
// then ends the frame (always, even when nothing was held).
void releaseAllModifiers(InputOwner owner = 0);

// ---- Pointer ---------------------------------------------------------------------------

// One relative movement; counts pass through unchanged (low 32 bits).
void moveMouse(std::int64_t dx, std::int64_t dy);

// Presses (down) or releases a button for `owner`: 1 right, 2 middle, any other value left. A
// button another owner holds is not released.
void mouseButton(std::int64_t b, bool down, std::int64_t mods, InputOwner owner = 0);

// One scroll step: dy vertical (positive up), dx horizontal (positive right).
void scrollWheel(std::int64_t dx, std::int64_t dy);

// One Ctrl+= (d > 0) or Ctrl+- (d < 0) tap; d == 0 does nothing.
void zoom(std::int64_t d);

}  // namespace qv
