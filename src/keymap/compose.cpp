#include "keymap/compose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kSystemDir = "/usr/share/X11/locale";
constexpr std::string_view kFallbackLocale = "en_US.UTF-8";
// Include lines nest at most this deep, and one table reads at most this many files, so a
// file that includes itself (even several times per level) ends quickly.
constexpr int kMaxIncludeDepth = 5;
constexpr int kMaxIncludedFiles = 32;
// A Compose file of the system is about 600 KiB; anything far larger is not one.
constexpr off_t kMaxFileSize = 8 << 20;

// Dead keys that have two names for one keysym; sequences are kept under one name so
// that a later line with the other name overrides an earlier one, as it does for
// applications, which compare keysyms, not names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDeadAliases{{
    {"dead_perispomeni", "dead_tilde"},
    {"dead_psili", "dead_abovecomma"},
    {"dead_dasia", "dead_abovereversedcomma"},
    {"dead_small_schwa", "dead_schwa"},
    {"dead_capital_schwa", "dead_SCHWA"},
}};

std::string canonicalKeysym(std::string_view name) {
  for (const auto& [alias, canonical] : kDeadAliases) {
    if (name == alias) return std::string(canonical);
  }
  return std::string(name);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over one line of the file.
class LineScanner {
 public:
  explicit LineScanner(std::string_view line) : s_(line) {}

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  // True at the end of the line or at a comment.
  bool atEnd() {
    skipSpace();
    return i_ >= s_.size() || s_[i_] == '#';
  }
  bool peek(char c) {
    skipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // A bare word of name characters (a keyword or a modifier name).
  std::optional<std::string_view> word() {
    skipSpace();
    const size_t start = i_;
    while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return s_.substr(start, i_ - start);
  }
  // "<name>"
  std::optional<std::string_view> keysym() {
    if (!take('<')) return std::nullopt;
    const size_t start = i_;
    while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
    if (i_ == start || i_ >= s_.size() || s_[i_] != '>') return std::nullopt;
    const std::string_view name = s_.substr(start, i_ - start);
    ++i_;
    return name;
  }
  // A double-quoted string with the escapes \\ \" \n \r \t, octal \ooo and hex \xhh.
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'x':
        case 'X': {
          int v = 0, digits = 0;
          while (digits < 2 && i_ < s_.size() && hexValue(s_[i_]) >= 0) {
            v = v * 16 + hexValue(s_[i_++]);
            ++digits;
          }
          if (digits == 0 || v == 0) return std::nullopt;
          out.push_back(static_cast<char>(v));
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0', digits = 1;
            while (digits < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7') {
              v = v * 8 + (s_[i_++] - '0');
              ++digits;
            }
            if (v == 0 || v > 0xFF) return std::nullopt;
            out.push_back(static_cast<char>(v));
            break;
          }
          return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote on this line
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool isModifierWord(std::string_view w) {
  return w == "None" || w == "Ctrl" || w == "Lock" || w == "Caps" || w == "Shift" ||
         w == "Alt" || w == "Meta";
}

// One production "<a> <b> ... : "text" keysym", or an include line.
struct Line {
  std::vector<std::string> sequence;
  std::optional<std::string> text;  // empty when the line gives only a keysym
  std::optional<std::string> include;
};

std::optional<Line> parseLine(std::string_view raw) {
  LineScanner sc(raw);
  if (sc.atEnd()) return std::nullopt;
  Line line;
  if (!sc.peek('<') && !sc.peek('!') && !sc.peek('~')) {
    const std::optional<std::string_view> w = sc.word();
    if (w && *w == "include") {
      line.include = sc.quoted();
      if (!line.include || !sc.atEnd()) return std::nullopt;
      return line;
    }
    if (!w || !isModifierWord(*w)) return std::nullopt;
  }
  // Modifier conditions before the keys are read and not kept: the host presses no
  // modifier of its own during a sequence, and applications ignore them as well.
  for (;;) {
    if (sc.peek('<')) {
      const std::optional<std::string_view> k = sc.keysym();
      if (!k) return std::nullopt;
      line.sequence.push_back(canonicalKeysym(*k));
      continue;
    }
    if (sc.take('!') || sc.take('~')) continue;
    if (sc.peek(':')) break;
    const std::optional<std::string_view> w = sc.word();
    if (!w || !isModifierWord(*w)) return std::nullopt;
  }
  if (line.sequence.empty() || !sc.take(':')) return std::nullopt;
  if (sc.peek('"')) {
    line.text = sc.quoted();
    if (!line.text) return std::nullopt;
  }
  bool keysymResult = false;
  if (!sc.atEnd()) {
    if (!sc.word()) return std::nullopt;
    keysymResult = true;
  }
  if (!sc.atEnd()) return std::nullopt;
  if (!line.text && !keysymResult) return std::nullopt;
  return line;
}

std::string substituteInclude(std::string_view path, const ComposeIncludeContext& ctx,
                              bool& ok) {
  std::string out;
  ok = true;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (++i >= path.size()) {
      ok = false;
      break;
    }
    switch (path[i]) {
      case '%': out.push_back('%'); break;
      case 'H': ok = !ctx.home.empty(); out += ctx.home; break;
      case 'L': ok = !ctx.localeFile.empty(); out += ctx.localeFile; break;
      case 'S': ok = !ctx.systemDir.empty(); out += ctx.systemDir; break;
      default: ok = false;
    }
    if (!ok) break;
  }
  return out;
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The right-hand word of the first line whose left-hand word (a trailing ":" ignored) is
// `key` (leftToRight), or the left-hand word of the first line whose right-hand word is
// `key` (otherwise). Used for locale.alias (alias -> locale) and compose.dir (file <- locale).
std::optional<std::string> lookupPairFile(std::string_view text, std::string_view key,
                                          bool leftToRight) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::string_view words[2];
    int n = 0;
    size_t i = 0;
    while (n < 3) {
      while (i < line.size() && (isSpace(line[i]) || line[i] == '\n')) ++i;
      if (i >= line.size()) break;
      const size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (n < 2) words[n] = line.substr(start, i - start);
      ++n;
    }
    if (n != 2) continue;
    std::string_view left = words[0];
    if (!left.empty() && left.back() == ':') left.remove_suffix(1);
    if (left.empty()) continue;
    if (leftToRight && left == key) return std::string(words[1]);
    if (!leftToRight && words[1] == key) return std::string(left);
  }
  return std::nullopt;
}

}  // namespace

