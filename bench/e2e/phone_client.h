// The phone side of the end-to-end benchmarks: the host process they start, a line connection
// over loopback TCP, the phone's identity, and the pairing and session handshakes. Shared by
// bench_e2e_handshake and bench_e2e_load so both measure the host through the same client.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/json.h"
#include "qv1/qv1.h"

namespace qv::bench {

// The host binary built beside the benchmarks (the simulated-input host).
std::string defaultHostBinary();

// True when the only network interface is the loopback: nothing advertised can leave.
bool onlyLoopback();

// The host advertises itself at start-up, so a benchmark runs only inside a private network
// namespace. Returns true when already inside one; otherwise re-executes the program through
// tests/e2e/netns-run (not returning on success) and returns false after printing why, prefixed
// with `program`.
bool enterPrivateNetns(const char* program, int argc, char** argv);

struct HostOptions {
  std::string binary = defaultHostBinary();
  std::string dirBase = "/tmp";        // where the temporary configuration directory is made
  std::string dirPrefix = "qv-bench";  // its name before the random suffix
  int stopSignal = SIGTERM;            // how the host is ended
  std::vector<std::string> extraEnv;   // more NAME=value entries for the host's environment
};

// The host process with a temporary configuration directory and a simulated input node. Its
// output is read up to the listening line, then drained on a thread that counts connections.
class HostProcess {
 public:
  explicit HostProcess(HostOptions opts = {}) : opts_(std::move(opts)) {}
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool start();

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const std::string& binary() const { return opts_.binary; }
  // Sockets the host holds open (its listeners and every connection it has taken): a crowd
  // is mostly not logged one by one, so its lines cannot tell.
  int openSockets() const;
  // The pairing code the host shows, read from its test code file.
  std::string code() const;
  // Bytes written so far to the simulated input node.
  std::uintmax_t eventBytes() const;
  // A field of /proc/<pid>/status in KiB (0 when unreadable), e.g. "VmRSS" or "RssAnon".
  long statusKiB(const std::string& field = "VmRSS") const;
  long rssKiB() const { return statusKiB(); }
  // Proportional set size in KiB: shared library pages counted by their share only.
  long pssKiB() const;

 private:
  HostOptions opts_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_, codeFile_, node_;
  std::thread drain_;
};

// A TCP connection with line reading, for the phone and for loopback floors alike.
class Conn {
 public:
  // Connects to 127.0.0.1:port with TCP_NODELAY; a read waits at most `readTimeoutSeconds`
  // (0: no limit) so a stuck peer ends the run instead of hanging it.
  Conn(int port, int readTimeoutSeconds);
  struct Adopt {};
  Conn(Adopt, int fd) : fd_(fd), ok_(true) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }

  bool writeAll(std::string_view s);
  // One frame as a line.
  bool send(const Frame& f) { return writeAll(encodeFrame(f) + "\n"); }
  // One line without its terminator; false at the end of the stream or on a timeout.
  bool readLine(std::string& line);
  // One line parsed as JSON; a discarded value at the end of the stream or on bad JSON.
  nlohmann::json readJson();

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
  std::size_t pos_ = 0;
};

// A base64 field of a JSON object, empty when absent or malformed.
Bytes b64(const nlohmann::json& j, const char* key);

// The phone's lasting identity and, once paired, what it learnt of the host.
struct Phone {
  Phone(std::string dev, std::string name);
  std::string dev;
  std::string name;
  PrivateKey key;
  Bytes spk;
  Bytes spkHost;
  std::string hid;
};

// The phone's session keys and counters after a confirmed session.
struct Session {
  SecretBytes keyOut, keyIn;  // phone-to-host, host-to-phone
  std::uint64_t sendCounter = 0, recvCounter = 0;
};

// pair.begin .. pair.ok on a new connection to `host`; false when the host refused or its
// confirmation did not check out. Fills in the phone's view of the host. The pairing code is
// read once the host has answered pair.begin, as a user would read it off the screen then.
bool pair(Phone& p, const HostProcess& host, int readTimeoutSeconds);

// hello .. qv.ok on `c`; false when the host refused or its confirmation did not check out.
bool openSession(const Phone& p, Conn& c, Session& s);

// One sealed line (with its terminator) from the phone, counted by the session.
std::string sealLine(Session& s, std::string_view json);

}  // namespace qv::bench
