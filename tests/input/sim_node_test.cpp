// The simulated device node of quorvel-host-sim: the file named by QUORVEL_SIM_UINPUT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "input/input.h"
#include "input/uinput.h"
#include "layout/layout.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory to hold the node file. The open node and
// QUORVEL_SIM_UINPUT belong to the whole process, not to the fixture, so TearDown closes the one
// and unsets the other before it deletes the directory; otherwise the next test would start with
// them.
class SimNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLayoutForTest();
    char tmpl[] = "/tmp/quorvel-sim-XXXXXX";
    // mkdtemp writes the final name into tmpl, so dir_ can be set only after it.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    injectClose();
    unsetenv("QUORVEL_SIM_UINPUT");
    fs::remove_all(dir_);
  }
  std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(SimNodeTest, CreationFailsWithTheOpenErrorWhileTheNodeIsMissing) {
  struct Case {
    const char* what;
    std::string path;  // empty: variable not set
    std::string text;
  };
  const std::string missing = (dir_ / "missing").string();
  fs::create_directory(dir_ / "adir");
  const Case cases[] = {
      {"missing file", missing, "open " + missing + ": no such file or directory"},
      {"directory", (dir_ / "adir").string(),
       "open " + (dir_ / "adir").string() + ": is a directory"},
      {"variable not set", "", "open (QUORVEL_SIM_UINPUT not set): no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The variable has to be removed here, or this case would still see the path set by the case
    // before it.
    if (c.path.empty()) unsetenv("QUORVEL_SIM_UINPUT");
    else setenv("QUORVEL_SIM_UINPUT", c.path.c_str(), 1);
    const Status st = injectInit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->text, c.text);
    EXPECT_EQ(uinputFd(), -1);
  }
  EXPECT_FALSE(fs::exists(missing)) << "the node must never be created";
}

TEST_F(SimNodeTest, EventRecordsAreAppendedAsTheKernelWouldReceiveThem) {
  const fs::path node = dir_ / "uinput";
  // The three old bytes show that opening neither truncates the file nor overwrites its start.
  std::ofstream(node, std::ios::binary) << "old";
  setenv("QUORVEL_SIM_UINPUT", node.c_str(), 1);
  ASSERT_EQ(injectInit(), std::nullopt);

  const int fd = uinputFd();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
  EXPECT_EQ(readAll(node), "old") << "creation writes nothing";

  // An upper-case letter needs Shift around it: Shift down, sync, A down and up, sync, Shift up,
  // sync. That makes seven records.
  typeChar("A", 0);
  auto rec = [](std::uint16_t type, std::uint16_t code, std::int32_t value) {
    const auto r = encodeEvent(type, code, value);
    return std::string(r.begin(), r.end());
  };
  const std::string want = "old" + rec(EV_KEY, KEY_LEFTSHIFT, 1) + rec(0, 0, 0) +
                           rec(EV_KEY, KEY_A, 1) + rec(EV_KEY, KEY_A, 0) + rec(0, 0, 0) +
                           rec(EV_KEY, KEY_LEFTSHIFT, 0) + rec(0, 0, 0);
  const std::string got = readAll(node);
  // 3 old bytes and 7 records of 24 give 171.
  EXPECT_EQ(got.size(), 3u + 7 * 24);
  EXPECT_EQ(got, want);
  // Literal bytes of the first record: zero time, type 1, code 42, value 1.
  EXPECT_EQ(got.substr(3, 24),
            std::string(16, '\0') + std::string("\x01\x00\x2a\x00\x01\x00\x00\x00", 8));

  injectClose();
  EXPECT_EQ(uinputFd(), -1);
  // Without an open node typeChar() must neither write nor open the file again, although the
  // variable still names it.
  typeChar("b", 0);
  EXPECT_EQ(readAll(node), want) << "events after close must be dropped";
}

TEST_F(SimNodeTest, NodeCreatedLaterIsPickedUpByARetry) {
  const fs::path node = dir_ / "late";
  setenv("QUORVEL_SIM_UINPUT", node.c_str(), 1);
  // A failed attempt must leave nothing that blocks the second injectInit() below, which finds the
  // file in place.
  ASSERT_TRUE(injectInit().has_value());
  typeChar("a", 0);  // dropped
  std::ofstream(node, std::ios::binary).flush();
  ASSERT_EQ(injectInit(), std::nullopt);
  moveMouse(1, 0);
  // 48 bytes are just two records, so the "a" typed while there was no node was not held back and
  // written later.
  EXPECT_EQ(fs::file_size(node), 2u * 24);
}

}  // namespace
}  // namespace qv
