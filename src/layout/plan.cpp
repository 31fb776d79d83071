#include "layout/plan.h"

namespace qv {

std::optional<LayoutRoute> layoutRoute(const ActiveLayouts& now, std::size_t layout, char32_t r,
                                       const USTable& us) {
  if (!now.keymap) {
    const std::optional<keyPress> k = us ? us(r) : std::nullopt;
    if (k) return LayoutRoute{*k};
    return std::nullopt;
  }
  const KeymapTable& keymap = *now.keymap;
  // 1. A key of the keymap (with the shift keys its level needs).
  if (std::optional<keyPress> k = keymap.keyFor(layout, r)) return LayoutRoute{*k};
  // 2. A dead key and a second key, as the desktop's compose table says.
  if (std::optional<KeyRoute> d = keymap.deadKeyRouteFor(layout, r)) return *d;
  // Not built yet, in this order: 3. the desktop's compose key (a Multi_key sequence of the
  // compose table, where the keymap binds Multi_key); 4. a documented substitution for a
  // typographic character; 5. the base letter of an accented one.
  return std::nullopt;
}

namespace {

void append(std::vector<TypingRun>& runs, std::optional<std::size_t> on, LayoutRoute route) {
  if (runs.empty() || runs.back().switchTo != on) runs.push_back(TypingRun{on, {}});
  runs.back().routes.push_back(std::move(route));
}

}  // namespace

std::vector<TypingRun> planTyping(std::u32string_view text, const ActiveLayouts& now,
                                  const USTable& us) {
  std::vector<TypingRun> runs;
  const std::size_t active = now.active < now.layouts.size() ? now.active : 0;
  // Without a keymap every layout is typed with the US tables: one layout is all there is.
  const bool several = now.keymap && now.layouts.size() > 1;
  std::optional<std::size_t> on;  // the layout of the run being built when not the active one
  for (char32_t r : text) {
    if (r == 0) continue;
    if (on) {
      if (auto route = layoutRoute(now, *on, r, us)) {
        append(runs, on, std::move(*route));
        continue;
      }
      on.reset();
    }
    if (auto route = layoutRoute(now, active, r, us)) {
      append(runs, std::nullopt, std::move(*route));
      continue;
    }
    std::optional<std::size_t> holder;
    std::optional<LayoutRoute> there;
    for (std::size_t i = 0; several && i < now.layouts.size() && !holder; ++i) {
      if (i == active) continue;
      there = layoutRoute(now, i, r, us);
      if (there) holder = i;
    }
    if (holder && now.canSwitch) {
      on = holder;
      append(runs, on, std::move(*there));
      continue;
    }
    if (!holder && !now.keymap) {
      layoutNoteUnreachable(r);  // the US tables' own note
    } else {
      layoutNoteSkipped(r, holder ? &now.layouts[*holder] : nullptr);
    }
  }
  return runs;
}

}  // namespace qv
