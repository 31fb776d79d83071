#include "desktop/virtual_keyboard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <xkbcommon/xkbcommon.h>

#include "desktop/wayland_client.h"

namespace qv {
namespace {

// Set in the name of the keycodes section of our keymap: libxkbcommon keeps that name (its "+" written "_") when a
// compositor compiles the keymap and writes it out for its clients, so the mark comes back
// with it.
constexpr std::string_view kOwnMark = "_quorvel_own_keys";
constexpr std::string_view kKeycodesHeader = "xkb_keycodes";

struct XkbContext {
  xkb_context* ctx = xkb_context_new(static_cast<xkb_context_flags>(
      XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  XkbContext() {
    if (ctx != nullptr) xkb_context_set_log_level(ctx, XKB_LOG_LEVEL_CRITICAL);
  }
  ~XkbContext() { xkb_context_unref(ctx); }
};

struct Keymap {
  xkb_keymap* km = nullptr;
  Keymap() = default;
  explicit Keymap(xkb_keymap* k) : km(k) {}
  Keymap(Keymap&& o) noexcept : km(std::exchange(o.km, nullptr)) {}
  ~Keymap() { xkb_keymap_unref(km); }
};

Result<Keymap> compile(const XkbContext& c, std::string_view text) {
  if (c.ctx == nullptr) return Error{"no xkb context"};
  xkb_keymap* km = xkb_keymap_new_from_buffer(c.ctx, text.data(), text.size(),
                                              XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (km == nullptr) return Error{"the keymap does not compile"};
  return Keymap(km);
}

bool givesSymbols(xkb_keymap* km, xkb_keycode_t code) {
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(km, code);
  for (xkb_layout_index_t l = 0; l < layouts; ++l) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, code, l);
    for (xkb_level_index_t v = 0; v < levels; ++v) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(km, code, l, v, &syms) > 0) return true;
    }
  }
  return false;
}

std::vector<std::uint32_t> sparesOf(xkb_keymap* km) {
  std::vector<std::uint32_t> out;
  // xkb keycode 8 is Linux's KEY_RESERVED, which no client takes for a key.
  const xkb_keycode_t low = std::max<xkb_keycode_t>(9, xkb_keymap_min_keycode(km));
  const xkb_keycode_t high = std::min<xkb_keycode_t>(kMaxOwnXkbKeycode, xkb_keymap_max_keycode(km));
  for (xkb_keycode_t code = high; code >= low && code > 0; --code) {
    if (!givesSymbols(km, code)) out.push_back(code);
  }
  return out;
}

// The section of `text` that starts with `header` at the start of a line: from the header to
// the "};" line that ends it, as libxkbcommon writes a keymap.
std::optional<std::pair<std::size_t, std::size_t>> sectionOf(std::string_view text,
                                                             std::string_view header) {
  std::size_t at = 0;
  for (;;) {
    at = text.find(header, at);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || text[at - 1] == '\n') break;
    at += header.size();
  }
  const std::size_t end = text.find("\n};", at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{at, end + 1};
}

}  // namespace

Result<std::vector<std::uint32_t>> spareXkbKeycodes(std::string_view seatKeymap) {
  XkbContext c;
  Result<Keymap> km = compile(c, seatKeymap);
  if (!km) return km.error();
  return sparesOf(km->km);
}

