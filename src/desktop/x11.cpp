// The X server's keyboard layouts: the layout list from its rules names (_XKB_RULES_NAMES on
// the root window, as setxkbmap writes it), the layout in effect from the XKB group, the
// keymap the server holds for our device (its XInput slave keyboard, found by name; the core
// keyboard until it appears) read through xkbcommon-x11, which carries every option and
// xmodmap change, news from XKB state, keymap and device notifications, and a brief group
// lock (XkbLockGroup) to type a run of characters on another configured layout. libX11,
// libXi, libX11-xcb and libxkbcommon-x11 are loaded at run time, so a machine without them (a
// headless server) still runs; then this desktop simply answers nothing, or answers the
// rules names without the server's keymap.
//
// GNOME Shell on the server keeps the group to its own input source (it locks it back within
// tens of milliseconds when another client locks another group), so there a run on another
// layout is switched GNOME's way, with its own shortcut (GnomeOnX11).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <xkbcommon/xkbcommon.h>

#include "base/device_name.h"
#include "desktop/desktop.h"
#include "desktop/run_time_library.h"
#include "desktop/watch_thread.h"

// Last: Xlib defines macros (Status, None, Bool...) that would clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace qv {
namespace {

// How long the server's group and keyboard may lag behind GNOME's confirmation of a switch,
// and how often they are asked meanwhile.
constexpr auto kGnomeLagLimit = std::chrono::milliseconds(1000);
constexpr auto kGnomePoll = std::chrono::milliseconds(5);
// Without XInput 2 the server's reading of our keys cannot be seen; this is how long the
// switch back waits then (never longer than the caller's limit).
constexpr auto kBlindSettle = std::chrono::milliseconds(150);
// However long a server goes on reading our keys, the other phones wait no longer than this.
constexpr auto kSettleCap = std::chrono::seconds(30);
// A key of our own is given a new character without the server having read its last release
// only when the server has read none of our keys for this long (it stopped reading us).
constexpr auto kOwnKeyReadLimit = std::chrono::seconds(1);

// xkbcommon-x11's entry points (its header declares them over xcb types, which are opaque
// here).
struct xcb_connection_t;
using XGetXCBConnectionFn = xcb_connection_t* (*)(Display*);
using XkbX11SetupFn = int (*)(xcb_connection_t*, std::uint16_t, std::uint16_t, int,
                              std::uint16_t*, std::uint16_t*, std::uint8_t*, std::uint8_t*);
using XkbX11CoreIdFn = std::int32_t (*)(xcb_connection_t*);
using XkbX11KeymapFn = xkb_keymap* (*)(xkb_context*, xcb_connection_t*, std::int32_t, int);

// Every libX11/libXi entry point used, resolved once.
struct XLib {
  decltype(&::XInitThreads) initThreads = nullptr;
  decltype(&::XOpenDisplay) openDisplay = nullptr;
  decltype(&::XCloseDisplay) closeDisplay = nullptr;
  decltype(&::XSetErrorHandler) setErrorHandler = nullptr;
  decltype(&::XSetIOErrorHandler) setIOErrorHandler = nullptr;
  decltype(&::XSetIOErrorExitHandler) setIOErrorExitHandler = nullptr;  // libX11 >= 1.7
  decltype(&::XInternAtom) internAtom = nullptr;
  decltype(&::XGetWindowProperty) getWindowProperty = nullptr;
  decltype(&::XFree) free = nullptr;
  decltype(&::XkbQueryExtension) xkbQueryExtension = nullptr;
  decltype(&::XkbSelectEventDetails) xkbSelectEventDetails = nullptr;
  decltype(&::XkbSelectEvents) xkbSelectEvents = nullptr;
  decltype(&::XkbGetState) xkbGetState = nullptr;
  decltype(&::XkbLockGroup) xkbLockGroup = nullptr;
  decltype(&::XSync) sync = nullptr;
  decltype(&::XFlush) flush = nullptr;
  decltype(&::XPending) pending = nullptr;
  decltype(&::XNextEvent) nextEvent = nullptr;
  decltype(&::XConnectionNumber) connectionNumber = nullptr;
  decltype(&::XDefaultRootWindow) defaultRootWindow = nullptr;
  decltype(&::XSelectInput) selectInput = nullptr;
  decltype(&::XQueryExtension) queryExtension = nullptr;
  decltype(&::XGetEventData) getEventData = nullptr;
  decltype(&::XFreeEventData) freeEventData = nullptr;
  // The keyboard's grab by another client, probed; may be missing (then it is not waited for).
  decltype(&::XGrabKeyboard) grabKeyboard = nullptr;
  decltype(&::XUngrabKeyboard) ungrabKeyboard = nullptr;
  decltype(&::XGetInputFocus) getInputFocus = nullptr;  // may be missing (then not waited for)
  // Keys of our own; may be missing (then there are none).
  decltype(&::XkbGetMap) xkbGetMap = nullptr;
  decltype(&::XkbChangeTypesOfKey) xkbChangeTypesOfKey = nullptr;
  decltype(&::XkbResizeKeySyms) xkbResizeKeySyms = nullptr;
  decltype(&::XkbChangeMap) xkbChangeMap = nullptr;
  decltype(&::XkbFreeKeyboard) xkbFreeKeyboard = nullptr;
  // libXi; may be missing.
  decltype(&::XIQueryVersion) xiQueryVersion = nullptr;
  decltype(&::XISelectEvents) xiSelectEvents = nullptr;
  decltype(&::XIQueryDevice) xiQueryDevice = nullptr;
  decltype(&::XIFreeDeviceInfo) xiFreeDeviceInfo = nullptr;
  // libX11-xcb and libxkbcommon-x11; may be missing (then no server keymap is read).
  XGetXCBConnectionFn getXcbConnection = nullptr;
  XkbX11SetupFn xkbX11Setup = nullptr;
  XkbX11CoreIdFn xkbX11CoreId = nullptr;
  XkbX11KeymapFn xkbX11Keymap = nullptr;
  bool ok = false;
};

// Loaded once and never unloaded: Xlib keeps process-wide state.
const XLib& xlib() {
  static const XLib* loaded = [] {
    auto* x = new XLib;
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return x;
    bool ok = bindSymbol(lib, x->initThreads, "XInitThreads") &&
              bindSymbol(lib, x->openDisplay, "XOpenDisplay") &&
              bindSymbol(lib, x->closeDisplay, "XCloseDisplay") &&
              bindSymbol(lib, x->setErrorHandler, "XSetErrorHandler") &&
              bindSymbol(lib, x->setIOErrorHandler, "XSetIOErrorHandler") &&
              bindSymbol(lib, x->internAtom, "XInternAtom") &&
              bindSymbol(lib, x->getWindowProperty, "XGetWindowProperty") &&
              bindSymbol(lib, x->free, "XFree") &&
              bindSymbol(lib, x->xkbQueryExtension, "XkbQueryExtension") &&
              bindSymbol(lib, x->xkbSelectEventDetails, "XkbSelectEventDetails") &&
              bindSymbol(lib, x->xkbSelectEvents, "XkbSelectEvents") &&
              bindSymbol(lib, x->xkbGetState, "XkbGetState") &&
              bindSymbol(lib, x->xkbLockGroup, "XkbLockGroup") && bindSymbol(lib, x->sync, "XSync") &&
              bindSymbol(lib, x->flush, "XFlush") && bindSymbol(lib, x->pending, "XPending") &&
              bindSymbol(lib, x->nextEvent, "XNextEvent") &&
              bindSymbol(lib, x->connectionNumber, "XConnectionNumber") &&
              bindSymbol(lib, x->defaultRootWindow, "XDefaultRootWindow") &&
              bindSymbol(lib, x->selectInput, "XSelectInput") &&
              bindSymbol(lib, x->queryExtension, "XQueryExtension") &&
              bindSymbol(lib, x->getEventData, "XGetEventData") &&
              bindSymbol(lib, x->freeEventData, "XFreeEventData");
    bindSymbol(lib, x->setIOErrorExitHandler, "XSetIOErrorExitHandler");
    if (!bindSymbol(lib, x->grabKeyboard, "XGrabKeyboard") ||
        !bindSymbol(lib, x->ungrabKeyboard, "XUngrabKeyboard")) {
      x->grabKeyboard = nullptr;
    }
    bindSymbol(lib, x->getInputFocus, "XGetInputFocus");
    if (!bindSymbol(lib, x->xkbGetMap, "XkbGetMap") ||
        !bindSymbol(lib, x->xkbChangeTypesOfKey, "XkbChangeTypesOfKey") ||
        !bindSymbol(lib, x->xkbResizeKeySyms, "XkbResizeKeySyms") ||
        !bindSymbol(lib, x->xkbChangeMap, "XkbChangeMap") ||
        !bindSymbol(lib, x->xkbFreeKeyboard, "XkbFreeKeyboard")) {
      x->xkbGetMap = nullptr;
    }
    if (void* xi = ::dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL)) {
      if (!bindSymbol(xi, x->xiQueryVersion, "XIQueryVersion") ||
          !bindSymbol(xi, x->xiSelectEvents, "XISelectEvents")) {
        x->xiQueryVersion = nullptr;
        x->xiSelectEvents = nullptr;
      }
      if (!bindSymbol(xi, x->xiQueryDevice, "XIQueryDevice") ||
          !bindSymbol(xi, x->xiFreeDeviceInfo, "XIFreeDeviceInfo")) {
        x->xiQueryDevice = nullptr;
        x->xiFreeDeviceInfo = nullptr;
      }
    }
    void* xcb = ::dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_LOCAL);
    void* kx = ::dlopen("libxkbcommon-x11.so.0", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr || kx == nullptr || !bindSymbol(xcb, x->getXcbConnection, "XGetXCBConnection") ||
        !bindSymbol(kx, x->xkbX11Setup, "xkb_x11_setup_xkb_extension") ||
        !bindSymbol(kx, x->xkbX11CoreId, "xkb_x11_get_core_keyboard_device_id") ||
        !bindSymbol(kx, x->xkbX11Keymap, "xkb_x11_keymap_new_from_device")) {
      x->getXcbConnection = nullptr;
    }
    if (ok) {
      // Both connections are used from more than one thread over their lives.
      x->initThreads();
      // Xlib's default handlers end the process; a lost or complaining X server must not.
      x->setErrorHandler([](Display*, XErrorEvent*) { return 0; });
      x->setIOErrorHandler([](Display*) { return 0; });
    }
    x->ok = ok;
    return x;
  }();
  return *loaded;
}

