// The command line: any argument list parses, asks for help, or is refused with an error line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NUL bytes separate the arguments, as in a process's argument block.
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) args.push_back(cur);
  const auto r = qv::parseOptions(qv::hostOptions(), args);
  if (r.outcome == qv::ParseOutcome::Error && r.error.empty()) std::abort();
  if (r.outcome == qv::ParseOutcome::Ok && r.options.rest.size() > args.size()) std::abort();
  return 0;
}
