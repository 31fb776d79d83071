#include "layout/layout.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <set>
#include <unordered_set>
#include <utility>

#include <utf8proc.h>

#include "base/log.h"
#include "base/runner.h"
#include "base/utf8.h"
#include "layout/desktop.h"
#include "keymap/compose.h"
#include "keymap/stand_in.h"
#include "layout/rows.h"

namespace qv {
namespace {

// Texts of the start-up line and of the per-character notes.
constexpr std::string_view kLineUS = "keyboard layout: %s via %s — built-in table";
constexpr std::string_view kLineTranslated =
    "keyboard layout: %s via %s — characters translated through xkbcommon";
constexpr std::string_view kLineNoTool =
    "keyboard layout: %s via %s — but xkbcli is not installed (package libxkbcommon-tools), "
    "so typing falls back to the US table and non-US characters will be wrong";
constexpr std::string_view kNoRoute =
    "layout %s cannot type %q (U+%04X) — no key and no dead-key route; skipped";
constexpr std::string_view kOtherLayoutHas =
    "layout %s cannot type %q (U+%04X) — layout %s has it, but this desktop offers no way to "
    "switch to it for a moment; skipped";
constexpr std::string_view kActiveChanged = "keyboard layout now %s (layouts %s)";
constexpr std::string_view kSwitchRefused =
    "could not switch the keyboard layout to %s for a moment; the characters that need it are "
    "skipped";
constexpr std::string_view kUSUnreachable =
    "the US table cannot type %q (U+%04X) — skipped; start with -layout <xkb layout> for "
    "non-US typing";

constexpr std::string_view kSourceFlag = "-layout";
constexpr std::string_view kSourceEnv = "QUORVEL_LAYOUT";
constexpr std::string_view kSourceNone = "no desktop layout source found";
constexpr std::string_view kAssumeUS = " (nothing reported; assuming US)";

// The virtual keyboard declares the Linux key codes 1..255; a route through any other code
// would press a key the device cannot send.
constexpr long kMinDeviceKey = 1;
constexpr long kMaxDeviceKey = 255;

// Combining mark ending a canonical decomposition -> the dead key that adds it.
struct DeadKeyEntry {
  char32_t mark;
  std::string_view keysym;
};
constexpr std::array<DeadKeyEntry, 13> kDeadKeys{{
    {0x0300, "dead_grave"},
    {0x0301, "dead_acute"},
    {0x0302, "dead_circumflex"},
    {0x0303, "dead_tilde"},
    {0x0304, "dead_macron"},
    {0x0306, "dead_breve"},
    {0x0307, "dead_abovedot"},
    {0x0308, "dead_diaeresis"},
    {0x030A, "dead_abovering"},
    {0x030B, "dead_doubleacute"},
    {0x030C, "dead_caron"},
    {0x0327, "dead_cedilla"},
    {0x0328, "dead_ogonek"},
}};

constexpr std::string_view kLevel3Keysym = "ISO_Level3_Shift";

// What is known of one layout: the tool's answers by keysym, the third-level key, the
// routes found and the characters found untypable.
struct LayoutCache {
  // Key: the code point argument ("0x00E9") or "keysym:" + name; names of one letter or
  // digit share the code point's entry, being the same keysym.
  std::map<std::string, std::optional<keyPress>> answers;
  std::optional<std::optional<std::uint16_t>> level3;  // outer empty: not asked yet
  std::unordered_map<char32_t, LayoutRoute> routeCache;
  std::unordered_set<char32_t> unreachable;
};

// The process-wide layout state and its caches, all behind one mutex (layoutMu). `name` and
// `variant` are those of the layout in effect, layouts[active].
struct LayoutState {
  std::mutex mu;
  std::string name;
  std::string variant;
  std::string source;
  std::string xkbcliPath;
  std::vector<LayoutParts> layouts;
  std::size_t active = 0;
  std::map<LayoutParts, LayoutCache> caches;
  std::set<std::pair<std::string, char32_t>> skipNoted;
  // Characters the US tables lack, noted once per layout in effect.
  std::set<std::pair<std::string, char32_t>> usTableNoted;
  std::set<std::pair<std::string, char32_t>> standInNoted;
  std::function<void()> onChange;
  // The desktop's compose table, read at the first dead-key route; null when none could
  // be read (then the fixed accent table serves).
  bool composeLoaded = false;
  std::shared_ptr<const ComposeTable> compose;
  LayoutSystem system;
  // The desktop followed; set once by layoutInit (null when pinned or when none answers).
  // Not guarded by mu: written before connections are accepted, then only read.
  std::shared_ptr<LayoutDesktop> desktop;
};

// One temporary switch at a time. The watcher's news arriving meanwhile would report the
// temporary layout as the user's: it is held back (pendingRecheck) and asked again after
// the switch back.
std::mutex switchMu;
std::atomic<bool> pendingRecheck{false};

// Never destroyed: connection threads may still route a character while the process exits.
LayoutState& state() {
  static LayoutState* s = new LayoutState;
  return *s;
}

Result<std::string> runProgram(const std::vector<std::string>& argv) {
  std::function<Result<std::string>(const std::vector<std::string>&)> run;
  {
    std::lock_guard lock(state().mu);
    run = state().system.run;
  }
  if (run) return run(argv);
  return runCapture(argv);
}

std::optional<std::string> findProgram(const std::string& name) {
  std::function<std::optional<std::string>(const std::string&)> look;
  {
    std::lock_guard lock(state().mu);
    look = state().system.lookPath;
  }
  if (look) return look(name);
  return lookPath(name);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view firstOfList(std::string_view list) {
  return list.substr(0, list.find(','));
}

// Reads "key <sep> value" lines; later lines override earlier ones. Used for both the
// setxkbmap report ("layout:     de,us") and kxkbrc ("LayoutList=ru,us").
struct KeyedLists {
  std::string layouts;
  std::string variants;
};

KeyedLists readKeyedLists(std::string_view text, char sep, std::string_view layoutKey,
                          std::string_view variantKey) {
  KeyedLists out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t at = line.find(sep);
    if (at == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, at));
    const std::string_view value = trim(line.substr(at + 1));
    if (key == layoutKey) out.layouts = std::string(value);
    if (key == variantKey) out.variants = std::string(value);
  }
  return out;
}

std::optional<DetectedLayout> fromSetxkbmap() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  Result<std::string> out = runProgram({"setxkbmap", "-query"});
  if (!out) return std::nullopt;
  const KeyedLists lists = readKeyedLists(*out, ':', "layout", "variant");
  if (lists.layouts.empty()) return std::nullopt;
  return DetectedLayout{std::string(firstOfList(lists.layouts)),
                        std::string(firstOfList(lists.variants)), "setxkbmap"};
}

