// The xkb options a user gives on the command line or in the environment: every input is
// either refused or gives a comma-separated list of group:name items without blanks or
// empty items, which reads back as itself. The same bytes read as a rules listing give only
// names without blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keymap/keymap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : qv::optionsOfRulesList(text)) {
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) std::abort();
  }
  const qv::Result<std::string> got = qv::parseXkbOptions(text);
  if (!got) {
    if (got.error().text.empty()) std::abort();
    return 0;
  }
  const std::string& list = *got;
  if (!list.empty() && (list.front() == ',' || list.back() == ',')) std::abort();
  if (list.find(",,") != std::string::npos || list.find_first_of(" \t") != std::string::npos)
    std::abort();
  const qv::Result<std::string> again = qv::parseXkbOptions(list);
  if (!again || *again != list) std::abort();
  return 0;
}