// The name of our device among the server's input devices. The tests, which feed the server
// through XTest, name that device's slave instead.
std::string_view ourDeviceName() {
  static const std::string name = [] {
    const char* test = std::getenv("QUORVEL_TEST_X11_DEVICE");
    return std::string(test != nullptr && *test != '\0' ? test : kDeviceName);
  }();
  return name;
}

// Keys of our own in the keymap of our own device, which the server keeps apart from the
// core keyboard's and every other keyboard's: the user's keyboards keep their keymaps (the
// core keyboard shows ours only while our device is the one typing, as it does for any
// keyboard). Our device going away takes its keymap with it, so nothing is ever restored,
// not even after a crash. The change itself is made by the desktop below, which owns the
// connection.
//
// A key is given a new character only once the server has read every release of it that we
// wrote: a server reading our device late would otherwise read an old key's release (or its
// press) on the new character (the reuse delay alone covers a server up to 200 ms late).
class X11OwnKeys final : public PooledOwnKeys {
 public:
  using Apply = std::function<std::optional<Error>(const std::vector<OwnKeyBinding>&)>;
  // Waits until the server has read, for each X key code, the releases given with it.
  using WaitRead = std::function<void(const std::vector<std::pair<int, std::uint64_t>>&)>;
  X11OwnKeys(const std::vector<std::uint16_t>& spare, Apply apply, WaitRead waitRead)
      : PooledOwnKeys(spare), apply_(std::move(apply)), waitRead_(std::move(waitRead)) {}

