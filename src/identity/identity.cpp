#include "identity/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/process.h"

namespace qv {
namespace {

// Lexical path cleaning: repeated slashes, "." and resolvable ".." elements removed.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(dir + "/" + name);
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0700);
  }
  ::mkdir(dir.c_str(), 0700);
}

std::mutex& syncOverrideMutex() {
  static std::mutex mu;
  return mu;
}

std::function<int(int)>& syncOverride() {
  static std::function<int(int)> fn;
  return fn;
}

int syncFile(int fd) {
  std::function<int(int)> fn;
  {
    std::lock_guard lock(syncOverrideMutex());
    fn = syncOverride();
  }
  return fn ? fn(fd) : ::fsync(fd);
}

bool writeAll(int fd, const Bytes& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the open file private (0600), writes `content` from its current position and syncs it.
Status fillPrivate(int fd, const std::string& path, const Bytes& content) {
  if (::fchmod(fd, 0600) != 0) return sysError("chmod", path, errno);
  if (!writeAll(fd, content)) return sysError("write", path, errno);
  if (syncFile(fd) != 0) return sysError("sync", path, errno);
  return std::nullopt;
}

// The fallback where no new file can be made beside the target but the target itself can be
// written (a directory that refuses new entries): the file is cut and written in place, then
// synced. A crash in between can leave it short, which beats losing every change.
Status rewriteInPlace(const std::string& path, const Bytes& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", path, errno);
  Status failure;
  if (::ftruncate(fd, 0) != 0) {
    failure = sysError("truncate", path, errno);
  } else {
    failure = fillPrivate(fd, path, content);
  }
  if (::close(fd) != 0 && !failure) failure = sysError("close", path, errno);
  return failure;
}

// The atomic replacement: a fresh 0600 file beside the target, synced, renamed over it.
Status replaceFile(const std::string& path, const Bytes& content) {
  const std::string dir = dirOf(path);
  std::string tmpl = dir + "/." + baseOf(path) + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A directory that refuses new entries while its files stay writable: rather than lose
    // every change (and make a new identity at each start), write the file in place.
    if (err != EACCES && err != EPERM) return sysError("open", path, err);
    static std::once_flag noted;
    std::call_once(noted, [&] {
      logf("QV1: cannot create files in %s (%s) — rewriting files there in place", dir,
           errnoText(err));
    });
    return rewriteInPlace(path, content);
  }
  Status failure = fillPrivate(fd, path, content);
  if (::close(fd) != 0 && !failure) failure = sysError("close", path, errno);
  if (!failure && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    failure = sysError("rename", path, errno);
  }
  if (failure) {
    ::unlink(tmpl.c_str());
    return failure;
  }
  // Makes the rename itself durable; a directory that cannot be synced changes nothing.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    syncFile(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

// A host killed between creating a temporary file and renaming it leaves the file behind; for
// "identity.bin" it holds a private key. Remove such leftovers of the host's own files. Only
// files older than a minute go, so a write that another host process (a "-devices" run beside
// a running host, say) has under way right now is left alone.
void removeStaleTemporaries(const std::string& dir) {
  constexpr std::time_t kStaleAfterSeconds = 60;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    bool ours = false;
    for (const char* target : {kIdentityFileName, kDevicesFileName}) {
      const std::string prefix = std::string(".") + target + ".tmp-";
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) ours = true;
    }
    if (!ours) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && now - st.st_mtime > kStaleAfterSeconds) {
      ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
  }
  ::closedir(d);
}

