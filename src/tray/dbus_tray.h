// The tray service on the D-Bus session bus: a StatusNotifierItem at /StatusNotifierItem with
// a com.canonical.dbusmenu menu at /MenuBar, registered with org.kde.StatusNotifierWatcher
// (again whenever a watcher appears or changes owner).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "tray/png_icon.h"
#include "tray/tray_service.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace qv {

inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";
inline constexpr const char* kTrayItemId = "quorvel-host";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// A dbusmenu label shows a single underscore as a mnemonic marker: literal ones are doubled.
std::string dbusmenuLabel(const std::string& title);

class DbusTrayService : public TrayModel {
 public:
  // `busAddress` empty: the user's session bus.
  explicit DbusTrayService(std::string busAddress = "");
  ~DbusTrayService() override;

  // Connects, exports the item and the menu, registers with the watcher and serves until
  // quit. Without a bus it logs that and still runs (and waits for quit) like the model.
  void run(std::function<void()> onReady, std::function<void()> onExit) override;

  // The layout revision last published.
  std::uint32_t revision() const { return revision_.load(); }

  // Used by the D-Bus glue; not for callers.
  struct Glue;

 protected:
  void changed() override;
  void quitting() override;

 private:
  friend struct Glue;
  void publish();
  void registerWithWatcher();

  std::string address_;
  std::atomic<std::uint32_t> revision_{1};

  std::mutex pubMu_;  // ctx_, loop_, publishScheduled_
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool publishScheduled_ = false;

  // Loop-thread state.
  GDBusConnection* conn_ = nullptr;
  GCancellable* cancel_ = nullptr;
  int pendingCalls_ = 0;
  bool noWatcherLogged_ = false;
  Bytes pixmapSource_;
  std::vector<TrayPixmap> pixmaps_;
};

}  // namespace qv
