// Host identity: configuration directory rules, "identity.bin" validity and regeneration,
// the atomic file replacement and the fatal path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "identity/identity.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace qv {
namespace {

using testing_support::entriesOf;
using test_support::LogCapture;
using testing_support::modeOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The order n of the P-256 group.
const char* kGroupOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Gives an empty string when the hex does not decode, so a mistyped constant shows up as a wrong
// length and not as a dereferenced empty result.
std::string hexToText(const std::string& hex) {
  auto b = hexDecode(hex);
  return b ? toString(*b) : std::string();
}

// Gives each test a configuration directory of its own. XDG_CONFIG_HOME is what decides; HOME is
// moved as well, so that the fallback would not reach the account's real home either.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, which would otherwise run with paths
    // outside a temporary directory.
    ASSERT_FALSE(tmp_.path().empty());
    ::setenv("XDG_CONFIG_HOME", tmp_.path().c_str(), 1);
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
  }
  // Neither helper creates anything: loadIdentity makes the directory, or a test does so itself
  // when it needs a file in place first.
  std::string dir() const { return tmp_ / "quorvel-host"; }
  std::string file() const { return dir() + "/identity.bin"; }

  TempDir tmp_;
};

TEST_F(IdentityTest, FirstStartCreatesDirectoryFileAndOneLogLine) {
  ::umask(022);
  LogCapture log;
  auto id = loadIdentity();

  // Under umask 022 the default creation modes would come out as 0755 and 0644, so these values
  // show that private modes are asked for.
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  const std::string stored = readFile(file());
  // 32 bytes of private scalar followed by 16 bytes of id. The check is fatal because the substr
  // calls below depend on the length.
  ASSERT_EQ(stored.size(), 48u);

  // The id is 32 lowercase hex characters and is the file's last 16 bytes.
  ASSERT_EQ(id->hostID.size(), 32u);
  EXPECT_EQ(id->hostID.find_first_not_of("0123456789abcdef"), std::string::npos) << id->hostID;
  EXPECT_EQ(id->hostID, hexEncode(toBytes(stored.substr(32))));

  // spki is the 91-byte DER of the stored scalar's public key.
  ASSERT_EQ(id->spki.size(), 91u);
  EXPECT_EQ(0, std::memcmp(id->spki.data(), kQv1SpkiHeader, sizeof kQv1SpkiHeader));
  // 0x04 marks an uncompressed point. X and Y follow with 32 bytes each, which fills the 91 bytes:
  // 27 + 64.
  EXPECT_EQ(id->spki[26], 0x04);
  // The public key is worked out again from the stored scalar alone, so a file that disagreed with
  // the identity in memory would be noticed.
  auto fromFile = qv1PrivateKeyFromScalar(toBytes(stored.substr(0, 32)));
  ASSERT_TRUE(fromFile.ok());
  auto der = qv1MarshalPublic(*fromFile);
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(*der, id->spki);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "QV1: generated a new host identity (" + id->hostID.substr(0, 8) + "…)");
  EXPECT_TRUE(id->list().empty());
  // The registry file appears only with the first change.
  EXPECT_EQ(entriesOf(dir()), std::vector<std::string>{"identity.bin"});
}

// A host killed between creating its temporary file and renaming it leaves the file behind;
// the next start removes such leftovers once they are old, and nothing else.
TEST_F(IdentityTest, StartRemovesStaleTemporaryFilesOnly) {
  // Leaves a valid identity behind, so the second start has nothing to generate and its cleanup
  // can be judged alone.
  auto first = loadIdentity();
  // A leftover goes only if its name fits and it is old. The names that fit have six characters
  // after ".tmp-"; "toolongname" has eleven and stays despite its age, while "fresh1" fits but is
  // too new.
  struct Entry {
    std::string name;
    bool old;
    bool stays;
  } entries[] = {
      {".identity.bin.tmp-a1B2c3", true, false},
      {".devices.json.tmp-Zz9yX8", true, false},
      {".devices.json.tmp-fresh1", false, true},   // a write under way elsewhere
      {".identity.bin.tmp-toolongname", true, true},
      {"notes.txt", true, true},
  };
  for (const auto& e : entries) {
    writeFile(dir() + "/" + e.name, "leftover");
    if (e.old) {
      // Access and modification time are both set to 1000 seconds after the epoch, far enough back
      // to count as old.
      const timespec times[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir() + "/" + e.name).c_str(), times, 0), 0);
    }
  }
  auto second = loadIdentity();
  EXPECT_EQ(second->hostID, first->hostID);
  for (const auto& e : entries) {
    EXPECT_EQ(::access((dir() + "/" + e.name).c_str(), F_OK) == 0, e.stays) << e.name;
  }
}

