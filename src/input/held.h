// What all phones together hold, readable for checks and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

struct HeldInput {
  std::int64_t mods = 0;  // modifiers held through setModifierHeld
  bool left = false;      // BTN_LEFT pressed through mouseButton
  bool right = false;     // BTN_RIGHT pressed through mouseButton
  bool middle = false;    // BTN_MIDDLE pressed through mouseButton
  bool operator==(const HeldInput&) const = default;
};

// A consistent snapshot, taken under the input lock.
HeldInput heldInputState();

// The keys of the modifiers phones hold, in modifier order; readable without the input lock.
std::vector<std::uint16_t> heldModifierKeys();

}  // namespace qv
