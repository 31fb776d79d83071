/*
 * Gives characters key codes from a limited pool of spare keys, rebinding keys as the text needs
 * them. A bind plans against the pool, sleeps and plans again while too few keys are past their
 * reuse delay, applies the new bindings, and only then commits them. Key releases reported in
 * between start that delay and refresh the order in which bound keys are given up. The pool has no
 * lock of its own; the pooled wrapper takes its mutex around each use.
 */
#include "desktop/own_keys.h"

#include <algorithm>
#include <set>
#include <thread>

#include <xkbcommon/xkbcommon.h>

namespace qv {

OwnKeyPool::OwnKeyPool(const std::vector<std::uint16_t>& spare) {
  std::set<std::uint16_t> seen;
  for (std::uint16_t code : spare) {
    if (slots_.size() == kOwnKeyPool) break;
    // Zero is refused because plan() uses it in codes for a character that has no key yet.
    if (code == 0 || code > kOwnKeyMaxCode || !seen.insert(code).second) continue;
    slots_.push_back(Slot{code, 0, {}, std::nullopt});
  }
}

// Changes nothing in the pool: yields either a change for the caller to apply and commit, or the
// time at which planning again is worthwhile.
Result<std::variant<OwnKeyPool::Change, OwnKeyPool::Clock::time_point>> OwnKeyPool::plan(
    std::u32string_view chars, Clock::time_point now) const {
  Change change;
  change.codes.assign(chars.size(), 0);
  std::vector<bool> kept(slots_.size(), false);
  std::vector<std::size_t> fresh;  // positions in `chars` of characters without a key yet
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // A slot's ch of 0 means the key is free, so U+0000 would match a free slot as if it were
    // bound.
    if (chars[i] == 0) return Error{"a key of our own cannot give U+0000"};
    const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                   [&](const Slot& s) { return s.ch == chars[i]; });
    if (slot != slots_.end()) {
      kept[slot - slots_.begin()] = true;
      change.codes[i] = slot->code;
      continue;
    }
    const bool twice = std::any_of(fresh.begin(), fresh.end(),
                                   [&](std::size_t f) { return chars[f] == chars[i]; });
    // A repeated character takes one key: "aab" with nothing bound leaves positions 0 and 2 in
    // fresh.
    if (!twice) fresh.push_back(i);
  }
  if (fresh.empty()) return std::variant<Change, Clock::time_point>(std::move(change));

  // The keys that may take a new character: not needed by this text, free ones before
  // bound ones, bound ones least recently used first; those still inside their reuse delay
  // only once it has passed.
  struct Candidate {
    std::size_t slot;
    Clock::time_point ready;
  };
  std::vector<Candidate> candidates;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (kept[s]) continue;
    const Slot& slot = slots_[s];
    candidates.push_back(
        {s, slot.lastRelease ? *slot.lastRelease + kOwnKeyReuse : Clock::time_point::min()});
  }
  // Waiting cannot help here, since keys this text already uses are never given up for its other
  // characters.
  if (candidates.size() < fresh.size()) {
    return Error{"more characters than keys of our own"};
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    const Slot& x = slots_[a.slot];
    const Slot& y = slots_[b.slot];
    if ((x.ch == 0) != (y.ch == 0)) return x.ch == 0;
    return x.lastUse < y.lastUse;
  });
  std::vector<std::size_t> chosen;
  // The delay outranks the sort order: a free key still inside it is passed over for a bound one
  // that is ready.
  for (const Candidate& c : candidates) {
    if (chosen.size() < fresh.size() && c.ready <= now) chosen.push_back(c.slot);
  }
  if (chosen.size() < fresh.size()) {
    std::vector<Clock::time_point> ready;
    for (const Candidate& c : candidates) ready.push_back(c.ready);
    // The earliest moment enough keys are ready: for two characters and keys ready at 5, 9 and 7,
    // that is 7.
    std::nth_element(ready.begin(), ready.begin() + (fresh.size() - 1), ready.end());
    return std::variant<Change, Clock::time_point>(ready[fresh.size() - 1]);
  }
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    const std::uint16_t code = slots_[chosen[k]].code;
    change.set.push_back(OwnKeyBinding{code, chars[fresh[k]]});
  }
  // Codes still 0 belong to fresh characters, repeats included, so each is matched by character.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (change.codes[i] != 0) continue;
    for (const OwnKeyBinding& b : change.set) {
      if (b.ch == chars[i]) change.codes[i] = b.code;
    }
  }
  return std::variant<Change, Clock::time_point>(std::move(change));
}

