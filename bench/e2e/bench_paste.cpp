// A long paste through the running host, paced for the readers of its device and unpaced:
//   - characters per second for a 2,000-character text (an English sentence repeated, 2,045
//     key presses): from sending the sealed "text" to the answer of the ping sent after it,
//     which the host gives once the text is on the device;
//   - the most records a reader that looks at the device once per 16 ms frame finds new at a
//     look (the kernel keeps at most 127 unread for each reader of this device);
//   - how long a word and a single key take to reach the device (to the answer of the ping
//     after them) after a quiet moment: pacing must add nothing there.
//
//   bench_e2e_paste [host binary] [--reps N]
//
// The host runs with a temporary configuration directory and a simulated input node; the
// unpaced host is the same binary with QUORVEL_SIM_UNPACED set. It advertises itself at
// start-up, so the program first moves itself into a private network namespace. Every loop is
// bounded in count; a stuck host ends the run by its read timeouts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "phone_client.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutSeconds = 60;
constexpr std::uintmax_t kRecord = 24;
constexpr auto kFrame = std::chrono::milliseconds(16);

std::string pasteText() {
  const std::string sentence = "The quick brown fox jumps over the lazy dog. ";
  std::string s;
  while (s.size() < 2000) s += sentence;
  return s.substr(0, 2000);
}

// The records US typing of `text` writes: a key down, a key up and a frame end per
// character, and a frame each for Shift's press and release around a capital.
std::uintmax_t recordsFor(const std::string& text) {
  std::uintmax_t n = 0;
  for (char ch : text) n += (ch >= 'A' && ch <= 'Z') ? 7 : 3;
  return n;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int fail(const char* what) {
  std::fprintf(stderr, "bench_e2e_paste: %s\n", what);
  return 1;
}

// A reader of the device that looks once per frame: the most records that were new at a look.
class FrameReader {
 public:
  explicit FrameReader(const bench::HostProcess& host) : host_(host) {
    thread_ = std::thread([this] {
      std::uintmax_t seen = host_.eventBytes();
      while (!stop_.load()) {
        std::this_thread::sleep_for(kFrame);
        const std::uintmax_t now = host_.eventBytes();
        most_ = std::max<std::uintmax_t>(most_, (now - seen) / kRecord);
        seen = now;
      }
    });
  }
  // Stops looking and returns the most found at one look.
  std::uintmax_t finish() {
    stop_ = true;
    thread_.join();
    return most_;
  }

 private:
  const bench::HostProcess& host_;
  std::atomic<bool> stop_{false};
  std::uintmax_t most_ = 0;  // written by the thread only, read after join
  std::thread thread_;
};

struct Figures {
  double charsPerSecond = 0;   // best of the repetitions
  std::uintmax_t mostPerFrame = 0;  // most of the repetitions
  double wordUs = 0, keyUs = 0;     // medians
};

class Run {
 public:
  Run(bench::HostProcess& host, bench::Conn& c, bench::Session& s) : host_(host), c_(c), s_(s) {}

  // Sends the sealed frames and a ping; the seconds to the answer, or a negative value when it
  // was not a pong or the device did not get exactly `records` records before it.
  double timed(const std::vector<Frame>& frames, std::uintmax_t records) {
    std::string out;
    for (const Frame& f : frames) out += bench::sealLine(s_, encodeFrame(f));
    out += bench::sealLine(s_, R"({"t":"ping"})");
    const std::uintmax_t before = host_.eventBytes();
    const auto start = Clock::now();
    if (!c_.writeAll(out)) return -1;
    std::string answer;
    if (!c_.readLine(answer)) return -1;
    const double seconds = secondsSince(start);
    auto opened = qv1OpenCounted(answer, s_.keyIn.bytes(), kQv1PrefixHostToPhone, s_.recvCounter);
    if (!opened || std::string(opened->begin(), opened->end()) != R"({"t":"pong"})") return -1;
    if (host_.eventBytes() - before != records * kRecord) return -1;
    return seconds;
  }

 private:
  bench::HostProcess& host_;
  bench::Conn& c_;
  bench::Session& s_;
};

bool measure(const std::string& binary, bool paced, int reps, Figures& out) {
  bench::HostOptions opts;
  opts.binary = binary;
  opts.dirPrefix = "qv-bench-paste";
  opts.stopSignal = SIGKILL;
  if (!paced) opts.extraEnv = {"QUORVEL_SIM_UNPACED=1"};
  bench::HostProcess host(opts);
  if (!host.start()) return fail("could not start the host"), false;
  bench::Phone phone("bench-paste-phone", "Paste Bench");
  if (!bench::pair(phone, host, kReadTimeoutSeconds)) return fail("pairing refused"), false;
  bench::Conn c(host.port(), kReadTimeoutSeconds);
  bench::Session s;
  if (!c.ok() || !bench::openSession(phone, c, s)) return fail("session refused"), false;
  Run run(host, c, s);

  const std::string text = pasteText();
  for (int rep = 0; rep < reps; ++rep) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a quiet moment first
    FrameReader reader(host);
    const double seconds = run.timed({Frame{{"t", std::string("text")}, {"s", text}}}, recordsFor(text));
    const std::uintmax_t most = reader.finish();
    if (seconds <= 0) return fail("the paste was not typed whole before the pong"), false;
    out.charsPerSecond = std::max(out.charsPerSecond, static_cast<double>(text.size()) / seconds);
    out.mostPerFrame = std::max(out.mostPerFrame, most);
  }

  // A word as phones send it (a "text" with a space after it) and a single key, each after a
  // quiet moment as when a person types.
  const std::string word = "Hello ";
  std::vector<double> wordUs, keyUs;
  for (int i = 0; i < 20 * reps; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const double w = run.timed({Frame{{"t", std::string("text")}, {"s", word}}}, recordsFor(word));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const double k = run.timed({Frame{{"t", std::string("key")}, {"c", std::string("x")}}}, 3);
    if (w <= 0 || k <= 0) return fail("a word or a key was not typed before the pong"), false;
    wordUs.push_back(w * 1e6);
    keyUs.push_back(k * 1e6);
  }
  out.wordUs = median(wordUs);
  out.keyUs = median(keyUs);
  return true;
}

