// Cost of routing a character once its route is known: one map lookup under the layout
// lock. The first request for each character runs the real xkbcli (outside the timing),
// except in the first-use benchmark, which times it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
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

// One real tool run, the cost of a character's first use (the answer cache is emptied for
// each run, outside the timing).
void BM_UncachedToolRun(benchmark::State& state) {
  if (!warm({})) {
    state.SkipWithError("xkbcli not installed (libxkbcommon-tools)");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    qv::resetLayoutForTest();
    qv::layoutInit("fr");
    (void)qv::layoutLevel3Key(qv::layoutCurrent());
    state.ResumeTiming();
    auto key = qv::xkbQuery("0x00E9", false);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_UncachedToolRun)->Iterations(5)->Unit(benchmark::kMillisecond);

// Sixty distinct accented characters, typed for the first time under a layout (every cache
// empty: the layout's third-level key, each key and dead key, the compose table), beside the
// same text once every route is cached. Counters: tool runs per pass, distinct keys (dead
// keys, base keys and direct keys of the routes, with their modifiers) and runs per
// distinct key, characters with a route.
const char32_t kAccented[] = U"àáâäèéêëìíîïòóôöùúûüÿçñÀÁÂÄÈÉÊËÌÍÎÏÒÓÔÖÙÚÛÜÇÑŷŵĉĝĥĵŝẑĈĜĤǘǜẽỹ";
static_assert(sizeof kAccented / sizeof kAccented[0] == 61);

std::atomic<int> gRuns{0};

void countingSystem() {
  qv::LayoutSystem counting;
  counting.run = [](const std::vector<std::string>& argv) {
    ++gRuns;
    return qv::runCapture(argv);
  };
  qv::setLayoutSystemForTest(counting);
}

void firstUse(benchmark::State& state, const char* layout, bool cached) {
  if (!warm({})) {
    state.SkipWithError("xkbcli not installed (libxkbcommon-tools)");
    return;
  }
  std::set<std::string> distinctChars;
  for (char32_t r : kAccented) if (r != 0) distinctChars.insert(std::to_string(r));
  if (distinctChars.size() != 60) {
    state.SkipWithError("the text must hold 60 distinct characters");
    return;
  }
  countingSystem();
  qv::resetLayoutForTest();
  qv::layoutInit(layout);
  std::set<std::tuple<int, int>> keys;
  int routed = 0;
  int runsPerPass = 0;
  if (cached) {
    for (char32_t r : kAccented) if (r != 0) (void)qv::layoutSequence(r);
  }
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      qv::resetLayoutForTest();
      qv::layoutInit(layout);
      state.ResumeTiming();
    }
    const int before = gRuns.load();
    routed = 0;
    for (char32_t r : kAccented) {
      if (r == 0) continue;
      auto route = qv::layoutSequence(r);
      if (!route) continue;
      ++routed;
      for (const qv::keyPress& k : *route) keys.emplace(k.code, k.mods);
    }
    runsPerPass = gRuns.load() - before;
  }
  state.counters["tool_runs"] = runsPerPass;
  state.counters["distinct_keys"] = static_cast<double>(keys.size());
  state.counters["runs_per_key"] =
      keys.empty() ? 0.0 : static_cast<double>(runsPerPass) / static_cast<double>(keys.size());
  state.counters["routed_chars"] = routed;
  qv::setLayoutSystemForTest({});
}

void BM_FirstUse60Accented_fr(benchmark::State& s) { firstUse(s, "fr", false); }
void BM_FirstUse60Accented_de(benchmark::State& s) { firstUse(s, "de", false); }
void BM_Cached60Accented_fr(benchmark::State& s) { firstUse(s, "fr", true); }
void BM_Cached60Accented_de(benchmark::State& s) { firstUse(s, "de", true); }
BENCHMARK(BM_FirstUse60Accented_fr)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstUse60Accented_de)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cached60Accented_fr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cached60Accented_de)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