// The first ('xkb', '<name>') tuple of a GVariant array text; tuples of other kinds
// (input-method engines) are passed over.
std::optional<std::string> firstXkbSource(std::string_view text) {
  constexpr std::string_view kHead = "('xkb',";
  for (size_t at = text.find(kHead); at != std::string_view::npos;
       at = text.find(kHead, at + 1)) {
    size_t i = at + kHead.size();
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '\'') continue;
    const size_t begin = i + 1;
    const size_t end = text.find('\'', begin);
    if (end == std::string_view::npos || end == begin) continue;
    if (end + 1 >= text.size() || text[end + 1] != ')') continue;
    return std::string(text.substr(begin, end - begin));
  }
  return std::nullopt;
}

std::optional<DetectedLayout> fromGsettings() {
  for (const char* key : {"mru-sources", "sources"}) {
    Result<std::string> out =
        runProgram({"gsettings", "get", "org.gnome.desktop.input-sources", key});
    if (!out) continue;
    std::optional<std::string> source = firstXkbSource(*out);
    if (!source) continue;
    DetectedLayout d;
    const size_t plus = source->find('+');
    if (plus == std::string::npos) {
      d.layout = *source;
    } else {
      d.layout = source->substr(0, plus);
      d.variant = source->substr(plus + 1);
    }
    d.source = std::string("gsettings ") + key;
    return d;
  }
  return std::nullopt;
}

