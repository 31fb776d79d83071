// Completed pairings and session handshakes per second through the real host process over
// loopback TCP, each beside its floor: the raw OpenSSL cost of the key generations and key
// agreements that both ends of that handshake must do, measured in the same run.
//
//   bench_e2e_handshake [host binary] [--benchmark_* options]
//
// QUORVEL_BENCH_TMPDIR chooses where the host's configuration directory is made (default
// /tmp): every pairing and every confirmed session rewrites and syncs the registry file, so
// a disk-backed directory measures that cost and /dev/shm leaves it out.
//
// The host is started with a temporary configuration directory and a simulated input node.
// Because it advertises itself by multicast DNS at start-up, the benchmark first moves itself
// into a private network namespace (through tests/e2e/netns-run) unless it already has only a
// loopback interface.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

std::string gHostBinary = QUORVEL_HOST_SIM;

// ---------------------------------------------------------------------------------------------
// The host process.

class HostProcess {
 public:
  bool start() {
    // The configuration directory's file system decides the cost of the registry writes
    // (each pairing and each confirmed session rewrites "devices.json" and syncs it).
    const char* base = getenv("QUORVEL_BENCH_TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    dir_ = tmpl;
    codeFile_ = dir_ + "/code.txt";
    const std::string node = dir_ + "/uinput.events";
    std::ofstream(node).close();
    std::vector<std::string> env = {
        "PATH=/nonexistent",  // no desktop-notification program: not part of the handshake
        "HOME=" + dir_,
        "XDG_CONFIG_HOME=" + dir_ + "/config",
        "QUORVEL_QV1_TEST_CODE_FILE=" + codeFile_,
        "QUORVEL_SIM_UINPUT=" + node,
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
    int rc = posix_spawn(&pid_, gHostBinary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      return false;
    }
    // Read the output until the listening line, then keep draining it so the host never
    // blocks on a full pipe.
    FILE* f = fdopen(out[0], "r");
    static const std::regex kPort(
        "Quorvel Host running\\. Listening on port (\\d+), advertising _hsbtk\\._tcp\\.");
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
      std::cmatch m;
      if (std::regex_search(buf, m, kPort)) {
        port_ = std::stoi(m[1].str());
        break;
      }
    }
    drain_ = std::thread([f] {
      char b[4096];
      while (fgets(b, sizeof b, f)) {
      }
      fclose(f);
    });
    return port_ > 0;
  }

  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (drain_.joinable()) drain_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  std::string code() const {
    std::ifstream f(codeFile_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_, codeFile_;
  std::thread drain_;
};

HostProcess* gHost = nullptr;

// ---------------------------------------------------------------------------------------------
// A phone over one TCP connection.

class Line {
 public:
  explicit Line(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Line() { close(fd_); }
  bool ok() const { return ok_; }

  void send(const Frame& f) {
    std::string s = encodeFrame(f) + "\n";
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd_, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  nlohmann::json recv() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return nlohmann::json::parse(line, nullptr, false);
      }
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return nlohmann::json();
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

Bytes b64(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  auto r = base64Decode(j[key].get<std::string>());
  return r.ok() ? *r : Bytes{};
}

struct Phone {
  std::string dev = "bench-phone";
  std::string name = "Bench Phone";
  PrivateKey key = *qv1GenerateKey();
  Bytes spk = *qv1MarshalPublic(key);
  Bytes spkHost;
  std::string hid;
};

Phone* gPhone = nullptr;

// pair.begin .. pair.ok; false when the host refused.
bool pairOnce(Phone& p, int port) {
  Line l(port);
  if (!l.ok()) return false;
  PrivateKey eph = *qv1GenerateKey();
  Bytes epk = *qv1MarshalPublic(eph);
  l.send(Frame{{"t", std::string("pair.begin")}, {"dev", p.dev}, {"spk", base64Encode(p.spk)},
               {"epk", base64Encode(epk)}, {"name", p.name}, {"plat", std::string("bench")}});
  auto hi = l.recv();
  if (!hi.is_object() || hi.value("t", "") != "pair.hi") return false;
  Bytes spkHost = b64(hi, "spk"), epkHost = b64(hi, "epk");
  auto epkHostKey = qv1ParsePublic(epkHost);
  if (!epkHostKey) return false;
  auto z = qv1ECDH(eph, *epkHostKey);
  auto code8 = qv1CodeBytes(gHost->code());
  if (!z || !code8) return false;
  std::string hid = hi.value("hid", ""), hostName = hi.value("name", "");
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
  l.send(Frame{{"t", std::string("pair.conf")}, {"mac", base64Encode(macs->macP)}});
  auto ok = l.recv();
  if (!ok.is_object() || ok.value("t", "") != "pair.ok") return false;
  if (!qv1ConstantTimeEqual(b64(ok, "mac"), macs->macH)) return false;
  p.spkHost = spkHost;
  p.hid = hid;
  return true;
}

// hello .. qv.ok on a new connection; false when the host refused.
bool sessionOnce(Phone& p, int port) {
  Line l(port);
  if (!l.ok()) return false;
  PrivateKey eph = *qv1GenerateKey();
  Bytes epk = *qv1MarshalPublic(eph);
  Bytes n = *qv1RandomBytes(16);
  Bytes tag = *qv1DeviceTag(n, p.spk);
  l.send(Frame{{"t", std::string("hello")}, {"v", std::int64_t{2}}, {"name", p.name},
               {"qv", std::int64_t{1}}, {"tag", base64Encode(tag)}, {"n", base64Encode(n)},
               {"epk", base64Encode(epk)}});
  auto hi = l.recv();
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
  l.send(Frame{{"t", std::string("qv.conf")}, {"mac", base64Encode(keys->macP)}});
  auto ok = l.recv();
  return ok.is_object() && ok.value("t", "") == "qv.ok" &&
         qv1ConstantTimeEqual(b64(ok, "mac"), keys->macH);
}

void BM_PairingThroughHost(benchmark::State& state) {
  for (auto _ : state) {
    if (!pairOnce(*gPhone, gHost->port())) {
      state.SkipWithError("pairing refused");
      return;
    }
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_SessionThroughHost(benchmark::State& state) {
  for (auto _ : state) {
    if (!sessionOnce(*gPhone, gHost->port())) {
      state.SkipWithError("session refused");
      return;
    }
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------------------------
// Floors: raw OpenSSL P-256 key generation and ECDH, as many as both ends of the handshake do.
// Pairing: each side makes one ephemeral key and one agreement. Session: each side makes one
// ephemeral key and three agreements.

EVP_PKEY* rawKeygen() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

void rawDerive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  unsigned char secret[32];
  std::size_t len = sizeof secret;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  EVP_PKEY_derive(ctx, secret, &len);
  EVP_PKEY_CTX_free(ctx);
  benchmark::DoNotOptimize(secret);
}

void floorRound(benchmark::State& state, int agreementsPerSide) {
  EVP_PKEY* hostStatic = rawKeygen();
  EVP_PKEY* phoneStatic = rawKeygen();
  for (auto _ : state) {
    EVP_PKEY* he = rawKeygen();
    EVP_PKEY* pe = rawKeygen();
    rawDerive(he, pe);
    rawDerive(pe, he);
    if (agreementsPerSide == 3) {
      rawDerive(hostStatic, pe);
      rawDerive(pe, hostStatic);
      rawDerive(he, phoneStatic);
      rawDerive(phoneStatic, he);
    }
    EVP_PKEY_free(he);
    EVP_PKEY_free(pe);
  }
  EVP_PKEY_free(hostStatic);
  EVP_PKEY_free(phoneStatic);
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_PairingFloorOpenSSL(benchmark::State& state) { floorRound(state, 1); }
void BM_SessionFloorOpenSSL(benchmark::State& state) { floorRound(state, 3); }

// Real time throughout: the host works in another process.
BENCHMARK(BM_PairingFloorOpenSSL)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PairingThroughHost)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SessionFloorOpenSSL)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SessionThroughHost)->UseRealTime()->MinTime(2.0);

// Prints each handshake's rate beside its floor once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      perSecond_[r.benchmark_name()] =
          static_cast<double>(r.iterations) / r.real_accumulated_time;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    summary("pairing", "BM_PairingThroughHost", "BM_PairingFloorOpenSSL");
    summary("session", "BM_SessionThroughHost", "BM_SessionFloorOpenSSL");
  }

 private:
  void summary(const char* what, const std::string& host, const std::string& floor) {
    auto find = [&](const std::string& prefix) -> double {
      for (auto& [k, v] : perSecond_)
        if (k.rfind(prefix, 0) == 0) return v;
      return 0;
    };
    double h = find(host), f = find(floor);
    if (h <= 0 || f <= 0) return;
    std::printf("%s handshakes: %.1f/s through the host, floor %.1f/s (raw OpenSSL), %.1f%% of floor\n",
                what, h, f, 100.0 * h / f);
  }
  std::map<std::string, double> perSecond_;
};

// True when the only network interface is the loopback: nothing advertised can leave.
bool onlyLoopback() {
  // Asked over netlink, so the answer is about this process's own namespace.
  struct if_nameindex* list = if_nameindex();
  if (!list) return false;
  bool only = true;
  for (struct if_nameindex* i = list; i->if_index != 0; ++i)
    if (std::strcmp(i->if_name, "lo") != 0) only = false;
  if_freenameindex(list);
  return only;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  if (!qv::onlyLoopback()) {
    if (getenv("QUORVEL_BENCH_IN_NETNS")) {
      std::fprintf(stderr, "bench_e2e_handshake: no private network namespace; not starting the host\n");
      return 1;
    }
    setenv("QUORVEL_BENCH_IN_NETNS", "1", 1);
    std::vector<char*> args;
    std::string runner = QUORVEL_NETNS_RUN;
    args.push_back(runner.data());
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(runner.c_str(), args.data());
    std::perror("bench_e2e_handshake: netns-run");
    return 1;
  }
  if (argc > 1 && argv[1][0] != '-') {
    qv::gHostBinary = argv[1];
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  qv::HostProcess host;
  if (!host.start()) {
    std::fprintf(stderr, "bench_e2e_handshake: could not start %s\n", qv::gHostBinary.c_str());
    return 1;
  }
  qv::gHost = &host;
  qv::Phone phone;
  qv::gPhone = &phone;
  // The session benchmark needs a paired phone even when run alone.
  if (!qv::pairOnce(phone, host.port())) {
    std::fprintf(stderr, "bench_e2e_handshake: the first pairing was refused\n");
    return 1;
  }
  qv::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