void OwnKeyPool::commit(const Change& change, Clock::time_point now) {
  for (Slot& slot : slots_) {
    for (const OwnKeyBinding& b : change.set) {
      if (slot.code == b.code) slot.ch = b.ch;
    }
    // Covers reused keys as well as new ones, so both move to the back of the queue for rebinding.
    if (std::find(change.codes.begin(), change.codes.end(), slot.code) != change.codes.end()) {
      slot.lastUse = now;
    }
  }
}

void OwnKeyPool::released(std::uint16_t code, Clock::time_point now) {
  for (Slot& slot : slots_) {
    if (slot.code != code) continue;
    slot.lastRelease = now;
    slot.lastUse = now;
  }
}

// Release times stay, so a forgotten key still waits out its reuse delay.
void OwnKeyPool::forget() {
  for (Slot& slot : slots_) slot.ch = 0;
}

std::optional<std::uint16_t> OwnKeyPool::codeOf(char32_t ch) const {
  for (const Slot& slot : slots_) {
    if (ch != 0 && slot.ch == ch) return slot.code;
  }
  return std::nullopt;
}

std::vector<OwnKeyBinding> OwnKeyPool::bindings() const {
  std::vector<OwnKeyBinding> out;
  for (const Slot& slot : slots_) {
    if (slot.ch != 0) out.push_back(OwnKeyBinding{slot.code, slot.ch});
  }
  std::sort(out.begin(), out.end(),
            [](const OwnKeyBinding& a, const OwnKeyBinding& b) { return a.code < b.code; });
  return out;
}

bool ownKeyCanGive(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0) || (r >= 0xd800 && r < 0xe000) || r > 0x10ffff) {
    return false;
  }
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(r)) != XKB_KEY_NoSymbol;
}

// Returns the exclusive end of each piece, the last being the text's size even when it is empty.
// With limit 2 and every character needing a key, "abcab" gives 2, 4, 5. A limit of 0 never cuts.
std::vector<std::size_t> ownKeyPieces(std::u32string_view text, std::size_t limit,
                                      const std::function<bool(char32_t)>& needsKey) {
  std::vector<std::size_t> ends;
  std::set<char32_t> piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needsKey(text[i]) || piece.count(text[i]) != 0) continue;
    if (piece.size() == limit && limit > 0) {
      ends.push_back(i);
      piece.clear();
    }
    piece.insert(text[i]);
  }
  ends.push_back(text.size());
  return ends;
}

OwnKeyTime realOwnKeyTime() {
  return OwnKeyTime{[] { return OwnKeyPool::Clock::now(); },
                    [](OwnKeyPool::Clock::time_point t) { std::this_thread::sleep_until(t); }};
}

PooledOwnKeys::PooledOwnKeys(const std::vector<std::uint16_t>& spare, OwnKeyTime time)
    : pool_(spare), time_(std::move(time)) {}

Result<std::vector<std::uint16_t>> PooledOwnKeys::bind(std::u32string_view chars) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto planned = pool_.plan(chars, time_.now());
    if (!planned) return planned.error();
    if (auto* until = std::get_if<OwnKeyPool::Clock::time_point>(&*planned)) {
      // A key needed is still inside its reuse delay: its release may not have been read.
      const auto t = *until;
      // Unlocked so that released() can get in during the sleep; the pool may have changed by
      // then, hence the fresh plan.
      lock.unlock();
      time_.sleepUntil(t);
      lock.lock();
      continue;
    }
    auto& change = std::get<OwnKeyPool::Change>(*planned);
    if (!change.set.empty()) {
      // Returning before the commit leaves the pool with its earlier bindings.
      if (Status s = apply(change.set)) return *s;
      ++changes_;
    }
    pool_.commit(change, time_.now());
    return std::move(change.codes);
  }
}

std::size_t PooledOwnKeys::capacity() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

void PooledOwnKeys::released(std::uint16_t code) {
  std::lock_guard lock(mu_);
  pool_.released(code, time_.now());
}

std::size_t PooledOwnKeys::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void PooledOwnKeys::forgetBindings() {
  std::lock_guard lock(mu_);
  pool_.forget();
}

}  // namespace qv