  std::string way() const override { return "keys of our own (X11 device keymap)"; }

  void released(std::uint16_t code) override {
    {
      std::lock_guard lock(mu_);
      ++written_[code];
    }
    PooledOwnKeys::released(code);
  }

  // The desktop is going: no change is made any more.
  void detach() {
    std::lock_guard lock(mu_);
    apply_ = nullptr;
  }
  void replaced() { forgetBindings(); }

 protected:
  // (Xlib defines Status as a macro: the optional error is spelt out.)
  std::optional<Error> apply(const std::vector<OwnKeyBinding>& set) override {
    std::lock_guard lock(mu_);
    if (!apply_) return Error{"the X server is gone"};
    std::vector<std::pair<int, std::uint64_t>> written;
    for (const OwnKeyBinding& b : set) {
      if (auto it = written_.find(b.code); it != written_.end()) {
        written.emplace_back(b.code + 8, it->second);
      }
    }
    if (!written.empty() && waitRead_) waitRead_(written);
    return apply_(set);
  }

 private:
  std::mutex mu_;
  Apply apply_;
  WaitRead waitRead_;
  std::map<std::uint16_t, std::uint64_t> written_;  // releases written per key, guarded by mu_
};

// Our own changes of our device's keymap, as the server reports them back (for it and for
// the core keyboard while our device is its source): a key-symbol range we set lately.
struct OwnChange {
  int first = 0;
  int count = 0;
  std::chrono::steady_clock::time_point at;
};
// How long a change of ours is looked for among the server's news.
constexpr auto kOwnChangeNews = std::chrono::seconds(5);

class X11Layouts final : public LayoutDesktop {
 public:
  // `xwayland`: the server is XWayland, whose group lock never reaches the compositor that
  // reads our device, so it cannot switch for a run.
  X11Layouts(Display* cmd, Display* watch, bool xwayland)
      : xwayland_(xwayland), cmd_(cmd), watch_(watch) {
    const XLib& x = xlib();
    rulesAtom_ = x.internAtom(cmd_, "_XKB_RULES_NAMES", False);
    watchRulesAtom_ = x.internAtom(watch_, "_XKB_RULES_NAMES", False);
    for (Display* d : {cmd_, watch_}) {
      if (x.setIOErrorExitHandler) x.setIOErrorExitHandler(d, onLost, this);
    }
  }

  ~X11Layouts() override {
    watcher_.stop();
    if (ownKeys_) ownKeys_->detach();
    const XLib& x = xlib();
    if (!lost_) {
      x.closeDisplay(watch_);
      x.closeDisplay(cmd_);
    }
  }

  std::string source() const override { return "X11 keyboard group"; }