Result<std::string> keymapWithExtraKeys(std::string_view seatKeymap,
                                        std::span<const ExtraKey> extras) {
  XkbContext c;
  Result<Keymap> seat = compile(c, seatKeymap);
  if (!seat) return seat.error();
  char* written = xkb_keymap_get_as_string(seat->km, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (written == nullptr) return Error{"the keymap cannot be written out"};
  std::string text(written);
  std::free(written);

  const std::vector<std::uint32_t> spare = sparesOf(seat->km);
  std::string names, symbols;
  std::set<std::uint32_t> seen;
  for (const ExtraKey& e : extras) {
    if (std::find(spare.begin(), spare.end(), e.code) == spare.end()) {
      return Error{"keycode " + std::to_string(e.code) + " is not spare"};
    }
    if (!seen.insert(e.code).second) {
      return Error{"keycode " + std::to_string(e.code) + " given twice"};
    }
    const xkb_keysym_t sym = xkb_utf32_to_keysym(e.ch);
    char symName[64];
    if (sym == XKB_KEY_NoSymbol || xkb_keysym_get_name(sym, symName, sizeof symName) <= 0) {
      return Error{"no keysym for U+" + std::to_string(static_cast<std::uint32_t>(e.ch))};
    }
    // A key the keymap names already keeps its name; X servers read names of 4 characters.
    std::string name;
    if (const char* n = xkb_keymap_key_get_name(seat->km, e.code); n != nullptr) {
      name = n;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "Q%03u", static_cast<unsigned>(e.code));
      name = buf;
      if (xkb_keymap_key_by_name(seat->km, name.c_str()) != XKB_KEYCODE_INVALID) {
        return Error{"key name <" + name + "> taken"};
      }
      names += "\t<" + name + "> = " + std::to_string(e.code) + ";\n";
    }
    symbols += "\tkey <" + name + "> { type= \"ONE_LEVEL\", symbols[Group1]= [ " + symName +
               " ] };\n";
  }

  // Symbols go at the end of their section, names and the mark at the start of theirs (the
  // symbols come later in the text, so they are placed first).
  const auto sym = sectionOf(text, "xkb_symbols");
  const auto codes = sectionOf(text, kKeycodesHeader);
  if (!sym || !codes) return Error{"the keymap has no keycodes or symbols section"};
  text.insert(sym->second, symbols);
  const std::size_t open = text.find('{', codes->first);
  if (open == std::string::npos || open > codes->second) return Error{"a keycodes section without a body"};
  text.insert(open + 2, names);
  // The section's name, if any, keeps its text with the mark after it.
  const std::size_t quote = text.rfind('"', open);
  if (quote != std::string::npos && quote > codes->first) {
    text.insert(quote, kOwnMark);
  } else {
    text.insert(codes->first + kKeycodesHeader.size(), " \"" + std::string(kOwnMark) + "\"");
  }

  // The keymap must hold, and give each character on its key, before a compositor sees it.
  Result<Keymap> ours = compile(c, text);
  if (!ours) return Error{"the keymap with extra keys does not compile"};
  for (const ExtraKey& e : extras) {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(ours->km, e.code, 0, 0, &syms) != 1 ||
        syms[0] != xkb_utf32_to_keysym(e.ch)) {
      return Error{"keycode " + std::to_string(e.code) + " does not give its character"};
    }
  }
  return text;
}

bool isOwnKeysKeymap(std::string_view text) {
  const auto codes = sectionOf(text, kKeycodesHeader);
  if (!codes) return false;
  const std::size_t open = text.find('{', codes->first);
  return open != std::string_view::npos &&
         text.substr(codes->first, open - codes->first).find(kOwnMark) != std::string_view::npos;
}

// --- The protocol, written out from zwp_virtual_keyboard_unstable_v1 (version 1).

