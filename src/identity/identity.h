// The host's long-term identity (key pair and host id), the per-user configuration directory
// that holds "identity.bin" and "devices.json", and the registry of paired phones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "identity/registry.h"
#include "qv1/qv1.h"

namespace qv {

inline constexpr const char* kIdentityDirName = "quorvel-host";
inline constexpr const char* kIdentityFileName = "identity.bin";
inline constexpr const char* kDevicesFileName = "devices.json";
inline constexpr std::size_t kIdentityFileSize = 48;  // 32-byte scalar + 16 id bytes

// The configuration directory: $XDG_CONFIG_HOME/quorvel-host when that is absolute, else
// <home>/.config/quorvel-host, the home being $HOME when that is absolute, else the one the
// password database gives the user. Empty when there is no home: the host then keeps
// nothing, and never falls back to the working directory.
std::string configDirPath();

// configDirPath(), created (with missing parents) mode 0700; a failure to create it is not
// reported here (see makeConfigDir).
std::string identityDir();

// Creates `dir` and its missing parents, mode 0700; the real cause when it cannot be made.
Status makeConfigDir(const std::string& dir);

// Replaces the file at `path` with exactly `content`, mode 0600. The replacement is atomic:
// the bytes go to a new 0600 file in the same directory which is synced and renamed over the
// target, so a crash never leaves a half-written or missing file. A failure is logged as
// "QV1: could not write <file name>: <error>" and leaves any earlier file untouched.
// Where no new file can be made in the directory, the file is rewritten in place, in an
// order that leaves it holding the whole old or the whole new content (followed at most by
// blanks) at every moment, and the old content whole when the disk fills up.
void writePrivate(const std::string& path, const Bytes& content);
// The same, returning the failure (already logged) to callers that say more about it.
Status writePrivateChecked(const std::string& path, const Bytes& content);

// The short id "-devices" shows for a phone and "-forget" accepts: the first 8 hexadecimal
// characters of the SHA-256 of its device id.
std::string deviceShortId(const std::string& dev);

// How reading the registry file went.
struct RegistryFile {
  enum class State { missing, ok, unreadable };
  State state = State::missing;
  std::vector<pairedDevice> devices;  // when ok
  std::string text;                   // the file's text when ok
  std::string problem;                // when unreadable: why, in the user's words
};
// Reads "devices.json" at `path` without changing anything.
RegistryFile readRegistryFile(const std::string& path);

// Renames the file at `path` to "<name>.unreadable-YYYYMMDD-HHMMSS" beside it (local time)
// so that nothing replaces it; returns the new path.
Result<std::string> keepAside(const std::string& path);

// Holds the configuration directory's registry lock (an exclusive flock on the directory)
// while it lives, so that a running host and a command-line removal never interleave their
// read and write of "devices.json". Without a directory it holds nothing.
class RegistryFileLock {
 public:
  explicit RegistryFileLock(const std::string& dir);
  ~RegistryFileLock();
  RegistryFileLock(const RegistryFileLock&) = delete;
  RegistryFileLock& operator=(const RegistryFileLock&) = delete;

 private:
  int fd_ = -1;
};

// The command line's removal, for use while a host may be running: under the registry lock,
// reads the file, removes the phones `remove` picks (every phone when `all`, leaving "null"),
// and writes it back. Returns the removed phones; an error when the file cannot be read or
// written (nothing is changed then).
Result<std::vector<pairedDevice>> removeFromRegistryFile(
    const std::function<bool(const pairedDevice&)>& remove, bool all);

// The process-wide identity and registry. `priv`, `hostID` and `spki` are fixed once loaded and
// read without locking; the registry is guarded by `mu`.
//
// Lock order: a connection's lock may be held while calling any method here (the registry
// lock is taken inside); nothing here calls back into a connection. Log lines are written
// after `mu` is released.
//
// Pairing changes are written before the change returns (a phone told "paired" survives a
// crash); the registry lock is not held while the file is written, so lookups never wait
// for the disk. A "lastSeen" stamp is set in memory at once and written a moment later by a writer
// task of its own, outside the registry lock, so a session never waits for the disk; stamps
// that come close together share one write. writePendingStamps() writes what is still due
// (the host calls it before it exits); destroying the identity drops it.
class hostIdentity {
 public:
  hostIdentity(PrivateKey privateKey, std::string id, Bytes publicDer);
  ~hostIdentity();
  hostIdentity(const hostIdentity&) = delete;
  hostIdentity& operator=(const hostIdentity&) = delete;

  mutable std::mutex mu;
  const PrivateKey priv;     // long-term P-256 key
  const std::string hostID;  // 32 lowercase hexadecimal characters
  const Bytes spki;          // 91-byte SubjectPublicKeyInfo DER of priv's public key
  std::vector<pairedDevice> devices;  // guarded by mu, in pairing order
  bool devicesNull = false;           // guarded by mu: empty because every phone was forgotten

  // identityDir() joined with "devices.json" (recreates the directory); empty without a
  // configuration directory.
  std::string devicesFile() const;
  // The registry read from the file; empty when missing or not a valid registry file.
  std::vector<pairedDevice> loadDevices() const;
  // Writes any "lastSeen" stamp not yet in the file, now, on the caller's thread.
  void writePendingStamps();