  LayoutSetup current() override {
    std::lock_guard lock(cmdMu_);
    if (lost_) return {};
    const XLib& x = xlib();
    LayoutSetup out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (x.getWindowProperty(cmd_, x.defaultRootWindow(cmd_), rulesAtom_, 0, 1024, False,
                            XA_STRING, &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
      if (type == XA_STRING && format == 8) {
        const std::string_view value(reinterpret_cast<const char*>(data), items);
        out.layouts = layoutsFromRulesNames(value);
        rulesNames_ = keymapNamesFromRulesNames(value);
      }
      x.free(data);
    }
    XkbStateRec st{};
    if (x.xkbGetState(cmd_, XkbUseCoreKbd, &st) == Success &&
        static_cast<std::size_t>(st.group) < out.layouts.size()) {
      out.active = st.group;
    }
    if (out.layouts.empty()) return out;
    if (keymapDirty_.exchange(false) || !keymap_) keymap_ = readServerKeymap();
    out.keymap = keymap_ ? *keymap_ : KeymapSource{rulesNames_, "X server rules names"};
    return out;
  }

  void watch(std::function<void()> changed) override {
    if (changed_) return;  // watching already
    const XLib& x = xlib();
    int major = XkbMajorVersion, minor = XkbMinorVersion, op = 0, error = 0;
    if (!x.xkbQueryExtension(watch_, &op, &xkbEventBase_, &error, &major, &minor)) return;
    x.xkbSelectEventDetails(watch_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                            XkbGroupStateMask | XkbGroupLockMask);
    x.xkbSelectEvents(watch_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    x.selectInput(watch_, x.defaultRootWindow(watch_), PropertyChangeMask);
    watchRawKeys();
    x.sync(watch_, False);
    changed_ = std::move(changed);
    watcher_.start([this] { loop(); });
  }

  bool canSwitch() const override { return !xwayland_; }

  std::optional<std::size_t> activeIndex() override {
    std::lock_guard lock(cmdMu_);
    if (lost_) return std::nullopt;
    XkbStateRec st{};
    if (xlib().xkbGetState(cmd_, XkbUseCoreKbd, &st) != Success) return std::nullopt;
    return static_cast<std::size_t>(st.group);
  }

  bool lockLayout(std::size_t index) override {
    std::lock_guard lock(cmdMu_);
    if (lost_) return false;
    const XLib& x = xlib();
    if (!x.xkbLockGroup(cmd_, XkbUseCoreKbd, static_cast<unsigned>(index))) return false;
    XkbStateRec st{};
    if (x.xkbGetState(cmd_, XkbUseCoreKbd, &st) != Success) return false;  // a round trip
    return static_cast<std::size_t>(st.locked_group) == index;
  }

  std::shared_ptr<OwnKeys> ownKeys() override {
    std::shared_ptr<X11OwnKeys> keys;
    {
      std::lock_guard lock(cmdMu_);
      if (xwayland_ || lost_ || !probeOwnKeys_.exchange(false)) {
        keys = ownKeys_;
      } else if (ownKeys_) {
        // Devices came or went: our device may have come anew under another id.
        const std::int32_t device = findOurDevice();
        if (device >= 0 && device != ownKeysDevice_) {
          ownKeysDevice_ = device;
          ownKeysDeviceSeen_.store(device);
        }
        keys = ownKeys_;
      } else {
        keys = makeOwnKeys();
      }
    }
    // The keymap of our device was replaced by someone else, or our device came anew: none
    // of our keys is there any more. (Not under cmdMu_: the pool's lock comes first.)
    if (keys && ownKeysStale_.exchange(false)) keys->replaced();
    return keys;
  }

  std::string noOwnKeysReason() const override {
    return xwayland_ ? "XWayland offers no way" : "the X server does not show our device";
  }

  void markKeys() override {
    std::lock_guard lock(rawMu_);
    mark_ = released_;
  }

  // Returns once no other client holds the keyboard grabbed or frozen, or after `limit`:
  // keys read meanwhile go to that client, not to the window with the focus. (GNOME holds it
  // from its change of input source until its input method has taken the new one.) Probed by
  // grabbing the keyboard for one round trip, as nothing else tells.
  void waitKeyboardFree(std::chrono::milliseconds limit) {
    const XLib& x = xlib();
    if (x.grabKeyboard == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(cmdMu_);
        if (lost_) return;
        if (x.grabKeyboard(cmd_, x.defaultRootWindow(cmd_), False, GrabModeAsync, GrabModeAsync,
                           CurrentTime) == GrabSuccess) {
          x.ungrabKeyboard(cmd_, CurrentTime);
          x.sync(cmd_, False);
          return;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(kGnomePoll);
    }
  }

  // The window with the keyboard focus; None when the server cannot be asked.
  Window inputFocus() {
    const XLib& x = xlib();
    std::lock_guard lock(cmdMu_);
    Window focus = None;
    int revert = 0;
    if (!lost_ && x.getInputFocus != nullptr) x.getInputFocus(cmd_, &focus, &revert);
    return focus;
  }

  // Returns once the keyboard focus is on another window than `from`, or after `limit`.
  void waitFocusLeaves(Window from, std::chrono::milliseconds limit) {
    if (from == None) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (inputFocus() == from && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kGnomePoll);
    }
  }

  void settle(std::uint16_t lastCode, std::size_t releases,
              std::chrono::milliseconds limit) override {
    if (releases == 0) return;
    const int keycode = lastCode + 8;  // evdev key codes sit 8 below X key codes
    std::unique_lock lock(rawMu_);
    if (!rawKeys_) {
      lock.unlock();
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kBlindSettle, limit));
      return;
    }
    // Counting the releases of the last key since the mark, not waiting for its first one:
    // a key that occurs earlier in the run was released before the run's end.
    waitRead(lock, limit, [&] {
      auto now = released_.find(keycode);
      auto before = mark_.find(keycode);
      const std::uint64_t seen = (now == released_.end() ? 0 : now->second) -
                                 (before == mark_.end() ? 0 : before->second);
      return seen >= releases;
    });
  }

