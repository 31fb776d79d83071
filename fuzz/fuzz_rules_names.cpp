// The X server's rules names property (any X client may write it): every value gives a list
// of layouts with no empty name, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  for (const qv::LayoutParts& l : qv::layoutsFromRulesNames(value)) {
    if (l.layout.empty() || l.layout.find(',') != std::string::npos) std::abort();
  }
  return 0;
}