TEST_F(IdentityTest, SecondStartLoadsTheSameIdentitySilently) {
  auto first = loadIdentity();
  const std::string before = readFile(file());
  // Capturing starts after the first load, whose line about the new identity would otherwise be
  // counted.
  LogCapture log;
  auto second = loadIdentity();
  EXPECT_EQ(second->hostID, first->hostID);
  EXPECT_EQ(second->spki, first->spki);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(readFile(file()), before);
}

TEST_F(IdentityTest, StoredScalarAndIdAreUsedExactly) {
  // Scalar 1 (leading zero bytes kept) is the smallest valid key; its public key is the
  // group's generator point.
  const std::string scalar = std::string(31, '\0') + '\x01';
  const std::string idBytes = hexToText("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(std::filesystem::create_directories(dir()));
  writeFile(file(), scalar + idBytes, 0600);
  auto id = loadIdentity();
  EXPECT_EQ(id->hostID, "00112233445566778899aabbccddeeff");
  // X begins right after the 0x04 at index 26, so its 32 bytes are 27 up to, but not including,
  // 59. The scalar and id were written by hand, so a match shows that loading neither regenerates
  // nor alters them.
  EXPECT_EQ(hexEncode(Bytes(id->spki.begin() + 27, id->spki.begin() + 59)),
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
}

struct BadFileCase {
  const char* name;
  std::string content;
};

// A usable file has exactly 48 bytes and a scalar from 1 to n - 1. Both limits are tested from the
// outside here, and the upper one from the inside after the loop.
TEST_F(IdentityTest, InvalidFilesAreReplacedByAFreshIdentity) {
  const std::string idBytes(16, '\xab');
  const std::string orderMinusOne = [] {
    // The order ends in the byte 0x51, so taking 1 from the last byte gives 0x50 without a borrow:
    // n - 1.
    auto b = *hexDecode(kGroupOrderHex);
    b[31] -= 1;
    return toString(b);
  }();
  // Three wrong lengths, then three files of the right length with a scalar out of range. Those
  // with content all carry idBytes, which gives the check against reusing the old id something to
  // catch.
  const std::vector<BadFileCase> cases = {
      {"empty", ""},
      {"47 bytes", std::string(15, '\x11') + std::string(16, '\x22') + idBytes},
      {"49 bytes", std::string(32, '\x11') + idBytes + "x"},
      {"zero scalar", std::string(32, '\0') + idBytes},
      {"scalar equal to the group order", hexToText(kGroupOrderHex) + idBytes},
      {"scalar above the group order", std::string(32, '\xff') + idBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir());
    // Written with mode 0644, so the 0600 found later cannot have been taken over from the
    // replaced file.
    writeFile(file(), c.content, 0644);
    LogCapture log;
    auto id = loadIdentity();
    // Nothing of the old file survives, not even its well-formed id.
    EXPECT_NE(id->hostID, hexEncode(toBytes(idBytes)));
    const std::string stored = readFile(file());
    ASSERT_EQ(stored.size(), 48u);
    EXPECT_EQ(hexEncode(toBytes(stored.substr(32))), id->hostID);
    EXPECT_EQ(modeOf(file()), 0600u);
    const auto lines = log.lines();
    // A file with content is kept aside, with a line that says so; an empty one holds nothing.
    std::vector<std::string> aside;
    // The kept file's name has a suffix the test does not know, so it is found by listing the
    // directory.
    for (const auto& name : testing_support::entriesOf(dir())) {
      if (name.rfind("identity.bin.unreadable-", 0) == 0) aside.push_back(name);
    }
    // Content means two lines, the one about the kept file first and the new identity last; an
    // empty file gives only the latter. These checks are fatal because lines[0] and aside[0] are
    // read below.
    ASSERT_EQ(lines.size(), c.content.empty() ? 1u : 2u);
    ASSERT_EQ(aside.size(), c.content.empty() ? 0u : 1u);
    if (!c.content.empty()) {
      EXPECT_EQ(readFile(dir() + "/" + aside[0]), c.content);
      // The reason follows from the length: 48 bytes can only fail as a key, 49 are too long, and
      // the remaining case with content has 47.
      EXPECT_EQ(lines[0], "QV1: identity.bin could not be used (" +
                              std::string(c.content.size() == 48 ? "not a valid private key"
                                          : c.content.size() > 48 ? "longer than 48 bytes"
                                                                  : "47 bytes long, not 48") +
                              "); kept it as " + aside[0] +
                              ". A new identity is made: every paired phone must pair again.");
      // The directory is shared by the cases, so a kept file left here would make the next count 2
      // instead of 1.
      std::filesystem::remove(dir() + "/" + aside[0]);
    }
    EXPECT_EQ(lines.back().rfind("QV1: generated a new host identity (", 0), 0u);
  }

  // The largest valid scalar is kept.
  writeFile(file(), orderMinusOne + idBytes, 0600);
  LogCapture log;
  auto id = loadIdentity();
  EXPECT_EQ(id->hostID, hexEncode(toBytes(idBytes)));
  // Silence shows that n - 1 was accepted: a refused file would have logged both its being set
  // aside and a new identity.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(IdentityTest, RegenerationLeavesTheRegistryAlone) {
  std::filesystem::create_directories(dir());
  const std::string devices =
      R"([{"dev":"d","spk":"","name":"n","platform":"p","pairedAt":"2026-01-02T03:04:05Z"}])";
  writeFile(dir() + "/devices.json", devices, 0600);
  // Five bytes are too short for an identity, which forces a new one while the registry beside it
  // is valid.
  writeFile(file(), "short", 0600);
  auto id = loadIdentity();
  // The one device is read, and the comparison of bytes after it shows that loading did not
  // rewrite the registry in another form.
  EXPECT_EQ(id->list().size(), 1u);
  EXPECT_EQ(readFile(dir() + "/devices.json"), devices);
}

TEST_F(IdentityTest, UnwritableIdentityRunsInMemoryAndIsMadeAgainNextStart) {
  // A directory in the file's place: it cannot be read as a key nor replaced by a file.
  std::filesystem::create_directories(file() + "/occupied");
  LogCapture log;
  // The two loads stand for two starts. As nothing could be stored by the first, the second has to
  // make another id.
  auto first = loadIdentity();
  auto second = loadIdentity();
  EXPECT_NE(first->hostID, second->hostID);
  EXPECT_EQ(first->spki.size(), 91u);
  const auto lines = log.lines();
  // Three lines per start, in this order: the failed write, what it means for pairings, and the
  // identity made for the run.
  ASSERT_EQ(lines.size(), 6u);
  // Compared as a prefix only, since the system's reason for the failed rename comes after it and
  // is left open.
  const std::string failed = "QV1: could not write identity.bin: rename " + file() + ": ";
  const std::string lost = "QV1: the host identity could not be saved — pairings will not survive a restart";
  EXPECT_EQ(lines[0].rfind(failed, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], lost);
  EXPECT_EQ(lines[2], "QV1: generated a new host identity (" + first->hostID.substr(0, 8) + "…)");
  EXPECT_EQ(lines[3].rfind(failed, 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], lost);
  EXPECT_EQ(lines[5], "QV1: generated a new host identity (" + second->hostID.substr(0, 8) + "…)");
  // No temporary file is left behind by the failed replacements.
  EXPECT_EQ(entriesOf(dir()), std::vector<std::string>{"identity.bin"});
}

TEST_F(IdentityTest, NoKeyPairLogsTheFatalLineAndEndsTheProcess) {
  // Set before the death test so that its child process has the failing generator too.
  setIdentityKeyGeneratorForTest([]() -> Result<PrivateKey> { return Error{"no entropy"}; });
  EXPECT_EXIT(
      {
        // Log lines go to standard output; mirror them on standard error so the death test
        // sees their order relative to the final message.
        setLogSinkForTest(
            [](std::string_view l, void*) {
              // A string_view need not end in a NUL, hence the explicit length. The brackets tell
              // log lines apart from the final message, which goes to standard error by itself.
              std::fprintf(stderr, "[%.*s]\n", static_cast<int>(l.size()), l.data());
            },
            nullptr);
        loadIdentity();
      },
      ::testing::ExitedWithCode(1),
      "^\\[QV1: FATAL — could not generate a host identity: no entropy\\]\nQV1: no host "
      "identity\n$");
  // The exit happened in the child, so the parent still holds the failing generator and has to
  // clear it for later tests.
  setIdentityKeyGeneratorForTest({});
  // Nothing was written: the directory holds no identity.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// ----------------------------------------------------------------------------------------------

struct DirCase {
  const char* name;
  const char* xdg;   // nullptr: unset
  const char* home;  // nullptr: unset
  std::string expected;  // relative to the test's temporary directory unless absolute
};

TEST(IdentityDirTest, ConfigurationDirectoryRules) {
  TempDir tmp;
  const std::string t = tmp.path();
  // The user's home as the password database has it ("~" below).
  const passwd* pw = ::getpwuid(::getuid());
  // An account without a password entry gives a null pointer, which the next line would
  // dereference.
  ASSERT_NE(pw, nullptr);
  // Copied into a string at once: the entry lies in static storage that a later lookup may
  // overwrite.
  const std::string account = std::string(pw->pw_dir) + "/.config/quorvel-host";
  // A relative or empty variable counts as unset. The order is XDG_CONFIG_HOME, then HOME with
  // ".config" added, then the account's home. In the fifth case "/X//cfg/./sub/../" is reduced to
  // "/X/cfg".
  const std::vector<DirCase> cases = {
      {"absolute XDG_CONFIG_HOME", "/X/cfg", "/X/home", t + "/cfg/quorvel-host"},
      {"XDG_CONFIG_HOME unset", nullptr, "/X/home", t + "/home/.config/quorvel-host"},
      {"XDG_CONFIG_HOME empty", "", "/X/home", t + "/home/.config/quorvel-host"},
      {"relative XDG_CONFIG_HOME is ignored", "rel/cfg", "/X/home", t + "/home/.config/quorvel-host"},
      {"path syntax cleaned", "/X//cfg/./sub/../", "/X/home", t + "/cfg/quorvel-host"},
      {"neither set: the account's home", nullptr, nullptr, "~"},
      {"both empty: the account's home", "", "", "~"},
      {"relative HOME: the account's home", "rel", "home", "~"},
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in an empty working directory, so a relative value taken literally would
    // leave a trace there.
    TempDir work;
    ASSERT_EQ(::chdir(work.path().c_str()), 0);
    // "/X" stands for the temporary directory.
    auto fill = [&](const char* v) {
      // "/X/cfg" loses its first two characters and gets the temporary path in front; values such
      // as "rel" or "" pass unchanged.
      const std::string s = v;
      return s.rfind("/X", 0) == 0 ? t + s.substr(2) : s;
    };
    // setenv copies the value, so the temporary string from fill need only last for the call.
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", fill(c.xdg).c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
    if (c.home) ::setenv("HOME", fill(c.home).c_str(), 1); else ::unsetenv("HOME");

    if (c.expected == "~") {
      // Only computed: the account's real home is left alone.
      EXPECT_EQ(configDirPath(), account);
    } else {
      // Unlike configDirPath, identityDir also creates what is missing, including parents such as
      // "home/.config".
      const std::string got = identityDir();
      EXPECT_EQ(got, c.expected);
      EXPECT_TRUE(std::filesystem::is_directory(got));
      EXPECT_EQ(modeOf(got), 0700u);
    }
    // Never anything in the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
    // Goes back before the directory object leaves its scope, so the process does not stand in a
    // directory about to be given up.
    ASSERT_EQ(::chdir(cwd), 0);
  }
}

TEST(IdentityDirTest, ADirectoryThatCannotBeMadeIsReportedWithItsCause) {
  TempDir tmp;
  // A regular file where a parent directory is needed makes mkdir fail for every user, root
  // included, which permission bits would not.
  writeFile(tmp / "file", "not a directory");
  ::setenv("XDG_CONFIG_HOME", (tmp / "file/cfg").c_str(), 1);
  LogCapture log;
  auto id = loadIdentity();
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The message names the component in the way, tmp/file, and not the whole path asked for.
  // Further lines may follow; only the first is pinned.
  EXPECT_EQ(lines[0], "QV1: cannot make the configuration directory: mkdir " + (tmp / "file") +
                          ": not a directory — pairings will not survive a restart");
  // The host still runs, with an identity of its own for this run.
  EXPECT_EQ(id->hostID.size(), 32u);
}

TEST(IdentityDirTest, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  const std::string dir = tmp / "quorvel-host";
  // The umask may narrow the mode given to mkdir, so the chmod after it makes 0755 exact.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::chmod(dir.c_str(), 0755);
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(identityDir(), dir);
  // 0700 is for directories the host creates; one that was already there is not tightened.
  EXPECT_EQ(modeOf(dir), 0755u);
}

TEST(IdentityDirTest, RemovedDirectoryIsCreatedAgainByTheNextSave) {
  TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", (tmp / "a/b").c_str(), 1);
  auto id = loadIdentity();
  // Takes away the whole chain of directories while the identity is loaded, so the save has to
  // make a, b and quorvel-host anew.
  std::filesystem::remove_all(tmp / "a");
  id->forgetAll();
  // forgetAll saves even though no device was registered, and an empty registry is written as JSON
  // null, not as "[]".
  EXPECT_EQ(readFile(tmp / "a/b/quorvel-host/devices.json"), "null");
  EXPECT_EQ(modeOf(tmp / "a/b/quorvel-host"), 0700u);
}

// ----------------------------------------------------------------------------------------------

TEST(WritePrivateTest, ReplacesContentAndModeWithoutLeavingTemporaries) {
  TempDir tmp;
  const std::string target = tmp / "devices.json";
  // Longer than the replacement, so that overwriting in place without truncating would leave a
  // visible tail; the mode is wider than the 0600 expected afterwards.
  writeFile(target, "old content that is longer than the new one", 0644);
  LogCapture log;
  // The 0x00 and 0xff bytes show that the content is written by length and not treated as text.
  const Bytes content = {'[', ']', 0x00, 0xff};
  writePrivate(target, content);
  EXPECT_EQ(readFile(target), toString(content));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(entriesOf(tmp.path()), std::vector<std::string>{"devices.json"});
  EXPECT_TRUE(log.lines().empty());

  // Empty content is a write like any other and leaves the file empty instead of keeping the old
  // bytes.
  writePrivate(target, {});
  EXPECT_EQ(readFile(target), "");
}

TEST(WritePrivateTest, ReplacementIsANewFileSoOpenReadersKeepTheOldBytes) {
  TempDir tmp;
  const std::string target = tmp / "identity.bin";
  writeFile(target, "before", 0600);
  std::ifstream reader(target, std::ios::binary);  // opened before the replacement
  // A rename swaps only the directory entry, and the open reader stays with the old file. Writing
  // in place would let it see "after!", since it is read to the end only afterwards.
  writePrivate(target, toBytes("after!"));
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "before");
  EXPECT_EQ(readFile(target), "after!");
}

TEST(WritePrivateTest, FailuresAreLoggedWithTheFileNameAndKeepTheOldState) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string path;
    std::string prefix;
  };
  // Makes taken.json a directory with something in it, which a rename cannot replace with a file.
  std::filesystem::create_directories(tmp / "taken.json/inside");
  // The two cases fail at different steps: without its directory the temporary file cannot be
  // opened, and with a directory as target only the final rename fails. Both messages name the
  // target and not the temporary file.
  const std::vector<Case> cases = {
      {"missing directory", tmp / "absent/devices.json",
       "QV1: could not write devices.json: open " + (tmp / "absent/devices.json") +
           ": no such file or directory"},
      {"directory in the way", tmp / "taken.json",
       "QV1: could not write taken.json: rename " + (tmp / "taken.json") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    writePrivate(c.path, toBytes("[]"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
  }
  // One listing covers both cases: "absent" was not created, and the failed rename left no
  // temporary file.
  EXPECT_EQ(entriesOf(tmp.path()), std::vector<std::string>{"taken.json"});
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "taken.json/inside"));
}

TEST(ProcessIdentityTest, InstalledIdentityIsTheOneEveryoneReads) {
  TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  // Holds only if no earlier test in the process left an identity installed, which is why the test
  // ends by removing its own.
  EXPECT_FALSE(hasProcessIdentity());
  auto loaded = loadIdentity();
  // Taken before the move gives the object away; comparing addresses then shows that the same
  // object is handed out, not a copy.
  hostIdentity* raw = loaded.get();
  setProcessIdentity(std::move(loaded));
  EXPECT_TRUE(hasProcessIdentity());
  EXPECT_EQ(&processIdentity(), raw);
  setProcessIdentity(nullptr);
  EXPECT_FALSE(hasProcessIdentity());
}

}  // namespace
}  // namespace qv
