// The line decoder: any bytes a phone sends must decode or be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conn/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = qv::decodeMessage(line);
  if (m) {
    // Whatever decoded is a record of well-formed texts.
    volatile std::size_t sink = m->T.size() + m->S.size() + m->C.size();
    (void)sink;
  }
  return 0;
}
