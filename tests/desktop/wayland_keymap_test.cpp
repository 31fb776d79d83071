// Reading the keymap a Wayland compositor hands over as a file descriptor and a size, whatever
// the descriptor really is: a memfd as sway sends it (sealed or not), one cut shorter than the
// size announced (mapped, its missing pages would kill the host with SIGBUS), a pipe, a device.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/wayland_keymap.h"

namespace qv {
namespace {

constexpr std::string_view kText =
    "xkb_keymap {\n"
    "  xkb_keycodes \"(unnamed)\" { <AE01> = 10; };\n"
    "  xkb_types \"(unnamed)\" { include \"complete\" };\n"
    "  xkb_compatibility \"(unnamed)\" { include \"complete\" };\n"
    "  xkb_symbols \"(unnamed)\" { key <AE01> { [ 1, exclam ] }; };\n"
    "};\n";
constexpr std::uint32_t kPage = 4096;
constexpr std::string_view kCut = "the file ends before its text does";

// A descriptor closed when the test ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A memfd holding `bytes`, then made `length` bytes long (cut or extended with zeros).
int memfdOf(std::string_view bytes, off_t length, bool seal = false) {
  const int fd = ::memfd_create("keymap", MFD_CLOEXEC | (seal ? MFD_ALLOW_SEALING : 0u));
  if (fd < 0) return -1;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::ftruncate(fd, length) != 0 ||
      (seal && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string withNul(std::string_view s) { return std::string(s) + '\0'; }

TEST(WaylandKeymapRead, MemfdsOfEveryShape) {
  const std::string text(kText);
  const auto size = static_cast<std::uint32_t>(text.size());
  struct Case {
    const char* what;
    int fd;
    std::uint32_t size;
    std::optional<std::string> want;  // none: refused
    std::string_view refusal = {};
  };
  const Case cases[] = {
      {"as sway sends it: the text and its NUL", memfdOf(withNul(text), size + 1), size + 1, text},
      {"sealed", memfdOf(withNul(text), size + 1, true), size + 1, text},
      {"no NUL within the size: the whole size is the text", memfdOf(text, size), size, text},
      {"bytes after the NUL are not text", memfdOf(withNul(text) + "garbage", size + 8), size + 8,
       text},
      {"a file longer than announced is read only as far as announced",
       memfdOf(text + "more text", 3 * kPage), size, text},
      {"cut a page short of the size, no NUL: the text is cut off",
       memfdOf(text, size), size + kPage, std::nullopt,
       kCut},
      {"cut pages short of the size, no NUL", memfdOf(text, size), 64 * kPage, std::nullopt, kCut},
      {"cut in the middle of the text", memfdOf(text, size / 2), size + 1, std::nullopt, kCut},
      {"shorter than announced but the text ends in it", memfdOf(withNul(text), size + 1),
       8 * kPage, text},
      {"empty file", memfdOf("", 0), 4096, std::nullopt, kCut},
      {"the text is empty", memfdOf(withNul(""), kPage), kPage, std::nullopt, "empty text"},
      {"size 0", memfdOf(withNul(text), size + 1), 0, std::nullopt,
       "announced size of 0 bytes out of range"},
      // Sparse: the file is as big as announced, the size alone is refused.
      {"over the 16 MiB cap", memfdOf(text, kMaxWaylandKeymapSize + 1),
       kMaxWaylandKeymapSize + 1, std::nullopt, "announced size of 16777217 bytes out of range"},
      {"at the cap", memfdOf(withNul(text), kMaxWaylandKeymapSize), kMaxWaylandKeymapSize, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    Fd owned(c.fd);
    const off_t before = ::lseek(c.fd, 0, SEEK_CUR);
    Result<std::string> got = readWaylandKeymap(kWaylandKeymapXkbV1, c.fd, c.size);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text, c.refusal);
    }
    // The descriptor is the compositor's file description too: its offset stays.
    EXPECT_EQ(::lseek(c.fd, 0, SEEK_CUR), before);
  }
}

TEST(WaylandKeymapRead, RefusesWhatIsNotAKeymapFile) {
  // Only xkb's text form: format 0 is "no keymap".
  {
    Fd fd(memfdOf(withNul(kText), kText.size() + 1));
    ASSERT_GE(fd.fd, 0);
    Result<std::string> none = readWaylandKeymap(0, fd.fd, kText.size() + 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "not in xkb's text format");
    EXPECT_FALSE(readWaylandKeymap(2, fd.fd, kText.size() + 1));
  }
  // A pipe whose writer stays open and silent, and one holding the whole text: neither is
  // read (the first would hold the watcher forever).
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd reader(p[0]), writer(p[1]);
  Result<std::string> silent = readWaylandKeymap(kWaylandKeymapXkbV1, reader.fd, 4096);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "not a regular file");
  ASSERT_EQ(::write(writer.fd, kText.data(), kText.size()), static_cast<ssize_t>(kText.size()));
  EXPECT_FALSE(readWaylandKeymap(kWaylandKeymapXkbV1, reader.fd, kText.size()));
  // A socket, a device that never ends, a directory, a descriptor that is not open.
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  Fd sa(s[0]), sb(s[1]);
  EXPECT_FALSE(readWaylandKeymap(kWaylandKeymapXkbV1, sa.fd, 4096));
  Fd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(zero.fd, 0);
  EXPECT_FALSE(readWaylandKeymap(kWaylandKeymapXkbV1, zero.fd, 4096));
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.fd, 0);
  EXPECT_FALSE(readWaylandKeymap(kWaylandKeymapXkbV1, dir.fd, 4096));
  Result<std::string> closed = readWaylandKeymap(kWaylandKeymapXkbV1, -1, 4096);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "fstat keymap file: bad file descriptor");
}

}  // namespace
}  // namespace qv
