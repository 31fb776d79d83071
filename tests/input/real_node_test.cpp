// The kernel node's system-call wrappers. No kernel device is ever created here: the
// wrappers are exercised on an ordinary temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "input/input.h"
#include "input/uinput.h"

namespace qv {
namespace {

// Runs only on a machine that has no /dev/uinput, since injectInit() goes through these default
// system calls and would otherwise create a real input device. With the node absent the failure
// must name the path and the reason, and leave no descriptor behind (-1).
TEST(RealNode, OpensTheKernelNodeAndReportsItsOpenError) {
  const UinputSyscalls& s = defaultUinputSyscalls();
  EXPECT_EQ(s.devicePath(), "/dev/uinput");
  if (std::filesystem::exists("/dev/uinput"))
    GTEST_SKIP() << "/dev/uinput exists here; not creating a real device from a test";
  const Status st = injectInit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text, "open /dev/uinput: no such file or directory");
  EXPECT_EQ(uinputFd(), -1);
}

TEST(RealNode, WrappersReturnResultsOrNegatedErrno) {
  const UinputSyscalls& s = defaultUinputSyscalls();
  char tmpl[] = "/tmp/quorvel-real-XXXXXX";
  const int made = mkstemp(tmpl);
  ASSERT_GE(made, 0);
  close(made);

  EXPECT_EQ(s.open("/nonexistent/quorvel/uinput", O_WRONLY | O_CLOEXEC, 0), -ENOENT);
  const int fd = s.open(tmpl, O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // An ordinary file rejects the uinput request with ENOTTY, so the wrapper's error path is
  // reached without a device.
  EXPECT_EQ(s.ioctl(fd, kUiDevCreate, 0), -ENOTTY);
  const auto rec = encodeEvent(kEvKey, 30, 1);
  // One record is 24 bytes: 16 of time, 2 of type, 2 of code and 4 of value.
  EXPECT_EQ(s.write(fd, rec.data(), rec.size()), 24);
  EXPECT_EQ(s.close(fd), 0);
  // The number in fd is stale now; nothing may open a descriptor between the close and these two
  // calls, or they would hit that one instead of giving EBADF.
  EXPECT_EQ(s.write(fd, rec.data(), rec.size()), -EBADF);
  EXPECT_EQ(s.close(fd), -EBADF);
  EXPECT_EQ(std::filesystem::file_size(tmpl), 24u);
  unlink(tmpl);
}

}  // namespace
}  // namespace qv
