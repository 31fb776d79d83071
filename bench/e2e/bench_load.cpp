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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "phone_client.h"

namespace qv {
namespace {

using bench::HostProcess;
using bench::Phone;
using bench::Session;
using bench::sealLine;
using Clock = std::chrono::steady_clock;

// A stuck peer ends the run instead of hanging it.
constexpr int kReadTimeoutSeconds = 10;

// Every connection of this benchmark, to the host and to the floors alike, reads with the limit.
class Conn : public bench::Conn {
 public:
  explicit Conn(int port) : bench::Conn(port, kReadTimeoutSeconds) {}
};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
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
    bench::Conn c(bench::Conn::Adopt{}, cfd);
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

int fail(const char* what) {
  std::fprintf(stderr, "bench_e2e_load: %s\n", what);
  return 1;
}

int run(const std::string& hostBinary, long pings, long lines, long idle) {
  // The host inherits the limit: it must hold the idle connections too.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t want = static_cast<rlim_t>(2 * idle + 256);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min<rlim_t>(want, rl.rlim_max < want ? want : rl.rlim_max);
    if (rl.rlim_max < want) rl.rlim_max = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  bench::HostOptions opts;
  opts.binary = hostBinary;
  opts.dirPrefix = "qv-bench-load";
  opts.stopSignal = SIGKILL;
  // The host's own work per line is measured here; the device's pacing for its readers
  // (bench_e2e_paste) would bound the input lines at its rate instead.
  opts.extraEnv = {"QUORVEL_SIM_UNPACED=1"};
  HostProcess host(opts);
  if (!host.start()) return fail("could not start the host");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idleRss = host.rssKiB();
  const long idleAnon = host.statusKiB("RssAnon"), idleFile = host.statusKiB("RssFile");
  const long idlePss = host.pssKiB();

  Phone phone("bench-load-phone", "Load Bench");
  if (!bench::pair(phone, host, kReadTimeoutSeconds)) return fail("pairing refused");
  Conn c(host.port());
  Session s;
  if (!c.ok() || !bench::openSession(phone, c, s)) return fail("session refused");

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
  const int socketsBefore = host.openSockets();
  std::vector<std::unique_ptr<Conn>> idleConns;
  for (long i = 0; i < idle; ++i) {
    idleConns.push_back(std::make_unique<Conn>(host.port()));
    if (!idleConns.back()->ok()) return fail("an idle connection was refused");
  }
  for (int i = 0; i < 1000 && host.openSockets() - socketsBefore < idle; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (host.openSockets() - socketsBefore < idle) return fail("the host did not take every idle connection");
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
  if (!qv::bench::enterPrivateNetns("bench_e2e_load", argc, argv)) return 1;
  std::string hostBinary = qv::bench::defaultHostBinary();
  long pings = 5000, lines = 20000, idle = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](long& out) {
      if (i + 1 < argc) out = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    };
    if (a == "--pings") number(pings);
    else if (a == "--lines") number(lines);
    else if (a == "--idle") number(idle);
    else if (a[0] != '-') hostBinary = a;
  }
  pings = std::min(pings, 1000000L);
  lines = std::min(lines, 1000000L);
  idle = std::min(idle, 10000L);
  return qv::run(hostBinary, pings, lines, idle);
}
