// The virtual device's system calls sit behind a small table so that the exact sequence of
// calls and bytes can be checked without a kernel device, and so that the simulated build
// can append the same event records to an ordinary file. quorvel_input_real and
// quorvel_input_sim each define defaultUinputSyscalls(); a program links exactly one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/device_name.h"

namespace qv {

struct UinputSyscalls {
  // The node that injectInit opens (also named in its error text).
  std::string (*devicePath)();
  // Each call returns its result (descriptor, 0, byte count) or -errno on failure.
  int (*open)(const char* path, int flags, unsigned mode);
  int (*ioctl)(int fd, unsigned long request, unsigned long arg);
  long (*write)(int fd, const void* data, std::size_t len);
  int (*close)(int fd);
};

// Defined by quorvel_input_real (the kernel's /dev/uinput) or quorvel_input_sim (the file
// named by QUORVEL_SIM_UINPUT).
const UinputSyscalls& defaultUinputSyscalls();

// Replaces the table for every later call (null restores the default). For tests.
void setUinputSyscallsForTest(const UinputSyscalls* table);

// Whether records to this node are paced for the readers of an evdev node: always for the
// kernel's node; the simulated node is paced too unless QUORVEL_SIM_UNPACED is set (to
// measure the host without pacing). Defined beside defaultUinputSyscalls().
bool nodeNeedsPacing();

struct PacingTime;
// Paces the device's records on another clock (null restores the monotonic clock and real
// sleeps), starting with a full burst. For tests.
void setPacingTimeForTest(const PacingTime* time);

// What the last failed injectInit ran into, so the user can be told what to do about it.
enum class UinputFailure {
  none,          // the last call succeeded (or none was made)
  noDeviceNode,  // the node is missing: the uinput module is not loaded
  noPermission,  // the node is there but this user may not open it
  other,         // any other failure, e.g. the kernel refused to create the device
};
UinputFailure lastUinputFailure();

// Linux input ABI values the device uses.
inline constexpr std::uint16_t kEvSyn = 0, kEvKey = 1, kEvRel = 2;
inline constexpr std::uint16_t kSynReport = 0;
inline constexpr std::uint16_t kRelX = 0, kRelY = 1, kRelHWheel = 6, kRelWheel = 8;
inline constexpr std::uint16_t kBtnLeft = 272, kBtnRight = 273, kBtnMiddle = 274;

inline constexpr char kUinputPath[] = "/dev/uinput";
inline constexpr std::uint16_t kBusUsb = 3, kVendorId = 0x1209, kProductId = 0x7479,
                               kDeviceVersion = 1;

inline constexpr unsigned long kUiSetEvBit = 0x40045564;
inline constexpr unsigned long kUiSetKeyBit = 0x40045565;
inline constexpr unsigned long kUiSetRelBit = 0x40045566;
inline constexpr unsigned long kUiDevSetup = 0x405C5503;
inline constexpr unsigned long kUiDevCreate = 0x5501;
inline constexpr unsigned long kUiDevDestroy = 0x5502;

inline constexpr std::size_t kEventSize = 24;
inline constexpr std::size_t kSetupSize = 92;

// The kernel's input_event on 64-bit Linux: zero time, type, code, value, little-endian.
std::array<unsigned char, kEventSize> encodeEvent(std::uint16_t type, std::uint16_t code,
                                                  std::int32_t value);

// The kernel's uinput_setup for "Quorvel Virtual Input".
std::array<unsigned char, kSetupSize> encodeSetup();

}  // namespace qv
