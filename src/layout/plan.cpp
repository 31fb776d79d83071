#include "layout/plan.h"

#include "keymap/stand_in.h"

namespace qv {

std::optional<LayoutRoute> layoutRoute(const ActiveLayouts& now, std::size_t layout, char32_t r,
                                       const USTable& us) {
  // 4. (after the keymap's own routes below) A key of our own bound for this text.
  const auto ownKey = [&]() -> std::optional<LayoutRoute> {
    if (!now.ownKeys) return std::nullopt;
    const auto it = now.ownKeys->find(r);
    if (it == now.ownKeys->end()) return std::nullopt;
    return LayoutRoute{keyPress{it->second, {}}};
  };
  if (!now.keymap) {
    const std::optional<keyPress> k = us ? us(r) : std::nullopt;
    if (k) return LayoutRoute{*k};
    return ownKey();
  }
  const KeymapTable& keymap = *now.keymap;
  // 1. A key of the keymap (with the shift keys its level needs).
  if (std::optional<keyPress> k = keymap.keyFor(layout, r)) return LayoutRoute{*k};
  // 2. A dead key and a second key, as the desktop's compose table says.
  if (std::optional<KeyRoute> d = keymap.deadKeyRouteFor(layout, r)) return *d;
  // 3. The desktop's compose key, then the sequence after it from the compose table.
  if (std::optional<KeyRoute> c = keymap.composeKeyRouteFor(layout, r)) return *c;
  if (std::optional<LayoutRoute> own = ownKey()) return own;
  // What no layout gives itself falls to the stand-ins (planTyping), each of their
  // characters routed the same way.
  return std::nullopt;
}

bool needsOwnKey(const ActiveLayouts& now, char32_t r, const USTable& us) {
  if (!ownKeyCanGive(r)) return false;
  ActiveLayouts without = now;
  without.ownKeys.reset();
  const std::size_t active = now.active < now.layouts.size() ? now.active : 0;
  if (layoutRoute(without, active, r, us)) return false;
  if (!now.canSwitch || !now.keymap) return true;
  for (std::size_t i = 0; i < now.layouts.size(); ++i) {
    if (i != active && layoutRoute(without, i, r, us)) return false;
  }
  return true;
}

namespace {

void append(std::vector<TypingRun>& runs, std::optional<std::size_t> on, LayoutRoute route,
            char32_t r, std::size_t end) {
  if (runs.empty() || runs.back().switchTo != on) runs.push_back(TypingRun{on, {}, {}, {}});
  runs.back().routes.push_back(std::move(route));
  runs.back().chars.push_back(r);
  runs.back().ends.push_back(end);
}

std::vector<TypingRun> planRuns(std::u32string_view text, const ActiveLayouts& now,
                                const USTable& us, bool noteSkips) {
  std::vector<TypingRun> runs;
  const std::size_t active = now.active < now.layouts.size() ? now.active : 0;
  // Without a keymap every layout is typed with the US tables: one layout is all there is.
  const bool several = now.keymap && now.layouts.size() > 1;
  std::optional<std::size_t> on;  // the layout of the run being built when not the active one

  // Where r can be typed: the run's layout, else the active one (nullopt with a route),
  // else the first other configured layout that has it (the desktop may not switch to it).
  struct Place {
    std::optional<std::size_t> layout;
    LayoutRoute route;
    char32_t r = 0;
  };
  const auto find = [&](char32_t r, std::optional<std::size_t>& holder) -> std::optional<Place> {
    if (on) {
      if (auto route = layoutRoute(now, *on, r, us)) return Place{on, std::move(*route), r};
    }
    if (auto route = layoutRoute(now, active, r, us)) {
      return Place{std::nullopt, std::move(*route), r};
    }
    for (std::size_t i = 0; several && i < now.layouts.size() && !holder; ++i) {
      if (i == active) continue;
      if (auto route = layoutRoute(now, i, r, us)) {
        holder = i;
        if (now.canSwitch) return Place{i, std::move(*route), r};
      }
    }
    return std::nullopt;
  };
  std::size_t end = 0;  // just after the character being placed
  const auto place = [&](Place p) {
    on = p.layout;
    append(runs, on, std::move(p.route), p.r, end);
  };

  for (char32_t r : text) {
    ++end;
    if (r == 0) continue;
    std::optional<std::size_t> holder;
    if (std::optional<Place> p = find(r, holder)) {
      place(std::move(*p));
      continue;
    }
    // No configured layout types r itself: 4. its typographic substitute, else 5. its base
    // letter, when every character of it can be typed.
    const std::optional<std::u32string> standIn = holder ? std::nullopt : standInFor(r);
    if (standIn) {
      std::vector<Place> parts;
      const std::optional<std::size_t> runBefore = on;
      for (char32_t c : *standIn) {
        std::optional<std::size_t> otherHolder;
        std::optional<Place> p = find(c, otherHolder);
        if (!p) break;
        on = p->layout;
        parts.push_back(std::move(*p));
      }
      on = runBefore;
      if (parts.size() == standIn->size()) {
        layoutNoteStandIn(r, *standIn);
        for (Place& p : parts) place(std::move(p));
        continue;
      }
    }
    on.reset();
    if (!noteSkips) continue;
    if (!holder && !now.keymap) {
      layoutNoteUnreachable(r);  // the US tables' own note
    } else {
      layoutNoteSkipped(r, holder ? &now.layouts[*holder] : nullptr);
    }
  }
  return runs;
}

}  // namespace

std::vector<TypingRun> planTyping(std::u32string_view text, const ActiveLayouts& now,
                                  const USTable& us) {
  return planRuns(text, now, us, true);
}

std::vector<TypingRun> planWithoutSwitch(std::u32string_view chars, ActiveLayouts now,
                                         const USTable& us) {
  now.canSwitch = false;
  return planRuns(chars, now, us, false);
}

}  // namespace qv
