#include "layout/layout.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "base/log.h"
#include "base/runner.h"
#include "base/utf8.h"
#include "desktop/desktop.h"
#include "layout/followed.h"
#include "layout/switch.h"
#include "keymap/compose.h"
#include "keymap/stand_in.h"

namespace qv {
namespace {

// Texts of the start-up line and of the per-character notes.
constexpr std::string_view kLineUS =
    "keyboard layout: %s via %s — built-in US table (no keymap could be compiled)";
constexpr std::string_view kLineTranslated =
    "keyboard layout: %s via %s — characters translated through xkbcommon";
constexpr std::string_view kNoRoute =
    "layout %s cannot type %q (U+%04X) — no key and no dead-key route; skipped";
// The same where the layout binds a compose key, whose sequences were tried too.
constexpr std::string_view kNoRouteWithCompose =
    "layout %s cannot type %q (U+%04X) — no key, no dead-key and no compose-key route; skipped";
// The compose key's keysym (Multi_key).
constexpr std::uint32_t kMultiKey = 0xff20;
constexpr std::string_view kOtherLayoutHas =
    "layout %s cannot type %q (U+%04X) — layout %s has it, but this desktop offers no way to "
    "switch to it for a moment; skipped";
constexpr std::string_view kActiveChanged = "keyboard layout now %s (layouts %s)";
constexpr std::string_view kOutsideKeymap = "characters outside the keymap: %s";
constexpr std::string_view kUSUnreachable =
    "the US table cannot type %q (U+%04X) — skipped; start with -layout <xkb layout> for "
    "non-US typing";
constexpr std::string_view kKeymapBuilt = "keymap %s: %d layout(s) compiled in %d.%03d ms";
constexpr std::string_view kKeymapFailed =
    "the keymap %s cannot be used (%s); typing goes on with %s";
constexpr std::string_view kFallbackPrevious = "the previous keymap";
constexpr std::string_view kFallbackNames = "the layouts by name";
constexpr std::string_view kFallbackUS = "plain us";
constexpr std::string_view kFallbackTable = "the built-in US table";
constexpr std::string_view kRefused =
    "%s %s cannot be compiled into a keymap: %s.\n"
    "List the valid layouts with 'localectl list-x11-keymap-layouts', the variants of one with "
    "'localectl list-x11-keymap-variants LAYOUT' and the options with "
    "'localectl list-x11-keymap-options' (see also xkeyboard-config(7)).";
constexpr std::string_view kOptionsWithoutLayout =
    "%s %s: xkb options are added to a layout given with -layout or QUORVEL_LAYOUT, and none "
    "is given";
constexpr std::string_view kSourceFlag = "-layout";
constexpr std::string_view kSourceEnv = "QUORVEL_LAYOUT";
constexpr std::string_view kOptionsFlag = "-xkb-options";
constexpr std::string_view kOptionsEnv = "QUORVEL_XKB_OPTIONS";
constexpr std::string_view kSourceNone = "no desktop layout source found";
constexpr std::string_view kAssumeUS = " (nothing reported; assuming US)";

// The process-wide layout state and its caches, all behind one mutex (layoutMu). `name` and
// `variant` are those of the layout in effect, layouts[active].
struct LayoutState {
  std::mutex mu;
  std::string name;
  std::string variant;
  std::string source;
  std::vector<LayoutParts> layouts;
  std::size_t active = 0;
  // The keymap table typing reads (null: the built-in US tables), the source it was built
  // from, and the keymap failures already logged.
  std::shared_ptr<const KeymapTable> keymap;
  KeymapSource keymapSource;
  std::set<std::string> keymapFailNoted;
  std::set<std::pair<std::string, char32_t>> skipNoted;
  // Characters the US tables lack, noted once per layout in effect.
  std::set<std::pair<std::string, char32_t>> usTableNoted;
  std::set<std::pair<std::string, char32_t>> standInNoted;
  std::function<void()> onChange;
  // The desktop's compose table, read once before the first keymap is built; null when
  // none could be read (then no dead-key routes).
  bool composeLoaded = false;
  std::shared_ptr<const ComposeTable> compose;
  LayoutSystem system;
  // The desktop followed; set once by layoutInit (null when pinned or when none answers).
  // Not guarded by mu: written before connections are accepted, then only read.
  std::shared_ptr<LayoutDesktop> desktop;
  // Changes with every change of the layouts, the one in effect or the keymap table, so that
  // a text being typed can tell that its plan is out of date.
  std::atomic<std::uint64_t> generation{0};
  // The keys of our own published for typing (guarded by mu), and the way last logged.
  std::shared_ptr<const std::unordered_map<char32_t, std::uint16_t>> ownKeys;
  std::string ownKeysWay;
};

// One recheck at a time (the watcher's thread, the module's own). News read while a brief
// switch is under way would name the run's layout as the user's: it is held back
// (pendingRecheck) and asked again once the switch has ended.
std::mutex recheckMu;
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

// Compiles a keymap (or asks the test's stand-in). Never called with mu held.
Result<std::shared_ptr<const KeymapTable>> compileKeymap(const KeymapSource& source) {
  std::function<Result<std::shared_ptr<const KeymapTable>>(const KeymapSource&)> build;
  {
    std::lock_guard lock(state().mu);
    build = state().system.build;
  }
  if (build) return build(source);
  std::shared_ptr<const ComposeTable> compose = composeTable();
  std::string file;
  std::string locale = composeLocaleFromEnvironment();
  if (compose) {
    file = compose->origin.path;
    if (!compose->origin.locale.empty()) locale = compose->origin.locale;
  }
  Result<std::shared_ptr<const KeymapTable>> table =
      buildKeymapTable(source, compose.get(), file, locale);
  if (table) {
    const std::int64_t us = (*table)->buildMicros;
    logf(kKeymapBuilt, source.origin, static_cast<int>((*table)->groupCount()),
         static_cast<int>(us / 1000), static_cast<int>(us % 1000));
  }
  return table;
}

bool hasKeymap(const KeymapSource& source) {
  if (const auto* names = std::get_if<KeymapNames>(&source.keymap)) return !names->layout.empty();
  return true;
}

// The names of a list of layouts, with options added.
KeymapSource namesSource(const std::vector<LayoutParts>& layouts, const std::string& options,
                         std::string origin) {
  return KeymapSource{keymapNamesOf(layouts, options, ""), std::move(origin)};
}

// Logs a keymap that cannot be used, once per keymap and reason.
void noteKeymapFailure(const KeymapSource& source, const Error& err, std::string_view next) {
  {
    std::lock_guard lock(state().mu);
    if (!state().keymapFailNoted.insert(source.origin + "\n" + err.text).second) return;
  }
  logf(kKeymapFailed, source.origin, err.text, next);
}

// The table for the desktop's setup: its own keymap; else the previous table when the layouts
// are the same; else the layouts by name; else plain us for each of them; else none (the
// built-in US tables). A table always has one layout per configured layout.
std::shared_ptr<const KeymapTable> tableForSetup(
    const LayoutSetup& setup, const std::vector<LayoutParts>& previousLayouts,
    std::shared_ptr<const KeymapTable> previous) {
  const std::size_t n = setup.layouts.size();
  auto fits = [n](const Result<std::shared_ptr<const KeymapTable>>& t) -> Status {
    if (!t) return t.error();
    if ((*t)->groupCount() < n) {
      return Error{format("it has %d layout(s) for %d configured", static_cast<int>((*t)->groupCount()),
                          static_cast<int>(n))};
    }
    return std::nullopt;
  };
  const bool keepPrevious = previous && previousLayouts == setup.layouts;
  if (hasKeymap(setup.keymap)) {
    Result<std::shared_ptr<const KeymapTable>> t = compileKeymap(setup.keymap);
    const Status bad = fits(t);
    if (!bad) return *t;
    noteKeymapFailure(setup.keymap, *bad, keepPrevious ? kFallbackPrevious : kFallbackNames);
  }
  if (keepPrevious) return previous;
  const KeymapSource byName = namesSource(setup.layouts, "", "layouts " + joinLayoutNames(setup.layouts));
  {
    Result<std::shared_ptr<const KeymapTable>> t = compileKeymap(byName);
    const Status bad = fits(t);
    if (!bad) return *t;
    noteKeymapFailure(byName, *bad, kFallbackUS);
  }
  const KeymapSource us = namesSource(std::vector<LayoutParts>(n, LayoutParts{"us", ""}), "", "us");
  Result<std::shared_ptr<const KeymapTable>> t = compileKeymap(us);
  const Status bad = fits(t);
  if (!bad) return *t;
  noteKeymapFailure(us, *bad, kFallbackTable);
  return nullptr;
}

// Stores the desktop's setup as the layouts in effect, with its table; true when the layout in
// effect (or the list) changed. Caller holds mu.
bool storeSetup(LayoutState& s, const LayoutSetup& setup, std::shared_ptr<const KeymapTable> table) {
  const std::size_t active = setup.active < setup.layouts.size() ? setup.active : 0;
  const bool same = s.layouts == setup.layouts && s.active == active;
  if (!same || table != s.keymap) s.generation.fetch_add(1);
  s.keymap = std::move(table);
  s.keymapSource = setup.keymap;
  if (same) return false;
  s.layouts = setup.layouts;
  s.active = active;
  s.name = s.layouts[active].layout;
  s.variant = s.layouts[active].variant;
  return true;
}

void requestRecheck();

// Asks the desktop again and takes its answer, logging a change; a changed keymap or list of
// layouts is compiled here, before typing sees it. Runs on the watcher's thread, or on the
// module's own thread after a brief switch; never on a typing thread.
void recheckDesktop() {
  std::lock_guard one(recheckMu);
  pendingRecheck.store(false);
  std::shared_ptr<LayoutDesktop> desktop = currentDesktop();
  if (!desktop) return;
  const std::uint64_t epoch = layoutSwitchEpoch();
  if (epoch % 2 != 0) {
    pendingRecheck.store(true);  // the switch asks again when it ends
    if (layoutSwitchEpoch() != epoch) requestRecheck();  // unless it ended just now
    return;
  }
  const LayoutSetup setup = desktop->current();
  if (layoutSwitchEpoch() != epoch) {
    // A switch began while the desktop answered: the answer may name the run's layout.
    pendingRecheck.store(true);
    if (layoutSwitchEpoch() % 2 == 0) requestRecheck();
    return;
  }
  if (setup.layouts.empty()) return;  // nothing usable reported: keep what we have
  std::vector<LayoutParts> previousLayouts;
  std::shared_ptr<const KeymapTable> table;
  bool rebuild = false;
  {
    std::lock_guard lock(state().mu);
    previousLayouts = state().layouts;
    table = state().keymap;
    rebuild = state().layouts != setup.layouts || !(state().keymapSource == setup.keymap);
  }
  if (rebuild) table = tableForSetup(setup, previousLayouts, table);
  std::function<void()> onChange;
  std::string now;
  {
    std::lock_guard lock(state().mu);
    if (!storeSetup(state(), setup, table)) return;
    now = displayOf(state().name, state().variant);
    onChange = state().onChange;
  }
  logf(kActiveChanged, now, joinLayoutNames(setup.layouts));
  if (onChange) onChange();
}

// The module's own thread for rechecks that must not run on a typing thread (the one after a
// brief switch): started when first asked for, never ended.
struct RecheckWorker {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;  // guarded by mu
  bool busy = false;       // guarded by mu
  bool started = false;    // guarded by mu
};

RecheckWorker& worker() {
  static RecheckWorker* w = new RecheckWorker;
  return *w;
}

void requestRecheck() {
  RecheckWorker& w = worker();
  {
    std::lock_guard lock(w.mu);
    w.requested = true;
    if (!w.started) {
      w.started = true;
      std::thread([&w] {
        std::unique_lock lock(w.mu);
        for (;;) {
          w.cv.wait(lock, [&w] { return w.requested; });
          w.requested = false;
          w.busy = true;
          lock.unlock();
          recheckDesktop();
          lock.lock();
          w.busy = false;
          w.cv.notify_all();
        }
      }).detach();
    }
  }
  w.cv.notify_all();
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

std::shared_ptr<LayoutDesktop> followedDesktop() { return currentDesktop(); }

std::size_t followedActiveIndex() {
  std::lock_guard lock(state().mu);
  return state().active;
}

std::string followedLayoutName(std::size_t index) {
  std::lock_guard lock(state().mu);
  if (index >= state().layouts.size()) return "";
  return layoutPartsName(state().layouts[index]);
}

void recheckAfterSwitch(bool userSwitched) {
  if (pendingRecheck.load() || userSwitched) requestRecheck();
}

void layoutWaitForRecheckForTest() {
  RecheckWorker& w = worker();
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&w] { return !w.requested && !w.busy; });
}


bool isPlainUS(const LayoutParts& l) { return l.layout == "us" && l.variant.empty(); }

Status layoutInit(std::string layoutFlag, std::string optionsFlag) {
  DetectedLayout chosen;
  std::shared_ptr<LayoutDesktop> desktop;
  LayoutSetup setup;
  const char* env = std::getenv("QUORVEL_LAYOUT");
  const char* envOptions = std::getenv("QUORVEL_XKB_OPTIONS");
  std::string_view optionsSource = kOptionsFlag;
  if (optionsFlag.empty() && envOptions != nullptr && *envOptions != '\0') {
    optionsFlag = envOptions;
    optionsSource = kOptionsEnv;
  }
  std::string options;
  if (!optionsFlag.empty()) {
    Result<std::string> parsed = parseXkbOptions(optionsFlag);
    if (!parsed) return Error{format("%s %q: %s", optionsSource, optionsFlag, parsed.error().text)};
    options = std::move(*parsed);
    if (const std::vector<std::string> unknown = unknownXkbOptions(options); !unknown.empty()) {
      return Error{format(kRefused, optionsSource, "\"" + options + "\"",
                          "\"" + unknown.front() + "\" is not an option of the xkb rules")};
    }
  }
  bool pinned = true;
  if (!layoutFlag.empty()) {
    LayoutParts p = splitLayout(layoutFlag);
    chosen = {std::move(p.layout), std::move(p.variant), std::string(kSourceFlag)};
  } else if (env != nullptr && *env != '\0') {
    LayoutParts p = splitLayout(env);
    chosen = {std::move(p.layout), std::move(p.variant), std::string(kSourceEnv)};
  } else {
    pinned = false;
    if (!options.empty()) return Error{format(kOptionsWithoutLayout, optionsSource, optionsFlag)};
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
    if (pinned) {
      return Error{format(kRefused, chosen.source, "\"\"", "no layout name is given")};
    }
    chosen.layout = "us";
    chosen.source += kAssumeUS;
  }
  if (setup.layouts.empty()) setup = LayoutSetup{{LayoutParts{chosen.layout, chosen.variant}}, 0, {}};
  const std::string display = displayOf(chosen.layout, chosen.variant);

  std::shared_ptr<const KeymapTable> table;
  if (pinned) {
    // What the user names must compile as given: a typo is refused here, not typed as us.
    const KeymapSource source = namesSource(setup.layouts, options, display);
    Result<std::shared_ptr<const KeymapTable>> built = compileKeymap(source);
    if (!built) {
      const std::string value = options.empty()
                                    ? "\"" + display + "\""
                                    : "\"" + display + "\" with options \"" + options + "\"";
      return Error{format(kRefused, chosen.source, value, built.error().text)};
    }
    table = *built;
    setup.keymap = source;
  } else {
    table = tableForSetup(setup, {}, nullptr);
  }

  {
    std::lock_guard lock(state().mu);
    state().source = chosen.source;
    state().layouts.clear();
    storeSetup(state(), setup, table);
    state().desktop = desktop;
  }

  if (table) {
    logf(kLineTranslated, display, chosen.source);
  } else {
    logf(kLineUS, display, chosen.source);
  }
  if (desktop) desktop->watch([] { recheckDesktop(); });
  return std::nullopt;
}

bool layoutIsUS() {
  std::lock_guard lock(state().mu);
  const LayoutState& s = state();
  if (s.name.empty() || !s.keymap) return true;
  return s.name == "us" && s.variant.empty();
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
  out.keymap = s.keymap;
  out.generation = s.generation.load();
  out.ownKeys = s.ownKeys;
  return out;
}

std::shared_ptr<OwnKeys> layoutOwnKeys() {
  const std::shared_ptr<LayoutDesktop> desktop = state().desktop;
  std::shared_ptr<OwnKeys> keys = desktop ? desktop->ownKeys() : nullptr;
  std::string way = outsideKeymapWay(desktop.get(), keys.get());
  bool log = false;
  {
    std::lock_guard lock(state().mu);
    if (state().ownKeysWay != way) {
      state().ownKeysWay = way;
      log = true;
    }
  }
  if (log) logf(kOutsideKeymap, way);
  return keys;
}

void layoutSetOwnKeys(std::unordered_map<char32_t, std::uint16_t> keys) {
  auto published = std::make_shared<const std::unordered_map<char32_t, std::uint16_t>>(
      std::move(keys));
  std::lock_guard lock(state().mu);
  state().ownKeys = std::move(published);
  state().generation.fetch_add(1);
}

std::uint64_t layoutGeneration() { return state().generation.load(); }

KeymapSource layoutKeymapSource() {
  std::lock_guard lock(state().mu);
  return state().keymapSource;
}

void layoutNoteSkipped(char32_t r, const LayoutParts* holder) {
  std::string active;
  std::string name;
  bool composeKey = false;
  {
    std::lock_guard lock(state().mu);
    LayoutState& s = state();
    name = s.name.empty() ? "us" : s.name;
    active = displayOf(name, s.variant);
    if (!s.skipNoted.emplace(active, r).second) return;
    composeKey = s.keymap && s.keymap->keysymKey(s.active, kMultiKey).has_value();
  }
  if (holder == nullptr) {
    logf(composeKey ? kNoRouteWithCompose : kNoRoute, name, QChar{r}, static_cast<std::uint32_t>(r));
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

LayoutParts layoutCurrent() {
  std::lock_guard lock(state().mu);
  if (state().name.empty()) return LayoutParts{"us", ""};
  return LayoutParts{state().name, state().variant};
}

void layoutNoteUnreachable(char32_t r) {
  bool first = false;
  {
    std::lock_guard lock(state().mu);
    LayoutState& s = state();
    first = s.usTableNoted.emplace(displayOf(s.name, s.variant), r).second;
  }
  if (first) logf(kUSUnreachable, QChar{r}, static_cast<std::uint32_t>(r));
}

LayoutSystem setLayoutSystemForTest(LayoutSystem system) {
  std::lock_guard lock(state().mu);
  return std::exchange(state().system, std::move(system));
}

void resetLayoutForTest() {
  resetLayoutSwitchForTest();  // its lock is taken before the state's, never inside it
  std::lock_guard lock(state().mu);
  LayoutState& s = state();
  s.name.clear();
  s.variant.clear();
  s.source.clear();
  s.layouts.clear();
  s.active = 0;
  s.keymap.reset();
  s.keymapSource = KeymapSource{};
  s.keymapFailNoted.clear();
  s.ownKeys.reset();
  s.ownKeysWay.clear();
  s.generation.fetch_add(1);

  s.composeLoaded = false;
  s.compose.reset();
  s.skipNoted.clear();
  s.usTableNoted.clear();
  s.standInNoted.clear();
  s.onChange = nullptr;
  s.desktop.reset();
}

}  // namespace qv
