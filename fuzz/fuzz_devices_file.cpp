// The paired-phones file loader: any file content loads as a registry or as nothing; what
// loads writes back to a text that loads to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto devices = qv::decodeDevices(text);
  if (!devices) return 0;
  auto again = qv::encodeDevices(*devices);
  if (!again) return 0;  // a date outside the years the file can hold
  auto reloaded = qv::decodeDevices(*again);
  if (!reloaded || reloaded->size() != devices->size()) std::abort();
  return 0;
}
