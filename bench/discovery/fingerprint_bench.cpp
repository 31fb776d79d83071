// The watchdog's cost per pass: one interface listing and its fingerprint, beside the bare
// getifaddrs call that is its floor on this machine.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>

#include "discovery/discovery.h"

namespace {

void BM_GetifaddrsFloor(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) freeifaddrs(list);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_GetifaddrsFloor);

void BM_IfaceFingerprint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::ifaceFingerprint());
}
BENCHMARK(BM_IfaceFingerprint);

// A busy machine's listing (20 interfaces, 4 addresses each) without the system call.
void BM_FingerprintOfTwentyInterfaces(benchmark::State& state) {
  std::vector<qv::NetInterface> list;
  for (int i = 0; i < 20; ++i) {
    qv::NetInterface n;
    n.name = "veth" + std::to_string(i);
    n.up = true;
    n.addresses = {"10.0." + std::to_string(i) + ".1/24", "fd00::" + std::to_string(i) + "/64",
                   "fe80::" + std::to_string(i) + "/64", "192.168." + std::to_string(i) + ".9/24"};
    list.push_back(n);
  }
  const qv::Result<std::vector<qv::NetInterface>> listing(list);
  for (auto _ : state) benchmark::DoNotOptimize(qv::fingerprintOf(listing));
}
BENCHMARK(BM_FingerprintOfTwentyInterfaces);

}  // namespace

BENCHMARK_MAIN();
