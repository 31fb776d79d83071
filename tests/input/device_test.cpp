// The virtual device's creation sequence, event records and lifetime, through the seam.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fake_uinput.h"
#include "input/input.h"
#include "input/keys.h"
#include "input/uinput.h"

namespace qv::test {
namespace {

// The literal setup record: bus 3, vendor 0x1209, product 0x7479, version 1, the name padded
// with zeros to 80 bytes, no force-feedback effects.
std::vector<unsigned char> expectedSetup() {
  // The four 16-bit fields are little-endian, so vendor 0x1209 is stored as 0x09, 0x12.
  std::vector<unsigned char> rec = {0x03, 0x00, 0x09, 0x12, 0x79, 0x74, 0x01, 0x00};
  const std::string name = "Quorvel Virtual Input";
  rec.insert(rec.end(), name.begin(), name.end());
  // The 21-character name is followed by 59 zeros. With the 8 bytes before it and the 4 after it,
  // the record comes to 92 bytes.
  rec.resize(8 + 80, 0);
  rec.insert(rec.end(), {0, 0, 0, 0});
  return rec;
}

// Order matters, because the tests compare the calls index by index: 3 event types, 4 axes, 255
// keys, 3 buttons, then setup and create, 267 in all. The request numbers carry their argument
// size: 0x5C in 0x405C5503 is 92, the length of the setup record. Its integer argument is 0 here
// because the fake replaces the pointer with 0.
std::vector<IoctlCall> expectedCreation(int fd) {
  std::vector<IoctlCall> calls;
  for (unsigned long ev : {1, 2, 0}) calls.push_back({fd, 0x40045564, ev, {}});
  for (unsigned long rel : {0, 1, 8, 6}) calls.push_back({fd, 0x40045566, rel, {}});
  for (unsigned long key = 1; key <= 255; ++key) calls.push_back({fd, 0x40045565, key, {}});
  for (unsigned long btn : {272, 273, 274}) calls.push_back({fd, 0x40045565, btn, {}});
  calls.push_back({fd, 0x405C5503, 0, expectedSetup()});
  calls.push_back({fd, 0x5501, 0, {}});
  return calls;
}

TEST(InputDevice, CreationMakesTheWholeSequenceByteForByte) {
  FakeUinputScope scope;
  FakeUinput& f = scope.fake();
  ASSERT_EQ(injectInit(), std::nullopt);

  ASSERT_EQ(f.openedPaths, std::vector<std::string>{"/fake/uinput"});
  EXPECT_EQ(f.openFlags[0], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
#if defined(__x86_64__)
  // Flag values differ between architectures, so the literal is checked on x86-64 only: 0x1 |
  // 0x800 | 0x80000.
  EXPECT_EQ(f.openFlags[0], 0x80801);
#endif
  EXPECT_EQ(f.openModes[0], 0u);

  // A fresh fake hands out descriptor 40 first.
  const auto expected = expectedCreation(40);
  ASSERT_EQ(expected.size(), 267u);
  // This stops the test on a length mismatch, so the loop below never indexes past the recorded
  // calls.
  ASSERT_EQ(f.ioctls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(f.ioctls[i], expected[i]) << "device control call #" << i;
  EXPECT_TRUE(f.closed.empty());
  EXPECT_TRUE(f.writes.empty()) << "creation must not write events";
  EXPECT_EQ(uinputFd(), 40);
}

TEST(InputDevice, SetupAndEventRecordsHaveTheKernelLayout) {
  const auto setup = encodeSetup();
  EXPECT_EQ(std::vector<unsigned char>(setup.begin(), setup.end()), expectedSetup());

  struct Case {
    std::uint16_t type, code;
    std::int32_t value;
    std::vector<unsigned char> tail;  // bytes 16..23; bytes 0..15 (time) are always zero
  };
  // Multi-byte fields are little-endian: code 273 is 0x0111 and is stored as 0x11, 0x01. Negative
  // values are two's complement, so -1 becomes four 0xff bytes.
  const Case cases[] = {
      {1, 30, 1, {0x01, 0x00, 0x1e, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {1, 273, 0, {0x01, 0x00, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {2, 8, -1, {0x02, 0x00, 0x08, 0x00, 0xff, 0xff, 0xff, 0xff}},
      {2, 0, 0x12345678, {0x02, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}},
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto rec = encodeEvent(c.type, c.code, c.value);
    std::vector<unsigned char> want(16, 0);
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(std::vector<unsigned char>(rec.begin(), rec.end()), want)
        << c.type << ":" << c.code << "=" << c.value;
  }
}

TEST(InputDevice, OpenFailureReturnsTheOpenErrorAndLeavesNoDevice) {
  struct Case {
    int err;
    const char* text;
    UinputFailure cause;  // kept for the advice the user is given
  };
  // Each row pairs an errno with the exact message and the cause kept beside it. Three different
  // errnos share the cause noDeviceNode, while EBUSY falls through to other.
  const Case cases[] = {
      // No node, or a static node without the module: the module is not loaded.
      {ENOENT, "open /fake/uinput: no such file or directory", UinputFailure::noDeviceNode},
      {ENODEV, "open /fake/uinput: no such device", UinputFailure::noDeviceNode},
      {ENXIO, "open /fake/uinput: no such device or address", UinputFailure::noDeviceNode},
      {EACCES, "open /fake/uinput: permission denied", UinputFailure::noPermission},
      {EPERM, "open /fake/uinput: operation not permitted", UinputFailure::noPermission},
      {EBUSY, "open /fake/uinput: device or resource busy", UinputFailure::other},
  };
  for (const Case& c : cases) {
    FakeUinputScope scope;
    FakeUinput& f = scope.fake();
    f.openErrno = c.err;
    const Status st = injectInit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->text, c.text);
    EXPECT_EQ(lastUinputFailure(), c.cause);
    EXPECT_TRUE(f.ioctls.empty());
    // The open never yielded a descriptor, so there is nothing to close.
    EXPECT_TRUE(f.closed.empty());
    EXPECT_EQ(uinputFd(), -1);

    // Without a device every operation is a silent no-op on the device.
    emit(kEvKey, 30, 1);
    typeString("Hi");
    moveMouse(3, 4);
    releaseAllModifiers();
    EXPECT_TRUE(f.writes.empty());
  }
}

TEST(InputDevice, RefusedControlCallClosesTheDescriptorAndStopsAtOnce) {
  struct Case {
    const char* what;
    int failAt;
    int err;
    const char* text;
  };
  // failAt is a zero-based position in the creation sequence. Event types and axes take 0 to 6, so
  // key n sits at 6 + n and 7 + 100 refuses key 101. The last button is 7 + 255 + 2 = 264,
  // followed by setup at 265 and create at 266.
  const Case cases[] = {
      {"first event type", 0, EPERM, "operation not permitted"},
      {"a key code", 7 + 100, EINVAL, "invalid argument"},
      {"last button", 264, EINVAL, "invalid argument"},
      {"setup", 265, ENOTTY, "inappropriate ioctl for device"},
      {"create", 266, EEXIST, "file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUinputScope scope;
    FakeUinput& f = scope.fake();
    f.failIoctlAt = c.failAt;
    f.failIoctlErrno = c.err;
    const Status st = injectInit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->text, c.text);
    // The fake records the refused call too, so a failure at index 264 leaves 265 entries.
    EXPECT_EQ(f.ioctls.size(), static_cast<std::size_t>(c.failAt + 1)) << "later steps ran";
    EXPECT_EQ(f.closed, std::vector<int>{40});
    EXPECT_EQ(uinputFd(), -1);
    EXPECT_EQ(lastUinputFailure(), UinputFailure::other);
    emit(kEvKey, 30, 1);
    EXPECT_TRUE(f.writes.empty());

    // A later attempt starts from scratch with a fresh descriptor, and leaves nothing to advise.
    f.failIoctlAt = -1;
    // The recorded calls pile up across opens, so the failed attempt's must go before comparing.
    // The fake's own failure counter restarts at each open.
    f.ioctls.clear();
    ASSERT_EQ(injectInit(), std::nullopt);
    EXPECT_EQ(f.openedPaths.size(), 2u);
    // The failed attempt used up descriptor 40, so the second open gets 41.
    EXPECT_EQ(f.ioctls, expectedCreation(41));
    EXPECT_EQ(uinputFd(), 41);
    EXPECT_EQ(lastUinputFailure(), UinputFailure::none);
  }
}

TEST(InputDevice, EachEventIsOneWriteOfTwentyFourBytes) {
  FakeUinputScope scope;
  FakeUinput& f = scope.fake();
  ASSERT_EQ(injectInit(), std::nullopt);
  emit(kEvKey, 30, 1);
  emit(kEvRel, kRelY, -7);
  syn();
  ASSERT_EQ(f.writes.size(), 3u);
  for (const auto& w : f.writes) {
    ASSERT_EQ(w.size(), 24u);
    // The first 16 bytes are the timestamp, which is sent as zeros.
    EXPECT_TRUE(std::all_of(w.begin(), w.begin() + 16, [](unsigned char b) { return b == 0; }));
  }
  EXPECT_EQ(f.events(), (std::vector<Ev>{down(30), rel(kRelY, -7), {0, 0, 0}}));
}

TEST(InputDevice, FailedWritesAreDroppedAndTheDeviceStays) {
  // Two error returns and one short write, 10 bytes out of 24, must all be treated the same way.
  for (int result : {-EAGAIN, -EIO, 10}) {
    FakeUinputScope scope;
    FakeUinput& f = scope.fake();
    ASSERT_EQ(injectInit(), std::nullopt);
    f.writeResult = result;
    emit(kEvKey, 30, 1);
    emit(kEvKey, 30, 0);
    // The fake records a write before returning its result, so two entries mean exactly one
    // attempt for each emit.
    EXPECT_EQ(f.writes.size(), 2u) << "no retry, and later events still go out";
    EXPECT_EQ(uinputFd(), 40);
    EXPECT_TRUE(f.closed.empty());
  }
}

TEST(InputDevice, CloseDestroysOnceAndIsANoOpWithoutADevice) {
  FakeUinputScope scope;
  FakeUinput& f = scope.fake();
  injectClose();  // no device yet
  EXPECT_TRUE(f.ioctls.empty());
  EXPECT_TRUE(f.closed.empty());

  ASSERT_EQ(injectInit(), std::nullopt);
  // Drops the creation calls so that only what closing does is left to compare.
  f.ioctls.clear();
  injectClose();
  // Closing issues a single control call, 0x5502 with argument 0, on the same descriptor that is
  // then closed.
  EXPECT_EQ(f.ioctls, (std::vector<IoctlCall>{{40, 0x5502, 0, {}}}));
  EXPECT_EQ(f.closed, std::vector<int>{40});
  EXPECT_EQ(uinputFd(), -1);

  // A second close must leave both counts at one, since the descriptor number may already belong
  // to something else.
  injectClose();
  EXPECT_EQ(f.ioctls.size(), 1u);
  EXPECT_EQ(f.closed.size(), 1u);
  emit(kEvKey, 30, 1);
  EXPECT_TRUE(f.writes.empty());
}

TEST(InputDevice, DeclaredKeysAreExactlyOneToTwoFiftyFiveAndCoverEveryTable) {
  const auto keys = allUsedKeys();
  const std::set<std::uint16_t> set(keys.begin(), keys.end());
  // The set removes duplicates, so equal sizes prove that each key is listed once. Together with
  // 255 distinct values, a lowest of 1 and a highest of 255, no number in between can be missing.
  EXPECT_EQ(set.size(), keys.size()) << "a key is declared twice";
  ASSERT_EQ(set.size(), 255u);
  EXPECT_EQ(*set.begin(), 1);
  EXPECT_EQ(*set.rbegin(), 255);

  // Whatever the tables can press must be declared.
  for (char32_t r = 0x20; r < 0x7f; ++r) {
    if (auto e = asciiKey(r)) {
      EXPECT_TRUE(set.count(e->code)) << static_cast<int>(r);
    }
  }
  // A modifier whose key was not declared could be held in software while the kernel drops its
  // events.
  for (std::int64_t bit : kModBits) EXPECT_TRUE(set.count(modKey(bit)));
  for (const char* n : {"tab", "kpenter", "f12", "fdel", "esc"})
    EXPECT_TRUE(set.count(*namedKey(n))) << n;
  for (const char* n : {"playpause", "brightup", "brightdown"})
    EXPECT_TRUE(set.count(*mediaKey(n))) << n;
}

}  // namespace
}  // namespace qv::test