namespace {

constexpr std::uint32_t kManagerCreate = 0;
constexpr std::uint32_t kKeyboardKeymap = 0;
constexpr std::uint32_t kKeyboardKey = 1;
constexpr std::uint32_t kKeyboardModifiers = 2;
constexpr std::uint32_t kKeyStatePressed = 1;
constexpr std::uint32_t kKeyStateReleased = 0;
constexpr std::uint32_t kKeymapFormatXkbV1 = 1;

const WlInterface* gNoTypes[4] = {nullptr, nullptr, nullptr, nullptr};
const WlMessageDef kKeyboardRequests[] = {
    {"keymap", "uhu", gNoTypes},
    {"key", "uuu", gNoTypes},
    {"modifiers", "uuuu", gNoTypes},
    {"destroy", "", gNoTypes},
};
const WlInterfaceDef kKeyboardInterface{"zwp_virtual_keyboard_v1", 1, 4, kKeyboardRequests, 0,
                                        nullptr};
// The seat's interface comes from the library once it is loaded.
const WlInterface* gCreateTypes[2] = {nullptr, kKeyboardInterface.get()};
const WlMessageDef kManagerRequests[] = {{"create_virtual_keyboard", "on", gCreateTypes}};
const WlInterfaceDef kManagerInterface{"zwp_virtual_keyboard_manager_v1", 1, 1, kManagerRequests,
                                       0, nullptr};

std::uint32_t nowMs() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

struct VirtualKeyboard::Connection {
  WlDisplay* display = nullptr;
  WlProxy* registry = nullptr;
  WlProxy* seat = nullptr;
  WlProxy* manager = nullptr;
  WlProxy* keyboard = nullptr;
  bool lost = false;
  std::uint32_t mods = 0, group = 0;  // what the keyboard last sent

  ~Connection() {
    const WlLib& w = wl();
    // Our keyboard is never destroyed while the host runs; disconnecting removes it.
    for (WlProxy* p : {keyboard, manager, seat, registry}) {
      if (p != nullptr) w.destroy(p);
    }
    if (display != nullptr) w.disconnect(display);
  }

