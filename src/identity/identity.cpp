/*
 * Keeps the host's private key and id, and the registry of paired phones, in files under the
 * configuration directory. loadIdentity() reads or makes the key, sets unusable files aside and
 * hands the registry to a hostIdentity, which answers lookups from memory. Changes are made in
 * memory under mu, then syncWithFile() first takes over removals made by other processes and then
 * writes the registry. Two helper threads feed that same path: one saves last-seen stamps after a
 * pause, the other reacts to changes of the file. Locks are taken in the order fileMu_, mu,
 * watchMu_; the reverse order could deadlock.
 */
#include "identity/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/process.h"

namespace qv {
namespace {

// Lexical path cleaning: repeated slashes, "." and resolvable ".." elements removed.
std::string cleanPath(const std::string& path) {
  // "/a//b/./../c" becomes "/a/c": the empty and "." parts are skipped, ".." takes "b" off again,
  // and "c" is added.
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound is inclusive so that the part after the last slash is handled too; j is then
  // path.size(), and i = j + 1 ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." with nothing left to take off is dropped in a rooted path and kept in a relative
      // one: "/../x" becomes "/x", while "../../x" stays as it is.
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
  // Without this case an empty directory would turn "name" into "/name", a path at the root.
  if (dir.empty()) return cleanPath(name);
  return cleanPath(dir + "/" + name);
}

// Expects a path without a trailing slash: "/a/b" gives "/a", "/a" gives "/", and "b" gives ".".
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

Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  // Makes the parents from the top down: for "/a/b/c" it tries "/a", then "/a/b". Results are
  // ignored because most parents exist already and the final mkdir decides. The search starts at 1
  // to pass over the root slash.
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0700);
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
  // Saved at once, because the stat calls below may overwrite errno.
  const int err = errno;
  // Another process may have made the directory since the first check; mkdir then fails although
  // the goal is reached.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  // The first element that is missing and cannot be made tells the real cause (a read-only
  // home says so, rather than "no such file" for the directory below it).
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (::stat(part.c_str(), &st) == 0) {
      // A plain file sits where a directory is needed, so nothing can be made below it.
      if (!S_ISDIR(st.st_mode)) return sysError("mkdir", part, ENOTDIR);
      continue;
    }
    if (::mkdir(part.c_str(), 0700) != 0) return sysError("mkdir", part, errno);
  }
  return sysError("mkdir", dir, err);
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
  // The replacement is copied under the mutex and called outside it, so a slow sync does not hold
  // up other threads that are about to sync.
  std::function<int(int)> fn;
  {
    std::lock_guard lock(syncOverrideMutex());
    fn = syncOverride();
  }
  return fn ? fn(fd) : ::fsync(fd);
}

// pwrite may take fewer bytes than offered, so the loop goes on at at + done until nothing is
// left. On false, errno still holds the cause for the caller's message.
bool writeAllAt(int fd, const std::uint8_t* data, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the new, empty file private (0600), writes `content` and syncs it.
Status fillPrivate(int fd, const std::string& path, const Bytes& content) {
  // The mode is set before the first byte is written, so the key is at no time in a file that
  // others may open.
  if (::fchmod(fd, 0600) != 0) return sysError("chmod", path, errno);
  if (!writeAllAt(fd, content.data(), content.size(), 0)) return sysError("write", path, errno);
  if (syncFile(fd) != 0) return sysError("sync", path, errno);
  return std::nullopt;
}

// The fallback where no new file can be made beside the target but the target itself can be
// written (a directory that refuses new entries). The old content stays whole until the new
// one is sure to fit: the file first grows with blanks to the new length (on a full disk it
// is cut back to the old length and the write fails), then the new content, padded with
// blanks to the old length, is written over it in one piece, and only then is the length
// cut. At every moment the file holds the whole old or the whole new content, followed at
// most by blanks, which the registry reads as trailing white space.
Status rewriteInPlace(const std::string& path, const Bytes& content) {
  // O_NOFOLLOW makes the open fail when the last path element is a symbolic link, so the write
  // cannot land in the file it points to.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", path, errno);
  Status failure;
  struct stat st {};
  if (::fstat(fd, &st) != 0) failure = sysError("stat", path, errno);
  // After a failed fstat the size is meaningless; 0 is a placeholder, as each later step is
  // skipped once failure is set.
  const std::size_t oldSize = failure ? 0 : static_cast<std::size_t>(st.st_size);
  if (!failure && ::fchmod(fd, 0600) != 0) failure = sysError("chmod", path, errno);
  if (!failure && content.size() > oldSize) {
    // With 100 old bytes and 130 new ones, 30 blanks go in at offset 100. Running out of space
    // shows here, before an old byte is touched.
    const Bytes room(content.size() - oldSize, ' ');
    if (!writeAllAt(fd, room.data(), room.size(), static_cast<off_t>(oldSize))) {
      failure = sysError("write", path, errno);
    } else if (syncFile(fd) != 0) {
      failure = sysError("sync", path, errno);
    }
    // Takes the blanks off again. The result of this sync is ignored, since the first error is the
    // one to report.
    if (failure && ::ftruncate(fd, static_cast<off_t>(oldSize)) == 0) syncFile(fd);
  }
  if (!failure) {
    Bytes whole = content;
    // With 130 old bytes and 100 new ones, 30 blanks cover the old tail, so no piece of the old
    // text can follow the new one before the cut.
    if (whole.size() < oldSize) whole.resize(oldSize, ' ');
    if (!writeAllAt(fd, whole.data(), whole.size(), 0)) {
      failure = sysError("write", path, errno);
    } else if (syncFile(fd) != 0) {
      failure = sysError("sync", path, errno);
    } else if (content.size() < oldSize) {
      if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
        failure = sysError("truncate", path, errno);
      } else if (syncFile(fd) != 0) {
        failure = sysError("sync", path, errno);
      }
    }
  }
  // close can report a write error that was held back, but an earlier failure is nearer the cause
  // and is kept.
  if (::close(fd) != 0 && !failure) failure = sysError("close", path, errno);
  return failure;
}

