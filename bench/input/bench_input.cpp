// Typing throughput through the simulated device node, and the cost of a cached route
// lookup. Each figure has its floor measured in the same run: the bare writes of the same
// event records to the same file, and a bare locked map lookup.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/runner.h"
#include "base/utf8.h"
#include "input/input.h"
#include "input/uinput.h"
#include "layout/layout.h"
#include "layout/plan.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsText[] = "The quick brown fox jumps over the lazy dog, 1234567890 times!";
constexpr char kFrText[] = "élève à côté de l'été, ça déjà € 12";

// The simulated node: a file in memory-backed storage when there is one, emptied now and
// then so that long runs stay small.
class SimNode {
 public:
  SimNode() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = (base / ("quorvel-bench-" + std::to_string(getpid()))).string();
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    setenv("QUORVEL_SIM_UINPUT", path_.c_str(), 1);
  }
  ~SimNode() {
    qv::injectClose();
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void trimIfLarge(benchmark::State& state) {
    if (++calls_ % 2048 != 0) return;
    state.PauseTiming();
    if (truncate(path_.c_str(), 0) != 0) state.SkipWithError("cannot empty the event file");
    state.ResumeTiming();
  }

 private:
  std::string path_;
  long calls_ = 0;
};

void quietLog(std::string_view, void*) {}

std::size_t countChars(const char* text) { return qv::decodeRunes(text).size(); }

// Counts the event records one typing of `text` produces, by typing it once.
std::size_t recordsPerText(SimNode& node, const char* text) {
  const auto before = fs::file_size(node.path());
  qv::typeString(text);
  return (fs::file_size(node.path()) - before) / qv::kEventSize;
}

void typeThroughSim(benchmark::State& state, const char* text) {
  SimNode node;
  if (qv::injectInit()) {
    state.SkipWithError("cannot open the simulated node");
    return;
  }
  const std::size_t records = recordsPerText(node, text);
  for (auto _ : state) {
    qv::typeString(text);
    node.trimIfLarge(state);
  }
  state.counters["chars/s"] = benchmark::Counter(
      static_cast<double>(countChars(text)) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["records/char"] =
      static_cast<double>(records) / static_cast<double>(countChars(text));
}

// Floor: the same number of 24-byte records written straight to the same kind of file.
void rawWrites(benchmark::State& state, const char* text) {
  SimNode node;
  const std::size_t records = [&] {
    if (qv::injectInit()) return std::size_t{0};
    const std::size_t n = recordsPerText(node, text);
    qv::injectClose();
    return n;
  }();
  const int fd = open(node.path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || records == 0) {
    state.SkipWithError("cannot open the simulated node");
    return;
  }
  const auto rec = qv::encodeEvent(1, 30, 1);
  for (auto _ : state) {
    for (std::size_t i = 0; i < records; ++i)
      benchmark::DoNotOptimize(write(fd, rec.data(), rec.size()));
    node.trimIfLarge(state);
  }
  close(fd);
  state.counters["chars/s"] = benchmark::Counter(
      static_cast<double>(countChars(text)) * state.iterations(), benchmark::Counter::kIsRate);
}

// Registered first: the French benchmarks below fix the layout for the rest of the run.
void BM_TypeUsTables(benchmark::State& state) {
  qv::resetLayoutForTest();
  typeThroughSim(state, kUsText);
}
BENCHMARK(BM_TypeUsTables);

void BM_FloorRawWritesUs(benchmark::State& state) {
  qv::resetLayoutForTest();
  rawWrites(state, kUsText);
}
BENCHMARK(BM_FloorRawWritesUs);

// French text through the keymap table compiled at start; every character is a lookup.
// Done once: later calls find the table in place.
bool primeFrench() {
  static const bool ok = [] {
    qv::resetLayoutForTest();
    if (qv::layoutInit("fr")) return false;
    const qv::ActiveLayouts now = qv::layoutActive();
    for (char32_t r : qv::decodeRunes(kFrText))
      if (!qv::layoutRoute(now, 0, r, {})) return false;
    return true;
  }();
  return ok;
}

void BM_TypeCachedLayoutRoutes(benchmark::State& state) {
  if (!primeFrench()) {
    state.SkipWithError("the fr keymap cannot be compiled or cannot type the text");
    return;
  }
  typeThroughSim(state, kFrText);
}
BENCHMARK(BM_TypeCachedLayoutRoutes);

void BM_FloorRawWritesFr(benchmark::State& state) {
  if (!primeFrench()) {
    state.SkipWithError("the fr keymap cannot be compiled or cannot type the text");
    return;
  }
  rawWrites(state, kFrText);
}
BENCHMARK(BM_FloorRawWritesFr);

void BM_CachedRouteLookup(benchmark::State& state) {
  if (!primeFrench()) {
    state.SkipWithError("the fr keymap cannot be compiled or cannot type the text");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qv::layoutRoute(qv::layoutActive(), 0, U'é', {}));
}
BENCHMARK(BM_CachedRouteLookup);

// Floor: a locked lookup in a map of the same size, returning a copy of a one-key route.
void BM_FloorLockedMapLookup(benchmark::State& state) {
  std::mutex mu;
  std::map<char32_t, qv::LayoutRoute> cache;
  for (char32_t r : qv::decodeRunes(kFrText)) cache[r] = qv::LayoutRoute{qv::keyPress{3, {}}};
  for (auto _ : state) {
    std::optional<qv::LayoutRoute> out;
    {
      std::lock_guard lock(mu);
      if (auto it = cache.find(U'é'); it != cache.end()) out = it->second;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FloorLockedMapLookup);

}  // namespace

int main(int argc, char** argv) {
  qv::setLogSinkForTest(&quietLog, nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