  static void onGlobal(void* self, WlProxy* registry, std::uint32_t name, const char* iface,
                       std::uint32_t /*version*/) {
    auto* c = static_cast<Connection*>(self);
    if (iface == nullptr) return;
    if (c->seat == nullptr && std::strcmp(iface, "wl_seat") == 0) {
      c->seat = wlBind(registry, name, wl().seatInterface, "wl_seat", 1);
    } else if (c->manager == nullptr && std::strcmp(iface, kManagerInterface.name) == 0) {
      c->manager = wlBind(registry, name, kManagerInterface.get(), kManagerInterface.name, 1);
    }
  }
  static void onGlobalRemove(void*, WlProxy*, std::uint32_t) {}
};

std::unique_ptr<VirtualKeyboard> VirtualKeyboard::open() {
  auto c = std::make_unique<Connection>();
  c->display = connectWayland();
  if (c->display == nullptr) return nullptr;
  const WlLib& w = wl();
  gCreateTypes[0] = w.seatInterface;
  static WlHandler registryListener[] = {reinterpret_cast<WlHandler>(&Connection::onGlobal),
                                         reinterpret_cast<WlHandler>(&Connection::onGlobalRemove)};
  c->registry = wlRegistryOf(c->display, registryListener, c.get());
  if (c->registry == nullptr || w.roundtrip(c->display) < 0) return nullptr;
  if (c->seat == nullptr || c->manager == nullptr) return nullptr;
  return std::unique_ptr<VirtualKeyboard>(new VirtualKeyboard(std::move(c)));
}

VirtualKeyboard::VirtualKeyboard(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
VirtualKeyboard::~VirtualKeyboard() = default;

Status VirtualKeyboard::sync() {
  if (c_->lost || wl().roundtrip(c_->display) < 0) {
    c_->lost = true;
    return Error{"the Wayland compositor closed our virtual keyboard's connection"};
  }
  return {};
}

Status VirtualKeyboard::setKeymap(const std::string& text) {
  if (c_->lost) return sync();
  if (text == keymap_ && c_->keyboard != nullptr) return {};
  const WlLib& w = wl();
  if (c_->keyboard == nullptr) {
    c_->keyboard = w.marshalFlags(c_->manager, kManagerCreate, kKeyboardInterface.get(), 1, 0,
                                  c_->seat, nullptr);
    if (c_->keyboard == nullptr) return Error{"no virtual keyboard from the compositor"};
  }
  const int fd = ::memfd_create("quorvel-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return sysError("memfd_create", "keymap", errno);
  // The text with its NUL, as a compositor reads an xkb keymap file.
  const std::size_t size = text.size() + 1;
  bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  if (!written) {
    const int err = errno;
    ::close(fd);
    return sysError("write", "keymap", err);
  }
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // libwayland sends a duplicate of the descriptor.
  w.marshalFlags(c_->keyboard, kKeyboardKeymap, nullptr, 1, 0, kKeymapFormatXkbV1, fd,
                 static_cast<std::uint32_t>(size));
  ::close(fd);
  keymap_ = text;
  ++uploads_;
  c_->mods = 0;
  c_->group = 0;
  return sync();
}

Status VirtualKeyboard::type(std::span<const VirtualKeyPress> keys) {
  if (c_->keyboard == nullptr) return Error{"our virtual keyboard has no keymap yet"};
  if (c_->lost) return sync();
  const WlLib& w = wl();
  auto modifiers = [&](std::uint32_t mods, std::uint32_t group) {
    if (mods == c_->mods && group == c_->group) return;
    w.marshalFlags(c_->keyboard, kKeyboardModifiers, nullptr, 1, 0, mods, 0u, 0u, group);
    c_->mods = mods;
    c_->group = group;
  };
  // Modifiers go out before the first key whatever we sent last: the compositor may have
  // changed our keyboard's layout meanwhile (sway's `input <identifier> xkb_switch_layout`
  // reaches every virtual keyboard, all named 0:0:virtual_keyboard).
  bool first = true;
  for (const VirtualKeyPress& k : keys) {
    if (k.code < 8) continue;
    if (std::exchange(first, false)) c_->mods = ~k.mods;
    modifiers(k.mods, k.group);
    w.marshalFlags(c_->keyboard, kKeyboardKey, nullptr, 1, 0, nowMs(), k.code - 8,
                   kKeyStatePressed);
    w.marshalFlags(c_->keyboard, kKeyboardKey, nullptr, 1, 0, nowMs(), k.code - 8,
                   kKeyStateReleased);
  }
  modifiers(0, c_->group);
  return sync();
}

}  // namespace qv

// --- Keys of our own through the virtual keyboard.

namespace qv {
namespace {

// The host's one virtual keyboard connection, opened when first needed and kept for the whole
// run: every keyboard a client adds is another device to the compositor (sway announces each,
// and an `input` command for one reaches all), so we add one, once.
std::shared_ptr<VirtualKeyboard> hostVirtualKeyboard() {
  static std::mutex mu;
  static std::shared_ptr<VirtualKeyboard> vk;
  static bool tried = false;
  std::lock_guard lock(mu);
  if (!tried) {
    tried = true;
    vk = VirtualKeyboard::open();
  }
  return vk;
}

// Why our keys are typed on the virtual keyboard while the rest of the text goes through our
// uinput device: the two reach the compositor by different roads (the kernel and libinput for
// the device, our Wayland connection for the keyboard), and nothing orders one road against
// the other. So a run that needs keys of our own is typed whole on the virtual keyboard, whose
// keymap is the seat's plus the extra keys (it types the user's characters in the layout in
// effect just as the device would), the device's keys before it having been read first (the
// desktop's settle), and each tap returns only once the compositor has read it (a round trip),
// so the device's keys after it cannot overtake it.
class WlrootsOwnKeys final : public PooledOwnKeys {
 public:
  WlrootsOwnKeys(std::shared_ptr<VirtualKeyboard> vk, std::string seat, Keymap seatKeymap,
                 const std::vector<std::uint16_t>& spare, std::array<std::uint32_t, 5> masks)
      : PooledOwnKeys(spare), vk_(std::move(vk)), seat_(std::move(seat)),
        keymap_(std::move(seatKeymap)), masks_(masks) {}

  std::string way() const override { return "keys of our own (wlroots virtual keyboard)"; }
  bool typesItself() const override { return true; }

  bool typeRoute(std::span<const keyPress> route, std::int64_t mods,
                 std::size_t group) override {
    std::uint32_t phone = 0;
    for (std::size_t bit = 0; bit < masks_.size(); ++bit) {
      if ((mods & (std::int64_t{1} << bit)) != 0) phone |= masks_[bit];
    }
    std::vector<VirtualKeyPress> keys;
    for (const keyPress& k : route) {
      keys.push_back({static_cast<std::uint32_t>(k.code) + 8, phone | heldMask(k, group),
                      static_cast<std::uint32_t>(group)});
    }
    std::lock_guard lock(vkMu_);
    // A keymap not uploaded yet (a seat character before any of ours) goes up first.
    if (upload()) return false;
    return !vk_->type(keys);
  }

 protected:
  Status apply(const std::vector<OwnKeyBinding>& set) override {
    std::lock_guard lock(vkMu_);
    for (const OwnKeyBinding& b : set) bound_[static_cast<std::uint32_t>(b.code) + 8] = b.ch;
    return upload();
  }

 private:
  // The modifiers the keys a route holds set in the seat's keymap (Shift, the third and fifth
  // level shifts) in layout `group`, where they are pressed: the virtual keyboard's keys do not
  // move its modifiers, they are sent. (The same key may be Alt in one layout and the third
  // level shift in the next.)
  std::uint32_t heldMask(const keyPress& k, std::size_t group) const {
    if (k.holdCount() == 0 || keymap_.km == nullptr) return 0;
    xkb_state* st = xkb_state_new(keymap_.km);
    if (st == nullptr) return 0;
    xkb_state_update_mask(st, 0, 0, 0, 0, 0, static_cast<xkb_layout_index_t>(group));
    for (std::size_t i = 0; i < k.holdCount(); ++i) {
      xkb_state_update_key(st, static_cast<xkb_keycode_t>(k.hold[i]) + 8, XKB_KEY_DOWN);
    }
    const std::uint32_t mask = xkb_state_serialize_mods(
        st, static_cast<xkb_state_component>(XKB_STATE_MODS_DEPRESSED | XKB_STATE_MODS_LATCHED));
    xkb_state_unref(st);
    return mask;
  }

  // Our keymap with the keys bound now; uploaded only when it differs from the last.
  Status upload() {
    std::vector<ExtraKey> extras;
    for (const auto& [code, ch] : bound_) extras.push_back({code, ch});
    Result<std::string> text = keymapWithExtraKeys(seat_, extras);
    if (!text) return text.error();
    return vk_->setKeymap(*text);
  }

  std::shared_ptr<VirtualKeyboard> vk_;
  const std::string seat_;
  const Keymap keymap_;  // the seat's, compiled once
  const std::array<std::uint32_t, 5> masks_;  // Ctrl, Shift, Alt, Meta, AltGr
  std::mutex vkMu_;
  std::map<std::uint32_t, char32_t> bound_;  // xkb keycode -> character, guarded by vkMu_
};

}  // namespace

std::unique_ptr<OwnKeys> openWlrootsOwnKeys(const std::string& seatKeymap) {
  XkbContext c;
  Result<Keymap> km = compile(c, seatKeymap);
  if (!km) return nullptr;
  std::vector<std::uint16_t> spare;
  for (std::uint32_t code : sparesOf(km->km)) {
    if (code - 8 <= kOwnKeyMaxCode) spare.push_back(static_cast<std::uint16_t>(code - 8));
  }
  std::array<std::uint32_t, 5> masks{};
  const char* names[] = {XKB_MOD_NAME_CTRL, XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO,
                         "Mod5"};
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const xkb_mod_index_t m = xkb_keymap_mod_get_index(km->km, names[i]);
    masks[i] = m == XKB_MOD_INVALID ? 0 : 1u << m;
  }
  std::shared_ptr<VirtualKeyboard> vk = hostVirtualKeyboard();
  if (!vk) return nullptr;
  return std::make_unique<WlrootsOwnKeys>(std::move(vk), seatKeymap, std::move(*km), spare, masks);
}

}  // namespace qv
