// End-to-end figures of the running host over loopback TCP, each beside its floor measured in
// the same run:
//   - sealed ping round trip (p50, p99) against a bare TCP echo of the same bytes;
//   - sealed input lines per second through one session into the simulated input node against
//     a bare line reader taking the same bytes;
//   - the idle host's resident memory and the cost of one idle connection.
//
//   bench_e2e_load [host binary] [--pings N] [--lines N] [--idle N]
//
// The host is started with a temporary configuration directory and a simulated input node.
// Because it advertises itself by multicast DNS at start-up, the program first moves itself
// into a private network namespace (tests/e2e/netns-run) unless it has only a loopback
// interface. Every loop is bounded in count; a stuck host ends the run by its read timeouts.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/json.h"
#include "qv1/qv1.h"

extern char** environ;

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

std::string gHostBinary = QUORVEL_HOST_SIM;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---------------------------------------------------------------------------------------------
// The host process, its output drained on a thread that counts connection lines.

class HostProcess {
 public:
  bool start() {
    char tmpl[] = "/tmp/qv-bench-load-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    codeFile_ = dir_ + "/code.txt";
    node_ = dir_ + "/uinput.events";
    std::ofstream(node_).close();
    std::vector<std::string> env = {
        "PATH=/nonexistent",  // no desktop-notification program
        "HOME=" + dir_,
        "XDG_CONFIG_HOME=" + dir_ + "/config",
        "QUORVEL_QV1_TEST_CODE_FILE=" + codeFile_,
        "QUORVEL_SIM_UINPUT=" + node_,
        "QUORVEL_LAYOUT=us",
        "TZ=UTC",
    };
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {gHostBinary, "-no-tray"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, gHostBinary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return false;
    }
    FILE* f = fdopen(out[0], "r");
    static const std::regex kPort("Listening on port (\\d+), advertising");
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
      std::cmatch m;
      if (std::regex_search(buf, m, kPort)) {
        port_ = std::stoi(m[1].str());
        break;
      }
    }
    drain_ = std::thread([this, f] {
      char b[4096];
      while (fgets(b, sizeof b, f)) {
        if (std::strstr(b, "Phone connected: ")) connected_.fetch_add(1);
      }
      fclose(f);
    });
    return port_ > 0;
  }

  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (drain_.joinable()) drain_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  int connected() const { return connected_.load(); }
  std::string code() const {
    std::ifstream f(codeFile_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::uintmax_t eventBytes() const {
    std::error_code ec;
    return std::filesystem::file_size(node_, ec);
  }
  // A field of /proc/<pid>/status in KiB (0 when unreadable), e.g. "VmRSS" or "RssAnon".
  long statusKiB(const std::string& field = "VmRSS") const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
  }
  long rssKiB() const { return statusKiB(); }
  // Proportional set size in KiB: shared library pages counted by their share only.
  long pssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_, codeFile_, node_;
  std::thread drain_;
  std::atomic<int> connected_{0};
};

// ---------------------------------------------------------------------------------------------
// A TCP connection with line reading, for the phone and for the floors alike.

