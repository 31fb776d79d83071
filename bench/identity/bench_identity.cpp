// Registry costs on the session path: finding a phone by its device tag, and the file rewrite
// every confirmed session causes. Each figure runs beside its floor in the same process: the
// bare tag hashes, and an unsynced in-place write of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "identity/identity.h"

namespace qv {
namespace {

void quietLog() {
  static bool done = false;
  if (!done) {
    // Log lines go to standard output; keep the benchmark table readable.
    setLogSinkForTest([](std::string_view, void*) {}, nullptr);
    done = true;
  }
}

struct Registry {
  std::string dir;
  std::unique_ptr<hostIdentity> id;
  std::vector<Bytes> keys;

  explicit Registry(int phones) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);  // start-up log lines
    id = loadIdentity();
    for (int i = 0; i < phones; ++i) {
      auto der = *qv1MarshalPublic(*qv1GenerateKey());
      keys.push_back(der);
      pairedDevice d;
      d.Dev = "phone-" + std::to_string(i);
      d.SPK = base64Encode(der);
      d.Name = "Phone " + std::to_string(i);
      d.Platform = "android";
      d.PairedAt = currentTime();
      id->remember(d);
    }
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
  }
  ~Registry() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The last of N phones is the one asking: the whole list is scanned.
void BM_DeviceMatching(benchmark::State& state) {
  quietLog();
  Registry r(static_cast<int>(state.range(0)));
  const Bytes nonce(16, 0x5a);
  const Bytes tag = *qv1DeviceTag(nonce, r.keys.back());
  for (auto _ : state) {
    auto found = r.id->deviceMatching(tag, nonce);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_DeviceMatching)->Arg(1)->Arg(16);

// Floor: the same number of tag computations with the keys already decoded.
void BM_DeviceTagFloor(benchmark::State& state) {
  std::vector<Bytes> keys;
  for (int i = 0; i < state.range(0); ++i) keys.push_back(*qv1MarshalPublic(*qv1GenerateKey()));
  const Bytes nonce(16, 0x5a);
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(qv1DeviceTag(nonce, k));
  }
}
BENCHMARK(BM_DeviceTagFloor)->Arg(1)->Arg(16);

// A confirmed session: stamp the phone and replace "devices.json" (synced, renamed).
void BM_NoteSeen(benchmark::State& state) {
  quietLog();
  Registry r(static_cast<int>(state.range(0)));
  for (auto _ : state) r.id->noteSeen("phone-0");
}
BENCHMARK(BM_NoteSeen)->Arg(1)->Arg(16)->Iterations(200);

// Floor: the same bytes written over the file in place, without sync or rename.
void BM_PlainRewriteFloor(benchmark::State& state) {
  Registry r(static_cast<int>(state.range(0)));
  const std::string text = *encodeDevices(r.id->list());
  const std::string path = r.id->devicesFile();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::close(fd);
  }
}
BENCHMARK(BM_PlainRewriteFloor)->Arg(1)->Arg(16)->Iterations(200);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
