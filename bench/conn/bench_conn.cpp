// The per-line path of a connection: reading a line, decoding it into the message record and
// dispatching it (a ping, answered on the same socket), and the encoding of reply frames.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/json.h"
#include "conn/connection.h"
#include "conn/dispatch.h"
#include "conn/message.h"

namespace qv {
namespace {

void BM_DecodePing(benchmark::State& state) {
  const std::string line = R"({"t":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(decodeMessage(line));
}
BENCHMARK(BM_DecodePing);

void BM_DecodeKey(benchmark::State& state) {
  const std::string line = R"({"t":"key","c":"é","mods":2})";
  for (auto _ : state) benchmark::DoNotOptimize(decodeMessage(line));
}
BENCHMARK(BM_DecodeKey);

void BM_EncodeGreeting(benchmark::State& state) {
  const Frame f{{"t", std::string("hi")}, {"v", std::int64_t{2}}, {"name", std::string("workstation")},
                {"os", std::string("linux")}, {"qv", std::int64_t{1}},
                {"hid", std::string("0123456789abcdef0123456789abcdef")}};
  for (auto _ : state) benchmark::DoNotOptimize(encodeFrame(f));
}
BENCHMARK(BM_EncodeGreeting);

// Read, decode and dispatch one ping line per iteration; the pong goes back over the socket.
void BM_ReadDecodeDispatchPing(benchmark::State& state) {
  int in[2];
  int out[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in);
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out);
  const std::string line = "{\"t\":\"ping\"}\n";
  const std::int64_t total = static_cast<std::int64_t>(state.max_iterations);
  std::thread feeder([&] {
    std::string chunk;
    for (int i = 0; i < 256; ++i) chunk += line;
    std::int64_t left = total;
    while (left > 0) {
      const std::int64_t n = std::min<std::int64_t>(left, 256);
      const std::size_t bytes = static_cast<std::size_t>(n) * line.size();
      std::size_t off = 0;
      while (off < bytes) off += static_cast<std::size_t>(write(in[1], chunk.data() + off, bytes - off));
      left -= n;
    }
  });
  std::thread drain([&] {
    char buf[65536];
    while (read(out[1], buf, sizeof buf) > 0) {
    }
  });
  ConnState c(out[0]);
  lineReader reader(in[0]);
  std::string text;
  for (auto _ : state) {
    reader.next(text);
    auto m = decodeMessage(text);
    dispatch(c, *m);
  }
  feeder.join();
  shutdown(out[0], SHUT_RDWR);
  drain.join();
  close(in[0]);
  close(in[1]);
  close(out[0]);
  close(out[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadDecodeDispatchPing);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