class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};  // a stuck peer ends the run instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  explicit Conn(int fd, bool) : fd_(fd), ok_(true) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }

  bool writeAll(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = write(fd_, s.data(), s.size());
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One line without its terminator; false at the end of the stream or on a timeout.
  bool readLine(std::string& line) {
    while (true) {
      const auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
        }
        return true;
      }
      char b[65536];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return false;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  nlohmann::json readJson() {
    std::string line;
    if (!readLine(line)) return {};
    return nlohmann::json::parse(line, nullptr, false);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
  std::size_t pos_ = 0;
};

Bytes b64(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  auto r = base64Decode(j[key].get<std::string>());
  return r ? *r : Bytes{};
}

std::string frameLine(const Frame& f) { return encodeFrame(f) + "\n"; }

// ---------------------------------------------------------------------------------------------
// The phone: pairing, then a session whose keys and counters the benchmark uses directly.

struct Phone {
  std::string dev = "bench-load-phone";
  std::string name = "Load Bench";
  PrivateKey key = *qv1GenerateKey();
  Bytes spk = *qv1MarshalPublic(key);
  Bytes spkHost;
  std::string hid;
};

struct Session {
  SecretBytes keyOut, keyIn;  // the phone's: phone-to-host, host-to-phone
  std::uint64_t sendCounter = 0, recvCounter = 0;
};

bool pair(Phone& p, const HostProcess& host) {
  Conn c(host.port());
  if (!c.ok()) return false;
  PrivateKey eph = *qv1GenerateKey();
  Bytes epk = *qv1MarshalPublic(eph);
  c.writeAll(frameLine(Frame{{"t", std::string("pair.begin")}, {"dev", p.dev}, {"spk", base64Encode(p.spk)},
                             {"epk", base64Encode(epk)}, {"name", p.name}, {"plat", std::string("bench")}}));
  auto hi = c.readJson();
  if (!hi.is_object() || hi.value("t", "") != "pair.hi") return false;
  Bytes spkHost = b64(hi, "spk"), epkHost = b64(hi, "epk");
  auto epkHostKey = qv1ParsePublic(epkHost);
  if (!epkHostKey) return false;
  auto z = qv1ECDH(eph, *epkHostKey);
  auto code8 = qv1CodeBytes(host.code());
  if (!z || !code8) return false;
  const std::string hid = hi.value("hid", ""), hostName = hi.value("name", "");
  PairingInput in;
  in.dev = p.dev;
  in.hid = hid;
  in.spkPhone = p.spk;
  in.namePhone = p.name;
  in.spkHost = spkHost;
  in.epkPhone = epk;
  in.epkHost = epkHost;
  in.nameHost = hostName;
  in.z = z->bytes();
  in.code8 = *code8;
  auto macs = qv1Pairing(in);
  if (!macs) return false;
  c.writeAll(frameLine(Frame{{"t", std::string("pair.conf")}, {"mac", base64Encode(macs->macP)}}));
  auto ok = c.readJson();
  if (!ok.is_object() || ok.value("t", "") != "pair.ok") return false;
  p.spkHost = spkHost;
  p.hid = hid;
  return true;
}

bool openSession(const Phone& p, Conn& c, Session& s) {
  PrivateKey eph = *qv1GenerateKey();
  Bytes epk = *qv1MarshalPublic(eph);
  Bytes n = *qv1RandomBytes(16);
  Bytes tag = *qv1DeviceTag(n, p.spk);
  c.writeAll(frameLine(Frame{{"t", std::string("hello")}, {"v", std::int64_t{2}}, {"name", p.name},
                             {"qv", std::int64_t{1}}, {"tag", base64Encode(tag)}, {"n", base64Encode(n)},
                             {"epk", base64Encode(epk)}}));
  auto hi = c.readJson();
  if (!hi.is_object() || hi.value("t", "") != "hi") return false;
  Bytes epkHost = b64(hi, "epk"), nHost = b64(hi, "n");
  auto epkHostKey = qv1ParsePublic(epkHost);
  auto spkHostKey = qv1ParsePublic(p.spkHost);
  if (!epkHostKey || !spkHostKey) return false;
  auto zee = qv1ECDH(eph, *epkHostKey);
  auto zes = qv1ECDH(eph, *spkHostKey);
  auto zse = qv1ECDH(p.key, *epkHostKey);
  if (!zee || !zes || !zse) return false;
  SessionInput in;
  in.dev = p.dev;
  in.hid = p.hid;
  in.spkPhone = p.spk;
  in.spkHost = p.spkHost;
  in.epkPhone = epk;
  in.epkHost = epkHost;
  in.nPhone = n;
  in.nHost = nHost;
  in.zee = zee->bytes();
  in.zes = zes->bytes();
  in.zse = zse->bytes();
  auto keys = qv1Session(in);
  if (!keys) return false;
  c.writeAll(frameLine(Frame{{"t", std::string("qv.conf")}, {"mac", base64Encode(keys->macP)}}));
  auto ok = c.readJson();
  if (!ok.is_object() || ok.value("t", "") != "qv.ok") return false;
  if (!qv1ConstantTimeEqual(b64(ok, "mac"), keys->macH)) return false;
  s.keyOut = std::move(keys->kC2H);
  s.keyIn = std::move(keys->kH2C);
  return true;
}

std::string sealLine(Session& s, std::string_view json) {
  auto line = qv1SealCounted(toBytes(json), s.keyOut.bytes(), kQv1PrefixPhoneToHost, s.sendCounter);
  return line ? *line + "\n" : std::string();
}

// ---------------------------------------------------------------------------------------------
// Floors: loopback servers in this process.

class FloorServer {
 public:
  // mode 'e': echo every line back; mode 'c': count lines, answer "ok" after `expect` of them;
  // mode 'w': as 'c', and also write three 24-byte records to `eventFile` per line, one write
  // each, as the host must for a key tap (key down, key up, frame end).
  FloorServer(char mode, long expect, std::string eventFile = {})
      : mode_(mode), expect_(expect), eventFile_(std::move(eventFile)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FloorServer() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const int cfd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) return;
    const int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Conn c(cfd, true);
    if (mode_ == 'e') {
      // The same reader the phone side uses, so both ends of the floor do the same work.
      std::string line;
      while (c.readLine(line)) {
        line.push_back('\n');
        if (!c.writeAll(line)) return;
      }
      return;
    }
    // A bare line reader: find each line end in a 64 KiB buffer, nothing more.
    int events = -1;
    if (mode_ == 'w') events = open(eventFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const char record[24] = {0};
    std::vector<char> buf(65536);
    long lines = 0;
    while (lines < expect_) {
      const ssize_t n = read(cfd, buf.data(), buf.size());
      if (n <= 0) return;
      const char* p = buf.data();
      const char* end = p + n;
      while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(nl) + 1;
        for (int i = 0; events >= 0 && i < 3; ++i) {
          if (write(events, record, sizeof record) != sizeof record) break;
        }
      }
    }
    if (events >= 0) close(events);
    c.writeAll("ok\n");
  }

  int fd_ = -1;
  int port_ = 0;
  char mode_;
  long expect_;
  std::string eventFile_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The measurements.

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return {at(0.50), at(0.99)};
}

