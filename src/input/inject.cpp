// Keystrokes and pointer. One lock serializes every operation, so the held modifiers and
// buttons stay consistent and the frames of two phones never interleave. Routes are looked
// up in the keymap table before the lock is taken. The device paces its writes, so a long
// text takes seconds: it lets go of the lock between characters, and the lock is handed on in
// the order it was asked for, so the other phones' input goes in between.
#include <atomic>
#include <condition_variable>
#include <array>
#include <map>
#include <memory>
#include <unordered_map>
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
#include "layout/switch.h"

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
// The keys of our own of the desktop, as last asked when a text began; guarded by gMu.
std::shared_ptr<OwnKeys> gOwnKeysTyping;

// What each phone holds across messages: modifiers through "mod", buttons through "mb". A key
// or button is down while any phone holds it; a phone's leaving lets go only of what it holds.
struct Holds {
  std::int64_t mods = 0;
  bool left = false;
  bool right = false;
  bool middle = false;
  bool empty() const { return mods == 0 && !left && !right && !middle; }
};
std::map<InputOwner, Holds> gHolds;  // guarded by gMu; no entry for a phone holding nothing
// The modifiers all phones hold, as of the last change of gHolds: read without the input lock
// by a desktop pressing its switch shortcut, which the host's shutdown may do mid-run.
std::atomic<std::int64_t> gHeldModsNow{0};

// The modifiers some phone holds. Caller holds gMu.
std::int64_t heldMods() {
  std::int64_t mods = 0;
  for (const auto& [owner, h] : gHolds) mods |= h.mods;
  return mods;
}

// True when a phone other than `owner` holds what `member` picks out. Caller holds gMu.
template <class Member>
bool heldByOther(InputOwner owner, Member&& member) {
  for (const auto& [who, h] : gHolds) {
    if (who != owner && member(h)) return true;
  }
  return false;
}

// The flag of a button among one phone's holds.
template <class H>
auto& buttonFlag(H& h, std::uint16_t button) {
  if (button == kBtnRight) return h.right;
  if (button == kBtnMiddle) return h.middle;
  return h.left;
}

bool buttonHeldByOther(InputOwner owner, std::uint16_t button) {
  return heldByOther(owner, [button](const Holds& o) { return buttonFlag(o, button); });
}

// Counts travel as the low 32 bits of the message's integer.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

