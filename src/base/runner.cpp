#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace qv {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (auto p = lookPath(name)) return *p;
  return Error{"exec: \"" + name + "\": executable file not found in $PATH"};
}

std::vector<char*> makeArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns with stdin from /dev/null, stdout to `outFd` (or /dev/null) and stderr to /dev/null.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv, int outFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The host takes its termination signals by blocking them; a child starts with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  auto args = makeArgv(argv);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return sysError("fork/exec", path, rc);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (name[0] == '/' && isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) {
      // The first hit decides. One that resolves against the current directory is refused
      // rather than passed over: a program planted there must not run, and a later entry
      // must not stand in for what the search path actually names first.
      if (candidate[0] != '/') return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<std::string> runCapture(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"exec: no command"};
  auto path = resolve(argv[0]);
  if (!path) return path.error();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", "", errno);
  auto pid = spawn(*path, argv, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  const int status = waitFor(*pid);
  if (status < 0) return Error{"wait: " + errnoText(errno)};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) return Error{"signal: " + std::to_string(WTERMSIG(status))};
  return out;
}

Status spawnDetached(const std::vector<std::string>& argv) { return spawnDetached(argv, nullptr); }

Status spawnDetached(const std::vector<std::string>& argv, std::function<void()> onExit) {
  if (argv.empty()) return Error{"exec: no command"};
  auto path = resolve(argv[0]);
  if (!path) return path.error();
  auto pid = spawn(*path, argv, -1);
  if (!pid) return pid.error();
  std::thread([p = *pid, done = std::move(onExit)] {
    waitFor(p);
    if (done) done();
  }).detach();
  return std::nullopt;
}

}  // namespace qv
