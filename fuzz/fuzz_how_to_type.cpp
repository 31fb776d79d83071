// The layout tool's output parser: any output gives a key the device declares, or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "layout/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = qv::parseHowToType(text);
  if (key && (key->code < 1 || key->code > 255)) std::abort();
  return 0;
}