// The atomic replacement: a fresh 0600 file beside the target, synced, renamed over it.
Status replaceFile(const std::string& path, const Bytes& content) {
  const std::string dir = dirOf(path);
  // The temporary file lies in the target's own directory because rename cannot cross file
  // systems. removeStaleTemporaries() recognises leftovers by exactly this form, a dot, the name,
  // ".tmp-" and six characters, so the two must change together.
  std::string tmpl = dir + "/." + baseOf(path) + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    // Only a refusal of permission leads to the rewrite in place. Other errors, such as a full
    // disk, are returned with the target untouched.
    const int err = errno;
    // A directory that refuses new entries while its files stay writable: rather than lose
    // every change (and make a new identity at each start), write the file in place.
    if (err != EACCES && err != EPERM) return sysError("open", path, err);
    // Noted once per process, or each registry write would log it again.
    static std::once_flag noted;
    std::call_once(noted, [&] {
      logf("QV1: cannot create files in %s (%s) — rewriting files there in place", dir,
           errnoText(err));
    });
    return rewriteInPlace(path, content);
  }
  // The content is synced before the rename below; otherwise a crash could leave the new name on a
  // file whose data never reached the disk.
  Status failure = fillPrivate(fd, path, content);
  if (::close(fd) != 0 && !failure) failure = sysError("close", path, errno);
  // rename swaps the name in one step: a reader opens either the old file or the complete new one.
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
      // mkostemp replaces the six X characters, so the length must match too. For "identity.bin"
      // the prefix has 18 characters and a leftover's name has 24.
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) ours = true;
    }
    if (!ours) continue;
    struct stat st{};
    // Links are not followed, so a symbolic link with a matching name is not a regular file and
    // stays.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // An age of 61 seconds is enough and 60 is not. A time in the future gives a negative age, so
    // that file stays as well.
    if (S_ISREG(st.st_mode) && now - st.st_mtime > kStaleAfterSeconds) {
      ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
  }
  ::closedir(d);
}

