// The sealed-line opener: arbitrary line text is refused without harm, and any message sealed
// for the phone-to-host direction opens back to exactly itself, only with its own counter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv1/qv1.h"

namespace {
const qv::Bytes kKey(32, 0x42);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint64_t counter = 0;
  auto opened = qv::qv1OpenCounted(text, kKey, qv::kQv1PrefixPhoneToHost, counter);
  if (!opened && counter != 0) std::abort();  // a failed open never advances the counter

  std::uint64_t sendCounter = 7;
  auto line = qv::qv1SealCounted(qv::ByteView(data, size), kKey, qv::kQv1PrefixPhoneToHost, sendCounter);
  if (!line || sendCounter != 8) std::abort();
  std::uint64_t recvCounter = 7;
  auto back = qv::qv1OpenCounted(*line, kKey, qv::kQv1PrefixPhoneToHost, recvCounter);
  if (!back || recvCounter != 8 || *back != qv::Bytes(data, data + size)) std::abort();
  std::uint64_t wrongDirection = 7;
  if (qv::qv1OpenCounted(*line, kKey, qv::kQv1PrefixHostToPhone, wrongDirection)) std::abort();
  return 0;
}
