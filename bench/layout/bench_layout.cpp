// The keymap table: what it costs to build (at start and after each change of the desktop's
// keymap, off the typing path), and what a route costs afterwards: a hash lookup in the
// immutable table, with no lock held while it runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "base/log.h"
#include "keymap/compose.h"
#include "keymap/keymap.h"
#include "layout/layout.h"
#include "layout/plan.h"

namespace {

void quietLog(std::string_view, void*) {}

// Sixty distinct accented characters, the first-use text of the end-to-end benchmark.
const char32_t kAccented[] = U"àáâäèéêëìíîïòóôöùúûüÿçñÀÁÂÄÈÉÊËÌÍÎÏÒÓÔÖÙÚÛÜÇÑŷŵĉĝĥĵŝẑĈĜĤǘǜẽỹ";
static_assert(sizeof kAccented / sizeof kAccented[0] == 61);

// The system's compose table of the C locale, read once.
std::shared_ptr<const qv::ComposeTable> compose() {
  static const std::shared_ptr<const qv::ComposeTable> table = [] {
    ::setenv("LANG", "C", 1);
    std::optional<qv::ComposeTable> t = qv::loadComposeTable(&qv::readSmallFile);
    return t ? std::make_shared<const qv::ComposeTable>(std::move(*t)) : nullptr;
  }();
  return table;
}

// The whole build: compile, walk, replays of every key and dead-key route.
void keymapBuild(benchmark::State& state, const char* layout) {
  const auto table = compose();
  if (!table) {
    state.SkipWithError("no compose table on this machine");
    return;
  }
  std::size_t keys = 0, dead = 0;
  for (auto _ : state) {
    auto built = qv::buildKeymapTable(
        qv::KeymapSource{qv::KeymapNames{"", "", layout, "", ""}, layout}, table.get(),
        table->origin.path, "C");
    if (!built) {
      state.SkipWithError(built.error().text.c_str());
      return;
    }
    keys = (*built)->group(0)->keys.size();
    dead = (*built)->group(0)->deadKeyRoutes.size();
  }
  state.counters["key_routes"] = static_cast<double>(keys);
  state.counters["dead_key_routes"] = static_cast<double>(dead);
}
void BM_KeymapBuild_fr(benchmark::State& s) { keymapBuild(s, "fr"); }
void BM_KeymapBuild_de(benchmark::State& s) { keymapBuild(s, "de"); }
BENCHMARK(BM_KeymapBuild_fr)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeymapBuild_de)->Iterations(5)->Unit(benchmark::kMillisecond);

// Planning the sixty characters against the table in effect (what typing does before it
// presses anything), per pass.
void plan60(benchmark::State& state, const char* layout) {
  qv::setLogSinkForTest(&quietLog, nullptr);
  ::setenv("LANG", "C", 1);
  qv::resetLayoutForTest();
  if (qv::layoutInit(layout)) {
    state.SkipWithError("the keymap cannot be compiled");
    return;
  }
  const qv::ActiveLayouts now = qv::layoutActive();
  std::size_t routed = 0;
  for (auto _ : state) {
    const auto runs = qv::planTyping(std::u32string_view(kAccented, 60), now, {});
    routed = 0;
    for (const auto& run : runs) routed += run.routes.size();
    benchmark::DoNotOptimize(runs);
  }
  state.counters["routed_chars"] = static_cast<double>(routed);
}
void BM_Plan60Accented_fr(benchmark::State& s) { plan60(s, "fr"); }
void BM_Plan60Accented_de(benchmark::State& s) { plan60(s, "de"); }
BENCHMARK(BM_Plan60Accented_fr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Plan60Accented_de)->Unit(benchmark::kMicrosecond);

// One route, from several connection threads at once.
void BM_RouteLookup(benchmark::State& state) {
  static const bool ready = [] {
    qv::setLogSinkForTest(&quietLog, nullptr);
    qv::resetLayoutForTest();
    return !qv::layoutInit("fr");
  }();
  if (!ready) {
    state.SkipWithError("the fr keymap cannot be compiled");
    return;
  }
  const char32_t chars[] = {U'a', U'é', U'ê'};
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::layoutRoute(qv::layoutActive(), 0, chars[i++ % 3], {}));
  }
}
BENCHMARK(BM_RouteLookup)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