// Reads at most `limit` bytes; none when the file cannot be opened or read, with the error
// in `err` (ENOENT: there is no file).
std::optional<Bytes> readUpTo(const std::string& path, std::size_t limit, int& err) {
  err = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  Bytes out;
  std::size_t got = 0;
  while (got < limit) {
    // The buffer grows by at most 8192 bytes a round and never past limit, so a small limit bounds
    // the memory whatever the file's size.
    out.resize(std::min(limit, got + 8192));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      // The bytes read so far may be part of the private key, so they are cleared before the
      // buffer is given up.
      wipe(out);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the part of the last growth that no read filled.
  out.resize(got);
  return out;
}

std::optional<std::string> readWhole(const std::string& path, int& err) {
  // The largest size_t serves as "no limit": min() then always picks got + 8192.
  auto bytes = readUpTo(path, static_cast<std::size_t>(-1), err);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// For callers that treat a missing file and an unreadable one alike.
std::optional<std::string> readWhole(const std::string& path) {
  int err = 0;
  return readWhole(path, err);
}

std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The stamp is eight digits, a dash and six digits, so 15 characters and the terminator fit
  // easily.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::vector<std::string> devsOf(const std::vector<pairedDevice>& devices) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(d.Dev);
  return out;
}

// A home directory the configuration may live below: $HOME when absolute, else the password
// database's entry for the user; empty when neither gives an absolute path.
std::string homeDirectory() {
  const char* homeEnv = std::getenv("HOME");
  if (homeEnv != nullptr && homeEnv[0] == '/') return homeEnv;
  // getpwuid_r puts the entry's strings into this buffer, so the returned path must be copied out
  // before the buffer goes. An entry too large for it counts as no home directory.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

[[noreturn]] void noIdentity(const Status& why) {
  logf("QV1: FATAL — could not generate a host identity: %v", why);
  std::fputs("QV1: no host identity\n", stderr);
  // std::_Exit runs no destructors or exit handlers, so the message is flushed by hand first.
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
  // Copied under the mutex and run outside it, as in syncFile(), because making a key can take a
  // while.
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

// Only works out the path and creates nothing. A relative XDG_CONFIG_HOME is ignored, and
// ".config" below the home directory is used instead. An empty result means no absolute base was
// found.
std::string configDirPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return joinPath(xdg, kIdentityDirName);
  const std::string home = homeDirectory();
  if (home.empty()) return "";
  return joinPath(home + "/.config", kIdentityDirName);
}

Status makeConfigDir(const std::string& dir) {
  if (dir.empty()) return Error{"no home directory: HOME is not an absolute path and the password database has none"};
  return makeDirs(dir);
}

std::string identityDir() {
  const std::string dir = configDirPath();
  // The result is dropped on purpose: if the directory cannot be made, the file operation that
  // follows reports its own error.
  if (!dir.empty()) (void)makeDirs(dir);
  return dir;
}

Status writePrivateChecked(const std::string& path, const Bytes& content) {
  // An empty path must stop here: dirOf("") is ".", so replaceFile() would put its temporary file
  // into the current working directory. A Status that tests true holds an error; std::nullopt
  // means success.
  Status failure = path.empty() ? Status{Error{"no configuration directory"}}
                                : replaceFile(path, content);
  if (failure) logf("QV1: could not write %s: %v", baseOf(path), failure);
  return failure;
}

void writePrivate(const std::string& path, const Bytes& content) {
  (void)writePrivateChecked(path, content);
}

std::string deviceShortId(const std::string& dev) {
  const Bytes digest = qv1SHA256(ByteView(reinterpret_cast<const std::uint8_t*>(dev.data()), dev.size()));
  // Four digest bytes give eight hex digits. Two ids can share them, so the result suits display
  // but not lookup.
  return hexEncode(digest.data(), 4);
}

RegistryFile readRegistryFile(const std::string& path) {
  RegistryFile out;
  if (path.empty()) return out;
  int err = 0;
  auto text = readWhole(path, err);
  if (!text) {
    // A file that does not exist is the normal state before the first pairing and not a problem,
    // unlike a file that exists but cannot be read.
    if (err == ENOENT) return out;
    out.state = RegistryFile::State::unreadable;
    out.problem = errnoText(err);
    return out;
  }
  // An empty file holds nothing to lose: it counts as none.
  if (text->empty()) return out;
  auto devices = decodeDevices(*text);
  if (!devices) {
    // This state stops a caller from taking the empty list at face value and overwriting the file:
    // loadIdentity() sets the file aside and removeFromRegistryFile() gives up.
    out.state = RegistryFile::State::unreadable;
    out.problem = "not a list of paired phones";
    return out;
  }
  out.state = RegistryFile::State::ok;
  out.devices = std::move(*devices);
  // The exact text is kept as well, so that outsideRemovalsLocked() can later tell by comparison
  // whether the file has changed.
  out.text = std::move(*text);
  return out;
}

Result<std::string> keepAside(const std::string& path) {
  const std::string base = path + ".unreadable-" + localStamp();
  // Never over an earlier one kept aside in the same second.
  for (int n = 1; n < 100; ++n) {
    // The first try has no number and the next ones end in "-2", "-3" and so on up to "-99".
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE makes the check for an existing name and the move a single step in the
    // kernel.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno == EINVAL) {  // a file system without that flag
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    }
    // Only a name already taken is worth another number; other errors would come back each time.
    if (errno != EEXIST) return sysError("rename", path, errno);
  }
  return sysError("rename", path, EEXIST);
}

RegistryFileLock::RegistryFileLock(const std::string& dir) {
  if (dir.empty()) return;
  // The lock is on the directory and not on the registry file, because replaceFile() puts a new
  // file in place at each write and a lock on the old one would guard nothing. flock is advisory:
  // it holds off only those who take it too.
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // A signal can interrupt the wait, which is then taken up again.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

RegistryFileLock::~RegistryFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<std::vector<pairedDevice>> removeFromRegistryFile(
    const std::function<bool(const pairedDevice&)>& remove, bool all) {
  const std::string dir = configDirPath();
  if (dir.empty()) return Error{"no configuration directory"};
  const std::string path = joinPath(dir, kDevicesFileName);
  // Held from the read to the end of the write, so a running host cannot save its registry in
  // between and have that change overwritten.
  RegistryFileLock lock(dir);
  RegistryFile file = readRegistryFile(path);
  if (file.state == RegistryFile::State::unreadable) {
    return Error{format("%s cannot be read: %s", path, file.problem)};
  }
  std::vector<pairedDevice> kept;
  std::vector<pairedDevice> removed;
  for (auto& d : file.devices) {
    // With all set, remove is not called and may be empty.
    if (all || remove(d)) {
      removed.push_back(std::move(d));
    } else {
      kept.push_back(std::move(d));
    }
  }
  // Nothing to change: the file (maybe none at all) stays as it is.
  if (removed.empty() && !all) return removed;
  // With all set this is reached even if no phone was listed, and the file is written anew.
  auto text = encodeDevices(kept, all);
  if (!text) return text.error();
  if (Status failure = writePrivateChecked(path, toBytes(*text))) return *failure;
  return removed;
}

hostIdentity::hostIdentity(PrivateKey privateKey, std::string id, Bytes publicDer)
    : priv(std::move(privateKey)), hostID(std::move(id)), spki(std::move(publicDer)) {}

hostIdentity::~hostIdentity() {
  {
    // The flag is set under the mutex so that stampWriter() cannot check it, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(stampMu_);
    stopping_ = true;
  }
  stampWake_.notify_all();
  if (stampThread_.joinable()) stampThread_.join();
  if (watchThread_.joinable()) {
    // The watcher waits in poll without a time limit; a byte in the pipe wakes it. The pipe is
    // closed only after the join, since the thread still uses its reading end.
    const char stop = 0;
    (void)!::write(watchStop_[1], &stop, 1);
    watchThread_.join();
  }
  for (int fd : watchStop_) {
    if (fd >= 0) ::close(fd);
  }
}

// Goes through identityDir(), so a directory deleted while the host runs is made again before the
// next write.
std::string hostIdentity::devicesFile() const {
  const std::string dir = identityDir();
  return dir.empty() ? "" : joinPath(dir, kDevicesFileName);
}

std::vector<pairedDevice> hostIdentity::loadDevices() const {
  return readRegistryFile(devicesFile()).devices;
}

void hostIdentity::adoptRegistryFile(std::vector<pairedDevice> loaded, std::string text) {
  // fileMu_ is taken before mu, as in syncWithFile(). fileDevs_ and fileText_ record what the file
  // last held, and outside removals are measured against them.
  std::lock_guard file(fileMu_);
  fileDevs_ = devsOf(loaded);
  fileText_ = std::move(text);
  std::lock_guard lock(mu);
  devices = std::move(loaded);
}

void hostIdentity::keepRegistryFileAsItIs() {
  std::lock_guard file(fileMu_);
  // From here on syncWithFile() does not write, while removals found in the file are still taken
  // over.
  frozen_ = true;
}

// The caller must hold fileMu_. A phone counts as removed if it was in the file at the last look
// and is gone now: with A and B before and only B now, the result is A. Phones that others added
// to the file are not taken into memory.
std::vector<std::string> hostIdentity::outsideRemovalsLocked() {
  const auto text = readWhole(devicesFile());
  if (!text || *text == fileText_) return {};
  // Only a complete registry counts; a file that does not read is no reason to drop anyone.
  auto devices = decodeDevices(*text);
  if (!devices) return {};
  std::vector<std::string> now = devsOf(*devices);
  const std::set<std::string> present(now.begin(), now.end());
  std::vector<std::string> removed;
  for (const auto& dev : fileDevs_) {
    // The second test keeps an id that was listed twice from being reported twice.
    if (present.count(dev) == 0 && std::find(removed.begin(), removed.end(), dev) == removed.end()) {
      removed.push_back(dev);
    }
  }
  // The baseline moves along with the file, so each removal is reported once.
  fileText_ = *text;
  fileDevs_ = std::move(now);
  return removed;
}

void hostIdentity::dropRemoved(const std::vector<std::string>& devs, bool fromOutside) {
  if (devs.empty()) return;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu);
    std::vector<pairedDevice> kept;
    kept.reserve(devices.size());
    for (auto& d : devices) {
      if (std::find(devs.begin(), devs.end(), d.Dev) == devs.end()) {
        kept.push_back(std::move(d));
      } else if (!d.Name.empty()) {
        names.push_back(d.Name);
      }
    }
    // Counts as a change only if a phone really went; otherwise the next sync would write the same
    // registry again.
    if (kept.size() != devices.size()) ++changes_;
    // Needed even if nobody was dropped, because the kept entries have been moved out of the old
    // vector.
    devices = std::move(kept);
  }
  // Called after mu is released, so the callbacks do not run under the registry lock.
  endSessionsOf(devs);
  if (fromOutside) {
    for (const auto& name : names) logf("QV1: removed paired device %s", name);
  }
}