// Round trips of pre-made lines: each line is written, then one answer line is read.
bool roundTrips(Conn& c, const std::vector<std::string>& lines, std::vector<double>& us,
                std::vector<std::string>* answers) {
  std::string answer;
  for (const auto& l : lines) {
    const auto t = Clock::now();
    if (!c.writeAll(l) || !c.readLine(answer)) return false;
    us.push_back(secondsSince(t) * 1e6);
    if (answers) answers->push_back(answer);
  }
  return true;
}

bool onlyLoopback() {
  struct if_nameindex* list = if_nameindex();
  if (!list) return false;
  bool only = true;
  for (struct if_nameindex* i = list; i->if_index != 0; ++i)
    if (std::strcmp(i->if_name, "lo") != 0) only = false;
  if_freenameindex(list);
  return only;
}

int fail(const char* what) {
  std::fprintf(stderr, "bench_e2e_load: %s\n", what);
  return 1;
}

int run(long pings, long lines, long idle) {
  // The host inherits the limit: it must hold the idle connections too.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t want = static_cast<rlim_t>(2 * idle + 256);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min<rlim_t>(want, rl.rlim_max < want ? want : rl.rlim_max);
    if (rl.rlim_max < want) rl.rlim_max = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  HostProcess host;
  if (!host.start()) return fail("could not start the host");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idleRss = host.rssKiB();
  const long idleAnon = host.statusKiB("RssAnon"), idleFile = host.statusKiB("RssFile");
  const long idlePss = host.pssKiB();

  Phone phone;
  if (!pair(phone, host)) return fail("pairing refused");
  Conn c(host.port());
  Session s;
  if (!c.ok() || !openSession(phone, c, s)) return fail("session refused");

  // 1. Sealed ping round trips, pre-sealed so that only the host's work and the wire count.
  //    Host and echo take turns in blocks, so both meet the same load on a shared machine.
  const long warm = std::min<long>(200, pings);
  std::vector<std::string> pingLines;
  for (long i = 0; i < warm + pings; ++i) pingLines.push_back(sealLine(s, R"({"t":"ping"})"));
  std::vector<double> hostUs, floorUs;
  std::vector<std::string> pongs;
  {
    FloorServer echo('e', 0);
    Conn e(echo.port());
    if (!e.ok()) return fail("the echo floor failed");
    std::vector<double> ignored;
    const std::vector<std::string> warmup(pingLines.begin(), pingLines.begin() + warm);
    if (!roundTrips(c, warmup, ignored, &pongs) || !roundTrips(e, warmup, ignored, nullptr))
      return fail("a warm-up ping got no answer");
    constexpr long kBlock = 250;
    for (long at = warm; at < warm + pings; at += kBlock) {
      const auto from = pingLines.begin() + at;
      const std::vector<std::string> block(from, from + std::min(kBlock, warm + pings - at));
      if (!roundTrips(c, block, hostUs, &pongs)) return fail("a sealed ping got no answer");
      if (!roundTrips(e, block, floorUs, nullptr)) return fail("the echo floor failed");
    }
  }
  for (const auto& p : pongs) {
    auto opened = qv1OpenCounted(p, s.keyIn.bytes(), kQv1PrefixHostToPhone, s.recvCounter);
    if (!opened || std::string(opened->begin(), opened->end()) != R"({"t":"pong"})")
      return fail("an answer was not a sealed pong");
  }
  const Percentiles hp = percentiles(hostUs), fp = percentiles(floorUs);

  // 2. Sealed input lines into the simulated node, then a sealed ping whose pong proves that
  //    the host has handled every line before it. The machine is shared, so each rate is the
  //    best of three runs, host and floors taking turns.
  std::string burst, lastPing;
  auto hostRun = [&]() -> double {
    burst.clear();
    for (long i = 0; i < lines; ++i) burst += sealLine(s, R"({"c":"a","t":"key"})");
    lastPing = sealLine(s, R"({"t":"ping"})");
    const std::uintmax_t eventsBefore = host.eventBytes();
    std::string answer;
    const auto start = Clock::now();
    std::thread writer([&] { c.writeAll(burst + lastPing); });
    const bool answered = c.readLine(answer);
    const double seconds = secondsSince(start);
    writer.join();
    if (!answered || !qv1OpenCounted(answer, s.keyIn.bytes(), kQv1PrefixHostToPhone, s.recvCounter)) return 0;
    // Each "a" is a key down, a key up and a frame end: three 24-byte records.
    const std::uintmax_t typed = (host.eventBytes() - eventsBefore) / (3 * 24);
    if (typed != static_cast<std::uintmax_t>(lines)) return 0;
    return static_cast<double>(lines) / seconds;
  };
  auto floorRun = [&](char mode, const std::string& eventFile) -> double {
    FloorServer reader(mode, lines + 1, eventFile);
    Conn r(reader.port());
    if (!r.ok()) return 0;
    const auto start = Clock::now();
    std::thread w([&] { r.writeAll(burst + lastPing); });
    std::string ack;
    const bool ok = r.readLine(ack);
    const double seconds = secondsSince(start);
    w.join();
    return ok ? static_cast<double>(lines + 1) / seconds : 0;
  };
  const std::string floorEvents = host.dir() + "/floor.events";
  double hostRate = 0, readerRate = 0, writerRate = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const double h = hostRun();
    if (h <= 0) return fail("not every input line was typed before the pong");
    hostRate = std::max(hostRate, h);
    readerRate = std::max(readerRate, floorRun('c', {}));
    writerRate = std::max(writerRate, floorRun('w', floorEvents));
  }
  if (readerRate <= 0 || writerRate <= 0) return fail("a line-reader floor got no answer");

  // 3. Idle connections: what each costs the host once it serves it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long beforeIdle = host.rssKiB();
  const int connectedBefore = host.connected();
  std::vector<std::unique_ptr<Conn>> idleConns;
  for (long i = 0; i < idle; ++i) {
    idleConns.push_back(std::make_unique<Conn>(host.port()));
    if (!idleConns.back()->ok()) return fail("an idle connection was refused");
  }
  for (int i = 0; i < 1000 && host.connected() - connectedBefore < idle; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (host.connected() - connectedBefore < idle) return fail("the host did not take every idle connection");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long withIdle = host.rssKiB();
  const double perIdle = static_cast<double>(withIdle - beforeIdle) / static_cast<double>(idle);

  std::printf("\n%-44s %12s %12s %10s %s\n", "figure", "host", "floor", "ratio", "goal");
  std::printf("%-44s %10.1fus %10.1fus %9.2fx %s\n", "sealed ping round trip p50 (vs TCP echo)", hp.p50, fp.p50,
              hp.p50 / fp.p50, "<= 1.5x");
  std::printf("%-44s %10.1fus %10.1fus %9.2fx %s\n", "sealed ping round trip p99 (vs TCP echo)", hp.p99, fp.p99,
              hp.p99 / fp.p99, "<= 2x");
  std::printf("%-44s %10.0f/s %10.0f/s %9.3fx %s\n", "sealed input lines (vs bare line reader)", hostRate,
              readerRate, hostRate / readerRate, ">= 0.5x");
  std::printf("%-44s %10.0f/s %10.0f/s %9.3fx %s\n", "sealed input lines (vs reader + 3 event writes)", hostRate,
              writerRate, hostRate / writerRate, "(context)");
  std::printf("%-44s %10.2fMiB %12s %10s %s\n", "idle host resident memory", idleRss / 1024.0, "", "", "< 8 MiB");
  std::printf("%-44s %10.2fMiB %12s %10s %s\n", "  proportional share (PSS)", idlePss / 1024.0, "", "", "");
  std::printf("%-44s %10.2fMiB %12s %10s %s\n", "  of which anonymous (heap, stacks)", idleAnon / 1024.0, "", "", "");
  std::printf("%-44s %10.2fMiB %12s %10s %s\n", "  of which file-backed (program, libraries)", idleFile / 1024.0, "", "",
              "");
  std::printf("%-44s %10.1fKiB %12s %10s %s\n", "resident memory per idle connection", perIdle, "", "", "< 100 KiB");
  std::printf("(%ld pings after %ld warm-up, %ld input lines, %ld idle connections)\n", pings, warm, lines, idle);
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  if (!qv::onlyLoopback()) {
    if (getenv("QUORVEL_BENCH_IN_NETNS")) {
      std::fprintf(stderr, "bench_e2e_load: no private network namespace; not starting the host\n");
      return 1;
    }
    setenv("QUORVEL_BENCH_IN_NETNS", "1", 1);
    std::vector<char*> args;
    std::string runner = QUORVEL_NETNS_RUN;
    args.push_back(runner.data());
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(runner.c_str(), args.data());
    std::perror("bench_e2e_load: netns-run");
    return 1;
  }
  long pings = 5000, lines = 20000, idle = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](long& out) {
      if (i + 1 < argc) out = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    };
    if (a == "--pings") number(pings);
    else if (a == "--lines") number(lines);
    else if (a == "--idle") number(idle);
    else if (a[0] != '-') qv::gHostBinary = a;
  }
  pings = std::min(pings, 1000000L);
  lines = std::min(lines, 1000000L);
  idle = std::min(idle, 10000L);
  return qv::run(pings, lines, idle);
}