  // Removal by another process (the command line's "-forget" or "-forget-all" while this host
  // runs) takes effect here: every phone that was in the file as this host last wrote or read
  // it and is gone from the file now is dropped from the registry, its sessions ended (see
  // watchRemoval), and no later write brings it back. Runs before every write of the file and
  // whenever the watcher below sees the file change.
  void absorbOutsideRemovals();
  // Starts a task that watches the configuration directory (inotify) and absorbs outside
  // removals as soon as "devices.json" changes. Stopped when the identity is destroyed.
  void watchForRemovals();

  // Calls `ended` once when the phone `dev` is removed from the registry (by this host or by
  // another process). Returns a token for dropRemovalWatch; 0 when `dev` is not in the
  // registry now, after calling `ended` at once. `ended` runs under a lock of its own and must
  // be quick; dropRemovalWatch waits for a call in progress, so after it returns `ended` is
  // never called again.
  std::uint64_t watchRemoval(const std::string& dev, std::function<void()> ended);
  void dropRemovalWatch(std::uint64_t token);

  // Takes the registry as read from the file at start (`text`: the file's text, empty when
  // there was none); removals from the file are judged against it.
  void adoptRegistryFile(std::vector<pairedDevice> loaded, std::string text);
  // Never writes "devices.json" (a registry file that could not be read nor kept aside).
  void keepRegistryFileAsItIs();

  // The first record, in registry order, whose stored key gives `tag` for this nonce
  // (constant-time compare). A copy; none when nothing matches or the nonce is too long.
  std::optional<pairedDevice> deviceMatching(const Bytes& tag, const Bytes& nonce) const;
  // Stores a new record at the end, replacing every record with the same Dev; logs
  // "QV1: paired with <name> (<platform>)".
  void remember(pairedDevice device);
  // Removes every record with this Dev; logs "QV1: removed paired device <name>" when the
  // removed record had a name.
  void forget(const std::string& dev);
  // Removes every record; the file then holds "null". Logs "QV1: removed all paired devices".
  void forgetAll();
  // Stamps the first record with this Dev as seen now; no change for an unknown Dev. The file
  // follows shortly (see above); this never waits for the disk.
  void noteSeen(const std::string& dev);
  // An independent copy of the registry in its order.
  std::vector<pairedDevice> list() const;

 private:
  void stampWriter();
  // Absorbs outside removals, then writes the registry when the file is behind it. Never
  // called with mu held.
  void writeRegistry();
  // Under fileMu_ and the registry file lock: absorbs outside removals, then writes when
  // `write` and the file is behind the registry.
  void syncWithFile(bool write);
  // The phones removed from the file since this host last wrote or read it; fileMu_ held.
  std::vector<std::string> outsideRemovalsLocked();
  // Drops the phones `devs` from the registry (logging each named one) and ends their
  // sessions. No lock held.
  void dropRemoved(const std::vector<std::string>& devs, bool fromOutside);
  void endSessionsOf(const std::vector<std::string>& devs);

  std::uint64_t changes_ = 0;  // guarded by mu: counts every change to the registry
  std::mutex fileMu_;          // serialises reads and writes of the file; taken before mu
  std::uint64_t written_ = 0;  // guarded by fileMu_: the change count the file holds
  std::string fileText_;       // guarded by fileMu_: the file as last written or read
  std::vector<std::string> fileDevs_;  // guarded by fileMu_: the phones in fileText_
  bool frozen_ = false;        // guarded by fileMu_: never write the file

  std::mutex stampMu_;  // guards the three below
  std::condition_variable stampWake_;
  bool stampDue_ = false;
  bool stopping_ = false;
  std::thread stampThread_;

  std::mutex watchMu_;  // guards the removal watches; taken after mu, never before
  std::uint64_t nextWatch_ = 1;
  struct RemovalWatch {
    std::string dev;
    std::function<void()> ended;
  };
  std::vector<std::pair<std::uint64_t, RemovalWatch>> watches_;

  int watchStop_[2] = {-1, -1};
  std::thread watchThread_;
};

// How long the stamp writer waits after a stamp for others to join it in one write.
inline constexpr std::chrono::milliseconds kStampWriteDelay{100};

// For tests: replaces fsync(2) for every file the host writes (empty function: the real one),
// to play a slow disk.
void setFileSyncForTest(std::function<int(int fd)> sync);

// Loads "identity.bin" from identityDir() or makes (and saves) a new identity when it is
// missing or invalid, then loads the registry. A file that exists but cannot be used
// (identity.bin or devices.json) is kept aside first (keepAside), with one log line saying
// so and that the phones must pair again; a configuration directory that cannot be made, or
// an identity that cannot be saved, is logged with its cause and that pairings will not
// survive a restart. Ends the process (status 1, "QV1: no host
// identity" on standard error) when no key pair can be generated.
std::unique_ptr<hostIdentity> loadIdentity();

// The one identity every part of the host uses. Start-up calls loadIdentity() and installs the
// result before any other task starts; tests may install one of their own between cases.
void setProcessIdentity(std::unique_ptr<hostIdentity> identity);
// Ends the process with a message when nothing was installed: a programming error.
hostIdentity& processIdentity();
bool hasProcessIdentity();

// For tests: replaces the key generator used when a new identity is made (empty function:
// the real one).
void setIdentityKeyGeneratorForTest(std::function<Result<PrivateKey>()> generate);

}  // namespace qv
