// The paired-phone registry: "devices.json" byte for byte, strict loading, lookups by device
// tag and the changes with their log lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "identity/identity.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace qv {
namespace {

using test_support::LogCapture;
using testing_support::readFile;
using testing_support::setZone;
using testing_support::TempDir;
using testing_support::writeFile;

// 2026-03-01T13:05:09Z and 2026-07-15T08:00:00Z in Unix seconds.
constexpr std::int64_t kWinter = 1772370309;
// Falls inside daylight-saving time under kCentralEurope, while kWinter does not, so the same zone
// gives +02:00 here and +01:00 there.
constexpr std::int64_t kSummer = 1784102400;
// Central European time with its daylight-saving rule, written out so no zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Gives each test its own configuration directory and a registry loaded from it. The clock, the
// time zone and the environment variable are process-wide, so SetUp sets the zone and directory
// again for each test and TearDown clears the clock.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ::setenv("XDG_CONFIG_HOME", tmp_.path().c_str(), 1);
    setZone(kCentralEurope);
    // Loading comes after the environment variable is set, because the registry's files are
    // expected below that directory. Loading earlier would tie the test to another configuration
    // directory.
    id_ = loadIdentity();
  }
  // An empty function takes the fixed clock away again, so a time set by one test does not carry
  // over into the next.
  void TearDown() override { setWallClockForTest({}); }

  std::string file() const { return tmp_ / "quorvel-host/devices.json"; }
  std::string stored() const { return readFile(file()); }
  // The clock stands still at this instant until the next call. The values are captured by copy,
  // so the function stays valid after setNow returns.
  void setNow(std::int64_t seconds, std::int32_t nanos = 0) {
    setWallClockForTest([=] { return wallInstant{seconds, nanos}; });
  }
  // A record as the channel prepares it when pairing begins.
  pairedDevice phone(const std::string& dev, const std::string& name, const std::string& spk = "K") {
    pairedDevice d;
    d.Dev = dev;
    d.SPK = spk;
    d.Name = name;
    d.Platform = "android";
    // The pairing time is taken here and not in remember(), so a test must call setNow and setZone
    // before it builds the record. LastSeen stays unset, as for a phone that has not connected
    // yet.
    d.PairedAt = currentTime();
    return d;
  }
  // A fresh phone key: its DER bytes and their base64 text.
  static std::pair<Bytes, std::string> phoneKey() {
    auto key = qv1GenerateKey();
    auto der = qv1MarshalPublic(*key);
    return {*der, base64Encode(*der)};
  }

  // Declared before id_ and therefore destroyed after it, so the directory still exists while the
  // registry shuts down.
  TempDir tmp_;
  std::unique_ptr<hostIdentity> id_;
};

