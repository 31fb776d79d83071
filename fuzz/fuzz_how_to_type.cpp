// The layout tool's output parser: any output gives a key the device declares, or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "layout/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::uint16_t level3 : {std::uint16_t{0}, qv::kLayoutRightAlt}) {
    auto key = qv::parseHowToType(text, level3);
    if (key && (key->code < 1 || key->code > 255)) std::abort();
    // The third level appears only with the key that gives it.
    if (key && ((key->mods & qv::kLayoutModAltGr) != 0) != (key->level3Key != 0)) std::abort();
  }
  return 0;
}