// Collects the productions of a file and its includes into a tree of key sequences, with
// the rules applications follow: a later line replaces an earlier one for the same
// sequence, a line whose sequence starts with a complete earlier sequence turns that one
// into a mere start, and a line whose sequence is the start of an earlier longer one is
// passed over.
class ComposeBuilder {
 public:
  ComposeBuilder(const ComposeIncludeContext& ctx, const ComposeFileReader& read)
      : ctx_(ctx), read_(read) {
    nodes_.emplace_back();
  }

  void addText(std::string_view text, int depth) {
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view raw = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      const std::optional<Line> line = parseLine(raw);
      if (!line) continue;
      if (line->include) {
        include(*line->include, depth);
      } else {
        add(line->sequence, line->text);
      }
    }
  }

  ComposeTable finish() {
    ComposeTable table;
    struct Found {
      std::uint32_t order;
      char32_t r;
      DeadKeySequence seq;
    };
    std::vector<Found> found;
    for (const auto& [dead, deadIndex] : nodes_[0].children) {
      if (dead.rfind("dead_", 0) != 0) continue;
      for (const auto& [second, index] : nodes_[deadIndex].children) {
        const Node& n = nodes_[index];
        if (!n.leaf || !n.text || !isValidUtf8(*n.text)) continue;
        const std::vector<char32_t> runes = decodeRunes(*n.text);
        if (runes.size() != 1) continue;
        found.push_back({n.order, runes[0], {dead, second}});
      }
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.order < b.order; });
    for (Found& f : found) table.byResult_[f.r].push_back(std::move(f.seq));
    collectComposeKey(table);
    return table;
  }

 private:
  struct Node {
    std::map<std::string, std::uint32_t> children;
    bool leaf = false;
    std::optional<std::string> text;
    std::uint32_t order = 0;
  };

  // Every complete sequence under Multi_key that gives one character, per character
  // shortest first and in file order among equals.
  void collectComposeKey(ComposeTable& table) const {
    const auto start = nodes_[0].children.find("Multi_key");
    if (start == nodes_[0].children.end()) return;
    struct Found {
      std::uint32_t order;
      char32_t r;
      std::vector<std::string> seq;
    };
    std::vector<Found> found;
    std::vector<std::string> path;
    // Depth-first with an explicit stack of (node, next child), so a deep file cannot
    // exhaust the thread's stack.
    std::vector<std::pair<std::uint32_t, std::map<std::string, std::uint32_t>::const_iterator>>
        stack{{start->second, nodes_[start->second].children.begin()}};
    while (!stack.empty()) {
      auto& [index, next] = stack.back();
      if (next == nodes_[index].children.end()) {
        stack.pop_back();
        if (!path.empty()) path.pop_back();
        continue;
      }
      const auto& [name, child] = *next++;
      const Node& n = nodes_[child];
      path.push_back(name);
      if (n.leaf) {
        if (n.text && isValidUtf8(*n.text)) {
          const std::vector<char32_t> runes = decodeRunes(*n.text);
          if (runes.size() == 1) found.push_back({n.order, runes[0], path});
        }
        path.pop_back();
        continue;
      }
      stack.emplace_back(child, n.children.begin());
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.order < b.order; });
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return a.seq.size() < b.seq.size();
    });
    for (Found& f : found) table.byComposeKey_[f.r].push_back(std::move(f.seq));
  }

  void include(const std::string& raw, int depth) {
    if (depth >= kMaxIncludeDepth || includedFiles_ >= kMaxIncludedFiles) return;
    bool ok = false;
    const std::string path = substituteInclude(raw, ctx_, ok);
    if (!ok || path.empty()) return;
    ++includedFiles_;
    const std::optional<std::string> text = read_ ? read_(path) : std::nullopt;
    if (text) addText(*text, depth + 1);
  }

  void add(const std::vector<std::string>& seq, const std::optional<std::string>& text) {
    std::uint32_t node = 0;
    for (size_t i = 0; i < seq.size(); ++i) {
      std::uint32_t child;
      auto it = nodes_[node].children.find(seq[i]);
      if (it == nodes_[node].children.end()) {
        child = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_[node].children.emplace(seq[i], child);
      } else {
        child = it->second;
      }
      const bool last = i + 1 == seq.size();
      if (!last && nodes_[child].leaf) {
        nodes_[child].leaf = false;  // a longer sequence now starts here
        nodes_[child].text.reset();
      }
      if (last) {
        if (!nodes_[child].leaf && !nodes_[child].children.empty()) return;
        nodes_[child].leaf = true;
        nodes_[child].text = text;
        nodes_[child].order = order_++;
      }
      node = child;
    }
  }

  const ComposeIncludeContext& ctx_;
  const ComposeFileReader& read_;
  std::vector<Node> nodes_;
  std::uint32_t order_ = 0;
  int includedFiles_ = 0;
};

