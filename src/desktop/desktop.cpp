#include "desktop/desktop.h"

#include <cstdlib>
#include <map>

#include "keymap/compose.h"

namespace qv {
namespace {

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool shellBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool shellNameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (!first && c >= '0' && c <= '9');
}

// One shell word starting at s[i] (quotes removed, escapes applied), ending at an unquoted
// blank, ';' or the end of the line. Empty when the word needs the shell to expand something
// ($, `) or its quotes are not closed: such a value cannot be known without running it.
std::optional<std::string> shellWord(std::string_view line, size_t& i) {
  std::string out;
  while (i < line.size()) {
    const char c = line[i];
    if (shellBlank(c) || c == ';') break;
    if (c == '$' || c == '`') return std::nullopt;
    if (c == '\\') {
      if (i + 1 < line.size()) out += line[i + 1];
      i += 2;
      continue;
    }
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out += line.substr(i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        const char d = line[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
          out += line[i + 1];
          i += 2;
          continue;
        }
        out += d;
        ++i;
      }
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// The value of a "[Group]" header line, or empty when the line is not one.
std::optional<std::string_view> iniGroup(std::string_view line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return line.substr(1, line.size() - 2);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (shellBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (shellBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Lines of a text, '\n'-separated.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// console-setup's file: one backend that never switches and reads the file again whenever
// it is asked (the file changes only when the administrator reconfigures the console).
class ConsoleLayouts final : public LayoutDesktop {
 public:
  explicit ConsoleLayouts(std::string path) : path_(std::move(path)) {}
  std::string source() const override { return path_; }
  LayoutSetup current() override {
    LayoutSetup out;
    const std::optional<std::string> text = readSmallFile(path_);
    if (!text) return out;
    const std::optional<KeymapNames> names = parseConsoleKeyboard(*text);
    if (!names) return out;
    out.layouts = layoutsFromLists(names->layout, names->variant);
    if (out.layouts.empty()) return out;
    out.keymap = KeymapSource{*names, path_};
    return out;
  }
  void watch(std::function<void()>) override {}

 private:
  std::string path_;
};

}  // namespace

std::vector<LayoutParts> layoutsFromLists(std::string_view layouts, std::string_view variants) {
  const std::vector<std::string_view> ls = splitOn(layouts, ',');
  const std::vector<std::string_view> vs =
      variants.empty() ? std::vector<std::string_view>{} : splitOn(variants, ',');
  std::vector<LayoutParts> out;
  for (size_t i = 0; i < ls.size(); ++i) {
    const std::string_view l = trimBlanks(ls[i]);
    if (l.empty()) return {};  // a gap would shift every later group
    out.push_back(LayoutParts{std::string(l), i < vs.size() ? std::string(trimBlanks(vs[i])) : ""});
  }
  return out;
}

std::optional<KeymapNames> parseConsoleKeyboard(std::string_view text) {
  std::map<std::string, std::string, std::less<>> vars;
  forEachLine(text, [&](std::string_view line) {
    size_t i = 0;
    for (;;) {
      while (i < line.size() && (shellBlank(line[i]) || line[i] == ';')) ++i;
      if (i >= line.size() || line[i] == '#') return;
      // "export NAME=value" assigns as well.
      if (line.compare(i, 7, "export ") == 0) i += 7;
      while (i < line.size() && shellBlank(line[i])) ++i;
      const size_t nameAt = i;
      while (i < line.size() && shellNameChar(line[i], i == nameAt)) ++i;
      if (i == nameAt || i >= line.size() || line[i] != '=') return;  // not an assignment
      const std::string name(line.substr(nameAt, i - nameAt));
      ++i;
      std::optional<std::string> value = shellWord(line, i);
      if (!value) return;
      vars[name] = std::move(*value);
    }
  });
  auto get = [&](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  KeymapNames out;
  out.model = get("XKBMODEL");
  out.layout = get("XKBLAYOUT");
  out.variant = get("XKBVARIANT");
  out.options = get("XKBOPTIONS");
  if (layoutsFromLists(out.layout, out.variant).empty()) return std::nullopt;
  return out;
}

std::optional<KeymapNames> parseKxkbrc(std::string_view text) {
  bool inLayout = false;
  KeymapNames out;
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view line = trimBlanks(raw);
    if (line.empty() || line.front() == '#') return;
    if (std::optional<std::string_view> group = iniGroup(line)) {
      inLayout = *group == "Layout";
      return;
    }
    if (!inLayout) return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = trimBlanks(line.substr(0, eq));
    const std::string value(trimBlanks(line.substr(eq + 1)));
    if (key == "LayoutList") out.layout = value;
    else if (key == "VariantList") out.variant = value;
    else if (key == "Options") out.options = value;
    else if (key == "Model") out.model = value;
  });
  if (layoutsFromLists(out.layout, out.variant).empty()) return std::nullopt;
  return out;
}

std::vector<LayoutParts> kdeLayoutsWithVariants(const std::vector<std::string>& kwinNames,
                                                const KeymapNames& kxkbrc) {
  const std::vector<LayoutParts> configured = layoutsFromLists(kxkbrc.layout, kxkbrc.variant);
  std::vector<LayoutParts> out;
  std::map<std::string, size_t> seen;  // layout name -> occurrences taken so far
  for (const std::string& name : kwinNames) {
    size_t nth = seen[name]++;
    LayoutParts l{name, ""};
    for (const LayoutParts& c : configured) {
      if (c.layout != name) continue;
      if (nth-- == 0) {
        l.variant = c.variant;
        break;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

KeymapNames keymapNamesOf(const std::vector<LayoutParts>& layouts, std::string options,
                          std::string model) {
  KeymapNames out;
  bool anyVariant = false;
  for (const LayoutParts& l : layouts) {
    if (!out.layout.empty()) {
      out.layout += ',';
      out.variant += ',';
    }
    out.layout += l.layout;
    out.variant += l.variant;
    anyVariant = anyVariant || !l.variant.empty();
  }
  if (!anyVariant) out.variant.clear();
  out.options = std::move(options);
  out.model = std::move(model);
  return out;
}

std::unique_ptr<LayoutDesktop> openConsoleLayouts(const std::string& path) {
  auto d = std::make_unique<ConsoleLayouts>(path);
  if (d->current().layouts.empty()) return nullptr;
  return d;
}

std::vector<LayoutParts> layoutsFromRulesNames(std::string_view value) {
  const std::vector<std::string_view> fields = splitOn(value, '\0');
  if (fields.size() < 3 || fields[2].empty()) return {};
  const std::vector<std::string_view> layouts = splitOn(fields[2], ',');
  const std::vector<std::string_view> variants =
      fields.size() > 3 ? splitOn(fields[3], ',') : std::vector<std::string_view>{};
  std::vector<LayoutParts> out;
  for (size_t i = 0; i < layouts.size(); ++i) {
    if (layouts[i].empty()) return {};  // a gap would shift every later group
    out.push_back(LayoutParts{std::string(layouts[i]),
                              i < variants.size() ? std::string(variants[i]) : std::string()});
  }
  return out;
}

KeymapNames keymapNamesFromRulesNames(std::string_view value) {
  const std::vector<std::string_view> fields = splitOn(value, '\0');
  KeymapNames out;
  std::string* into[] = {&out.rules, &out.model, &out.layout, &out.variant, &out.options};
  for (size_t i = 0; i < fields.size() && i < 5; ++i) *into[i] = std::string(fields[i]);
  return out;
}

std::unique_ptr<LayoutDesktop> openDesktopLayouts() {
  using Opener = std::unique_ptr<LayoutDesktop> (*)();
  const bool wayland = set("WAYLAND_DISPLAY");
  const std::vector<Opener> x11First = {openX11Desktop, openKdeLayouts, openGnomeLayouts,
                                        [] { return openConsoleLayouts(); }};
  const std::vector<Opener> compositorFirst = {openKdeLayouts, openGnomeLayouts,
                                               openWaylandLayouts, openX11Layouts,
                                               [] { return openConsoleLayouts(); }};
  for (Opener open : wayland ? compositorFirst : x11First) {
    if (std::unique_ptr<LayoutDesktop> d = open()) return d;
  }
  return nullptr;
}

std::string layoutPartsName(const LayoutParts& l) {
  return l.variant.empty() ? l.layout : l.layout + "(" + l.variant + ")";
}

std::string joinLayoutNames(const std::vector<LayoutParts>& layouts) {
  std::string out;
  for (const LayoutParts& l : layouts) {
    if (!out.empty()) out += ',';
    out += layoutPartsName(l);
  }
  return out;
}

std::string LayoutDesktop::noOwnKeysReason() const {
  const std::string name = source();
  if (name.rfind("GNOME", 0) == 0) return "GNOME on Wayland offers no way";
  if (name.rfind("KDE", 0) == 0) return "KDE on Wayland offers no way";
  if (name.rfind("Wayland compositor", 0) == 0) return "this Wayland compositor offers no way";
  if (name.rfind("X11", 0) == 0) return "the X server offers no way";
  return "the console offers no way";
}

std::string outsideKeymapWay(const LayoutDesktop* desktop, const OwnKeys* keys) {
  if (keys != nullptr) return keys->way();
  return "stand-ins only (" +
         // Without a desktop (a pinned layout, or none answered) nothing says whose keymap our
         // keys would join.
         (desktop != nullptr ? desktop->noOwnKeysReason() : std::string("no desktop is followed")) +
         ")";
}

}  // namespace qv