TEST_F(RegistryTest, FileBytesFollowTheStoredLayout) {
  setNow(kWinter, 500'000'000);
  pairedDevice a = phone("dev-1", "Ann's <Phone> & \"co\"\\", "QUJD+/==");
  a.Platform = std::string("line\nsep\u2028para\u2029bad\xff\x01tab\t");
  // Moving the clock between the two records gives them different offsets. The first keeps
  // 14:05:09.5+01:00 although the file is written in summer, since the offset belongs to the
  // stored time and is not worked out again on writing.
  setNow(kSummer);
  pairedDevice b = phone("dev-2", "Bob");
  b.Platform = "ios";
  id_->remember(a);
  id_->remember(b);
  // 61 seconds after 10:00:00 local time is 10:01:01, and 120,000 nanoseconds is .000120000, which
  // is written as .00012 with its trailing zeros trimmed.
  setNow(kSummer + 61, 120'000);
  id_->noteSeen("dev-1");
  // Writes the stamp now. noteSeen alone leaves it to the background writer, and the file might
  // not hold it yet when it is read below.
  id_->writePendingStamps();

  EXPECT_EQ(stored(),
            "[{\"dev\":\"dev-1\",\"spk\":\"QUJD+/==\",\"name\":\"Ann's \\u003cPhone\\u003e "
            "\\u0026 \\\"co\\\"\\\\\",\"platform\":\"line\\nsep\\u2028para\\u2029bad\xef\xbf\xbd"
            "\\u0001tab\\t\",\"pairedAt\":\"2026-03-01T14:05:09.5+01:00\",\"lastSeen\":"
            "\"2026-07-15T10:01:01.00012+02:00\"},"
            "{\"dev\":\"dev-2\",\"spk\":\"K\",\"name\":\"Bob\",\"platform\":\"ios\",\"pairedAt\":"
            "\"2026-07-15T10:00:00+02:00\"}]");
}

// One zone and instant with the date text expected in the file. The tz strings follow the POSIX
// rule, in which the sign counts westward: EST5 is -05:00 and <+0530>-5:30 is +05:30.
struct ZoneCase {
  const char* tz;
  std::int64_t seconds;
  std::int32_t nanos;
  const char* text;
};

TEST_F(RegistryTest, TimeStampsUseTheLocalOffsetAndTrimTheFraction) {
  const std::vector<ZoneCase> cases = {
      {"UTC0", kWinter, 0, "2026-03-01T13:05:09Z"},
      {"UTC0", kWinter, 1, "2026-03-01T13:05:09.000000001Z"},
      {"UTC0", kWinter, 999'999'999, "2026-03-01T13:05:09.999999999Z"},
      {"UTC0", kWinter, 100'000'000, "2026-03-01T13:05:09.1Z"},
      {"EST5", kWinter, 0, "2026-03-01T08:05:09-05:00"},
      {"<+0530>-5:30", kWinter, 0, "2026-03-01T18:35:09+05:30"},
      {"<-0930>9:30", kWinter, 0, "2026-03-01T03:35:09-09:30"},
      {kCentralEurope, kWinter, 0, "2026-03-01T14:05:09+01:00"},
      {kCentralEurope, kSummer, 0, "2026-07-15T10:00:00+02:00"},
      {"UTC0", 0, 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The zone has to be in place before phone() reads the time, because the offset is fixed at
    // that moment.
    setZone(c.tz);
    setNow(c.seconds, c.nanos);
    // The same device tag in each round makes remember() replace the previous record, so the file
    // holds a single record to compare with.
    id_->remember(phone("d", "n"));
    EXPECT_EQ(stored(), std::string("[{\"dev\":\"d\",\"spk\":\"K\",\"name\":\"n\",\"platform\":"
                                    "\"android\",\"pairedAt\":\"") +
                            c.text + "\"}]");
  }
}

// Tells apart two spellings of an empty registry. forgetAll leaves "null", while removing the last
// phone by name leaves "[]". Both list as empty, but the bytes in the file differ.
TEST_F(RegistryTest, EmptyRegistryIsBracketsButNullRightAfterForgetAll) {
  LogCapture log;
  id_->remember(phone("a", "A"));
  id_->forgetAll();
  EXPECT_EQ(stored(), "null");
  EXPECT_TRUE(id_->list().empty());

  id_->remember(phone("b", "B"));
  EXPECT_EQ(stored().front(), '[');
  id_->forget("b");
  EXPECT_EQ(stored(), "[]");

  id_->forgetAll();
  id_->forget("unknown");  // a rebuilt list is no longer the forgotten state
  EXPECT_EQ(stored(), "[]");

  // Five lines for six changes: forgetting the unknown tag rewrites the file but removes nobody,
  // so it logs nothing. forgetAll logs its line even when the registry is empty already.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "QV1: paired with A (android)",
                             "QV1: removed all paired devices",
                             "QV1: paired with B (android)",
                             "QV1: removed paired device B",
                             "QV1: removed all paired devices",
                         }));
}

TEST_F(RegistryTest, NoFileUntilTheFirstChange) {
  EXPECT_TRUE(id_->list().empty());
  // A stamp for an unknown device changes nothing, so it must not create the file either.
  id_->noteSeen("nobody");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(RegistryTest, RememberReplacesTheSameDeviceAndMovesItToTheEnd) {
  setNow(kWinter);
  id_->remember(phone("a", "Old name", "S1"));
  id_->remember(phone("b", "B"));
  // Gives the old record a stamp so that the check below means something: pairing again starts a
  // new record and does not inherit lastSeen from the one it replaces.
  id_->noteSeen("a");
  setNow(kSummer);
  pairedDevice again = phone("a", "New name", "S2");
  again.Platform = "ios";
  id_->remember(again);

  const auto devices = id_->list();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Dev, "b");
  // Compares the whole record, so the key, name, platform and pairing time must come from the new
  // pairing with nothing merged in from the old one.
  EXPECT_EQ(devices[1], again);
  EXPECT_FALSE(devices[1].LastSeen.has_value());
  EXPECT_EQ(stored(),
            "[{\"dev\":\"b\",\"spk\":\"K\",\"name\":\"B\",\"platform\":\"android\",\"pairedAt\":"
            "\"2026-03-01T14:05:09+01:00\"},{\"dev\":\"a\",\"spk\":\"S2\",\"name\":\"New name\","
            "\"platform\":\"ios\",\"pairedAt\":\"2026-07-15T10:00:00+02:00\"}]");
}

TEST_F(RegistryTest, ForgetRewritesEvenWhenNothingMatchesAndLogsOnlyNamedRemovals) {
  id_->remember(phone("a", "A"));
  id_->remember(phone("nameless", ""));
  const std::string before = stored();
  // With the file gone, its return after forget("unknown") proves that a write took place.
  // Comparing the contents alone could not show that.
  std::filesystem::remove(file());
  LogCapture log;
  id_->forget("unknown");
  EXPECT_EQ(stored(), before);  // written again, same records
  // This record is removed like any other, as the list below shows, but there is no name to put
  // into a log line, so none is written.
  id_->forget("nameless");
  EXPECT_TRUE(log.lines().empty());
  ASSERT_EQ(id_->list().size(), 1u);
  EXPECT_EQ(id_->list()[0].Dev, "a");
}