int run(const std::string& binary, int reps) {
  Figures paced, unpaced;
  if (!measure(binary, true, reps, paced) || !measure(binary, false, reps, unpaced)) return 1;
  std::printf("\n%-58s %12s %12s %s\n", "figure", "paced", "unpaced", "goal (paced)");
  std::printf("%-58s %10.0f/s %10.0f/s %s\n", "2,000-character paste, characters per second (best)",
              paced.charsPerSecond, unpaced.charsPerSecond, ">= 500/s");
  std::printf("%-58s %12ju %12ju %s\n", "most records new at one look, reader once per 16 ms",
              paced.mostPerFrame, unpaced.mostPerFrame, "<= 127 (the kernel's ring keeps 127)");
  std::printf("%-58s %10.0fus %10.0fus %s\n", "a word (\"Hello \") to the device, median", paced.wordUs,
              unpaced.wordUs, "no added delay");
  std::printf("%-58s %10.0fus %10.0fus %s\n", "a single key to the device, median", paced.keyUs, unpaced.keyUs,
              "no added delay");
  std::printf("(%d pastes and %d words and keys each way; times to the answer of a ping sent after them)\n",
              reps, 20 * reps);
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  if (!qv::bench::enterPrivateNetns("bench_e2e_paste", argc, argv)) return 1;
  std::string binary = qv::bench::defaultHostBinary();
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) reps = std::clamp(std::atoi(argv[++i]), 1, 20);
    else if (a[0] != '-') binary = a;
  }
  return qv::run(binary, reps);
}
