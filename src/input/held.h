// What all phones together hold, readable for checks and benchmarks.
#pragma once

#include <cstdint>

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

}  // namespace qv