 private:
  // Returns once `done()` (on the counts of releases the server has read) or the server is
  // gone. A server that is still reading our keys (late, but reading) is waited for, up to
  // kSettleCap; one that has read none of them for `limit` is not. Caller holds rawMu_.
  template <class Done>
  void waitRead(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Done done) {
    const auto finished = [&] { return lost_ || done(); };
    const auto cap = std::chrono::steady_clock::now() + kSettleCap;
    for (;;) {
      const std::uint64_t before = readTotal_;
      if (rawCv_.wait_for(lock, limit, [&] { return finished() || readTotal_ != before; })) {
        if (finished()) return;
      } else {
        return;  // nothing read for `limit`
      }
      if (std::chrono::steady_clock::now() >= cap) return;
    }
  }

  // Waits until the server has read the releases of our keys given (X key code, releases
  // written since the keys of our own were made): see X11OwnKeys.
  void waitOwnReleasesRead(const std::vector<std::pair<int, std::uint64_t>>& written) {
    std::unique_lock lock(rawMu_);
    if (!rawKeys_) return;  // no raw events: the reuse delay is all there is
    waitRead(lock, kOwnKeyReadLimit, [&] {
      for (const auto& [keycode, n] : written) {
        auto it = released_.find(keycode);
        if ((it == released_.end() ? 0 : it->second) < n) return false;
      }
      return true;
    });
  }

  // The keys of our own on our device, where the server shows it: its spare keys are those
  // without any symbol. Caller holds cmdMu_.
  std::shared_ptr<X11OwnKeys> makeOwnKeys() {
    const XLib& x = xlib();
    if (x.xkbGetMap == nullptr) return nullptr;
    const std::int32_t device = findOurDevice();
    if (device < 0) return nullptr;
    XkbDescPtr desc = x.xkbGetMap(cmd_, XkbAllClientInfoMask, static_cast<unsigned>(device));
    if (desc == nullptr) return nullptr;
    // Highest first: the low key codes are keys applications know by their code (a key of
    // ours read as Backspace would erase), the high ones are not.
    std::vector<std::uint16_t> spare;
    for (int kc = std::min<int>(desc->max_key_code, kOwnKeyMaxCode + 8);
         kc >= std::max<int>(desc->min_key_code, 8 + kKeymapMinDeviceKey); --kc) {
      if (XkbKeyNumSyms(desc, kc) == 0) spare.push_back(static_cast<std::uint16_t>(kc - 8));
    }
    x.xkbFreeKeyboard(desc, 0, True);
    if (spare.empty()) return nullptr;
    auto keys = std::make_shared<X11OwnKeys>(
        spare, [this](const std::vector<OwnKeyBinding>& set) { return setOwnKeys(set); },
        [this](const std::vector<std::pair<int, std::uint64_t>>& written) {
          waitOwnReleasesRead(written);
        });
    spare.resize(std::min(spare.size(), kOwnKeyPool));
    ownCodes_ = spare;
    ownKeysDevice_ = device;
    ownKeysDeviceSeen_.store(device);
    ownKeys_ = keys;
    return keys;
  }

  // Sets the keys of `set` in our device's keymap in one request and waits for the server's
  // answer, so the keys typed next already give their characters.
  std::optional<Error> setOwnKeys(const std::vector<OwnKeyBinding>& set) {
    std::lock_guard lock(cmdMu_);
    if (lost_) return Error{"the X server is gone"};
    const XLib& x = xlib();
    XkbDescPtr desc =
        x.xkbGetMap(cmd_, XkbAllClientInfoMask, static_cast<unsigned>(ownKeysDevice_));
    if (desc == nullptr) return Error{"the keymap of our device cannot be read"};
    XkbMapChangesRec changes{};
    int first = 256, last = 0;
    bool ok = true;
    for (const OwnKeyBinding& b : set) {
      const int kc = b.code + 8;
      int types[XkbNumKbdGroups] = {XkbOneLevelIndex};
      KeySym* syms = nullptr;
      if (kc < desc->min_key_code || kc > desc->max_key_code ||
          x.xkbChangeTypesOfKey(desc, kc, 1, XkbGroup1Mask, types, &changes) != Success ||
          (syms = x.xkbResizeKeySyms(desc, kc, 1)) == nullptr) {
        ok = false;
        break;
      }
      syms[0] = ownKeySym(b.ch);
      first = std::min(first, kc);
      last = std::max(last, kc);
    }
    if (ok && !set.empty()) {
      changes.changed |= XkbKeySymsMask;
      changes.first_key_sym = static_cast<KeyCode>(first);
      changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
      {
        std::lock_guard own(ownMu_);
        ownChanges_.push_back({first, last - first + 1, std::chrono::steady_clock::now()});
      }
      ok = x.xkbChangeMap(cmd_, desc, &changes) != 0;
    }
    x.xkbFreeKeyboard(desc, 0, True);
    if (!ok) return Error{"the keymap of our device cannot be changed"};
    // The server's answer: once it has read the keymap back, the change is in effect.
    x.sync(cmd_, False);
    XkbDescPtr now = x.xkbGetMap(cmd_, XkbKeySymsMask, static_cast<unsigned>(ownKeysDevice_));
    if (now == nullptr) return Error{"the keymap of our device cannot be read"};
    for (const OwnKeyBinding& b : set) {
      const int kc = b.code + 8;
      if (XkbKeyNumSyms(now, kc) < 1 ||
          XkbKeySymEntry(now, kc, 0, 0) != ownKeySym(b.ch)) {
        ok = false;
      }
    }
    x.xkbFreeKeyboard(now, 0, True);
    if (!ok || lost_) return Error{"the X server did not take the keys of our own"};
    return std::nullopt;
  }

