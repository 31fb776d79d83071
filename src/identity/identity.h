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
// $HOME/.config/quorvel-host; when XDG_CONFIG_HOME is relative or both are empty, directly
// below $HOME; with HOME empty too, the relative "quorvel-host". Created (with missing parents)
// mode 0700; a failure to create it is not reported here.
std::string identityDir();

// Replaces the file at `path` with exactly `content`, mode 0600. The replacement is atomic:
// the bytes go to a new 0600 file in the same directory which is synced and renamed over the
// target, so a crash never leaves a half-written or missing file. A failure is logged as
// "QV1: could not write <file name>: <error>" and leaves any earlier file untouched.
void writePrivate(const std::string& path, const Bytes& content);

// The process-wide identity and registry. `priv`, `hostID` and `spki` are fixed once loaded and
// read without locking; the registry is guarded by `mu`.
//
// Lock order: a connection's lock may be held while calling any method here (the registry
// lock is taken inside); nothing here calls back into a connection. Log lines are written
// after `mu` is released.
//
// Pairing changes are written before the change returns (a phone told "paired" survives a
// crash). A "lastSeen" stamp is set in memory at once and written a moment later by a writer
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

  // identityDir() joined with "devices.json" (recreates the directory).
  std::string devicesFile() const;
  // The registry read from the file; empty when missing or not a valid registry file.
  std::vector<pairedDevice> loadDevices() const;
  // Writes the registry to the file now. The caller holds mu.
  void saveLocked();
  // Writes any "lastSeen" stamp not yet in the file, now, on the caller's thread.
  void writePendingStamps();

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

  std::uint64_t changes_ = 0;  // guarded by mu: counts every change to the registry
  std::mutex fileMu_;          // serialises writes of the file; taken after mu, never before
  std::uint64_t written_ = 0;  // guarded by fileMu_: the change count the file holds

  std::mutex stampMu_;  // guards the three below
  std::condition_variable stampWake_;
  bool stampDue_ = false;
  bool stopping_ = false;
  std::thread stampThread_;
};

// How long the stamp writer waits after a stamp for others to join it in one write.
inline constexpr std::chrono::milliseconds kStampWriteDelay{100};

// For tests: replaces fsync(2) for every file the host writes (empty function: the real one),
// to play a slow disk.
void setFileSyncForTest(std::function<int(int fd)> sync);

// Loads "identity.bin" from identityDir() or makes (and saves) a new identity when it is
// missing or invalid, then loads the registry. Ends the process (status 1, "QV1: no host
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
