// Splits a text into runs typed on one layout each: characters the layout in effect can type
// stay on it; a character only another configured layout has opens a run on that layout
// (typed under a brief switch, where the desktop offers one), and the run goes on while that
// layout can type the next characters too, so a whole word or sentence needs one switch.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layout/layout.h"

namespace qv {

// The built-in US tables, handed down from the keystroke code: the key for r, or empty.
using USTable = std::function<std::optional<keyPress>(char32_t r)>;

// The route for r on configured layout `layout` of `now`, trying in turn: the key of the
// keymap, a dead-key route of the compose table, the compose key and a sequence after it
// (where the keymap binds one), a key of our own bound for the text. Without a keymap table the built-in US
// tables answer. Empty when none gives r (the caller logs the skip).
std::optional<LayoutRoute> layoutRoute(const ActiveLayouts& now, std::size_t layout, char32_t r,
                                       const USTable& us);

// True when r is to be typed on a key of our own: a character a key of our own can give that
// neither the layout in effect types (key, dead key, compose key) nor another configured
// layout the desktop can switch to.
bool needsOwnKey(const ActiveLayouts& now, char32_t r, const USTable& us);

struct TypingRun {
  // Empty: typed on the layout in effect. Otherwise the configured layout to switch to.
  std::optional<std::size_t> switchTo;
  std::vector<LayoutRoute> routes;
  // The character each route types (a stand-in's own characters for a stand-in), so that a
  // run whose switch the desktop refuses can still type what the layout in effect has.
  std::u32string chars;
  // For each route, where in the planned text the character it comes from ends, so that the
  // rest of a text can be planned again from there.
  std::vector<std::size_t> ends;
  bool operator==(const TypingRun&) const = default;
};

// The runs for `text` under the layouts of `now`. A character no configured layout types
// goes as its stand-in (typographic substitute or base letter) where that can be typed, and
// is logged once; what has none is left out and logged once.
std::vector<TypingRun> planTyping(std::u32string_view text, const ActiveLayouts& now,
                                  const USTable& us);

// The characters of a run whose switch the desktop refused, on the layout in effect only:
// what it cannot type is left out without a note of its own (the refusal is logged).
std::vector<TypingRun> planWithoutSwitch(std::u32string_view chars, ActiveLayouts now,
                                         const USTable& us);

}  // namespace qv