void keyDown(std::uint16_t code) { emit(kEvKey, code, 1); }
void keyUp(std::uint16_t code) {
  emit(kEvKey, code, 0);
  layoutNoteKeyRelease(code);
  // A key of our own starts its reuse delay.
  if (const std::shared_ptr<OwnKeys>& own = gOwnKeysTyping) own->released(code);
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

bool heldByPhone(std::int64_t held, std::uint16_t key) {
  for (std::int64_t bit : kModBits) {
    if ((held & bit) != 0 && modKey(bit) == key) return true;
  }
  return false;
}

ModKeys modKeysFor(std::int64_t mods, const keyPress* route) {
  ModKeys out;
  const std::int64_t held = heldMods();
  for (std::int64_t bit : kModBits) {
    if ((mods & bit) != 0 && (held & bit) == 0) out.keys[out.n++] = modKey(bit);
  }
  if (route != nullptr) {
    for (std::size_t i = 0, n = route->holdCount(); i < n; ++i) {
      const std::uint16_t key = route->hold[i];
      if (!out.has(key) && !heldByPhone(held, key)) out.keys[out.n++] = key;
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

// The plan for `text` on the layouts the desktop has now (characters that cannot be typed
// are already logged by the layout module and left out), with the generation it was made
// under.
struct Plan {
  std::vector<TypingRun> runs;
  std::uint64_t generation = 0;
  // Where in the text the plan ends: a text needing more keys of our own than the pool has
  // is planned a piece at a time.
  std::size_t end = 0;
  // Where keys of our own are typed by their backend itself (a virtual keyboard) and this
  // piece needs some: the backend types the whole piece but its switched runs, in layout
  // `group` (see ownKeyboardRoute).
  std::shared_ptr<OwnKeys> typesItself;
  std::size_t group = 0;
};

// Binds the characters of the text's first piece that need keys of our own (one change of
// the keymap, taken by the desktop before this returns), then plans that piece. Caller holds
// gMu, so no key is typed between the change and the piece's keys.
Plan plan(std::u32string_view text) {
  ActiveLayouts now = layoutActive();
  std::size_t end = text.size();
  std::shared_ptr<OwnKeys> own = layoutOwnKeys();
  gOwnKeysTyping = own;
  bool bound = false;
  if (own) {
    const auto needs = [&](char32_t r) { return needsOwnKey(now, r, usKey); };
    end = ownKeyPieces(text, own->capacity(), needs).front();
    std::u32string chars;
    for (char32_t r : text.substr(0, end)) {
      if (chars.find(r) == std::u32string::npos && needs(r)) chars.push_back(r);
    }
    if (!chars.empty()) {
      std::unordered_map<char32_t, std::uint16_t> keys;
      // Refused (our device went): nothing is bound and the stand-ins type what they can.
      if (Result<std::vector<std::uint16_t>> codes = own->bind(chars)) {
        for (std::size_t i = 0; i < chars.size(); ++i) keys.emplace(chars[i], (*codes)[i]);
        bound = true;
      }
      layoutSetOwnKeys(std::move(keys));
      now = layoutActive();
    }
  }
  Plan out{planTyping(text.substr(0, end), now, usKey), now.generation, end, nullptr,
           now.active};
  if (own && own->typesItself() && bound) out.typesItself = std::move(own);
  return out;
}

// The phone's modifiers keep their fixed keys; the route's shift level is pressed with the
// keys its keymap binds to it.
//
// A piece that needs keys of our own of a virtual keyboard goes whole on that keyboard: its
// keys and our device's reach the compositor by different roads that nothing orders, while
// the keyboard's keymap is the seat's plus ours, so it types the user's characters as the
// device would. Should the keyboard refuse, the device types the route.
void typeRoute(const LayoutRoute& route, std::int64_t mods, const Plan* p = nullptr) {
  if (p != nullptr && p->typesItself &&
      p->typesItself->typeRoute(route, mods | heldMods(), p->group)) {
    return;
  }
  for (const keyPress& k : route) {
    withKeys(modKeysFor(mods, &k), [&] { tap(k.code); });
  }
}

// Types a run on another configured layout under a brief switch (layout/switch.h). The lock is
// kept for the whole run, or others' keys would come out on its layout, and the phone is asked
// between characters all the same: a phone that goes stops its run within one character, and
// the user's layout comes back. False when the phone has gone.
bool typeSwitchedRun(const TypingRun& run, std::int64_t mods, const StillWanted& stillWanted) {
  if (!layoutBeginSwitch(*run.switchTo)) {
    // Refused: what the layout in effect types itself (the run's spaces and punctuation) is
    // still typed, as the refusal's log line says.
    for (const TypingRun& here : planWithoutSwitch(run.chars, layoutActive(), usKey)) {
      for (const LayoutRoute& route : here.routes) {
        if (stillWanted && !stillWanted()) return false;
        typeRoute(route, mods);
      }
    }
    return true;
  }
  bool wanted = true;
  for (const LayoutRoute& route : run.routes) {
    if (stillWanted && !stillWanted()) {
      wanted = false;
      break;
    }
    typeRoute(route, mods);
  }
  layoutEndSwitch(*run.switchTo);
  return wanted;
}

// Types `text`, run by run, each on its layout. Between characters typed on the layout in
// effect, and between runs, the lock goes to whoever waits and `stillWanted` is asked. When
// the layouts or the keymap changed meanwhile (the user switched, a keymap was rebuilt), the
// rest of the text is planned again, so no character is typed on keys of a layout gone.
void typeText(std::unique_lock<FairLock>& lock, std::u32string_view text, Plan planned,
              std::int64_t mods, const StillWanted& stillWanted = {}) {
  bool first = true;
  // Lets others in (but the first time) and asks whether the text is still wanted.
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
  for (;;) {
    bool replan = false;
    std::size_t done = 0;  // characters of `text` typed so far
    for (const TypingRun& run : planned.runs) {
      if (run.switchTo) {
        if (!goOn()) return;
        if (layoutGeneration() != planned.generation) {
          replan = true;
          break;
        }
        if (!typeSwitchedRun(run, mods, stillWanted)) return;
        done = run.ends.back();
        continue;
      }
      for (std::size_t i = 0; i < run.routes.size(); ++i) {
        // The parts of one stand-in go together.
        const bool boundary = i == 0 || run.ends[i] != run.ends[i - 1];
        if (boundary && !goOn()) return;
        if (boundary && layoutGeneration() != planned.generation) {
          replan = true;
          break;
        }
        typeRoute(run.routes[i], mods, &planned);
        done = run.ends[i];
      }
      if (replan) break;
    }
    if (!replan) {
      if (planned.end >= text.size()) return;
      done = planned.end;  // the next piece
    }
    text.remove_prefix(std::min(done, text.size()));
    std::shared_ptr<OwnKeys> onOwnKeyboard = std::move(planned.typesItself);
    planned = plan(text);
    // A text begun on a virtual keyboard of ours ends on it: the rest, planned again, would
    // otherwise go through our device, whose keys nothing orders against the keyboard's.
    if (!planned.typesItself && onOwnKeyboard && onOwnKeyboard == layoutOwnKeys()) {
      planned.typesItself = std::move(onOwnKeyboard);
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
  HeldInput out;
  for (const auto& [owner, h] : gHolds) {
    out.mods |= h.mods;
    out.left = out.left || h.left;
    out.right = out.right || h.right;
    out.middle = out.middle || h.middle;
  }
  return out;
}

void typeChar(const std::string& c, std::int64_t mods) {
  const char32_t r = firstRune(c);
  if (r == 0) return;
  const std::u32string text(1, r);
  std::unique_lock lock(gMu);
  Plan planned = plan(text);
  if (planned.runs.empty()) return;
  typeText(lock, text, std::move(planned), mods);
}

void typeString(const std::string& s, const StillWanted& stillWanted) {
  const auto runes = decodeRunes(s);
  const std::u32string text(runes.begin(), runes.end());
  std::unique_lock lock(gMu);
  Plan planned = plan(text);
  if (planned.runs.empty() && planned.end >= text.size()) return;
  typeText(lock, text, std::move(planned), 0, stillWanted);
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

void setModifierHeld(std::int64_t bit, bool down, InputOwner owner) {
  const std::uint16_t key = modKey(bit);
  if (key == 0) return;
  std::lock_guard lock(gMu);
  // The phone's own state is not consulted: a repeated hold sends another key-down, and a
  // release of a modifier it does not hold still sends its key-up, unless another phone
  // holds that modifier: then it stays down for that phone.
  Holds& h = gHolds[owner];
  if (down) {
    h.mods |= bit;
    keyDown(key);
  } else {
    h.mods &= ~bit;
    if (!heldByOther(owner, [bit](const Holds& o) { return (o.mods & bit) != 0; })) keyUp(key);
  }
  if (h.empty()) gHolds.erase(owner);
  gHeldModsNow = heldMods();
  syn();
}

void releaseAllModifiers(InputOwner owner) {
  std::lock_guard lock(gMu);
  if (auto it = gHolds.find(owner); it != gHolds.end()) {
    const Holds h = it->second;
    gHolds.erase(it);
    for (std::int64_t bit : kModBits) {
      if ((h.mods & bit) != 0 && (heldMods() & bit) == 0) keyUp(modKey(bit));
    }
    for (const std::uint16_t button : {kBtnLeft, kBtnRight, kBtnMiddle}) {
      if (buttonFlag(h, button) && !buttonHeldByOther(owner, button)) keyUp(button);
    }
  }
  gHeldModsNow = heldMods();
  syn();
}

std::vector<std::uint16_t> heldModifierKeys() {
  const std::int64_t held = gHeldModsNow.load();
  std::vector<std::uint16_t> out;
  for (std::int64_t bit : kModBits) {
    if ((held & bit) != 0) out.push_back(modKey(bit));
  }
  return out;
}

void moveMouse(std::int64_t dx, std::int64_t dy) {
  std::lock_guard lock(gMu);
  if (dx != 0) emit(kEvRel, kRelX, low32(dx));
  if (dy != 0) emit(kEvRel, kRelY, low32(dy));
  syn();
}

void mouseButton(std::int64_t b, bool down, std::int64_t mods, InputOwner owner) {
  const std::uint16_t button = buttonCode(b);
  std::lock_guard lock(gMu);
  const bool heldElsewhere = buttonHeldByOther(owner, button);
  withMods(mods, [&] {
    // A button another phone holds (a drag) stays down for it.
    if (down) keyDown(button);
    else if (!heldElsewhere) keyUp(button);
    syn();
  });
  Holds& h = gHolds[owner];
  buttonFlag(h, button) = down;
  if (h.empty()) gHolds.erase(owner);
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
