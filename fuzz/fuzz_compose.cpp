// The Compose-file reader: any bytes give a table (perhaps empty), never a crash, with
// include lines that lead back to the same bytes ending after a bounded number of reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "keymap/compose.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int reads = 0;
  const qv::ComposeFileReader read = [&](const std::string&) -> std::optional<std::string> {
    ++reads;
    return text;
  };
  const qv::ComposeIncludeContext ctx{"/home/u", "/x11/en_US.UTF-8/Compose", "/x11"};
  const qv::ComposeTable table = qv::parseComposeText(text, ctx, read);
  if (reads > 32) std::abort();
  for (char32_t r : {U'é', U'~', U'ç', U'a'}) {
    for (const qv::DeadKeySequence& s : table.sequencesFor(r)) {
      if (s.dead.rfind("dead_", 0) != 0 || s.second.empty()) std::abort();
    }
  }
  // Compose-key sequences: non-empty, shortest first; the choice is one of them.
  for (char32_t r : {U'é', U'’', U'…', U'a'}) {
    const auto seqs = table.composeKeySequencesFor(r);
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      if (seqs[i].empty() || (i > 0 && seqs[i - 1].size() > seqs[i].size())) std::abort();
    }
    const auto chosen = qv::chooseComposeKeySequence(
        seqs, [](const std::string& k) -> std::optional<int> {
          if (k.size() > 1) return std::nullopt;
          return static_cast<int>(k.size());
        });
    if (chosen && std::find(seqs.begin(), seqs.end(), *chosen) == seqs.end()) std::abort();
  }
  return 0;
}
