// Keystrokes and pointer. One lock serializes every operation, so the held modifiers and
// buttons stay consistent and the frames of two phones never interleave. Routes are looked
// up in the keymap table before the lock is taken. The device paces its writes, so a long
// text takes seconds: it lets go of the lock between characters, and the lock is handed on in
// the order it was asked for, so the other phones' input goes in between.
#include <condition_variable>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "input/held.h"
#include "input/input.h"
#include "input/keys.h"
#include "input/uinput.h"
#include "layout/layout.h"
#include "layout/plan.h"

namespace qv {
namespace {

// A mutex that hands over in the order of asking: a text that lets go and asks again goes
// behind everyone already waiting.
class FairLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    const std::uint64_t mine = next_++;
    cv_.wait(l, [&] { return serving_ == mine; });
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;     // guarded by mu_
  std::uint64_t serving_ = 0;  // guarded by mu_
};

FairLock gMu;
std::int64_t gHeldMods = 0;  // guarded by gMu
bool gLeftHeld = false;      // guarded by gMu
bool gRightHeld = false;     // guarded by gMu
std::uint16_t gLastUp = 0;   // the last key released, guarded by gMu
// Releases of each key code since the layout module's last mark, so that a switch can wait
// for exactly the keys typed before it; guarded by gMu.
std::array<std::uint32_t, 0x300> gReleases{};

// Counts travel as the low 32 bits of the message's integer.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

void keyDown(std::uint16_t code) { emit(kEvKey, code, 1); }
void keyUp(std::uint16_t code) {
  emit(kEvKey, code, 0);
  gLastUp = code;
  if (code < gReleases.size()) ++gReleases[code];
}

std::size_t releasesOfLast() { return gLastUp < gReleases.size() ? gReleases[gLastUp] : 0; }

void markKeys() {
  layoutMarkKeys();
  gReleases.fill(0);
}

void tap(std::uint16_t code) {
  keyDown(code);
  keyUp(code);
  syn();
}

// The modifier keys to press around one action: the keys of the bits of `mods` that are not
// already held, walked in bit order; then the keys a route holds for its shift level, as its
// keymap binds them, unless that very key is already down. Caller holds gMu.
struct ModKeys {
  std::uint16_t keys[8];
  int n = 0;
  bool has(std::uint16_t k) const {
    for (int i = 0; i < n; ++i)
      if (keys[i] == k) return true;
    return false;
  }
};

bool heldByPhone(std::uint16_t key) {
  for (std::int64_t bit : kModBits) {
    if ((gHeldMods & bit) != 0 && modKey(bit) == key) return true;
  }
  return false;
}

ModKeys modKeysFor(std::int64_t mods, const keyPress* route) {
  ModKeys out;
  for (std::int64_t bit : kModBits) {
    if ((mods & bit) != 0 && (gHeldMods & bit) == 0) out.keys[out.n++] = modKey(bit);
  }
  if (route != nullptr) {
    for (std::size_t i = 0, n = route->holdCount(); i < n; ++i) {
      const std::uint16_t key = route->hold[i];
      if (!out.has(key) && !heldByPhone(key)) out.keys[out.n++] = key;
    }
  }
  return out;
}

// Presses the keys in a frame of their own, runs the action, then releases them
// last-pressed first in a frame of their own. Caller holds gMu.
template <class Action>
void withKeys(const ModKeys& keys, Action&& action) {
  for (int i = 0; i < keys.n; ++i) keyDown(keys.keys[i]);
  if (keys.n > 0) syn();
  action();
  for (int i = keys.n - 1; i >= 0; --i) keyUp(keys.keys[i]);
  if (keys.n > 0) syn();
}

// The phone's own modifier bits, each pressed with its fixed key.
template <class Action>
void withMods(std::int64_t mods, Action&& action) {
  withKeys(modKeysFor(mods, nullptr), std::forward<Action>(action));
}

std::optional<keyPress> usKey(char32_t r) {
  const auto entry = asciiKey(r);
  if (!entry) return std::nullopt;
  keyPress k{entry->code, {}};
  if (entry->shift) k.hold[0] = kKeyLeftShift;
  return k;
}

// The runs that type `text` on the layouts the desktop has now (characters that cannot be
// typed are already logged by the layout module and left out).
std::vector<TypingRun> plan(const std::u32string& text) {
  return planTyping(text, layoutActive(), usKey);
}

// The phone's modifiers keep their fixed keys; the route's shift level is pressed with the
// keys its keymap binds to it.
void typeRoute(const LayoutRoute& route, std::int64_t mods) {
  for (const keyPress& k : route) {
    withKeys(modKeysFor(mods, &k), [&] { tap(k.code); });
  }
}

// Types the runs, each on its layout: a run on another configured layout goes under a brief
// switch that starts once the desktop has read the keys typed before it and ends once it
// has read the run's own last key event. Between characters typed on the layout in effect,
// and between runs, the lock goes to whoever waits and `stillWanted` is asked; a run under a
// switch keeps the lock, or others' keys would come out on its layout.
void typeRuns(std::unique_lock<FairLock>& lock, const std::vector<TypingRun>& runs,
              std::int64_t mods, const StillWanted& stillWanted = {}) {
  bool first = true;
  auto goOn = [&] {
    if (first) {
      first = false;
      return !stillWanted || stillWanted();
    }
    lock.unlock();
    // Asked without the lock: it may look at the phone's socket.
    const bool wanted = !stillWanted || stillWanted();
    lock.lock();
    return wanted;
  };
  // Only what is typed from here on is counted before the first switch.
  for (const TypingRun& run : runs) {
    if (run.switchTo) {
      markKeys();
      break;
    }
  }
  for (const TypingRun& run : runs) {
    if (run.switchTo) {
      if (!goOn()) return;
      const bool ok = layoutBeginSwitch(*run.switchTo, gLastUp, releasesOfLast());
      gReleases.fill(0);
      if (!ok) {
        // Refused: what the layout in effect types itself (the run's spaces and punctuation)
        // is still typed, as the refusal's log line says.
        for (const TypingRun& here : planWithoutSwitch(run.chars, layoutActive(), usKey)) {
          for (const LayoutRoute& route : here.routes) typeRoute(route, mods);
        }
        continue;
      }
      for (const LayoutRoute& route : run.routes) typeRoute(route, mods);
      layoutEndSwitch(*run.switchTo, gLastUp, releasesOfLast());
      gReleases.fill(0);
      continue;
    }
    for (const LayoutRoute& route : run.routes) {
      if (!goOn()) return;
      typeRoute(route, mods);
    }
  }
}

std::uint16_t buttonCode(std::int64_t b) {
  if (b == 1) return kBtnRight;
  if (b == 2) return kBtnMiddle;
  return kBtnLeft;
}

}  // namespace

