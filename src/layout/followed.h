// What the switch owner needs of the layout state: the desktop followed, the layout in effect
// and the recheck that runs on the layout module's own thread. Within the layout module only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qv {

class LayoutDesktop;

// The desktop followed; null when the layout is pinned or no desktop answers.
std::shared_ptr<LayoutDesktop> followedDesktop();

// The index of the layout in effect, as last taken from the desktop.
std::size_t followedActiveIndex();

// The display name of configured layout `index` ("" when there is none).
std::string followedLayoutName(std::size_t index);

// After a switch has ended: asks the desktop again, on the layout module's own thread, when
// news came during the switch or `userSwitched`.
void recheckAfterSwitch(bool userSwitched);

// Forgets the switch owner's state, as at process start.
void resetLayoutSwitchForTest();

}  // namespace qv
