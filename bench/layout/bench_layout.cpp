// Cost of routing a character once its route is known: one map lookup under the layout
// lock. The first request for each character runs the real xkbcli (outside the timing).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runner.h"
#include "layout/layout.h"

namespace {

void quietLog(std::string_view, void*) {}

// Warms the cache for a few characters under a real layout; false when the tool is missing.
bool warm(const std::vector<char32_t>& chars) {
  static bool ready = [] {
    if (!qv::lookPath("xkbcli")) return false;
    qv::setLogSinkForTest(&quietLog, nullptr);
    qv::layoutInit("fr");
    return true;
  }();
  if (!ready) return false;
  for (char32_t r : chars) {
    if (!qv::layoutSequence(r)) return false;
  }
  return true;
}

void BM_CachedRouteDirect(benchmark::State& state) {
  if (!warm({U'a', U'é', U'€'})) {
    state.SkipWithError("xkbcli not installed (libxkbcommon-tools)");
    return;
  }
  for (auto _ : state) {
    auto route = qv::layoutSequence(U'é');
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_CachedRouteDirect);

void BM_CachedRouteDeadKey(benchmark::State& state) {
  if (!warm({U'ê'})) {
    state.SkipWithError("xkbcli not installed (libxkbcommon-tools)");
    return;
  }
  for (auto _ : state) {
    auto route = qv::layoutSequence(U'ê');
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_CachedRouteDeadKey);

// Several connection threads typing at once contend for the one layout lock.
void BM_CachedRouteContended(benchmark::State& state) {
  if (!warm({U'a', U'é', U'€'})) {
    state.SkipWithError("xkbcli not installed (libxkbcommon-tools)");
    return;
  }
  const char32_t chars[] = {U'a', U'é', U'€'};
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    auto route = qv::layoutSequence(chars[i++ % 3]);
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_CachedRouteContended)->Threads(1)->Threads(4);

// The floor: taking the layout lock to read the state, without the map lookup or the copy.
void BM_FloorIsUS(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::layoutIsUS());
}
BENCHMARK(BM_FloorIsUS);

// One real tool run, the cost of a character's first use.
void BM_UncachedToolRun(benchmark::State& state) {
  if (!warm({})) {
    state.SkipWithError("xkbcli not installed (libxkbcommon-tools)");
    return;
  }
  for (auto _ : state) {
    auto key = qv::xkbQuery("0x00E9", false);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_UncachedToolRun)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