// Reads at most `limit` bytes; none when the file cannot be opened or read.
std::optional<Bytes> readUpTo(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out(limit);
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      wipe(out);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::optional<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

[[noreturn]] void noIdentity(const Status& why) {
  logf("QV1: FATAL — could not generate a host identity: %v", why);
  std::fputs("QV1: no host identity\n", stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::mutex& keyGenMutex() {
  static std::mutex mu;
  return mu;
}

std::function<Result<PrivateKey>()>& keyGenOverride() {
  static std::function<Result<PrivateKey>()> fn;
  return fn;
}

Result<PrivateKey> generateKey() {
  std::function<Result<PrivateKey>()> fn;
  {
    std::lock_guard lock(keyGenMutex());
    fn = keyGenOverride();
  }
  return fn ? fn() : qv1GenerateKey();
}

std::mutex& processIdentityMutex() {
  static std::mutex mu;
  return mu;
}

std::unique_ptr<hostIdentity>& processIdentitySlot() {
  static std::unique_ptr<hostIdentity> slot;
  return slot;
}

}  // namespace

std::string identityDir() {
  const char* xdgEnv = std::getenv("XDG_CONFIG_HOME");
  const char* homeEnv = std::getenv("HOME");
  const std::string xdg = xdgEnv != nullptr ? xdgEnv : "";
  const std::string home = homeEnv != nullptr ? homeEnv : "";
  std::string base;
  if (!xdg.empty()) {
    base = xdg[0] == '/' ? xdg : home;
  } else if (!home.empty()) {
    base = home + "/.config";
  }
  const std::string dir = joinPath(base, kIdentityDirName);
  makeDirs(dir);
  return dir;
}

void writePrivate(const std::string& path, const Bytes& content) {
  if (Status failure = replaceFile(path, content)) {
    logf("QV1: could not write %s: %v", baseOf(path), failure);
  }
}

hostIdentity::hostIdentity(PrivateKey privateKey, std::string id, Bytes publicDer)
    : priv(std::move(privateKey)), hostID(std::move(id)), spki(std::move(publicDer)) {}

hostIdentity::~hostIdentity() {
  {
    std::lock_guard lock(stampMu_);
    stopping_ = true;
  }
  stampWake_.notify_all();
  if (stampThread_.joinable()) stampThread_.join();
}

std::string hostIdentity::devicesFile() const { return joinPath(identityDir(), kDevicesFileName); }

std::vector<pairedDevice> hostIdentity::loadDevices() const {
  const auto text = readWhole(devicesFile());
  if (!text) return {};
  auto devices = decodeDevices(*text);
  if (!devices) return {};
  return std::move(*devices);
}

void hostIdentity::saveLocked() {
  const std::uint64_t change = ++changes_;
  auto text = encodeDevices(devices, devicesNull);
  std::lock_guard file(fileMu_);
  // Any stamp set so far is part of this text, so the writer has nothing older left to do.
  written_ = change;
  if (text) writePrivate(devicesFile(), toBytes(*text));
}

void hostIdentity::writePendingStamps() {
  std::uint64_t change = 0;
  Result<std::string> text = Error{""};
  {
    std::lock_guard lock(mu);
    change = changes_;
    text = encodeDevices(devices, devicesNull);
  }
  std::lock_guard file(fileMu_);
  // A pairing change written meanwhile already holds this state, or a newer one.
  if (change <= written_) return;
  written_ = change;
  if (text) writePrivate(devicesFile(), toBytes(*text));
}

void hostIdentity::stampWriter() {
  std::unique_lock lock(stampMu_);
  while (true) {
    stampWake_.wait(lock, [this] { return stampDue_ || stopping_; });
    if (stopping_) return;
    // Stamps arriving during the pause ride along in the same write.
    if (stampWake_.wait_for(lock, kStampWriteDelay, [this] { return stopping_; })) return;
    stampDue_ = false;
    lock.unlock();
    writePendingStamps();
    lock.lock();
  }
}

std::optional<pairedDevice> hostIdentity::deviceMatching(const Bytes& tag,
                                                          const Bytes& nonce) const {
  // A nonce too long for the tag string can match nobody.
  if (nonce.size() > 0xFFFF) return std::nullopt;
  std::lock_guard lock(mu);
  for (const pairedDevice& d : devices) {
    auto key = base64Decode(d.SPK);
    if (!key) continue;
    auto expected = qv1DeviceTag(nonce, *key);
    if (!expected) continue;
    if (qv1ConstantTimeEqual(*expected, tag)) return d;
  }
  return std::nullopt;
}

void hostIdentity::remember(pairedDevice device) {
  const std::string name = device.Name;
  const std::string platform = device.Platform;
  {
    std::lock_guard lock(mu);
    std::vector<pairedDevice> kept;
    kept.reserve(devices.size() + 1);
    for (auto& d : devices) {
      if (d.Dev != device.Dev) kept.push_back(std::move(d));
    }
    kept.push_back(std::move(device));
    devices = std::move(kept);
    devicesNull = false;
    saveLocked();
  }
  logf("QV1: paired with %s (%s)", name, platform);
}

void hostIdentity::forget(const std::string& dev) {
  std::string removedName;
  {
    std::lock_guard lock(mu);
    std::vector<pairedDevice> kept;
    kept.reserve(devices.size());
    for (auto& d : devices) {
      if (d.Dev != dev) {
        kept.push_back(std::move(d));
      } else {
        removedName = d.Name;
      }
    }
    devices = std::move(kept);
    devicesNull = false;
    saveLocked();
  }
  if (!removedName.empty()) logf("QV1: removed paired device %s", removedName);
}

void hostIdentity::forgetAll() {
  {
    std::lock_guard lock(mu);
    devices.clear();
    devicesNull = true;
    saveLocked();
  }
  logf("QV1: removed all paired devices");
}

void hostIdentity::noteSeen(const std::string& dev) {
  {
    std::lock_guard lock(mu);
    const dateTime now = currentTime();
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const pairedDevice& d) { return d.Dev == dev; });
    if (it == devices.end()) return;
    it->LastSeen = now;
    ++changes_;
  }
  {
    std::lock_guard lock(stampMu_);
    if (stopping_) return;
    stampDue_ = true;
    if (!stampThread_.joinable()) stampThread_ = std::thread([this] { stampWriter(); });
  }
  stampWake_.notify_one();
}