std::optional<DetectedLayout> fromKxkbrc() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  std::optional<std::string> text = readSmallFile(std::string(home) + "/.config/kxkbrc");
  if (!text) return std::nullopt;
  const KeyedLists lists = readKeyedLists(*text, '=', "LayoutList", "VariantList");
  if (lists.layouts.empty()) return std::nullopt;
  return DetectedLayout{std::string(firstOfList(lists.layouts)),
                        std::string(firstOfList(lists.variants)), "kxkbrc"};
}

std::string hexArg(char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(r));
  return buf;
}

// Reads a keycode made of ASCII digits; empty on overflow.
std::optional<long> parseKeycode(std::string_view digits) {
  long v = 0;
  for (char c : digits) {
    if (v > (std::numeric_limits<long>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string unicodeKeysym(char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U%04X", static_cast<unsigned>(r));
  return buf;
}

std::string answerKey(const std::string& arg, bool keysym) {
  if (!keysym) return arg;
  // The keysyms of one ASCII letter or digit are named by the character itself.
  if (arg.size() == 1 && ((arg[0] >= 'a' && arg[0] <= 'z') || (arg[0] >= 'A' && arg[0] <= 'Z') ||
                          (arg[0] >= '0' && arg[0] <= '9'))) {
    return hexArg(static_cast<unsigned char>(arg[0]));
  }
  return "keysym:" + arg;
}

// One run of the tool under a layout; empty when it is not installed, cannot start or
// fails.
std::optional<std::string> runHowToType(const LayoutParts& layout, const std::string& arg,
                                        bool keysym) {
  std::vector<std::string> argv;
  {
    std::lock_guard lock(state().mu);
    if (state().xkbcliPath.empty()) return std::nullopt;
    argv = {state().xkbcliPath, "how-to-type"};
  }
  if (keysym) argv.push_back("--keysym");
  argv.push_back("--layout");
  argv.push_back(layout.layout);
  if (!layout.variant.empty()) {
    argv.push_back("--variant");
    argv.push_back(layout.variant);
  }
  argv.push_back(arg);
  Result<std::string> out = runProgram(argv);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The desktop's compose table, read once (outside the lock; two first readers at the same
// moment both read, and the first to finish is kept).
std::shared_ptr<const ComposeTable> composeTable() {
  {
    std::lock_guard lock(state().mu);
    if (state().composeLoaded) return state().compose;
  }
  std::shared_ptr<const ComposeTable> table;
  if (std::optional<ComposeTable> t = loadComposeTable(&readSmallFile)) {
    table = std::make_shared<const ComposeTable>(std::move(*t));
  }
  std::lock_guard lock(state().mu);
  if (!state().composeLoaded) {
    state().composeLoaded = true;
    state().compose = std::move(table);
  }
  return state().compose;
}

// The compose table's two-key sequences for r that the layout can type, best first: the
// sequence through the dead key of r's own accent, then the fewest modifiers, then the
// order of the file. Dead keys are asked before second keys, so a sequence through a dead
// key the layout lacks costs one cached question.
std::optional<LayoutRoute> composedRoute(const LayoutParts& layout, const ComposeTable& table,
                                         char32_t r) {
  const std::optional<DeadKeySplit> own = deadKeyRoute(r);
  std::optional<LayoutRoute> best;
  std::tuple<bool, int, size_t> bestRank{};
  const std::vector<DeadKeySequence> sequences = table.sequencesFor(r);
  for (size_t i = 0; i < sequences.size(); ++i) {
    const DeadKeySequence& seq = sequences[i];
    const std::optional<keyPress> dead = xkbQueryFor(layout, seq.dead, true);
    if (!dead) continue;
    const std::optional<keyPress> second = xkbQueryFor(layout, seq.second, true);
    if (!second) continue;
    const std::tuple<bool, int, size_t> rank{
        !(own && own->deadKeysym == seq.dead),
        std::popcount(static_cast<unsigned>(dead->mods)) +
            std::popcount(static_cast<unsigned>(second->mods)),
        i};
    if (!best || rank < bestRank) {
      best = LayoutRoute{*dead, *second};
      bestRank = rank;
    }
  }
  return best;
}

}  // namespace

DetectedLayout detectLayout() {
  if (auto d = fromSetxkbmap()) return *d;
  if (auto d = fromGsettings()) return *d;
  if (auto d = fromKxkbrc()) return *d;
  return DetectedLayout{"", "", std::string(kSourceNone)};
}

LayoutParts splitLayout(std::string_view s) {
  s = trim(s);
  const size_t at = s.find_first_of("(:");
  if (at == std::string_view::npos) return LayoutParts{std::string(s), ""};
  std::string_view variant = s.substr(at + 1);
  while (!variant.empty() && (variant.front() == '(' || variant.front() == ')'))
    variant.remove_prefix(1);
  while (!variant.empty() && (variant.back() == '(' || variant.back() == ')'))
    variant.remove_suffix(1);
  return LayoutParts{std::string(s.substr(0, at)), std::string(variant)};
}

namespace {

std::string displayOf(const std::string& layout, const std::string& variant) {
  if (!variant.empty()) return layout + "(" + variant + ")";
  return layout;
}

std::shared_ptr<LayoutDesktop> currentDesktop() {
  std::lock_guard lock(state().mu);
  return state().desktop;
}

// Stores the desktop's setup as the layouts in effect; true when the layout in effect (or the
// list) changed. Caller holds mu.
bool storeSetup(LayoutState& s, const LayoutSetup& setup) {
  const std::size_t active = setup.active < setup.layouts.size() ? setup.active : 0;
  if (s.layouts == setup.layouts && s.active == active) return false;
  s.layouts = setup.layouts;
  s.active = active;
  s.name = s.layouts[active].layout;
  s.variant = s.layouts[active].variant;
  return true;
}

// Asks the desktop again and takes its answer, logging a change. Runs on the watcher's
// thread, or on a typing thread right after a temporary switch.
void recheckDesktop() {
  pendingRecheck.store(true);
  std::unique_lock switching(switchMu, std::try_to_lock);
  if (!switching.owns_lock()) return;  // the switch in progress asks again when it ends
  if (!pendingRecheck.exchange(false)) return;
  std::shared_ptr<LayoutDesktop> desktop = currentDesktop();
  if (!desktop) return;
  const LayoutSetup setup = desktop->current();
  if (setup.layouts.empty()) return;  // nothing usable reported: keep what we have
  std::function<void()> onChange;
  std::string now;
  {
    std::lock_guard lock(state().mu);
    if (!storeSetup(state(), setup)) return;
    now = displayOf(state().name, state().variant);
    onChange = state().onChange;
  }
  logf(kActiveChanged, now, joinLayoutNames(setup.layouts));
  if (onChange) onChange();
}

std::shared_ptr<LayoutDesktop> probeDesktop() {
  std::function<std::unique_ptr<LayoutDesktop>()> probe;
  {
    std::lock_guard lock(state().mu);
    probe = state().system.desktop;
  }
  if (probe) return probe();
  return openDesktopLayouts();
}

}  // namespace

std::string layoutPartsName(const LayoutParts& l) { return displayOf(l.layout, l.variant); }

std::string joinLayoutNames(const std::vector<LayoutParts>& layouts) {
  std::string out;
  for (const LayoutParts& l : layouts) {
    if (!out.empty()) out += ',';
    out += layoutPartsName(l);
  }
  return out;
}

bool isPlainUS(const LayoutParts& l) { return l.layout == "us" && l.variant.empty(); }

void layoutInit(std::string layoutFlag) {
  DetectedLayout chosen;
  std::shared_ptr<LayoutDesktop> desktop;
  LayoutSetup setup;
  const char* env = std::getenv("QUORVEL_LAYOUT");
  if (!layoutFlag.empty()) {
    LayoutParts p = splitLayout(layoutFlag);
    chosen = {std::move(p.layout), std::move(p.variant), std::string(kSourceFlag)};
  } else if (env != nullptr && *env != '\0') {
    LayoutParts p = splitLayout(env);
    chosen = {std::move(p.layout), std::move(p.variant), std::string(kSourceEnv)};
  } else {
    desktop = probeDesktop();
    if (desktop) setup = desktop->current();
    if (setup.layouts.empty()) {
      desktop.reset();
      chosen = detectLayout();
    } else {
      if (setup.active >= setup.layouts.size()) setup.active = 0;
      const LayoutParts& a = setup.layouts[setup.active];
      chosen = {a.layout, a.variant,
                desktop->source() + " (layouts " + joinLayoutNames(setup.layouts) + ")"};
    }
  }
  if (chosen.layout.empty()) {
    chosen.layout = "us";
    chosen.source += kAssumeUS;
  }
  if (setup.layouts.empty()) setup = LayoutSetup{{LayoutParts{chosen.layout, chosen.variant}}, 0};
  // The only lookup of the tool: installing it later takes effect at the next start.
  const std::string toolPath = findProgram("xkbcli").value_or("");

  {
    std::lock_guard lock(state().mu);
    state().source = chosen.source;
    state().xkbcliPath = toolPath;
    state().layouts.clear();
    storeSetup(state(), setup);
    state().desktop = desktop;
  }

  const std::string display = displayOf(chosen.layout, chosen.variant);
  if (chosen.layout == "us" && chosen.variant.empty()) {
    logf(kLineUS, display, chosen.source);
  } else if (!toolPath.empty()) {
    logf(kLineTranslated, display, chosen.source);
  } else {
    logf(kLineNoTool, display, chosen.source);
  }
  if (desktop) desktop->watch([] { recheckDesktop(); });
}

bool layoutIsUS() {
  std::lock_guard lock(state().mu);
  const LayoutState& s = state();
  if (s.name.empty()) return true;
  if (s.name == "us" && s.variant.empty()) return true;
  return s.xkbcliPath.empty();
}

bool layoutToolFound() {
  std::lock_guard lock(state().mu);
  return !state().xkbcliPath.empty();
}

std::string layoutDisplayName() {
  std::lock_guard lock(state().mu);
  const LayoutState& s = state();
  if (!s.name.empty()) return displayOf(s.name, s.variant);
  return "us";
}

ActiveLayouts layoutActive() {
  std::lock_guard lock(state().mu);
  const LayoutState& s = state();
  ActiveLayouts out;
  out.layouts = s.layouts;
  out.active = s.active;
  if (out.layouts.empty()) out.layouts.push_back(LayoutParts{s.name.empty() ? "us" : s.name, s.variant});
  out.canSwitch = s.desktop && s.desktop->canSwitch();
  out.tool = !s.xkbcliPath.empty();
  return out;
}

bool layoutBeginSwitch(std::size_t index) {
  std::shared_ptr<LayoutDesktop> desktop = currentDesktop();
  if (!desktop) return false;
  switchMu.lock();
  if (desktop->lockLayout(index)) return true;
  std::string name;
  {
    std::lock_guard lock(state().mu);
    if (index < state().layouts.size()) name = layoutPartsName(state().layouts[index]);
  }
  switchMu.unlock();
  recheckDesktop();
  logf(kSwitchRefused, name);
  return false;
}

void layoutEndSwitch(std::uint16_t lastCode) {
  std::shared_ptr<LayoutDesktop> desktop = currentDesktop();
  if (!desktop) return;
  desktop->settle(lastCode);
  std::size_t back = 0;
  {
    std::lock_guard lock(state().mu);
    back = state().active;
  }
  desktop->lockLayout(back);
  switchMu.unlock();
  if (pendingRecheck.load()) recheckDesktop();
}

void layoutNoteSkipped(char32_t r, const LayoutParts* holder) {
  std::string active;
  std::string name;
  {
    std::lock_guard lock(state().mu);
    LayoutState& s = state();
    name = s.name.empty() ? "us" : s.name;
    active = displayOf(name, s.variant);
    if (!s.skipNoted.emplace(active, r).second) return;
  }
  if (holder == nullptr) {
    logf(kNoRoute, name, QChar{r}, static_cast<std::uint32_t>(r));
  } else {
    logf(kOtherLayoutHas, active, QChar{r}, static_cast<std::uint32_t>(r),
         layoutPartsName(*holder));
  }
}

void layoutNoteStandIn(char32_t r, std::u32string_view as) {
  {
    std::lock_guard lock(state().mu);
    LayoutState& s = state();
    if (!s.standInNoted.emplace(displayOf(s.name.empty() ? "us" : s.name, s.variant), r).second) {
      return;
    }
  }
  logf("%s", standInNote(r, as));
}

void layoutSetOnChange(std::function<void()> f) {
  std::lock_guard lock(state().mu);
  state().onChange = std::move(f);
}

std::optional<keyPress> parseHowToType(std::string_view output, std::uint16_t level3Key) {
  std::optional<keyPress> kept;
  size_t keptWords = 0;
  for (const howToTypeMatch& row : howToTypeRows(output)) {
    const std::optional<long> keycode = parseKeycode(row.keycode);
    if (!keycode) continue;
    const long code = *keycode - 8;
    if (code < kMinDeviceKey || code > kMaxDeviceKey) continue;
    int mask = 0;
    size_t words = 0;
    bool usable = true;
    std::string_view rest = row.modifiers;
    for (;;) {
      while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      size_t len = 0;
      while (len < rest.size() && !isBlank(rest[len])) ++len;
      const std::string_view word = rest.substr(0, len);
      rest.remove_prefix(len);
      ++words;
      // A repeated name still means the one modifier; adding its bit twice would turn
      // Shift into Alt.
      if (word == "Shift") {
        mask |= kLayoutModShift;
      } else if (word == "Mod5" && level3Key != 0) {
        mask |= kLayoutModAltGr;
      } else {
        // Lock, Control, Mod1, NumLock..., or the third level on a layout without a key
        // for it: a state the host does not press.
        usable = false;
        break;
      }
    }
    if (usable && (!kept || words < keptWords)) {
      kept = keyPress{static_cast<std::uint16_t>(code), mask,
                      (mask & kLayoutModAltGr) != 0 ? level3Key : std::uint16_t{0}};
      keptWords = words;
    }
  }
  return kept;
}

LayoutParts layoutCurrent() {
  std::lock_guard lock(state().mu);
  if (state().name.empty()) return LayoutParts{"us", ""};
  return LayoutParts{state().name, state().variant};
}

std::optional<std::uint16_t> layoutLevel3Key(const LayoutParts& layout) {
  {
    std::lock_guard lock(state().mu);
    const LayoutCache& c = state().caches[layout];
    if (c.level3) return *c.level3;
  }
  std::optional<std::uint16_t> found;
  if (std::optional<std::string> out = runHowToType(layout, std::string(kLevel3Keysym), true)) {
    // Only a key that gives the keysym by itself can be held as a modifier.
    for (const howToTypeMatch& row : howToTypeRows(*out)) {
      const std::optional<long> keycode = parseKeycode(row.keycode);
      if (!keycode || trim(row.modifiers).size() != 0) continue;
      const long code = *keycode - 8;
      if (code < kMinDeviceKey || code > kMaxDeviceKey) continue;
      if (!found || code == kLayoutRightAlt) found = static_cast<std::uint16_t>(code);
    }
  }
  std::lock_guard lock(state().mu);
  state().caches[layout].level3 = found;
  return found;
}

std::optional<keyPress> xkbQueryFor(const LayoutParts& layout, const std::string& arg,
                                    bool keysym) {
  const std::string key = answerKey(arg, keysym);
  {
    std::lock_guard lock(state().mu);
    if (state().xkbcliPath.empty()) return std::nullopt;
    const LayoutCache& c = state().caches[layout];
    if (auto it = c.answers.find(key); it != c.answers.end()) return it->second;
  }
  // The third level's key is looked up first, so that the answer is cached whole.
  const std::uint16_t level3 = layoutLevel3Key(layout).value_or(0);
  std::optional<keyPress> answer;
  if (std::optional<std::string> out = runHowToType(layout, arg, keysym)) {
    answer = parseHowToType(*out, level3);
  }
  std::lock_guard lock(state().mu);
  state().caches[layout].answers.insert_or_assign(key, answer);
  return answer;
}

std::optional<keyPress> xkbQuery(const std::string& arg, bool keysym) {
  return xkbQueryFor(layoutCurrent(), arg, keysym);
}

std::optional<DeadKeySplit> deadKeyRoute(char32_t r) {
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(r))) return std::nullopt;
  std::string encoded;
  appendRune(encoded, r);
  // Canonical decompositions of one character are at most four code points long.
  std::array<utf8proc_int32_t, 8> buf{};
  const utf8proc_ssize_t n = utf8proc_decompose(
      reinterpret_cast<const utf8proc_uint8_t*>(encoded.data()),
      static_cast<utf8proc_ssize_t>(encoded.size()), buf.data(),
      static_cast<utf8proc_ssize_t>(buf.size()), UTF8PROC_DECOMPOSE);
  if (n != 2) return std::nullopt;
  for (const DeadKeyEntry& e : kDeadKeys) {
    if (static_cast<char32_t>(buf[1]) == e.mark) {
      return DeadKeySplit{static_cast<char32_t>(buf[0]), std::string(e.keysym)};
    }
  }
  return std::nullopt;
}

std::optional<LayoutRoute> layoutSequenceIn(const LayoutParts& layout, char32_t r,
                                            bool* firstMiss) {
  if (firstMiss != nullptr) *firstMiss = false;
  {
    std::lock_guard lock(state().mu);
    const LayoutCache& c = state().caches[layout];
    if (auto it = c.routeCache.find(r); it != c.routeCache.end()) return it->second;
    if (c.unreachable.count(r) != 0) return std::nullopt;
  }

  std::optional<LayoutRoute> route;
  if (std::optional<keyPress> direct = xkbQueryFor(layout, hexArg(r), false)) {
    route = LayoutRoute{*direct};
  } else if (r > 0xFF) {
    // A key bound to the Unicode keysym of a character that also has an older keysym
    // name is not found under the code point, which names the older one. (Below U+0100
    // both names are the same keysym.)
    if (std::optional<keyPress> uni = xkbQueryFor(layout, unicodeKeysym(r), true)) {
      route = LayoutRoute{*uni};
    }
  }
  if (!route) {
    if (std::shared_ptr<const ComposeTable> table = composeTable()) {
      route = composedRoute(layout, *table, r);
    } else if (std::optional<DeadKeySplit> split = deadKeyRoute(r)) {
      const std::optional<keyPress> dead = xkbQueryFor(layout, split->deadKeysym, true);
      const std::optional<keyPress> base = xkbQueryFor(layout, hexArg(split->base), false);
      if (dead && base) route = LayoutRoute{*dead, *base};
    }
  }

  bool first = false;
  {
    std::lock_guard lock(state().mu);
    LayoutCache& c = state().caches[layout];
    if (route) {
      c.routeCache[r] = *route;
    } else {
      first = c.unreachable.insert(r).second;
    }
  }
  if (firstMiss != nullptr) *firstMiss = first;
  return route;
}

std::optional<LayoutRoute> layoutSequence(char32_t r) {
  const LayoutParts layout = layoutCurrent();
  bool firstMiss = false;
  std::optional<LayoutRoute> route = layoutSequenceIn(layout, r, &firstMiss);
  if (!route && firstMiss) logf(kNoRoute, layout.layout, QChar{r}, static_cast<std::uint32_t>(r));
  return route;
}

void layoutNoteUnreachable(char32_t r) {
  bool first = false;
  {
    std::lock_guard lock(state().mu);
    LayoutState& s = state();
    // Routing on this layout skips the character from now on; the note is logged once even
    // when routing found it untypable first (plain US asks the tool beyond its tables).
    s.caches[LayoutParts{s.name.empty() ? "us" : s.name, s.variant}].unreachable.insert(r);
    first = s.usTableNoted.emplace(displayOf(s.name, s.variant), r).second;
  }
  if (first) logf(kUSUnreachable, QChar{r}, static_cast<std::uint32_t>(r));
}

LayoutSystem setLayoutSystemForTest(LayoutSystem system) {
  std::lock_guard lock(state().mu);
  return std::exchange(state().system, std::move(system));
}

void resetLayoutForTest() {
  std::lock_guard lock(state().mu);
  LayoutState& s = state();
  s.name.clear();
  s.variant.clear();
  s.source.clear();
  s.xkbcliPath.clear();
  s.layouts.clear();
  s.active = 0;
  s.caches.clear();
  s.composeLoaded = false;
  s.compose.reset();
  s.skipNoted.clear();
  s.usTableNoted.clear();
  s.standInNoted.clear();
  s.onChange = nullptr;
  s.desktop.reset();
}

}  // namespace qv