  // True when the server's news of a keymap change is one of ours: a range of key symbols
  // we set lately, nothing else. Those are not the user's keymap and change no route; any
  // other change of our device's keymap replaced our keys. On the watcher thread.
  bool ownChange(const XkbMapNotifyEvent& e) {
    constexpr unsigned kOurs = XkbKeySymsMask | XkbKeyTypesMask | XkbKeyActionsMask |
                               XkbExplicitComponentsMask | XkbModifierMapMask |
                               XkbVirtualModMapMask;
    std::lock_guard own(ownMu_);
    const auto now = std::chrono::steady_clock::now();
    while (!ownChanges_.empty() && now - ownChanges_.front().at > kOwnChangeNews) {
      ownChanges_.pop_front();
    }
    if ((static_cast<unsigned>(e.changed) & ~kOurs) != 0) return false;
    return std::any_of(ownChanges_.begin(), ownChanges_.end(), [&](const OwnChange& c) {
      return c.first == e.first_key_sym && c.count == e.num_key_syms;
    });
  }

  // The keymap the server holds for our device (the core keyboard until our device
  // appears), as xkb text; empty when it cannot be read. Caller holds cmdMu_.
  std::optional<KeymapSource> readServerKeymap() {
    const XLib& x = xlib();
    if (x.getXcbConnection == nullptr) return std::nullopt;
    xcb_connection_t* conn = x.getXcbConnection(cmd_);
    if (conn == nullptr) return std::nullopt;
    if (!xkbSetUp_) {
      xkbSetUp_ = x.xkbX11Setup(conn, XkbMajorVersion, XkbMinorVersion, 0, nullptr, nullptr,
                                nullptr, nullptr) != 0;
      if (!xkbSetUp_) return std::nullopt;
    }
    std::string origin = std::string("X server keymap of ") + kDeviceName;
    std::int32_t device = findOurDevice();
    rawSource_.store(device);
    if (device < 0) {
      device = x.xkbX11CoreId(conn);
      origin = "X server keymap of the core keyboard";
    }
    if (device < 0) return std::nullopt;
    if (device != ourDevice_) {
      ourDevice_ = device;
      selectKeymapNews_.store(true);
    }
    xkb_context* ctx = xkb_context_new(static_cast<xkb_context_flags>(
        XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (ctx == nullptr) return std::nullopt;
    std::optional<KeymapSource> out;
    if (xkb_keymap* km = x.xkbX11Keymap(ctx, conn, device, 0)) {
      if (char* text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1)) {
        // Our own keys are in this keymap too: the table leaves them out.
        out = KeymapSource{std::string(text), std::move(origin), ownCodes_};
        std::free(text);
      }
      xkb_keymap_unref(km);
    }
    xkb_context_unref(ctx);
    return out;
  }

  // The XInput id of our virtual keyboard, or -1 while the server has no such device.
  // Caller holds cmdMu_.
  std::int32_t findOurDevice() {
    const std::string_view name = ourDeviceName();
    const XLib& x = xlib();
    if (x.xiQueryDevice == nullptr) return -1;
    int n = 0;
    XIDeviceInfo* info = x.xiQueryDevice(cmd_, XIAllDevices, &n);
    if (info == nullptr) return -1;
    std::int32_t id = -1;
    for (int i = 0; i < n; ++i) {
      if (info[i].use == XISlaveKeyboard && info[i].name != nullptr &&
          std::string_view(info[i].name) == name) {
        id = info[i].deviceid;
        break;
      }
    }
    x.xiFreeDeviceInfo(info);
    return id;
  }

  static void onLost(Display*, void* self) {
    // Xlib leaves the connection unusable; stop using it instead of ending the process.
    static_cast<X11Layouts*>(self)->lost_ = true;
  }

  // The keymap of our own device changes apart from the core keyboard's (a keymap set for
  // that device alone, xmodmap on it). On the watcher thread.
  void selectDeviceNews() {
    std::int32_t device = -1;
    {
      std::lock_guard lock(cmdMu_);
      device = ourDevice_;
    }
    if (device < 0) return;
    const XLib& x = xlib();
    x.xkbSelectEvents(watch_, static_cast<unsigned>(device),
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    x.flush(watch_);
  }

  // Raw key releases tell when the server has read the keys we typed (XInput 2). They are
  // taken from the master keyboards only: the server sends each release once for the slave
  // that made it and once more for its master, and the master's copy names the slave as its
  // source, so each release of our device is counted once and no other device's.
  void watchRawKeys() {
    const XLib& x = xlib();
    if (x.xiQueryVersion == nullptr) return;
    int event = 0, error = 0;
    if (!x.queryExtension(watch_, "XInputExtension", &xiOpcode_, &event, &error)) return;
    // 2.2: raw events name their source device from 2.1 on.
    int major = 2, minor = 2;
    if (x.xiQueryVersion(watch_, &major, &minor) != Success) return;
    rawHasSource_.store(major > 2 || minor >= 1);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);  // our device appearing or going
    XIEventMask masks[2] = {{XIAllMasterDevices, static_cast<int>(sizeof bits), bits},
                            {XIAllDevices, static_cast<int>(sizeof hierarchy), hierarchy}};
    if (x.xiSelectEvents(watch_, x.defaultRootWindow(watch_), masks, 2) != Success) return;
    std::lock_guard lock(rawMu_);
    rawKeys_ = true;
  }

  void loop() {
    const XLib& x = xlib();
    pollfd fds[2] = {{x.connectionNumber(watch_), POLLIN, 0}, {watcher_.stopFd(), POLLIN, 0}};
    while (!lost_) {
      bool changed = false;
      while (!lost_ && x.pending(watch_) > 0) {
        XEvent ev{};
        x.nextEvent(watch_, &ev);
        changed = handle(ev) || changed;
      }
      if (selectKeymapNews_.exchange(false)) selectDeviceNews();
      if (changed && changed_) changed_();
      if (lost_) break;
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && x.pending(watch_) == 0) {
        (void)x.pending(watch_);  // lets Xlib notice the loss (onLost)
      }
    }
    std::lock_guard lock(rawMu_);
    rawCv_.notify_all();
  }