// The file may hold one tag twice, since loading does not merge records. Stamping touches the
// first match, forgetting removes both, and pairing replaces both with a single record at the end.
TEST_F(RegistryTest, HandEditedDuplicatesFollowFirstStampAllRemove) {
  const std::string text =
      R"([{"dev":"x","spk":"","name":"first","platform":"p","pairedAt":"2020-01-01T00:00:00Z"},)"
      R"({"dev":"y","spk":"","name":"other","platform":"p","pairedAt":"2020-01-01T00:00:00Z"},)"
      R"({"dev":"x","spk":"","name":"second","platform":"p","pairedAt":"2020-01-01T00:00:00Z"}])";
  writeFile(file(), text, 0600);
  auto id = loadIdentity();
  setZone("UTC0");
  setNow(kWinter);
  // Both "x" records match. The first gets the stamp and the one at index 2 stays without.
  id->noteSeen("x");
  auto devices = id->list();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[0].LastSeen.has_value());
  EXPECT_FALSE(devices[2].LastSeen.has_value());

  LogCapture log;
  id->forget("x");
  devices = id->list();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Name, "other");
  // The name noted is that of the last removed record.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"QV1: removed paired device second"});

  // Puts the duplicates back and loads again, because the forget above has removed them. This time
  // pairing has to clear them.
  writeFile(file(), text, 0600);
  id = loadIdentity();
  id->remember(phone("x", "third"));
  devices = id->list();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Name, "other");
  EXPECT_EQ(devices[1].Name, "third");
}

TEST_F(RegistryTest, NoteSeenStampsEveryCallAndKeepsTheStoredOffsetOfOtherFields) {
  // A record stored under another zone keeps its text; only lastSeen is new.
  writeFile(file(),
            R"([{"dev":"a","spk":"","name":"n","platform":"p","pairedAt":"2020-05-06T07:08:09.25-03:00","extra":true}])",
            0600);
  auto id = loadIdentity();
  setNow(kWinter);
  id->noteSeen("a");
  setNow(kWinter + 1);
  // The second stamp comes one second later and replaces the first, hence 14:05:10 in the file.
  // The unknown key "extra" is accepted on loading but is gone once the registry writes the file
  // itself.
  id->noteSeen("a");
  id->writePendingStamps();
  EXPECT_EQ(stored(),
            R"([{"dev":"a","spk":"","name":"n","platform":"p","pairedAt":"2020-05-06T07:08:09.25-03:00","lastSeen":"2026-03-01T14:05:10+01:00"}])");
}

