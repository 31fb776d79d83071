// A Wayland compositor other than GNOME's and KDE's: the keymap it applies is the one it sends
// to every wl_keyboard of its seat (a keymap event needs no window and no focus), re-sent
// whenever it changes. The layout in effect is not told to a client without focus, so it
// comes from the compositor's own IPC where it documents one: sway's GET_INPUTS (and
// `input <id> xkb_switch_layout` for a brief switch), Hyprland's "j/devices" (and
// `switchxkblayout <device> <index>`).
// Elsewhere the first layout is taken as the one in effect and no run switches.
//
// libwayland-client is loaded at run time (wayland_client.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <xkbcommon/xkbcommon.h>

#include "base/device_name.h"
#include "base/log.h"
#include "desktop/desktop.h"
#include "desktop/virtual_keyboard.h"
#include "desktop/watch_thread.h"
#include "desktop/wayland_client.h"
#include "desktop/wayland_keymap.h"

namespace qv {
namespace {

constexpr std::string_view kKeymapRefused =
    "Wayland compositor keymap not read: %v; typing keeps the keymap it had";

// sway's message types.
constexpr std::uint32_t kSwayRunCommand = 0;
constexpr std::uint32_t kSwaySubscribe = 2;
constexpr std::uint32_t kSwayGetVersion = 7;
constexpr std::uint32_t kSwayGetInputs = 100;
// No answer from a compositor's IPC holds a phone longer than this.
constexpr int kIpcTimeoutMs = 1000;

// A Unix socket connected to `path`, with send and receive timeouts; -1 when it cannot be.
int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{kIpcTimeoutMs / 1000, (kIpcTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what is available on fd into `buffer` (one read); false at the end or on an error.
bool readSome(int fd, std::string& buffer) {
  char chunk[16384];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// The compositor's IPC, for the layout in effect, and its socket of events.
class CompositorIpc {
 public:
  virtual ~CompositorIpc() {
    if (events_ >= 0) ::close(events_);
  }
  virtual std::string name() const = 0;
  // The keyboard followed now; empty when the compositor does not answer.
  virtual std::optional<CompositorKeyboard> keyboard() = 0;
  virtual bool canSwitch() const { return false; }
  virtual bool lockLayout(const std::string& /*id*/, std::size_t /*index*/) { return false; }
  // Returns once the compositor has read what our device sent before the call.
  virtual void settle() {}

  // A socket whose readable data means the layouts may have changed (-1: none; opened once).
  int eventFd() {
    if (events_ < 0 && !subscribed_) {
      subscribed_ = true;
      events_ = subscribe(pending_);
    }
    return events_;
  }

  // Takes in what the event socket has; false once it has ended or sent what the compositor
  // would not (then it is closed: better no news than guessed news).
  bool takeEvents(bool& changed) {
    if (events_ < 0) return false;
    if (readSome(events_, pending_) && takeFrom(pending_, changed)) return true;
    ::close(events_);
    events_ = -1;
    return false;
  }

 protected:
  // Opens the event socket (-1: none), leaving in `pending` what came after its greeting.
  virtual int subscribe(std::string& pending) = 0;
  // Takes the whole events off `pending`, setting `changed` for one that may change a layout.
  virtual bool takeFrom(std::string& pending, bool& changed) = 0;

 private:
  int events_ = -1;
  bool subscribed_ = false;
  std::string pending_;
};

class SwayIpc final : public CompositorIpc {
 public:
  explicit SwayIpc(std::string path) : path_(std::move(path)) {}
  std::string name() const override { return "sway"; }

  std::optional<CompositorKeyboard> keyboard() override {
    const std::optional<std::string> reply = request(kSwayGetInputs, "");
    if (!reply) return std::nullopt;
    return swayKeyboardOf(*reply, kDeviceName);
  }

  bool canSwitch() const override { return true; }

  bool lockLayout(const std::string& id, std::size_t index) override {
    // The identifier is sway's own (vendor:product:name, no quotes or blanks in it).
    if (id.empty() || id.find_first_of("\"' \t\n;,") != std::string::npos) return false;
    const std::optional<std::string> reply =
        request(kSwayRunCommand, "input \"" + id + "\" xkb_switch_layout " + std::to_string(index));
    return reply && swayCommandSucceeded(*reply);
  }

  // sway reads our device and its IPC in one event loop: once it has answered a request sent
  // after our keys, the keys were read in that pass or an earlier one, so a layout changed
  // by the next request cannot overtake them.
  void settle() override { (void)request(kSwayGetVersion, ""); }

 protected:
  int subscribe(std::string& pending) override {
    const int fd = connectUnix(path_);
    if (fd < 0) return -1;
    std::optional<SwayIpcMessage> reply;
    if (sendAll(fd, swayIpcFrame(kSwaySubscribe, R"(["input"])")) &&
        readMessage(fd, pending, reply) && reply && reply->type == kSwaySubscribe) {
      return fd;
    }
    ::close(fd);
    return -1;
  }

  bool takeFrom(std::string& pending, bool& changed) override {
    for (;;) {
      Result<std::optional<SwayIpcMessage>> m = takeSwayIpcMessage(pending);
      if (!m) return false;
      if (!*m) return true;
      changed = true;  // an input event: a device came or went, or its keymap or layout changed
    }
  }

 private:
  // One whole message from fd into `out`, reading into `buffer` as needed.
  static bool readMessage(int fd, std::string& buffer, std::optional<SwayIpcMessage>& out) {
    for (;;) {
      Result<std::optional<SwayIpcMessage>> m = takeSwayIpcMessage(buffer);
      if (!m) return false;
      if (*m) {
        out = std::move(**m);
        return true;
      }
      if (!readSome(fd, buffer)) return false;
    }
  }

  std::optional<std::string> request(std::uint32_t type, std::string_view payload) {
    const int fd = connectUnix(path_);
    if (fd < 0) return std::nullopt;
    std::string buffer;
    std::optional<SwayIpcMessage> reply;
    const bool ok = sendAll(fd, swayIpcFrame(type, payload)) && readMessage(fd, buffer, reply);
    ::close(fd);
    if (!ok || !reply || reply->type != type) return std::nullopt;
    return std::move(reply->payload);
  }

  std::string path_;
};

class HyprlandIpc final : public CompositorIpc {
 public:
  explicit HyprlandIpc(std::string dir) : dir_(std::move(dir)) {}
  std::string name() const override { return "Hyprland"; }

  std::optional<CompositorKeyboard> keyboard() override {
    const std::optional<std::string> reply = request("j/devices");
    if (!reply) return std::nullopt;
    return hyprlandKeyboardOf(*reply, kDeviceName);
  }

  bool canSwitch() const override { return true; }

  bool lockLayout(const std::string& id, std::size_t index) override {
    // Hyprland's device names have no blanks (it writes them as '-').
    if (id.empty() || id.find_first_of(" \t\n;") != std::string::npos) return false;
    const std::optional<std::string> reply =
        request("switchxkblayout " + id + " " + std::to_string(index));
    return reply && *reply == "ok";
  }

  // Hyprland answers its socket on the event loop that reads our device (see sway's).
  void settle() override { (void)request("version"); }

 protected:
  int subscribe(std::string&) override { return connectUnix(dir_ + "/.socket2.sock"); }

  bool takeFrom(std::string& pending, bool& changed) override {
    // One event per line, "activelayout>>KEYBOARD,LAYOUT" among them.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      if (pending.compare(0, 14, "activelayout>>") == 0) changed = true;
      pending.erase(0, nl + 1);
    }
    if (pending.size() > 65536) pending.clear();  // no line is this long
    return true;
  }

 private:
  // One request on a connection of its own; the whole answer (Hyprland closes after it).
  std::optional<std::string> request(std::string_view what) {
    const int fd = connectUnix(dir_ + "/.socket.sock");
    if (fd < 0) return std::nullopt;
    std::string reply;
    bool ok = sendAll(fd, what);
    while (ok && readSome(fd, reply)) {
      if (reply.size() > kSwayIpcMaxPayload) ok = false;
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return reply;
  }

  std::string dir_;
};

std::unique_ptr<CompositorIpc> openCompositorIpc() {
  if (const char* sway = std::getenv("SWAYSOCK"); sway != nullptr && *sway == '/') {
    return std::make_unique<SwayIpc>(sway);
  }
  const char* sig = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  if (sig == nullptr || *sig == '\0' || std::strchr(sig, '/') != nullptr || std::string_view(sig) == "..") {
    return nullptr;
  }
  // Hyprland keeps its sockets under the runtime directory (under /tmp before 0.40).
  std::string dir = std::string("/tmp/hypr/") + sig;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    const std::string modern = std::string(run) + "/hypr/" + sig;
    if (::access((modern + "/.socket.sock").c_str(), F_OK) == 0) dir = modern;
  }
  return std::make_unique<HyprlandIpc>(dir);
}

// The layout names of a keymap text, in its order; empty when it does not compile.
std::optional<std::vector<std::string>> keymapLayoutNames(const std::string& text) {
  xkb_context* ctx = xkb_context_new(static_cast<xkb_context_flags>(
      XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (ctx == nullptr) return std::nullopt;
  xkb_context_set_log_level(ctx, XKB_LOG_LEVEL_CRITICAL);
  std::optional<std::vector<std::string>> out;
  if (xkb_keymap* km = xkb_keymap_new_from_buffer(ctx, text.data(), text.size(),
                                                  XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS)) {
    out.emplace();
    for (xkb_layout_index_t i = 0; i < xkb_keymap_num_layouts(km); ++i) {
      const char* n = xkb_keymap_layout_get_name(km, i);
      out->push_back(n != nullptr ? n : "");
    }
    xkb_keymap_unref(km);
  }
  xkb_context_unref(ctx);
  return out;
}

class WaylandLayouts final : public LayoutDesktop {
 public:
  WaylandLayouts(WlDisplay* display, std::unique_ptr<CompositorIpc> ipc)
      : display_(display), ipc_(std::move(ipc)) {}

  ~WaylandLayouts() override {
    watcher_.stop();
    const WlLib& w = wl();
    if (keyboard_ != nullptr) w.destroy(keyboard_);
    if (seat_ != nullptr) w.destroy(seat_);
    if (registry_ != nullptr) w.destroy(registry_);
    w.disconnect(display_);
  }

  // Binds the first seat and its keyboard and waits for the keymap (three round trips);
  // false when the compositor has no seat. A seat without a keyboard yet is kept: on a
  // machine whose only keyboard is the phone, our own device becomes the seat's keyboard
  // moments later, and its keymap arrives as news.
  bool start() {
    const WlLib& w = wl();
    static WlHandler registryListener[] = {reinterpret_cast<WlHandler>(&onGlobal),
                                           reinterpret_cast<WlHandler>(&onGlobalRemove)};
    registry_ = wlRegistryOf(display_, registryListener, this);
    if (registry_ == nullptr) return false;
    for (int i = 0; i < 3; ++i) {
      if (w.roundtrip(display_) < 0) return false;
    }
    return seat_ != nullptr;
  }

  std::string source() const override {
    return ipc_ ? "Wayland compositor (" + ipc_->name() + ")" : "Wayland compositor";
  }

  // A seat that offers virtual keyboards (wlroots compositors) carries keys of our own on a
  // keyboard of ours whose keymap is the user's plus them; a new user's keymap makes a new
  // pool on the same keyboard.
  std::shared_ptr<OwnKeys> ownKeys() override {
    std::string text;
    {
      std::lock_guard lock(mu_);
      if (lost_) return nullptr;
      text = keymap_;
    }
    if (text.empty()) return nullptr;
    std::lock_guard lock(ownMu_);
    if (!ownTried_ || text != ownFor_) {
      ownTried_ = true;
      ownFor_ = std::move(text);
      own_ = openWlrootsOwnKeys(ownFor_);
    }
    return own_;
  }

  LayoutSetup current() override {
    std::string text;
    {
      std::lock_guard lock(mu_);
      if (lost_) return {};
      text = keymap_;
    }
    std::optional<CompositorKeyboard> kb;
    if (ipc_) {
      std::lock_guard lock(ipcMu_);
      kb = ipc_->keyboard();
      followed_ = kb ? kb->id : std::string();
    }
    LayoutSetup out;
    std::vector<std::string> names;
    if (!text.empty()) {
      out.keymap = KeymapSource{text, "Wayland compositor keymap"};
      std::lock_guard lock(namesMu_);
      if (text != namedText_) {
        // A keymap that does not compile keeps the names the compositor gives, if any; the
        // keymap itself then fails once, in the log, and typing falls back.
        std::optional<std::vector<std::string>> compiled = keymapLayoutNames(text);
        groupNames_ = compiled ? std::move(*compiled) : std::vector<std::string>{};
        namedText_ = text;
      }
      names = groupNames_;
    }
    if (names.empty() && kb) names = kb->layoutNames;
    if (!names.empty()) {
      out.layouts = layoutsOfKeymapNames(names, rules());
    } else if (kb && !kb->names.layout.empty()) {
      // Hyprland names what it compiled; with no keymap from the seat those names stand.
      out.layouts = layoutsFromLists(kb->names.layout, kb->names.variant);
      if (text.empty()) out.keymap = KeymapSource{kb->names, "Hyprland keyboard settings"};
    }
    // A keymap without layout names, or none yet (the seat has no keyboard so far): us by
    // name until the seat's keymap says.
    if (out.layouts.empty()) out.layouts = {LayoutParts{"us", ""}};
    if (kb) {
      if (kb->active && *kb->active < out.layouts.size()) {
        out.active = *kb->active;
      } else if (!kb->activeName.empty()) {
        auto it = std::find(names.begin(), names.end(), kb->activeName);
        if (it != names.end() && static_cast<std::size_t>(it - names.begin()) < out.layouts.size()) {
          out.active = static_cast<std::size_t>(it - names.begin());
        }
      }
    }
    return out;
  }

  void watch(std::function<void()> changed) override {
    if (changed_) return;  // watching already
    changed_ = std::move(changed);
    watcher_.start([this] { loop(); });
  }

  bool canSwitch() const override { return ipc_ && ipc_->canSwitch(); }

  bool lockLayout(std::size_t index) override {
    std::lock_guard lock(ipcMu_);
    if (!ipc_ || followed_.empty()) return false;
    return ipc_->lockLayout(followed_, index);
  }

  void settle(std::uint16_t /*lastCode*/, std::size_t releases,
              std::chrono::milliseconds /*limit*/) override {
    if (releases == 0 || !ipc_) return;
    std::lock_guard lock(ipcMu_);
    ipc_->settle();  // bounded by the IPC's own timeout
  }

 private:
  const std::vector<RulesLayout>& rules() {
    std::call_once(rulesOnce_, [this] { rules_ = systemRulesLayouts(); });
    return rules_;
  }

  static void onGlobal(void* self, WlProxy* registry, std::uint32_t name, const char* iface,
                       std::uint32_t /*version*/) {
    auto* me = static_cast<WaylandLayouts*>(self);
    if (me->seat_ != nullptr || iface == nullptr || std::strcmp(iface, "wl_seat") != 0) return;
    const WlLib& w = wl();
    // Version 1 carries everything read here: capabilities, the keyboard and its keymap.
    me->seat_ = wlBind(registry, name, w.seatInterface, "wl_seat", 1);
    if (me->seat_ == nullptr) return;
    static WlHandler seatListener[] = {reinterpret_cast<WlHandler>(&onCapabilities),
                                     reinterpret_cast<WlHandler>(&onSeatName)};
    w.addListener(me->seat_, seatListener, me);
  }
  static void onGlobalRemove(void*, WlProxy*, std::uint32_t) {}
  static void onSeatName(void*, WlProxy*, const char*) {}

  static void onCapabilities(void* self, WlProxy* seat, std::uint32_t caps) {
    auto* me = static_cast<WaylandLayouts*>(self);
    const WlLib& w = wl();
    const bool has = (caps & kWlSeatCapabilityKeyboard) != 0;
    if (has && me->keyboard_ == nullptr) {
      me->keyboard_ = w.marshalFlags(seat, kWlSeatGetKeyboard, w.keyboardInterface,
                                     w.getVersion(seat), 0, nullptr);
      if (me->keyboard_ == nullptr) return;
      static WlHandler keyboardListener[] = {
          reinterpret_cast<WlHandler>(&onKeymap), reinterpret_cast<WlHandler>(&onEnter),
          reinterpret_cast<WlHandler>(&onLeave), reinterpret_cast<WlHandler>(&onKey),
          reinterpret_cast<WlHandler>(&onModifiers), reinterpret_cast<WlHandler>(&onRepeatInfo)};
      w.addListener(me->keyboard_, keyboardListener, me);
    } else if (!has && me->keyboard_ != nullptr) {
      // The keymap last sent stays the best knowledge until a keyboard comes back.
      w.destroy(me->keyboard_);
      me->keyboard_ = nullptr;
    }
  }

  static void onKeymap(void* self, WlProxy*, std::uint32_t format, std::int32_t fd,
                       std::uint32_t size) {
    auto* me = static_cast<WaylandLayouts*>(self);
    Result<std::string> text = readWaylandKeymap(format, fd, size);
    if (fd >= 0) ::close(fd);
    if (!text) {
      // No keymap, or not one we can read: the last one stands.
      logf(kKeymapRefused, text.status());
      return;
    }
    std::lock_guard lock(me->mu_);
    // Our own virtual keyboard's keymap, handed to every client once it types (sway does):
    // the user's keymap stays the one typing follows.
    if (isOwnKeysKeymap(*text)) return;
    if (*text == me->keymap_) return;
    me->keymap_ = std::move(*text);
    me->keymapChanged_ = true;
  }
  static void onEnter(void*, WlProxy*, std::uint32_t, WlProxy*, WlArray*) {}
  static void onLeave(void*, WlProxy*, std::uint32_t, WlProxy*) {}
  static void onKey(void*, WlProxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
  static void onModifiers(void*, WlProxy*, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t) {}
  static void onRepeatInfo(void*, WlProxy*, std::int32_t, std::int32_t) {}

  void loop() {
    const WlLib& w = wl();
    int ipcFd = -1;
    if (ipc_) {
      std::lock_guard lock(ipcMu_);
      ipcFd = ipc_->eventFd();
    }
    for (;;) {
      while (w.prepareRead(display_) != 0) {
        if (w.dispatchPending(display_) < 0) return lose();
      }
      w.flush(display_);
      pollfd fds[3] = {{w.getFd(display_), POLLIN, 0}, {watcher_.stopFd(), POLLIN, 0}, {ipcFd, POLLIN, 0}};
      const int n = ::poll(fds, ipcFd >= 0 ? 3 : 2, -1);
      if (n < 0 || (fds[1].revents & POLLIN) != 0) {
        w.cancelRead(display_);
        if (n < 0) continue;
        return;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (w.readEvents(display_) < 0) return lose();
      } else {
        w.cancelRead(display_);
      }
      if (w.dispatchPending(display_) < 0) return lose();
      bool changed = false;
      {
        std::lock_guard lock(mu_);
        changed = std::exchange(keymapChanged_, false);
      }
      if (ipcFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::lock_guard lock(ipcMu_);
        if (!ipc_->takeEvents(changed)) ipcFd = -1;
      }
      if (changed && changed_) changed_();
    }
  }

  // The compositor is gone: nothing more is reported, and typing keeps what it has.
  void lose() {
    std::lock_guard lock(mu_);
    lost_ = true;
  }

  WlDisplay* display_;
  WlProxy* registry_ = nullptr;  // these three: the opening thread, then the watcher's only
  WlProxy* seat_ = nullptr;
  WlProxy* keyboard_ = nullptr;

  std::mutex ownMu_;
  bool ownTried_ = false;         // guarded by ownMu_
  std::string ownFor_;            // the user's keymap own_ was made for, guarded by ownMu_
  std::shared_ptr<OwnKeys> own_;  // guarded by ownMu_

  std::mutex mu_;
  std::string keymap_;          // the last keymap sent, guarded by mu_
  bool keymapChanged_ = false;  // guarded by mu_
  bool lost_ = false;           // guarded by mu_

  // The layout names of the keymap last named, and the rules listing they are looked up in.
  std::mutex namesMu_;
  std::string namedText_;                // guarded by namesMu_
  std::vector<std::string> groupNames_;  // guarded by namesMu_
  std::once_flag rulesOnce_;
  std::vector<RulesLayout> rules_;

  std::mutex ipcMu_;
  std::unique_ptr<CompositorIpc> ipc_;
  std::string followed_;  // the keyboard the IPC follows, guarded by ipcMu_

  std::function<void()> changed_;
  WatchThread watcher_;
};

}  // namespace

Result<std::string> readWaylandKeymap(std::uint32_t format, int fd, std::uint32_t size) {
  if (format != kWaylandKeymapXkbV1) return Error{"not in xkb's text format"};
  if (size == 0 || size > kMaxWaylandKeymapSize) {
    return Error{"announced size of " + std::to_string(size) + " bytes out of range"};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("fstat", "keymap file", errno);
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  // The file as it is now: its size may still change under us, which pread only notices.
  const std::size_t want = std::min<std::size_t>(size, st.st_size > 0 ? st.st_size : 0);
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", "keymap file", errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  const std::size_t end = bytes.find('\0');
  if (end == std::string::npos && got < size) {
    return Error{"the file ends before its text does"};
  }
  if (end != std::string::npos) bytes.resize(end);
  if (bytes.empty()) return Error{"empty text"};
  return bytes;
}

std::unique_ptr<LayoutDesktop> openWaylandLayouts() {
  WlDisplay* display = connectWayland();
  if (display == nullptr) return nullptr;
  auto d = std::make_unique<WaylandLayouts>(display, openCompositorIpc());
  if (!d->start()) return nullptr;
  return d;
}

}  // namespace qv
