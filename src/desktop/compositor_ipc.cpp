// What sway's and Hyprland's IPC answer about keyboards, and sway's message framing. Every
// byte here comes from another program: a reply that is not what these compositors write is
// read as no answer, never trusted in part.
#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "desktop/desktop.h"

namespace qv {
namespace {

constexpr std::string_view kSwayMagic = "i3-ipc";
constexpr std::size_t kSwayHeader = kSwayMagic.size() + 8;

using Json = nlohmann::json;

std::optional<Json> parseJson(std::string_view text) {
  if (text.size() > kSwayIpcMaxPayload) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string textOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How Hyprland names a device: blanks and line breaks as '-', in lower case.
std::string hyprlandDeviceName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ' ' || c == '\n') c = '-';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

std::optional<CompositorKeyboard> swayKeyboardOf(std::string_view inputs, std::string_view ourName) {
  const std::optional<Json> j = parseJson(inputs);
  if (!j || !j->is_array()) return std::nullopt;
  // Every virtual keyboard a client adds (ours for keys of our own, a remote desktop's) has
  // this one identifier: none of them is the user's keyboard while a real one is there.
  constexpr std::string_view kVirtualKeyboard = "0:0:virtual_keyboard";
  std::optional<CompositorKeyboard> ours, named, namedVirtual, first;
  for (const Json& dev : *j) {
    if (!dev.is_object() || textOf(dev, "type") != "keyboard") continue;
    CompositorKeyboard k;
    k.id = textOf(dev, "identifier");
    if (k.id.empty()) continue;
    bool anyName = false;
    if (auto names = dev.find("xkb_layout_names"); names != dev.end() && names->is_array()) {
      for (const Json& n : *names) {
        // A keymap whose layout has no name (a virtual keyboard's own) answers null.
        k.layoutNames.push_back(n.is_string() ? n.get<std::string>() : std::string());
        anyName = anyName || !k.layoutNames.back().empty();
      }
    }
    if (auto idx = dev.find("xkb_active_layout_index");
        idx != dev.end() && idx->is_number_unsigned()) {
      k.active = idx->get<std::size_t>();
    }
    k.activeName = textOf(dev, "xkb_active_layout_name");
    k.ours = textOf(dev, "name") == ourName;
    if (k.ours && !ours) ours = k;
    const bool virtualKeyboard = k.id == kVirtualKeyboard;
    if (anyName && !virtualKeyboard && !named) named = k;
    if (anyName && virtualKeyboard && !namedVirtual) namedVirtual = k;
    if (!first) first = std::move(k);
  }
  if (ours) return ours;
  if (named) return named;
  if (namedVirtual) return namedVirtual;
  return first;
}

bool swayCommandSucceeded(std::string_view reply) {
  const std::optional<Json> j = parseJson(reply);
  if (!j || !j->is_array() || j->empty()) return false;
  return std::all_of(j->begin(), j->end(), [](const Json& r) {
    if (!r.is_object()) return false;
    auto ok = r.find("success");
    return ok != r.end() && ok->is_boolean() && ok->get<bool>();
  });
}

std::string swayIpcFrame(std::uint32_t type, std::string_view payload) {
  std::string out(kSwayMagic);
  const auto length = static_cast<std::uint32_t>(payload.size());
  char word[4];
  std::memcpy(word, &length, 4);
  out.append(word, 4);
  std::memcpy(word, &type, 4);
  out.append(word, 4);
  out.append(payload);
  return out;
}

Result<std::optional<SwayIpcMessage>> takeSwayIpcMessage(std::string& buffer) {
  const std::size_t have = std::min(buffer.size(), kSwayMagic.size());
  if (buffer.compare(0, have, kSwayMagic.substr(0, have)) != 0) {
    return Error{"not a sway IPC message"};
  }
  if (buffer.size() < kSwayHeader) return std::optional<SwayIpcMessage>{};
  std::uint32_t length = 0;
  SwayIpcMessage m;
  std::memcpy(&length, buffer.data() + kSwayMagic.size(), 4);
  std::memcpy(&m.type, buffer.data() + kSwayMagic.size() + 4, 4);
  if (length > kSwayIpcMaxPayload) return Error{"a sway IPC message over the size limit"};
  if (buffer.size() - kSwayHeader < length) return std::optional<SwayIpcMessage>{};
  m.payload = buffer.substr(kSwayHeader, length);
  buffer.erase(0, kSwayHeader + length);
  return std::optional<SwayIpcMessage>{std::move(m)};
}

std::optional<CompositorKeyboard> hyprlandKeyboardOf(std::string_view devices,
                                                     std::string_view ourName) {
  const std::optional<Json> j = parseJson(devices);
  if (!j || !j->is_object()) return std::nullopt;
  auto keyboards = j->find("keyboards");
  if (keyboards == j->end() || !keyboards->is_array()) return std::nullopt;
  const std::string ours = hyprlandDeviceName(ourName);
  std::optional<CompositorKeyboard> mine, main, first;
  for (const Json& dev : *keyboards) {
    if (!dev.is_object()) continue;
    CompositorKeyboard k;
    k.id = textOf(dev, "name");
    if (k.id.empty()) continue;
    k.names = KeymapNames{textOf(dev, "rules"), textOf(dev, "model"), textOf(dev, "layout"),
                          textOf(dev, "variant"), textOf(dev, "options")};
    k.activeName = textOf(dev, "active_keymap");
    k.ours = k.id == ours;
    auto m = dev.find("main");
    const bool isMain = m != dev.end() && m->is_boolean() && m->get<bool>();
    if (k.ours && !mine) mine = k;
    if (isMain && !main) main = k;
    if (!first) first = std::move(k);
  }
  if (mine) return mine;
  if (main) return main;
  return first;
}

std::vector<LayoutParts> layoutsOfKeymapNames(const std::vector<std::string>& names,
                                              const std::vector<RulesLayout>& rules) {
  std::vector<LayoutParts> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto it = std::find_if(rules.begin(), rules.end(),
                           [&](const RulesLayout& r) { return r.description == name; });
    if (it != rules.end()) {
      out.push_back(LayoutParts{it->layout, it->variant});
    } else {
      // Unnamed layouts are told apart by their place.
      out.push_back(LayoutParts{name.empty() ? "layout " + std::to_string(i + 1) : name, ""});
    }
  }
  return out;
}

}  // namespace qv
