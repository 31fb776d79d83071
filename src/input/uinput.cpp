#include "input/uinput.h"

#include <fcntl.h>
#include <linux/uinput.h>

#include <cerrno>

#include <atomic>
#include <cstring>
#include <mutex>

#include "input/input.h"
#include "input/pace.h"

namespace qv {

static_assert(kUiSetEvBit == UI_SET_EVBIT && kUiSetKeyBit == UI_SET_KEYBIT &&
              kUiSetRelBit == UI_SET_RELBIT && kUiDevSetup == UI_DEV_SETUP &&
              kUiDevCreate == UI_DEV_CREATE && kUiDevDestroy == UI_DEV_DESTROY);
static_assert(sizeof(struct uinput_setup) == kSetupSize);
static_assert(sizeof(struct input_event) == kEventSize);

namespace {

std::atomic<const UinputSyscalls*> gOverride{nullptr};
// Read and written whole: an emit sees either -1 or a fully created device.
std::atomic<int> gFd{-1};
// Held around each event write and around closing the device, so the descriptor is never
// closed (and its number reused) while a connection is writing to it.
std::mutex gDeviceMu;
std::atomic<UinputFailure> gLastFailure{UinputFailure::none};

UinputFailure openFailure(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return UinputFailure::noDeviceNode;
    case EACCES:
    case EPERM:
      return UinputFailure::noPermission;
    default:
      return UinputFailure::other;
  }
}

// The relative axes the device declares, in the order they are enabled.
constexpr unsigned long kRelAxes[] = {kRelX, kRelY, kRelWheel, kRelHWheel};

// Every record goes through here before it is written, so no caller can outrun the readers
// of the device's evdev node. The rule follows from the ring the kernel gives each reader of
// this device: it declares relative axes and keys only.
DevicePacing devicePacing() {
  return pacingForBuffer(evdevBufferEvents(EvdevCapabilities{std::size(kRelAxes), 0}));
}

EventPacer& pacer() {
  static EventPacer p(devicePacing(), realPacingTime());
  return p;
}

const UinputSyscalls& sys() {
  const UinputSyscalls* t = gOverride.load(std::memory_order_acquire);
  return t ? *t : defaultUinputSyscalls();
}

void putU16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void putU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

Error callError(int negErrno) { return Error{errnoText(-negErrno)}; }

}  // namespace

void setUinputSyscallsForTest(const UinputSyscalls* table) {
  gOverride.store(table, std::memory_order_release);
}

void setPacingTimeForTest(const PacingTime* time) {
  pacer().reset(devicePacing(), time != nullptr ? *time : realPacingTime());
}

std::array<unsigned char, kEventSize> encodeEvent(std::uint16_t type, std::uint16_t code,
                                                  std::int32_t value) {
  std::array<unsigned char, kEventSize> rec{};
  putU16(rec.data() + 16, type);
  putU16(rec.data() + 18, code);
  putU32(rec.data() + 20, static_cast<std::uint32_t>(value));
  return rec;
}

std::array<unsigned char, kSetupSize> encodeSetup() {
  std::array<unsigned char, kSetupSize> rec{};
  putU16(rec.data() + 0, kBusUsb);
  putU16(rec.data() + 2, kVendorId);
  putU16(rec.data() + 4, kProductId);
  putU16(rec.data() + 6, kDeviceVersion);
  std::memcpy(rec.data() + 8, kDeviceName, sizeof kDeviceName - 1);
  putU32(rec.data() + 88, 0);  // no force-feedback effects
  return rec;
}

std::vector<std::uint16_t> allUsedKeys() {
  // Every table code (letters, digits, US symbols, space, named, media and modifier keys)
  // lies in 1..255, and layout routes may name any key there, so the device declares the
  // whole range.
  std::vector<std::uint16_t> keys;
  keys.reserve(255);
  for (std::uint16_t k = 1; k <= 255; ++k) keys.push_back(k);
  return keys;
}

Status injectInit() {
  const UinputSyscalls& s = sys();
  const std::string path = s.devicePath();
  const int fd = s.open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    gLastFailure.store(openFailure(-fd));
    return sysError("open", path, -fd);
  }

  auto call = [&](unsigned long request, unsigned long arg) -> int {
    return s.ioctl(fd, request, arg);
  };
  int rc = 0;
  for (unsigned long ev : {kEvKey, kEvRel, kEvSyn})
    if (rc >= 0) rc = call(kUiSetEvBit, ev);
  for (unsigned long rel : kRelAxes)
    if (rc >= 0) rc = call(kUiSetRelBit, rel);
  for (std::uint16_t key : allUsedKeys())
    if (rc >= 0) rc = call(kUiSetKeyBit, key);
  for (unsigned long btn : {kBtnLeft, kBtnRight, kBtnMiddle})
    if (rc >= 0) rc = call(kUiSetKeyBit, btn);
  const auto setup = encodeSetup();
  if (rc >= 0) rc = call(kUiDevSetup, reinterpret_cast<unsigned long>(setup.data()));
  if (rc >= 0) rc = call(kUiDevCreate, 0);
  if (rc < 0) {
    s.close(fd);
    gLastFailure.store(UinputFailure::other);
    return callError(rc);
  }
  gLastFailure.store(UinputFailure::none);
  gFd.store(fd, std::memory_order_release);
  return {};
}

void injectClose() {
  std::lock_guard lock(gDeviceMu);
  const int fd = gFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  gFd.store(-1, std::memory_order_release);
  const UinputSyscalls& s = sys();
  s.ioctl(fd, kUiDevDestroy, 0);
  s.close(fd);
}

UinputFailure lastUinputFailure() { return gLastFailure.load(); }

int uinputFd() { return gFd.load(std::memory_order_acquire); }

void emit(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  const auto rec = encodeEvent(type, code, value);
  // Without a device nothing is written, so nothing waits.
  if (gFd.load(std::memory_order_acquire) < 0) return;
  static const bool paced = nodeNeedsPacing();
  if (paced) pacer().admit(type == kEvSyn && code == kSynReport);
  std::lock_guard lock(gDeviceMu);
  const int fd = gFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  // A failed or short write loses the event; the device stays.
  (void)sys().write(fd, rec.data(), rec.size());
}

void syn() { emit(kEvSyn, kSynReport, 0); }

}  // namespace qv