// Each matching callback runs once and its watch is then erased. It runs with watchMu_ held, so it
// must not call watchRemoval() or dropRemovalWatch() itself.
void hostIdentity::endSessionsOf(const std::vector<std::string>& devs) {
  std::lock_guard lock(watchMu_);
  auto it = watches_.begin();
  while (it != watches_.end()) {
    if (std::find(devs.begin(), devs.end(), it->second.dev) != devs.end()) {
      it->second.ended();
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void hostIdentity::absorbOutsideRemovals() { syncWithFile(false); }

void hostIdentity::writeRegistry() { syncWithFile(true); }

void hostIdentity::syncWithFile(bool write) {
  // fileMu_ keeps the threads of this process apart, and the directory lock keeps other processes
  // out.
  std::lock_guard file(fileMu_);
  RegistryFileLock lock(identityDir());
  // A removal by another process comes first, so a write cannot bring the phone back.
  dropRemoved(outsideRemovalsLocked(), true);
  if (!write) return;
  std::uint64_t change = 0;
  Result<std::string> text = Error{""};
  std::vector<std::string> devs;
  {
    std::lock_guard registry(mu);
    // The counter and the text are taken under one hold of mu, so they describe the same state. If
    // changes 5 and 6 are made before either is written, the first writer saves both and sets
    // written_ to 6; the second then finds 6 <= 6 and leaves. The disk write happens without mu,
    // so lookups need not wait for it.
    change = changes_;
    text = encodeDevices(devices, devicesNull);
    devs = devsOf(devices);
  }
  // A change written meanwhile already holds this state, or a newer one.
  if (change <= written_ || frozen_) return;
  written_ = change;
  if (!text) return;
  if (writePrivateChecked(devicesFile(), toBytes(*text))) {
    logf("QV1: the paired phones could not be saved — this change will not survive a restart");
    return;
  }
  // Recorded only after a successful write. The watcher is woken by the host's own write too,
  // finds the text equal to fileText_ and does nothing.
  fileText_ = std::move(*text);
  fileDevs_ = std::move(devs);
}

void hostIdentity::writePendingStamps() { writeRegistry(); }

void hostIdentity::stampWriter() {
  std::unique_lock lock(stampMu_);
  while (true) {
    stampWake_.wait(lock, [this] { return stampDue_ || stopping_; });
    // On shutdown the thread leaves without writing, so the destructor's join need not wait out
    // the pause.
    if (stopping_) return;
    // Stamps arriving during the pause ride along in the same write.
    if (stampWake_.wait_for(lock, kStampWriteDelay, [this] { return stopping_; })) return;
    // Cleared before the mutex is released: a stamp that arrives during the write sets it again
    // and gets a round of its own.
    stampDue_ = false;
    // Writing can be slow, and noteSeen() needs this mutex.
    lock.unlock();
    writePendingStamps();
    lock.lock();
  }
}

void hostIdentity::watchForRemovals() {
  const std::string dir = identityDir();
  // A second call does nothing while the watcher exists.
  if (dir.empty() || watchThread_.joinable()) return;
  // IN_NONBLOCK lets the read loop below empty the queue and then fail instead of blocking, so the
  // thread gets back to poll and sees a stop request.
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) {
    logf("QV1: cannot watch %s (%s) — phones removed from the command line stay paired until the host restarts",
         dir, errnoText(errno));
    return;
  }
  // The directory is watched, since a watch on the file would stay with the old one after a
  // replacement. IN_MOVED_TO reports the rename in replaceFile() and IN_CLOSE_WRITE the rewrite in
  // place.
  if (::inotify_add_watch(in, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0 ||
      ::pipe2(watchStop_, O_CLOEXEC) != 0) {
    logf("QV1: cannot watch %s (%s) — phones removed from the command line stay paired until the host restarts",
         dir, errnoText(errno));
    ::close(in);
    return;
  }
  watchThread_ = std::thread([this, in] {
    // Events are read through a cast pointer, so the buffer needs the alignment of inotify_event.
    alignas(inotify_event) char buf[4096];
    while (true) {
      pollfd fds[2] = {{in, POLLIN, 0}, {watchStop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      // However many events are waiting, the file is looked at once after the queue is empty.
      bool ours = false;
      ssize_t n = 0;
      while ((n = ::read(in, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          if (e->len > 0 && std::string(e->name) == kDevicesFileName) ours = true;
          // Records vary in length: e->len counts the name with its padding, which follows the
          // fixed header.
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (ours) absorbOutsideRemovals();
    }
    ::close(in);
  });
}

// The phone is looked up and the watch entered under one hold of mu, so a removal cannot slip
// between the two. If the phone is gone already, ended runs at once and 0 is returned; if it is
// removed later, endSessionsOf() finds the watch.
std::uint64_t hostIdentity::watchRemoval(const std::string& dev, std::function<void()> ended) {
  {
    std::lock_guard lock(mu);
    const bool present = std::any_of(devices.begin(), devices.end(),
                                     [&](const pairedDevice& d) { return d.Dev == dev; });
    if (present) {
      std::lock_guard watches(watchMu_);
      const std::uint64_t token = nextWatch_++;
      watches_.push_back({token, RemovalWatch{dev, std::move(ended)}});
      return token;
    }
  }
  // Both mutexes are free here, so the callback may use this object.
  ended();
  return 0;
}

void hostIdentity::dropRemovalWatch(std::uint64_t token) {
  // Callbacks run under the same mutex, so once this returns the callback is neither running nor
  // still to come. A token already used up matches nothing.
  std::lock_guard lock(watchMu_);
  std::erase_if(watches_, [&](const auto& w) { return w.first == token; });
}

std::optional<pairedDevice> hostIdentity::deviceMatching(const Bytes& tag,
                                                          const Bytes& nonce) const {
  // A nonce too long for the tag string can match nobody.
  if (nonce.size() > 0xFFFF) return std::nullopt;
  std::lock_guard lock(mu);
  // The tag does not name its phone, so the expected tag is computed from each stored key until
  // one fits. An entry whose key cannot be used is passed over instead of ending the search.
  for (const pairedDevice& d : devices) {
    auto key = base64Decode(d.SPK);
    if (!key) continue;
    auto expected = qv1DeviceTag(nonce, *key);
    if (!expected) continue;
    // The comparison takes the same time wherever the tags differ, so its duration does not give
    // away a partly right guess. The match is returned as a copy, valid after mu is released.
    if (qv1ConstantTimeEqual(*expected, tag)) return d;
  }
  return std::nullopt;
}

void hostIdentity::remember(pairedDevice device) {
  // Copied for the log line, because device is moved into the list below.
  const std::string name = device.Name;
  const std::string platform = device.Platform;
  {
    std::lock_guard lock(mu);
    std::vector<pairedDevice> kept;
    kept.reserve(devices.size() + 1);
    for (auto& d : devices) {
      // Pairing again replaces the old entry with the same Dev, so a phone is listed once and
      // moves to the end.
      if (d.Dev != device.Dev) kept.push_back(std::move(d));
    }
    kept.push_back(std::move(device));
    devices = std::move(kept);
    devicesNull = false;
    ++changes_;
  }
  // mu must be free by now, since syncWithFile() takes fileMu_ first and then mu.
  writeRegistry();
  logf("QV1: paired with %s (%s)", name, platform);
}

void hostIdentity::forget(const std::string& dev) {
  std::string removedName;
  bool removed = false;
  {
    std::lock_guard lock(mu);
    std::vector<pairedDevice> kept;
    kept.reserve(devices.size());
    for (auto& d : devices) {
      if (d.Dev != dev) {
        kept.push_back(std::move(d));
      } else {
        removedName = d.Name;
        removed = true;
      }
    }
    devices = std::move(kept);
    devicesNull = false;
    ++changes_;
  }
  // The phone's sessions end before the file is written, so they do not outlast a slow or failed
  // write.
  if (removed) endSessionsOf({dev});
  writeRegistry();
  if (!removedName.empty()) logf("QV1: removed paired device %s", removedName);
}

void hostIdentity::forgetAll() {
  std::vector<std::string> devs;
  {
    std::lock_guard lock(mu);
    // The ids are collected before the list is cleared, as they are needed to end the sessions.
    devs = devsOf(devices);
    devices.clear();
    devicesNull = true;
    ++changes_;
  }
  endSessionsOf(devs);
  writeRegistry();
  logf("QV1: removed all paired devices");
}

void hostIdentity::noteSeen(const std::string& dev) {
  {
    std::lock_guard lock(mu);
    const dateTime now = currentTime();
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const pairedDevice& d) { return d.Dev == dev; });
    // The phone may have been removed in the meantime; a stamp must not bring it back.
    if (it == devices.end()) return;
    it->LastSeen = now;
    ++changes_;
  }
  {
    std::lock_guard lock(stampMu_);
    if (stopping_) return;
    // Only memory is up to date at this point; the file follows after the pause in stampWriter().
    stampDue_ = true;
    // The thread starts with the first stamp. Checking under stampMu_ ensures that a single one is
    // made, and none once the destructor has set stopping_.
    if (!stampThread_.joinable()) stampThread_ = std::thread([this] { stampWriter(); });
  }
  stampWake_.notify_one();
}

std::vector<pairedDevice> hostIdentity::list() const {
  std::lock_guard lock(mu);
  return devices;
}

namespace {

// The identity file's 48 bytes, or why the file at `path` cannot be used; `missing` when
// there is none.
struct IdentityRead {
  bool missing = false;
  // Set only when a file exists but cannot be used. With missing also false, that tells
  // loadIdentity() to keep the file aside first.
  std::string problem;
  PrivateKey key;
  std::string id;
};

IdentityRead readIdentityFile(const std::string& path) {
  IdentityRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Not a file (a directory in its place): nothing to keep, and nothing can replace it.
    out.missing = true;
    return out;
  }
  int err = 0;
  // One byte more than expected is enough to notice a file that is too long without reading it to
  // the end.
  auto content = readUpTo(path, kIdentityFileSize + 1, err);
  if (!content) {
    if (err == ENOENT) {
      out.missing = true;
    } else {
      out.problem = errnoText(err);
    }
    return out;
  }
  if (content->empty()) {
    out.missing = true;  // nothing to lose
  } else if (content->size() != kIdentityFileSize) {
    out.problem = content->size() > kIdentityFileSize
                      ? std::string("longer than 48 bytes")
                      : format("%d bytes long, not 48", content->size());
  } else if (auto loaded = qv1PrivateKeyFromScalar(ByteView(content->data(), 32))) {
    out.key = std::move(*loaded);
    // The file holds the 32-byte private scalar and then the 16-byte id, which becomes 32 hex
    // digits.
    out.id = hexEncode(content->data() + 32, 16);
  } else {
    out.problem = "not a valid private key";
  }
  // The raw content includes the private key, so it is cleared whether or not the file was usable.
  wipe(*content);
  return out;
}

}  // namespace

// Always returns an identity or ends the process. Problems with the directory or the files only
// limit what survives a restart; a failure to make a key is fatal.
std::unique_ptr<hostIdentity> loadIdentity() {
  const std::string dir = configDirPath();
  bool dirUsable = true;
  if (Status failure = makeConfigDir(dir)) {
    dirUsable = false;
    logf("QV1: cannot make the configuration directory: %v — pairings will not survive a restart",
         failure);
  }
  if (dirUsable) {
    removeStaleTemporaries(dir);
    // A directory that takes no new file can still be used while its files can be rewritten
    // in place; otherwise nothing paired now is kept.
    const std::string registryPath = joinPath(dir, kDevicesFileName);
    if (::access(dir.c_str(), W_OK) != 0) {
      const int err = errno;
      // The registry may still be writable in a closed directory, in which case rewriteInPlace()
      // can save it and no warning is due.
      if (::access(registryPath.c_str(), W_OK) != 0) {
        logf("QV1: cannot write in the configuration directory %s: %s — pairings will not "
             "survive a restart",
             dir, errnoText(err));
      }
    }
  }
  const std::string path = dirUsable ? joinPath(dir, kIdentityFileName) : "";

  // Without a usable directory the file counts as missing, which leads to a new key that is held
  // in memory only.
  IdentityRead read = dirUsable ? readIdentityFile(path) : IdentityRead{true, "", {}, {}};
  PrivateKey key = std::move(read.key);
  std::string id = std::move(read.id);

  if (!key.valid()) {
    // An identity that cannot be used is kept aside before a new one takes its place.
    bool mayWrite = dirUsable;
    if (!read.missing) {
      auto aside = keepAside(path);
      if (aside) {
        logf("QV1: identity.bin could not be used (%s); kept it as %s. A new identity is made: "
             "every paired phone must pair again.",
             read.problem, baseOf(*aside));
      } else {
        // The old file is still in its place, and writing the new key would destroy it.
        mayWrite = false;
        logf("QV1: identity.bin could not be used (%s) nor kept aside (%v); it is left as it is "
             "and a new identity lasts until the host ends: phones paired now must pair again after "
             "a restart.",
             read.problem, aside.error());
      }
    }
    auto made = generateKey();
    if (!made) noIdentity(made.status());
    key = std::move(*made);
    auto idBytes = qv1RandomBytes(16);
    if (!idBytes) noIdentity(idBytes.status());
    id = hexEncode(*idBytes);
    SecretBytes scalar = qv1PrivateScalar(key);
    if (scalar.size() != 32) noIdentity(Error{"could not encode the private key"});
    // 32 scalar bytes and 16 id bytes make the 48 that readIdentityFile() expects, in the same
    // order.
    SecretBytes file(scalar.bytes());
    file.bytes().insert(file.bytes().end(), idBytes->begin(), idBytes->end());
    if (mayWrite && writePrivateChecked(path, file.bytes())) {
      logf("QV1: the host identity could not be saved — pairings will not survive a restart");
    }
    // The first eight hex digits are enough to recognise the id in the log.
    logf("QV1: generated a new host identity (%s…)", id.substr(0, 8));
  }

  auto der = qv1MarshalPublic(key);
  if (!der) noIdentity(der.status());
  auto identity = std::make_unique<hostIdentity>(std::move(key), std::move(id), std::move(*der));
  if (!dirUsable) {
    // Pairings now live in memory only; freezing avoids a write attempt, and its error, at each
    // change.
    identity->keepRegistryFileAsItIs();
    return identity;
  }
  const std::string devicesPath = joinPath(dir, kDevicesFileName);
  RegistryFile registry = readRegistryFile(devicesPath);
  if (registry.state == RegistryFile::State::unreadable) {
    auto aside = keepAside(devicesPath);
    if (aside) {
      logf("QV1: devices.json could not be read (%s); kept it as %s. The phones paired before "
           "must pair again.",
           registry.problem, baseOf(*aside));
    } else {
      identity->keepRegistryFileAsItIs();
      logf("QV1: devices.json could not be read (%s) nor kept aside (%v); it is left as it is "
           "and phones paired now will not be saved.",
           registry.problem, aside.error());
    }
  }
  // After an unreadable file both values are empty, so the host starts with no paired phones.
  identity->adoptRegistryFile(std::move(registry.devices), std::move(registry.text));
  return identity;
}

// The previous identity is destroyed here, which also joins its threads. References that
// processIdentity() gave out for it are invalid from then on.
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
  // Reaching this before setProcessIdentity() is a programming error, so the process stops.
  // hasProcessIdentity() is the way to ask first.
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

// An empty function brings back the real fsync.
void setFileSyncForTest(std::function<int(int fd)> sync) {
  std::lock_guard lock(syncOverrideMutex());
  syncOverride() = std::move(sync);
}

// An empty function brings back qv1GenerateKey(). To affect the identity, it must be set before
// loadIdentity() runs.
void setIdentityKeyGeneratorForTest(std::function<Result<PrivateKey>()> generate) {
  std::lock_guard lock(keyGenMutex());
  keyGenOverride() = std::move(generate);
}

}  // namespace qv