  // True when the event may change the layouts or the one in effect.
  bool handle(XEvent& ev) {
    const XLib& x = xlib();
    if (ev.type == xkbEventBase_) {
      const auto& any = reinterpret_cast<XkbAnyEvent&>(ev);
      const int kind = any.xkb_type;
      if (kind == XkbMapNotify && ownChange(reinterpret_cast<XkbMapNotifyEvent&>(ev))) {
        return false;
      }
      if ((kind == XkbNewKeyboardNotify || kind == XkbMapNotify) &&
          static_cast<std::int32_t>(any.device) == ownKeysDeviceSeen_.load()) {
        ownKeysStale_.store(true);
      }
      if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) keymapDirty_.store(true);
      return kind == XkbStateNotify || kind == XkbNewKeyboardNotify || kind == XkbMapNotify;
    }
    if (ev.type == PropertyNotify && ev.xproperty.atom == watchRulesAtom_) {
      keymapDirty_.store(true);
      return true;
    }
    if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_ &&
        x.getEventData(watch_, &ev.xcookie)) {
      if (ev.xcookie.evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        // Until the server has our device (a simulated one never appears) every device's
        // release counts, once.
        const std::int32_t ours = rawSource_.load();
        if (ours < 0 || !rawHasSource_.load() || raw->sourceid == ours) {
          std::lock_guard lock(rawMu_);
          ++released_[raw->detail];
          ++readTotal_;
          rawCv_.notify_all();
        }
      } else if (ev.xcookie.evtype == XI_HierarchyChanged) {
        keymapDirty_.store(true);
        probeOwnKeys_.store(true);
        ownKeysStale_.store(true);
        x.freeEventData(watch_, &ev.xcookie);
        return true;
      }
      x.freeEventData(watch_, &ev.xcookie);
    }
    return false;
  }

  const bool xwayland_;
  std::optional<KeymapSource> keymap_;  // guarded by cmdMu_
  KeymapNames rulesNames_;              // guarded by cmdMu_
  bool xkbSetUp_ = false;               // guarded by cmdMu_
  std::atomic<bool> keymapDirty_{true};
  std::int32_t ourDevice_ = -1;          // guarded by cmdMu_
  std::atomic<std::int32_t> rawSource_{-1};  // our device's id for raw events, -1: any
  std::atomic<bool> rawHasSource_{false};    // the server names the source of raw events
  std::atomic<bool> selectKeymapNews_{false};  // the watcher selects news of ourDevice_
  Display* cmd_;    // queries and group locks, from any thread (cmdMu_)
  Display* watch_;  // events, on the watcher thread only
  std::mutex cmdMu_;
  Atom rulesAtom_ = None;
  Atom watchRulesAtom_ = None;
  int xkbEventBase_ = -1;
  int xiOpcode_ = -1;
  std::function<void()> changed_;
  WatchThread watcher_;
  std::atomic<bool> lost_{false};

  std::shared_ptr<X11OwnKeys> ownKeys_;        // guarded by cmdMu_
  std::vector<std::uint16_t> ownCodes_;       // the pool's codes, guarded by cmdMu_
  std::int32_t ownKeysDevice_ = -1;           // guarded by cmdMu_
  std::atomic<std::int32_t> ownKeysDeviceSeen_{-1};  // the same, for the watcher
  std::atomic<bool> probeOwnKeys_{true};      // look for our device when asked next
  std::atomic<bool> ownKeysStale_{false};     // our keys were taken out of the keymap
  std::mutex ownMu_;
  std::deque<OwnChange> ownChanges_;  // guarded by ownMu_

  std::mutex rawMu_;
  std::condition_variable rawCv_;
  bool rawKeys_ = false;                   // guarded by rawMu_
  std::map<int, std::uint64_t> released_;  // X key code -> releases seen, guarded by rawMu_
  std::map<int, std::uint64_t> mark_;      // released_ at markKeys(), guarded by rawMu_
  std::uint64_t readTotal_ = 0;            // every release counted, guarded by rawMu_
};