std::vector<pairedDevice> hostIdentity::list() const {
  std::lock_guard lock(mu);
  return devices;
}

std::unique_ptr<hostIdentity> loadIdentity() {
  const std::string dir = identityDir();
  removeStaleTemporaries(dir);
  const std::string path = joinPath(dir, kIdentityFileName);

  PrivateKey key;
  std::string id;
  if (auto content = readUpTo(path, kIdentityFileSize + 1)) {
    if (content->size() == kIdentityFileSize) {
      auto loaded = qv1PrivateKeyFromScalar(ByteView(content->data(), 32));
      if (loaded) {
        key = std::move(*loaded);
        id = hexEncode(content->data() + 32, 16);
      }
    }
    wipe(*content);
  }

  if (!key.valid()) {
    auto made = generateKey();
    if (!made) noIdentity(made.status());
    key = std::move(*made);
    auto idBytes = qv1RandomBytes(16);
    if (!idBytes) noIdentity(idBytes.status());
    id = hexEncode(*idBytes);
    SecretBytes scalar = qv1PrivateScalar(key);
    if (scalar.size() != 32) noIdentity(Error{"could not encode the private key"});
    SecretBytes file(scalar.bytes());
    file.bytes().insert(file.bytes().end(), idBytes->begin(), idBytes->end());
    writePrivate(path, file.bytes());
    logf("QV1: generated a new host identity (%s…)", id.substr(0, 8));
  }

  auto der = qv1MarshalPublic(key);
  if (!der) noIdentity(der.status());
  auto identity = std::make_unique<hostIdentity>(std::move(key), std::move(id), std::move(*der));
  identity->devices = identity->loadDevices();
  return identity;
}

void setProcessIdentity(std::unique_ptr<hostIdentity> identity) {
  std::lock_guard lock(processIdentityMutex());
  processIdentitySlot() = std::move(identity);
}

hostIdentity& processIdentity() {
  hostIdentity* id = nullptr;
  {
    std::lock_guard lock(processIdentityMutex());
    id = processIdentitySlot().get();
  }
  if (id == nullptr) {
    std::fputs("QV1: no host identity\n", stderr);
    std::abort();
  }
  return *id;
}

bool hasProcessIdentity() {
  std::lock_guard lock(processIdentityMutex());
  return processIdentitySlot() != nullptr;
}

void setFileSyncForTest(std::function<int(int fd)> sync) {
  std::lock_guard lock(syncOverrideMutex());
  syncOverride() = std::move(sync);
}

void setIdentityKeyGeneratorForTest(std::function<Result<PrivateKey>()> generate) {
  std::lock_guard lock(keyGenMutex());
  keyGenOverride() = std::move(generate);
}

}  // namespace qv
