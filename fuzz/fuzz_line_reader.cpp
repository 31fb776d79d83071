// The connection's line reader over a real socket, with an admission ticket whose free line
// size and shared allowance are small: any bytes a peer sends split into exactly the lines a
// plain splitter finds, or into a prefix of them when the allowance runs out, and the
// allowance is never overdrawn and always given back.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "conn/admission.h"
#include "conn/connection.h"

namespace {

std::vector<std::string> reference(const std::string& stream) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < stream.size()) {
    std::size_t nl = stream.find('\n', start);
    const bool terminated = nl != std::string::npos;
    if (!terminated) nl = stream.size();
    std::string line = stream.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = terminated ? nl + 1 : nl;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The admission's closing lines are not what is checked here.
  static const bool quiet = [] {
    qv::setLogSinkForTest([](std::string_view, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  static const std::size_t kFree[] = {1, 16, 64, 4096};
  static const std::size_t kShared[] = {0, 48, 1024, 1 << 20};
  qv::AdmissionLimits limits;
  limits.freeLineBytes = kFree[data[0] & 3];
  limits.sharedLineBytes = kShared[(data[0] >> 2) & 3];
  const bool session = (data[0] & 16) != 0;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  qv::Admission admission(limits);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < stream.size()) {
      const ssize_t n = ::send(sv[1], stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  sockaddr_storage peer{};
  peer.ss_family = AF_INET;
  std::vector<std::string> got;
  {
    auto ticket = admission.admit(sv[0], peer);
    if (session) ticket->phaseChanged(qv::phaseOpen);
    qv::lineReader reader(sv[0], ticket.get(), ticket->freeLineBytes());
    std::string line;
    while (reader.next(line)) {
      got.push_back(line);
      if (admission.sharedLineBytesInUse() > limits.sharedLineBytes) std::abort();
    }
    const std::vector<std::string> want = reference(stream);
    if (got.size() > want.size()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != want[i]) std::abort();
    }
    if (reader.ended() != qv::lineReader::End::refused && got.size() != want.size()) std::abort();
    if (reader.ended() == qv::lineReader::End::refused && session) std::abort();
    ::shutdown(sv[0], SHUT_RDWR);
  }
  if (admission.sharedLineBytesInUse() != 0 || admission.counted() != 0) std::abort();
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
