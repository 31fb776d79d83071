// Completed pairings and session handshakes per second through the real host process over
// loopback TCP, each beside its floor: the raw OpenSSL cost of the key generations and key
// agreements that both ends of that handshake must do, measured in the same run.
//
//   bench_e2e_handshake [host binary] [--benchmark_* options]
//
// QUORVEL_BENCH_TMPDIR chooses where the host's configuration directory is made (default
// /tmp): every pairing rewrites and syncs the registry file before its answer, and confirmed
// sessions have their "lastSeen" stamps written a moment later, so a disk-backed directory
// measures what the disk still costs and /dev/shm leaves it out.
//
// The host is started with a temporary configuration directory and a simulated input node.
// Because it advertises itself by multicast DNS at start-up, the benchmark first moves itself
// into a private network namespace (through tests/e2e/netns-run) unless it already has only a
// loopback interface.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "phone_client.h"

namespace qv {
namespace {

using bench::Conn;
using bench::HostProcess;
using bench::Phone;

HostProcess* gHost = nullptr;
Phone* gPhone = nullptr;

// No read limit on handshake connections: a timed handshake sets up nothing beyond its connect.
constexpr int kNoReadTimeout = 0;

// pair.begin .. pair.ok; false when the host refused.
bool pairOnce(Phone& p, const HostProcess& host) { return bench::pair(p, host, kNoReadTimeout); }

// hello .. qv.ok on a new connection; false when the host refused.
bool sessionOnce(Phone& p, int port) {
  Conn l(port, kNoReadTimeout);
  if (!l.ok()) return false;
  bench::Session s;
  return bench::openSession(p, l, s);
}

void BM_PairingThroughHost(benchmark::State& state) {
  for (auto _ : state) {
    if (!pairOnce(*gPhone, *gHost)) {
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

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  if (!qv::bench::enterPrivateNetns("bench_e2e_handshake", argc, argv)) return 1;
  qv::bench::HostOptions opts;
  if (argc > 1 && argv[1][0] != '-') {
    opts.binary = argv[1];
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  // The configuration directory's file system decides the cost of the registry writes
  // (each pairing rewrites "devices.json" and syncs it; session stamps follow in the
  // background).
  const char* base = getenv("QUORVEL_BENCH_TMPDIR");
  if (base && *base) opts.dirBase = base;
  benchmark::Initialize(&argc, argv);
  qv::bench::HostProcess host(opts);
  if (!host.start()) {
    std::fprintf(stderr, "bench_e2e_handshake: could not start %s\n", host.binary().c_str());
    return 1;
  }
  qv::gHost = &host;
  qv::bench::Phone phone("bench-phone", "Bench Phone");
  qv::gPhone = &phone;
  // The session benchmark needs a paired phone even when run alone.
  if (!qv::pairOnce(phone, host)) {
    std::fprintf(stderr, "bench_e2e_handshake: the first pairing was refused\n");
    return 1;
  }
  qv::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