TEST_F(RegistryTest, AnUnwritableFileKeepsTheChangeInMemory) {
  // A directory under the file's own name makes the last step of writing fail, since a regular
  // file cannot be renamed over a directory.
  std::filesystem::create_directories(file() + "/blocked");
  LogCapture log;
  id_->remember(phone("a", "A"));
  EXPECT_EQ(id_->list().size(), 1u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  // A starts-with check: the text after "rename " depends on paths and on the system's error
  // message, so it is not compared.
  EXPECT_EQ(lines[0].rfind("QV1: could not write devices.json: rename ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "QV1: the paired phones could not be saved — this change will not survive a restart");
  // The pairing is still logged after the two failure lines, because the phone is paired in memory
  // even though the file could not be written.
  EXPECT_EQ(lines[2], "QV1: paired with A (android)");
}

TEST_F(RegistryTest, ATimeOutsideTheWritableYearsWritesNothing) {
  id_->remember(phone("a", "A"));
  const std::string before = stored();
  LogCapture log;
  setZone("UTC0");
  // The first second of the year 10000, which the four-digit year of the date format cannot
  // express. UTC matters here, as a zone west of it would still be in 9999.
  setNow(253402300800);  // 10000-01-01T00:00:00Z
  id_->noteSeen("a");
  id_->writePendingStamps();
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(log.lines().empty());
  // The stamp stays in memory while the file keeps its earlier, valid contents. Encoding has to
  // fail before the file is touched, or the old records would be lost too.
  EXPECT_TRUE(id_->list()[0].LastSeen.has_value());
}

// ----------------------------------------------------------------------------------------------

// A disk whose file syncs wait at a gate the test opens: a write in progress stays in
// progress until then. Directory syncs pass at once. Counts the file syncs.
class GatedDisk {
 public:
  // Installs a replacement for the file sync that refers to this object, so the object must live
  // as long as the replacement is in use. The gate starts open, and writes pass until close() is
  // called.
  GatedDisk() {
    setFileSyncForTest([this](int fd) {
      struct stat st {};
      // Answered before the counter, so one write that syncs both its file and the directory
      // counts once. Zero reports success, as fsync does.
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
      std::unique_lock lock(mu_);
      // Counted before the wait begins, so waitForSyncs(n) can return while write number n is
      // still held at the gate. The notify wakes that waiting test. The same condition variable
      // later wakes the held sync when the gate opens.
      ++syncs_;
      cv_.notify_all();
      // Bounded so a host that waits for the disk where it must not fails the test rather
      // than hanging it; a real wait this long is recorded.
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; })) timedOut_ = true;
      return 0;
    });
  }
  ~GatedDisk() {
    // Opens the gate first so a write still held there can go on, even when a failed assertion
    // left the test early. Otherwise it would hang until the 30-second bound.
    open();
    setFileSyncForTest({});
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` file syncs have begun; false after 30 seconds.
  bool waitForSyncs(int n) {
    std::unique_lock lock(mu_);
    // Tests for at least n, so a sync that began before this call, or one more than expected, does
    // not make it wait. Exact counts are checked separately with syncs().
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return syncs_ >= n; });
  }
  int syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  bool timedOut() {
    // Once set, the flag stays set, so a check after several operations covers each of them.
    std::lock_guard lock(mu_);
    return timedOut_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool timedOut_ = false;
  int syncs_ = 0;
};

// Shows that stamps are written in the background and gathered together. Two pairings make two
// syncs, the first stamp makes the third, which is held, and the next twenty stamps share the
// fourth.
TEST_F(RegistryTest, StampsAreWrittenByTheWriterWhileTheRegistryStaysServing) {
  GatedDisk disk;
  setZone("UTC0");
  setNow(kWinter);
  id_->remember(phone("a", "A"));
  id_->remember(phone("b", "B"));
  ASSERT_EQ(disk.syncs(), 2);  // a pairing is written before it returns

  disk.close();
  setNow(kWinter + 10);
  id_->noteSeen("a");  // returns although the disk does not finish any write
  EXPECT_TRUE(id_->list()[0].LastSeen.has_value());
  // Waiting for the third sync makes sure the writer is really stuck in a write. Stamps made
  // before that point might go into the same write and spoil the count.
  ASSERT_TRUE(disk.waitForSyncs(3)) << "the stamp was never written";

  // The write hangs in its sync: lookups, listings and more stamps go on meanwhile, and all
  // the stamps that come before the writer is free again share its next write.
  for (int i = 1; i <= 20; ++i) {
    setNow(kWinter + 10 + i);
    // Odd rounds stamp "b" and even ones "a". The last for "b" is round 19, 13:05:09 + 10 + 19 =
    // 13:05:38, and the last for "a" is round 20, 13:05:39, which are the times expected below.
    id_->noteSeen(i % 2 ? "b" : "a");
    EXPECT_EQ(id_->list().size(), 2u);
    (void)id_->deviceMatching(Bytes(32, 0), Bytes(16, 0));
  }
  EXPECT_FALSE(disk.timedOut()) << "a stamp or a lookup waited for the disk";
  // Still three: while one write is held, the new stamps start no second one beside it.
  EXPECT_EQ(disk.syncs(), 3);
  disk.open();

  const std::string want =
      R"([{"dev":"a","spk":"K","name":"A","platform":"android","pairedAt":"2026-03-01T13:05:09Z","lastSeen":"2026-03-01T13:05:39Z"},)"
      R"({"dev":"b","spk":"K","name":"B","platform":"android","pairedAt":"2026-03-01T13:05:09Z","lastSeen":"2026-03-01T13:05:38Z"}])";
  // The writer works on its own thread, so the file reaches its final state some time after the
  // gate opens and has to be polled.
  EXPECT_TRUE(test_support::eventually([&] { return stored() == want; })) << stored();
  // Four syncs in total, so the twenty stamps cost one write and not twenty.
  EXPECT_EQ(disk.syncs(), 4);
}

TEST_F(RegistryTest, APairingWrittenBeforeTheWriterKeepsItsChangeAndTheStamps) {
  GatedDisk disk;
  setZone("UTC0");
  setNow(kWinter);
  id_->remember(phone("a", "A"));
  // The stamp and a pairing right after it: the pairing's own write carries the stamp, and
  // whatever the writer does afterwards never brings back the registry without the new phone.
  setNow(kWinter + 5);
  id_->noteSeen("a");
  // remember() writes the file before it returns, from the registry as it stands, including the
  // stamp that was still waiting. Both "a" last seen and "b" paired therefore show 13:05:14.
  id_->remember(phone("b", "B"));
  const std::string want =
      R"([{"dev":"a","spk":"K","name":"A","platform":"android","pairedAt":"2026-03-01T13:05:09Z","lastSeen":"2026-03-01T13:05:14Z"},)"
      R"({"dev":"b","spk":"K","name":"B","platform":"android","pairedAt":"2026-03-01T13:05:14Z"}])";
  EXPECT_EQ(stored(), want);
  // Past the writer's pause the file is the same, and nothing is left to write.
  std::this_thread::sleep_for(kStampWriteDelay * 3);
  // A writer that had kept a copy from before the pairing would by now have overwritten the file
  // without "b".
  EXPECT_EQ(stored(), want);
  const int syncs = disk.syncs();
  id_->writePendingStamps();
  // The pairing's write has settled the pending stamp, so asking for pending stamps now finds none
  // and does not touch the disk.
  EXPECT_EQ(disk.syncs(), syncs);
  EXPECT_EQ(stored(), want);
}

struct LoadCase {
  const char* name;
  std::string text;
  std::size_t records;  // expected number of records; 0 also for everything refused
};

// Each text is put in place and loaded afresh. Accepted texts stay in the file unchanged and log
// nothing. Refused ones are moved aside whole, leave the registry empty and log one line.
TEST_F(RegistryTest, LoadingIsStrictAndARefusedFileIsKeptAside) {
  // A valid leap day with nine fraction digits and a negative half-hour offset. It is used again
  // in the "bad lastSeen after good records" case, where one bad date makes the whole file refused
  // and the good record is not kept.
  const std::string ok = R"("pairedAt":"2024-02-29T23:59:59.123456789-07:30")";
  const std::vector<LoadCase> cases = {
      {"null literal", "null", 0},
      {"empty array", "[]", 0},
      {"surrounding white space", " \n[ {} ]\t", 1},
      {"empty object", "[{}]", 1},
      {"unknown keys and null fields", R"([{"dev":"a","x":[1,{"y":2}],"lastSeen":null,"name":null}])", 1},
      // Unknown keys hold any valid JSON, even what no double or UTF-8 text can carry.
      {"number beyond double range", R"([{"dev":"a","x":1e400},{"y":-1E+400,"z":[0.5e-999]}])", 2},
      {"lone surrogate escapes", R"([{"dev":"a","x":"\ud800","y":["\udfff\u0041","\ud800\ud800"]}])", 1},
      {"surrogates in a key", R"([{"\udc00":{"\ud83d":true},"dev":"\ud83d\ude00"}])", 1},
      {"lone surrogate in a text field", R"([{"name":"a\ud800b"}])", 1},
      {"every number form", R"([{"x":[0,-0,1.5,-2e3,4E-2,10,123456789012345678901234567890]}])", 1},
      {"lower-case t and z", R"([{"pairedAt":"2026-01-01t00:00:00z","lastSeen":"2026-01-01t00:00:00.5+01:00"}])", 1},
      {"valid offsets and fraction", "[{" + ok + "},{\"pairedAt\":\"0000-01-01T00:00:00Z\"}]", 2},
      {"empty file", "", 0},
      {"not JSON", "devices", 0},
      {"truncated", R"([{"dev":"a"})", 0},
      {"trailing text", R"([{"dev":"a"}] x)", 0},
      {"two documents", "[][]", 0},
      {"object instead of array", R"({"dev":"a"})", 0},
      {"string instead of array", R"("[]")", 0},
      {"null element", "[null]", 0},
      {"number element", "[{},1]", 0},
      {"number for text", R"([{},{"dev":5}])", 0},
      {"bool for text", R"([{"name":true}])", 0},
      {"array for date", R"([{"pairedAt":[]}])", 0},
      {"invalid UTF-8 in a string", "[{\"name\":\"\xff\"}]", 0},
      {"month 13", R"([{"pairedAt":"2026-13-01T00:00:00Z"}])", 0},
      {"no leap day", R"([{"pairedAt":"2026-02-29T00:00:00Z"}])", 0},
      {"hour 24", R"([{"pairedAt":"2026-01-01T24:00:00Z"}])", 0},
      {"leap second", R"([{"pairedAt":"2026-01-01T23:59:60Z"}])", 0},
      {"huge number for text", R"([{"dev":1e400}])", 0},
      {"number with a leading zero", R"([{"x":01}])", 0},
      {"number without fraction digits", R"([{"x":1.}])", 0},
      {"number without exponent digits", R"([{"x":1e}])", 0},
      {"bare minus", R"([{"x":-}])", 0},
      {"plus sign", R"([{"x":+1}])", 0},
      {"bad escape under an unknown key", R"([{"x":"\x"}])", 0},
      {"short unicode escape", R"([{"x":"\ud8"}])", 0},
      {"control character in a string", "[{\"x\":\"a\nb\"}]", 0},
      {"unterminated string", R"([{"x":"\ud800)", 0},
      {"lower-case zone letter with offset", R"([{"pairedAt":"2026-01-01t00:00:00z01:00"}])", 0},
      {"space separator", R"([{"pairedAt":"2026-01-01 00:00:00Z"}])", 0},
      {"no zone", R"([{"pairedAt":"2026-01-01T00:00:00"}])", 0},
      {"zone without colon", R"([{"pairedAt":"2026-01-01T00:00:00+0100"}])", 0},
      {"zone hour 24", R"([{"pairedAt":"2026-01-01T00:00:00+24:00"}])", 0},
      {"point without digits", R"([{"pairedAt":"2026-01-01T00:00:00.Z"}])", 0},
      {"short year", R"([{"pairedAt":"226-01-01T00:00:00Z"}])", 0},
      {"bad lastSeen after good records", "[{" + ok + "},{\"lastSeen\":\"yesterday\"}]", 0},
      {"date only", R"([{"lastSeen":"2026-01-01"}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file(), c.text, 0600);
    LogCapture log;
    auto id = loadIdentity();
    EXPECT_EQ(id->list().size(), c.records);
    // The record count cannot tell an empty list from a refused file, so the decoder is asked
    // again. An empty file counts as valid here: it loads as no phones, without a log line and
    // without being moved.
    const bool valid = decodeDevices(c.text).has_value() || c.text.empty();
    if (valid) {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_EQ(stored(), c.text);  // loading never writes
      continue;
    }
    // A file refused is kept aside whole, before anything can replace it, and said so once.
    std::vector<std::string> aside;
    // The part of the name after the prefix is chosen at run time, so the directory is searched
    // and the name found is then expected in the log line.
    for (const auto& name : testing_support::entriesOf(tmp_ / "quorvel-host")) {
      if (name.rfind("devices.json.unreadable-", 0) == 0) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(tmp_ / ("quorvel-host/" + aside[0])), c.text);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"QV1: devices.json could not be read (not a list of "
                                                    "paired phones); kept it as " + aside[0] +
                                                    ". The phones paired before must pair again."});
    // Clears the kept copy so that the next round again finds exactly one.
    std::filesystem::remove(tmp_ / ("quorvel-host/" + aside[0]));
  }
}

TEST_F(RegistryTest, ACorruptFileIsKeptAsideAndReplacedByTheFirstChange) {
  // Written with mode 0644 on purpose: the file that replaces it must have mode 0600, so the
  // looser mode is not carried over.
  writeFile(file(), R"([{"dev":"old","pairedAt":"not a time"}])", 0644);
  auto id = loadIdentity();
  setZone("UTC0");
  setNow(kWinter);
  id->remember(phone("new", "N"));
  EXPECT_EQ(stored(),
            R"([{"dev":"new","spk":"K","name":"N","platform":"android","pairedAt":"2026-03-01T13:05:09Z"}])");
  // The corrupt file was kept aside at the start, untouched.
  const auto names = testing_support::entriesOf(tmp_ / "quorvel-host");
  const auto aside = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return n.rfind("devices.json.unreadable-", 0) == 0;
  });
  // Must stop the test here when nothing was found, because the iterator is dereferenced on the
  // next line.
  ASSERT_NE(aside, names.end());
  EXPECT_EQ(readFile(tmp_ / ("quorvel-host/" + *aside)), R"([{"dev":"old","pairedAt":"not a time"}])");
  EXPECT_EQ(testing_support::modeOf(file()), 0600u);
}

TEST_F(RegistryTest, LoadedRecordsCarryTheirFieldsAndRoundTrip) {
  const std::string text =
      R"([{"dev":"d\u00e9v","spk":"S","name":"\u003cN\u003e","platform":"P",)"
      R"("pairedAt":"2020-05-06T07:08:09.000000001+05:45","lastSeen":"2021-01-01T00:00:00Z"},)"
      R"({"dev":"z","lastSeen":null}])";
  writeFile(file(), text, 0600);
  auto id = loadIdentity();
  const auto devices = id->list();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Dev, "d\u00e9v");
  EXPECT_EQ(devices[0].Name, "<N>");
  EXPECT_EQ(devices[0].PairedAt.offsetSeconds, 5 * 3600 + 45 * 60);
  EXPECT_EQ(devices[0].PairedAt.nanos, 1);
  // 1588748889 is 07:08:09 read as if it were UTC. Taking off the offset of 20,700 seconds gives
  // the real instant, 01:23:09Z. The offset is kept beside it so the original text can be written
  // again.
  EXPECT_EQ(devices[0].PairedAt.unixSeconds, 1588748889 - (5 * 3600 + 45 * 60));
  ASSERT_TRUE(devices[0].LastSeen.has_value());
  EXPECT_EQ(devices[0].LastSeen->unixSeconds, 1609459200);
  // A missing pairedAt loads as the zero time, and a null lastSeen is the same as none.
  EXPECT_TRUE(devices[1].PairedAt.isZero());
  EXPECT_FALSE(devices[1].LastSeen.has_value());

  // Rewriting keeps every value; the missing date becomes the zero date-time.
  id->forget("none");
  // Values survive but their spelling may change: the é that came in as an escape goes out as its
  // two UTF-8 bytes, while < and > are escaped again. Missing text fields are written as empty
  // strings, and the null lastSeen is left out.
  EXPECT_EQ(stored(),
            "[{\"dev\":\"d\xc3\xa9v\",\"spk\":\"S\",\"name\":\"\\u003cN\\u003e\",\"platform\":"
            "\"P\",\"pairedAt\":\"2020-05-06T07:08:09.000000001+05:45\",\"lastSeen\":"
            "\"2021-01-01T00:00:00Z\"},{\"dev\":\"z\",\"spk\":\"\",\"name\":\"\",\"platform\":"
            "\"\",\"pairedAt\":\"0001-01-01T00:00:00Z\"}]");
}

// ----------------------------------------------------------------------------------------------

TEST_F(RegistryTest, DeviceMatchingScansInOrderWithTheDeviceTag) {
  const auto [keyA, textA] = phoneKey();
  const auto [keyB, textB] = phoneKey();
  id_->remember(phone("broken", "Broken", "not base64!"));
  // The key text of B with its last two characters cut off. It stands before the intact record, so
  // finding "b" below shows that a key that does not decode is passed over and does not end the
  // search.
  id_->remember(phone("unpadded", "Unpadded", textB.substr(0, textB.size() - 2)));
  id_->remember(phone("b", "B", textB));
  id_->remember(phone("a", "A", textA));
  id_->remember(phone("a-again", "A2", textA));

  const Bytes nonce(16, 0x42);
  auto tagA = *qv1DeviceTag(nonce, keyA);
  auto tagB = *qv1DeviceTag(nonce, keyB);

  auto found = id_->deviceMatching(tagB, nonce);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Dev, "b");
  found = id_->deviceMatching(tagA, nonce);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Dev, "a");  // the first of two records with the same key

  // A tag for another nonce, a tag cut short or extended, and an empty tag match nobody.
  const Bytes otherNonce(16, 0x43);
  EXPECT_FALSE(id_->deviceMatching(tagA, otherNonce).has_value());
  EXPECT_FALSE(id_->deviceMatching(Bytes(tagA.begin(), tagA.end() - 1), nonce).has_value());
  // The correct tag with one byte added: a comparison limited to the length of the real tag would
  // accept it.
  Bytes longer = tagA;
  longer.push_back(0);
  EXPECT_FALSE(id_->deviceMatching(longer, nonce).has_value());
  EXPECT_FALSE(id_->deviceMatching({}, nonce).has_value());

  // A nonce too long for a tag is no match, and the registry keeps serving.
  EXPECT_FALSE(id_->deviceMatching(tagA, Bytes(65536, 1)).has_value());
  EXPECT_TRUE(id_->deviceMatching(tagA, nonce).has_value());
  // The longest nonce that still gets a tag, one byte shorter than the one refused above. It is
  // also the largest length that fits in 16 bits.
  const Bytes longest(65535, 7);
  EXPECT_EQ(id_->deviceMatching(*qv1DeviceTag(longest, keyB), longest)->Dev, "b");

  // Even an empty nonce is just another input to the tag.
  EXPECT_EQ(id_->deviceMatching(*qv1DeviceTag(Bytes{}, keyA), Bytes{})->Dev, "a");
}

TEST_F(RegistryTest, CopiesAreIndependentOfTheRegistry) {
  const auto [key, text] = phoneKey();
  id_->remember(phone("a", "A", text));
  const Bytes nonce(16, 1);
  auto match = id_->deviceMatching(*qv1DeviceTag(nonce, key), nonce);
  ASSERT_TRUE(match.has_value());
  // Changes the returned match, and below the returned list. The registry must show neither
  // change, so callers can keep or edit results without a lock.
  match->Name = "changed";
  auto copy = id_->list();
  copy[0].Dev = "changed";
  copy.clear();
  const auto now = id_->list();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].Name, "A");
  EXPECT_EQ(now[0].Dev, "a");
}

// Four threads pair, stamp, forget and look up at the same time. How their records interleave is
// left to chance, so the file is compared with the registry itself and not with a fixed text.
TEST_F(RegistryTest, ConcurrentChangesLeaveAFileThatMatchesTheRegistry) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread uses five tags of its own and pairs them again in turn, so replacing is
        // exercised as well as adding. Round 21 forgets tag 1 after its last pairing, which leaves
        // four phones per thread.
        const std::string dev = "dev-" + std::to_string(t) + "-" + std::to_string(i % 5);
        id_->remember(phone(dev, "N"));
        id_->noteSeen(dev);
        if (i % 7 == 0) id_->forget(dev);
        (void)id_->list();
        (void)id_->deviceMatching(Bytes(32, 0), Bytes(16, 0));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Called after the joins, when no thread can add another stamp. Without it the last stamps might
  // be in memory but not yet in the file.
  id_->writePendingStamps();
  auto onDisk = decodeDevices(stored());
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(*onDisk, id_->list());
}

TEST_F(RegistryTest, APairingWaitingForTheDiskNeverHoldsUpANewSession) {
  GatedDisk disk;
  id_->remember(phone("a", "A"));
  disk.close();
  id_->noteSeen("a");
  ASSERT_TRUE(disk.waitForSyncs(2)) << "the stamp was never written";
  // The stamp's write hangs in its sync; a pairing now has to wait for the file.
  std::thread pairing([this] { id_->remember(phone("b", "B")); });
  // The new phone shows up in the list while its own write is still waiting, which means that
  // memory is changed before the disk is awaited. Once it is visible, the calls below run against
  // a pairing in progress.
  ASSERT_TRUE(test_support::eventually([&] { return id_->list().size() == 2; }));
  // A phone opening a session meanwhile: lookup and stamp, neither waits for the disk.
  for (int i = 0; i < 5; ++i) {
    (void)id_->deviceMatching(Bytes(32, 0), Bytes(16, 0));
    id_->noteSeen("a");
  }
  EXPECT_FALSE(disk.timedOut()) << "a session waited for the disk";
  // The gate must open before the join, as the pairing thread cannot return until its write is
  // through.
  disk.open();
  pairing.join();
  id_->writePendingStamps();
  auto onDisk = decodeDevices(stored());
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(*onDisk, id_->list());
}

// Another process (the command line) removes phones from the file while this registry runs.
class OutsideRemovalTest : public RegistryTest {
 protected:
  void removeOutside(const std::string& dev) {
    // Edits the file directly and does not tell id_, which is what a second process would do. The
    // false says that the condition picks the records. The watcher test passes true to remove them
    // all.
    auto removed = removeFromRegistryFile([&](const pairedDevice& d) { return d.Dev == dev; }, false);
    ASSERT_TRUE(static_cast<bool>(removed));
    ASSERT_EQ(removed->size(), 1u);
  }
  std::vector<std::string> devs() {
    std::vector<std::string> out;
    for (const auto& d : id_->list()) out.push_back(d.Dev);
    return out;
  }
};

TEST_F(OutsideRemovalTest, ARemovedPhoneIsDroppedAndNoLaterWriteBringsItBack) {
  id_->remember(phone("a", "A"));
  id_->remember(phone("b", "B"));
  int ended = 0;
  // Nothing here starts the watcher, so this callback shows when the registry notices the removal
  // by way of its own writes.
  const auto token = id_->watchRemoval("a", [&] { ++ended; });
  EXPECT_NE(token, 0u);
  removeOutside("a");
  // Before the registry noticed: its next write (a stamp, a pairing) drops the phone first.
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  // The order matters: the stamp's write meets the outside removal first, and the pairing then
  // shows that a later write does not bring "a" back. It also adds "c", giving the final list of b
  // and c.
  const std::vector<Step> steps = {
      {"stamp", [&] { id_->noteSeen("b"); id_->writePendingStamps(); }},
      {"pairing", [&] { id_->remember(phone("c", "C")); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(stored().find("\"dev\":\"a\""), std::string::npos) << stored();
    const auto now = devs();
    EXPECT_EQ(std::count(now.begin(), now.end(), "a"), 0);
    // Still one after the second step, so the callback runs once per removal and not again with
    // each write.
    EXPECT_EQ(ended, 1);
  }
  EXPECT_EQ(devs(), (std::vector<std::string>{"b", "c"}));
  id_->dropRemovalWatch(token);
}

TEST_F(OutsideRemovalTest, TheWatcherDropsThePhoneAndEndsItsSessionsAtOnce) {
  id_->remember(phone("a", "A"));
  id_->remember(phone("b", "B"));
  id_->watchForRemovals();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ended;
  auto note = [&](const std::string& dev) {
    // Copies the tag, which would otherwise dangle once note() returns, and refers to the shared
    // state. It may run on the watcher's thread, hence the lock.
    return [&, dev] {
      std::lock_guard lock(mu);
      ended.push_back(dev);
      cv.notify_all();
    };
  };
  const auto ta = id_->watchRemoval("a", note("a"));
  const auto tb = id_->watchRemoval("b", note("b"));
  LogCapture log;
  removeOutside("a");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !ended.empty(); }));
    EXPECT_EQ(ended, (std::vector<std::string>{"a"}));
  }
  // Checked without polling: a phone has left the list by the time its callback runs, so a session
  // that is told to end cannot find it there again.
  EXPECT_EQ(devs(), (std::vector<std::string>{"b"}));
  // Polled, because the log line may come after the callback that woke this test.
  EXPECT_TRUE(test_support::eventually([&] { return log.has("QV1: removed paired device A"); }));
  // Every phone removed at once, as "-forget-all" does: the file holds "null" and stays so.
  ASSERT_TRUE(static_cast<bool>(removeFromRegistryFile({}, true)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended.size() == 2; }));
  }
  EXPECT_TRUE(devs().empty());
  EXPECT_EQ(stored(), "null");
  // A phone removed already cannot be watched: its session ends as it opens.
  int late = 0;
  // Returns 0, the token that stands for no watch, and calls back before it returns, so the
  // counter can be read right after. A session that opens just as its phone is removed is
  // therefore still ended.
  EXPECT_EQ(id_->watchRemoval("a", [&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
  id_->dropRemovalWatch(ta);
  id_->dropRemovalWatch(tb);
}

TEST_F(OutsideRemovalTest, AFileThatDoesNotReadRemovesNobody) {
  id_->remember(phone("a", "A"));
  writeFile(file(), "[{\"dev\":", 0600);
  // The text breaks off in the middle of a record. Taking it for an empty list would drop each
  // paired phone, so a file that cannot be read must count as no news.
  id_->absorbOutsideRemovals();
  EXPECT_EQ(devs(), (std::vector<std::string>{"a"}));
  id_->remember(phone("b", "B"));
  // The next pairing replaces the broken text with the registry from memory, so both phones are in
  // the file again.
  EXPECT_EQ(decodeDevices(stored())->size(), 2u);
}

}  // namespace
}  // namespace qv
