// What a Wayland compositor's IPC sends back (sway's framed messages and JSON replies,
// Hyprland's device list) and the rules listing that names a keymap's layouts: any bytes are
// read as an answer or as none, a keyboard read always has the identifier that a switch would
// name, and the framing takes off exactly one whole message at a time. A keymap a compositor
// hands out is told apart as our virtual keyboard's or not without reading past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/desktop.h"
#include "desktop/virtual_keyboard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = qv::swayKeyboardOf(text, "Quorvel Virtual Input"); k && k->id.empty()) std::abort();
  if (auto k = qv::hyprlandKeyboardOf(text, "Quorvel Virtual Input"); k && k->id.empty()) std::abort();
  (void)qv::swayCommandSucceeded(text);
  (void)qv::isOwnKeysKeymap(text);

  std::string buffer(text);
  for (;;) {
    const std::size_t before = buffer.size();
    qv::Result<std::optional<qv::SwayIpcMessage>> m = qv::takeSwayIpcMessage(buffer);
    if (!m || !*m) break;
    if (buffer.size() + 14 + (*m)->payload.size() != before) std::abort();
    if ((*m)->payload.size() > qv::kSwayIpcMaxPayload) std::abort();
  }

  std::vector<std::string> names;
  for (const qv::RulesLayout& r : qv::layoutsOfRulesList(text)) {
    if (r.layout.empty()) std::abort();
    names.push_back(r.description);
  }
  const std::vector<qv::RulesLayout> rules = qv::layoutsOfRulesList(text);
  if (qv::layoutsOfKeymapNames(names, rules).size() != names.size()) std::abort();
  return 0;
}