HeldInput heldInputState() {
  std::lock_guard lock(gMu);
  return HeldInput{gHeldMods, gLeftHeld, gRightHeld};
}

void typeChar(const std::string& c, std::int64_t mods) {
  const char32_t r = firstRune(c);
  if (r == 0) return;
  const std::vector<TypingRun> runs = plan(std::u32string(1, r));
  if (runs.empty()) return;
  std::unique_lock lock(gMu);
  typeRuns(lock, runs, mods);
}

void typeString(const std::string& s, const StillWanted& stillWanted) {
  const auto runes = decodeRunes(s);
  const std::vector<TypingRun> runs = plan(std::u32string(runes.begin(), runes.end()));
  if (runs.empty()) return;
  std::unique_lock lock(gMu);
  typeRuns(lock, runs, 0, stillWanted);
}

void pressNamed(const std::string& name, std::int64_t mods) {
  const auto code = namedKey(name);
  if (!code) return;
  std::lock_guard lock(gMu);
  withMods(mods, [&] { tap(*code); });
}

void consumer(const std::string& name) {
  const auto code = mediaKey(name);
  if (!code) return;
  std::lock_guard lock(gMu);
  tap(*code);
}

void setModifierHeld(std::int64_t bit, bool down) {
  const std::uint16_t key = modKey(bit);
  if (key == 0) return;
  std::lock_guard lock(gMu);
  // The current state is not consulted: a repeated hold sends another key-down, and a
  // release of a modifier that is not held still sends its key-up.
  if (down) {
    gHeldMods |= bit;
    keyDown(key);
  } else {
    gHeldMods &= ~bit;
    keyUp(key);
  }
  syn();
}

void releaseAllModifiers() {
  std::lock_guard lock(gMu);
  for (std::int64_t bit : kModBits)
    if ((gHeldMods & bit) != 0) keyUp(modKey(bit));
  gHeldMods = 0;
  if (gLeftHeld) {
    keyUp(kBtnLeft);
    gLeftHeld = false;
  }
  if (gRightHeld) {
    keyUp(kBtnRight);
    gRightHeld = false;
  }
  syn();
}

void moveMouse(std::int64_t dx, std::int64_t dy) {
  std::lock_guard lock(gMu);
  if (dx != 0) emit(kEvRel, kRelX, low32(dx));
  if (dy != 0) emit(kEvRel, kRelY, low32(dy));
  syn();
}

void mouseButton(std::int64_t b, bool down, std::int64_t mods) {
  const std::uint16_t button = buttonCode(b);
  std::lock_guard lock(gMu);
  withMods(mods, [&] {
    if (down) keyDown(button); else keyUp(button);
    syn();
  });
  if (button == kBtnLeft) gLeftHeld = down;
  if (button == kBtnRight) gRightHeld = down;
}

void scrollWheel(std::int64_t dx, std::int64_t dy) {
  if (dx == 0 && dy == 0) return;
  std::lock_guard lock(gMu);
  if (dy != 0) emit(kEvRel, kRelWheel, low32(dy));
  if (dx != 0) emit(kEvRel, kRelHWheel, low32(dx));
  syn();
}

void zoom(std::int64_t d) {
  if (d == 0) return;
  const std::uint16_t key = d > 0 ? kKeyEqual : kKeyMinus;
  std::lock_guard lock(gMu);
  withMods(kModCtrl, [&] { tap(key); });
}

}  // namespace qv
