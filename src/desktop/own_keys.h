// Keys of our own: characters no layout of the desktop types (emoji, arrows, math signs,
// scripts the user has no layout for) are given spare keys of a keymap that belongs to the
// host alone: on X11 the keymap of our own input device (never the core keyboard's, so the
// user's keyboard keeps its keymap), on wlroots compositors the keymap of a virtual keyboard
// of ours. Where a desktop offers neither (GNOME and KDE on Wayland, the console) there is no
// backend and the stand-ins type what they can.
//
// Every backend shares one pool of spare keys (OwnKeyPool): at most kOwnKeyPool keys, reused
// least recently used, and a key is never given a new character until kOwnKeyReuse after its
// last release, so a desktop that reads our keys a little late never reads a release on a key
// that already means something else. The changes for a text are made in one change of the
// keymap before its keys, and bind() returns only once the desktop has taken that change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "keymap/keymap.h"

namespace qv {

// At most this many keys of our own at any time, whatever the text.
inline constexpr std::size_t kOwnKeyPool = 32;
// A key of our own keeps its character this long after its last release.
inline constexpr std::chrono::milliseconds kOwnKeyReuse{200};
// The highest Linux key code a key of our own may have: xkb keycodes above 255 do not exist
// for X11 clients (XWayland refuses them), and xkb keycodes are Linux codes plus 8.
inline constexpr std::uint16_t kOwnKeyMaxCode = 247;

// One key of our own: the Linux key code and the character it gives, without modifiers.
struct OwnKeyBinding {
  std::uint16_t code = 0;
  char32_t ch = 0;
  bool operator==(const OwnKeyBinding&) const = default;
};

class OwnKeys {
 public:
  virtual ~OwnKeys() = default;

  // How characters outside the keymap are typed, for the log line naming the way in use,
  // e.g. "keys of our own (X11 device keymap)".
  virtual std::string way() const = 0;

  // How many keys of our own there are at most (the spare keys of the keymap, up to
  // kOwnKeyPool): a text with more distinct characters needing them is bound a piece at a time.
  virtual std::size_t capacity() const = 0;

  // Gives each character of `chars` (distinct, at most capacity() of them) a key of our own
  // and returns their Linux key codes in the same order. Characters bound already keep their
  // code; the others are set in ONE change of the keymap, and this returns only once the
  // desktop has taken it (it may first wait for a key's reuse delay to pass). An error when
  // the desktop refused or went away: then none of the characters is to be typed this way.
  virtual Result<std::vector<std::uint16_t>> bind(std::u32string_view chars) = 0;

  // The key `code` of our own was released (just written), which starts its reuse delay.
  virtual void released(std::uint16_t code) = 0;

  // True when the backend types its keys itself (a virtual keyboard of its own); false when
  // they are keys of our uinput device, typed like any other.
  virtual bool typesItself() const { return false; }

  // Where the backend types itself: types the keys of `route` in turn, each with the keys it
  // holds (Linux codes of the keymap's shift keys, read as the modifiers they set) and the
  // phone's modifier bits `mods` (1 Ctrl, 2 Shift, 4 Alt, 8 Meta, 16 AltGr), read in layout
  // `group` of the keymap. False when the desktop no longer takes our keys.
  virtual bool typeRoute(std::span<const keyPress> /*route*/, std::int64_t /*mods*/,
                         std::size_t /*group*/) {
    return false;
  }
};

// The pool of spare keys, with nothing of a desktop in it: pure logic on a clock it is given.
class OwnKeyPool {
 public:
  using Clock = std::chrono::steady_clock;

  // `spare`: the codes the backend may use, in its order of preference (no symbols at any
  // level of the keymap, Linux code at most kOwnKeyMaxCode, declared by the device that
  // types them). The first kOwnKeyPool valid ones, each once, make the pool.
  explicit OwnKeyPool(const std::vector<std::uint16_t>& spare);

  std::size_t size() const { return slots_.size(); }

  // What binding `chars` takes: the code of each character in its order and the bindings to
  // set (the characters without a key of our own yet).
  struct Change {
    std::vector<std::uint16_t> codes;
    std::vector<OwnKeyBinding> set;
  };
  // The change for `chars` (distinct, non-zero) at `now`; or, when a key it needs is still
  // inside its reuse delay, the moment it can be made. An error when there are more
  // characters than keys in the pool.
  Result<std::variant<Change, Clock::time_point>> plan(std::u32string_view chars,
                                                       Clock::time_point now) const;
  // Takes a change the desktop has taken (its keys count as used at `now`).
  void commit(const Change& change, Clock::time_point now);
  // A key of the pool was released at `now`.
  void released(std::uint16_t code, Clock::time_point now);
  // The keymap was replaced under us (the user set a new one): no key keeps a character,
  // though the reuse delays still run.
  void forget();

  // The key of `ch`, if it has one.
  std::optional<std::uint16_t> codeOf(char32_t ch) const;
  // The bindings in effect, by code.
  std::vector<OwnKeyBinding> bindings() const;

 private:
  struct Slot {
    std::uint16_t code = 0;
    char32_t ch = 0;  // 0: free
    Clock::time_point lastUse{};
    std::optional<Clock::time_point> lastRelease;
  };
  std::vector<Slot> slots_;
};

// True for a character a key of our own can give: one with a keysym, and not a control
// character (those are keys of their own: Enter, Tab...).
bool ownKeyCanGive(char32_t r);

// Splits `text` into pieces, in order, each with at most `limit` distinct characters for which
// `needsKey` is true, so that each piece can be bound at once. Returns the end offset of each
// piece (the last is text.size()).
std::vector<std::size_t> ownKeyPieces(std::u32string_view text, std::size_t limit,
                                      const std::function<bool(char32_t)>& needsKey);

// The time a pool runs on: the real clock and sleep, or a fake one in tests.
struct OwnKeyTime {
  std::function<OwnKeyPool::Clock::time_point()> now;
  std::function<void(OwnKeyPool::Clock::time_point)> sleepUntil;
};
OwnKeyTime realOwnKeyTime();

// A backend on the shared pool: bind() and released() done once for all; the backend only
// says how one change is made and when the keymap was replaced under it.
class PooledOwnKeys : public OwnKeys {
 public:
  PooledOwnKeys(const std::vector<std::uint16_t>& spare, OwnKeyTime time = realOwnKeyTime());

  std::size_t capacity() const final;
  Result<std::vector<std::uint16_t>> bind(std::u32string_view chars) final;
  void released(std::uint16_t code) override;

  // The keymap changes made so far (one per bind that set anything).
  std::size_t changes() const;

 protected:
  // Sets every binding of `set` in one change of the keymap and returns once the desktop has
  // taken it. Called with the pool's lock held.
  virtual Status apply(const std::vector<OwnKeyBinding>& set) = 0;
  // The keymap our keys live in was replaced (not by us): every key is free again.
  void forgetBindings();

 private:
  mutable std::mutex mu_;
  OwnKeyPool pool_;
  OwnKeyTime time_;
  std::size_t changes_ = 0;
};

}  // namespace qv