std::vector<DeadKeySequence> ComposeTable::sequencesFor(char32_t r) const {
  auto it = byResult_.find(r);
  if (it == byResult_.end()) return {};
  return it->second;
}

std::vector<std::vector<std::string>> ComposeTable::composeKeySequencesFor(char32_t r) const {
  auto it = byComposeKey_.find(r);
  if (it == byComposeKey_.end()) return {};
  return it->second;
}

std::optional<std::vector<std::string>> chooseComposeKeySequence(
    const std::vector<std::vector<std::string>>& sequences, const KeysymModifierCount& modifiers) {
  const std::vector<std::string>* best = nullptr;
  int bestModifiers = 0;
  for (const std::vector<std::string>& seq : sequences) {
    if (best != nullptr && seq.size() > best->size()) break;  // only longer ones follow
    int total = 0;
    bool typeable = true;
    for (const std::string& keysym : seq) {
      const std::optional<int> n = modifiers ? modifiers(keysym) : std::nullopt;
      if (!n) {
        typeable = false;
        break;
      }
      total += *n;
    }
    if (typeable && (best == nullptr || total < bestModifiers)) {
      best = &seq;
      bestModifiers = total;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

ComposeTable parseComposeText(std::string_view text, const ComposeIncludeContext& context,
                              const ComposeFileReader& read) {
  ComposeBuilder builder(context, read);
  builder.addText(text, 0);
  return builder.finish();
}

std::string composeLocaleFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (std::optional<std::string> v = envValue(name)) return *v;
  }
  return "C";
}

std::optional<std::string> composeFileForLocale(const std::string& systemDir,
                                                const std::string& locale,
                                                const ComposeFileReader& read) {
  // The C locale's own entry names a Latin-1 file; applications take the UTF-8 table.
  const std::string wanted =
      (locale == "C" || locale == "POSIX") ? std::string(kFallbackLocale) : locale;
  const std::optional<std::string> dir = read(systemDir + "/compose.dir");
  if (!dir) return std::nullopt;
  std::optional<std::string> file;
  if (const std::optional<std::string> aliases = read(systemDir + "/locale.alias")) {
    if (std::optional<std::string> full = lookupPairFile(*aliases, wanted, true)) {
      file = lookupPairFile(*dir, *full, false);
    }
  }
  if (!file) file = lookupPairFile(*dir, wanted, false);
  if (!file) return std::nullopt;
  if (!file->empty() && file->front() == '/') return file;
  return systemDir + "/" + *file;
}

std::optional<ComposeTable> loadComposeTable(const ComposeFileReader& read) {
  ComposeIncludeContext ctx;
  ctx.systemDir = envValue("XLOCALEDIR").value_or(std::string(kSystemDir));
  ctx.home = envValue("HOME").value_or("");
  const std::string locale = composeLocaleFromEnvironment();
  ctx.localeFile = composeFileForLocale(ctx.systemDir, locale, read).value_or("");

  std::vector<ComposeOrigin> candidates;
  if (std::optional<std::string> f = envValue("XCOMPOSEFILE")) candidates.push_back({*f, ""});
  if (std::optional<std::string> xdg = envValue("XDG_CONFIG_HOME")) {
    candidates.push_back({*xdg + "/XCompose", ""});
  } else if (!ctx.home.empty()) {
    candidates.push_back({ctx.home + "/.config/XCompose", ""});
  }
  if (!ctx.home.empty()) candidates.push_back({ctx.home + "/.XCompose", ""});
  if (!ctx.localeFile.empty()) candidates.push_back({ctx.localeFile, locale});
  if (std::optional<std::string> f =
          composeFileForLocale(ctx.systemDir, std::string(kFallbackLocale), read)) {
    candidates.push_back({*f, std::string(kFallbackLocale)});
  }
  for (const ComposeOrigin& c : candidates) {
    const std::optional<std::string> text = read(c.path);
    if (!text) continue;
    if (c.locale == kFallbackLocale && ctx.localeFile.empty()) ctx.localeFile = c.path;
    ComposeTable table = parseComposeText(*text, ctx, read);
    table.origin = c;
    return table;
  }
  return std::nullopt;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileSize)) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace qv