// GNOME Shell on the X server: the server is followed as on any X11 desktop (its layouts and
// group, the keymap it holds for our device, keys of our own, its reading of our keys), and a
// run on another layout is switched with GNOME's own shortcut (GnomeLayouts).
class GnomeOnX11 final : public LayoutDesktop {
 public:
  GnomeOnX11(std::unique_ptr<X11Layouts> x11, std::unique_ptr<LayoutDesktop> gnome)
      : x11_(std::move(x11)), gnome_(std::move(gnome)) {}

  std::string source() const override { return "GNOME input sources on X11"; }
  LayoutSetup current() override { return x11_->current(); }
  void watch(std::function<void()> changed) override { x11_->watch(std::move(changed)); }
  bool canSwitch() const override { return gnome_->canSwitch(); }

  // GNOME adds its locale's layout as a last group of the server's keymap (for shortcuts):
  // that group is named as the layout it repeats.
  std::optional<std::size_t> activeIndex() override {
    const std::optional<std::size_t> group = x11_->activeIndex();
    if (!group) return group;
    const LayoutSetup now = x11_->current();
    if (*group >= now.layouts.size()) return group;
    return firstOf(now.layouts, now.layouts[*group]);
  }

  bool lockLayout(std::size_t index) override {
    const LayoutSetup server = x11_->current();
    if (index >= server.layouts.size()) return false;
    const LayoutParts& wanted = server.layouts[index];
    const std::vector<LayoutParts> sources = gnome_->current().layouts;
    const std::size_t source = firstOf(sources, wanted);
    if (source == sources.size() || !gnome_->lockLayout(source)) return false;
    // GNOME confirms through its settings; our keys are read in the server's group, and only
    // by the focused window once GNOME lets go of the keyboard.
    const auto deadline = std::chrono::steady_clock::now() + kGnomeLagLimit;
    while (activeIndex() != firstOf(server.layouts, wanted)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kGnomePoll);
    }
    x11_->waitKeyboardFree(kGnomeLagLimit);
    return true;
  }

  void markKeys() override { x11_->markKeys(); }
  void settle(std::uint16_t lastCode, std::size_t releases,
              std::chrono::milliseconds limit) override {
    x11_->settle(lastCode, releases, limit);
  }
  std::shared_ptr<OwnKeys> ownKeys() override { return x11_->ownKeys(); }
  std::string noOwnKeysReason() const override { return x11_->noOwnKeysReason(); }

 private:
  // The index of the first of `layouts` that is `l`; layouts.size() when none is.
  static std::size_t firstOf(const std::vector<LayoutParts>& layouts, const LayoutParts& l) {
    return static_cast<std::size_t>(std::find(layouts.begin(), layouts.end(), l) -
                                    layouts.begin());
  }

  std::unique_ptr<X11Layouts> x11_;
  std::unique_ptr<LayoutDesktop> gnome_;
};

std::unique_ptr<X11Layouts> openX11Server() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  const XLib& x = xlib();
  if (!x.ok) return nullptr;
  Display* cmd = x.openDisplay(nullptr);
  if (cmd == nullptr) return nullptr;
  Display* watch = x.openDisplay(nullptr);
  if (watch == nullptr) {
    x.closeDisplay(cmd);
    return nullptr;
  }
  int op = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!x.xkbQueryExtension(cmd, &op, &event, &error, &major, &minor)) {
    x.closeDisplay(watch);
    x.closeDisplay(cmd);
    return nullptr;
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  auto d = std::make_unique<X11Layouts>(cmd, watch, wayland != nullptr && *wayland != '\0');
  if (d->current().layouts.empty()) return nullptr;
  return d;
}

}  // namespace

std::unique_ptr<LayoutDesktop> openX11Layouts() { return openX11Server(); }

std::unique_ptr<LayoutDesktop> openX11Desktop() {
  std::unique_ptr<X11Layouts> x11 = openX11Server();
  if (!x11) return nullptr;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (x11->canSwitch() && desktop != nullptr &&
      std::string_view(desktop).find("GNOME") != std::string_view::npos) {
    // GNOME's switcher reads the modifiers as they are when it opens, not as they were at
    // the first tap: a second tap before it has taken the keyboard (and the focus) would
    // leave it to find them released, and it would stop one source short.
    X11Layouts* server = x11.get();
    GnomeBeforeTap beforeTap = [server, before = Window{None}](std::size_t tap) mutable {
      if (tap == 0) before = server->inputFocus();
      if (tap == 1) server->waitFocusLeaves(before, kGnomeLagLimit);
    };
    if (std::unique_ptr<LayoutDesktop> gnome = openGnomeLayouts({}, std::move(beforeTap))) {
      return std::make_unique<GnomeOnX11>(std::move(x11), std::move(gnome));
    }
  }
  return x11;
}

}  // namespace qv
