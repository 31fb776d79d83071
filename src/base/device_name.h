// The name our virtual device carries on the system. The input code gives it to the device;
// the desktop code looks the device up by it (the X server's XInput slave, a compositor's
// keyboard), so it lives below both.
#pragma once

namespace qv {

inline constexpr char kDeviceName[] = "Quorvel Virtual Input";

}  // namespace qv
