// The tray menu's behaviour: which rows exist, their titles, tooltips and states, the 16
// "Paired phones" rows kept in step with the registry, and what each click does.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tray/tray_service.h"

namespace qv {

// Texts of the tray, byte for byte.
inline constexpr const char* kTrayTitle = "Quorvel Host";
inline constexpr const char* kTrayTooltipFormat =
    "Quorvel Host \u2014 port %d \u00b7 Wi-Fi required, internet never";
inline constexpr const char* kTrayListeningFormat = "Listening on port %d";
inline constexpr const char* kTrayInjectWarning =
    "\u26a0 Can\u2019t type yet \u2014 no access to /dev/uinput";
inline constexpr const char* kTrayInjectWarningTip =
    "Add yourself to the 'input' group and install the udev rule (see the README), then log "
    "out and back in. This clears by itself once access appears.";
inline constexpr const char* kTrayLocalOnly = "Wi-Fi required \u00b7 internet never used";
inline constexpr const char* kTrayLocalOnlyTip =
    "Quorvel Host talks only to devices on your local network";
inline constexpr const char* kTrayLayoutPrefix = "Keyboard layout: ";
inline constexpr const char* kTrayLayoutTip = "The layout your typing is mapped to";
inline constexpr const char* kTrayPair = "Pair a phone\u2026";
inline constexpr const char* kTrayPairTip = "Show a code to type on your phone";
inline constexpr const char* kTrayPaired = "Paired phones";
inline constexpr const char* kTrayPairedTip = "Phones allowed to control this computer";
inline constexpr const char* kTrayRemoveAll = "Remove all phones";
inline constexpr const char* kTrayRemoveAllTip = "Every phone will have to pair again";
inline constexpr const char* kTrayRemovePrefix = "Remove ";
inline constexpr const char* kTrayRemoveTip = "Remove this phone";
inline constexpr const char* kTrayAbout = "About Quorvel Host";
inline constexpr const char* kTrayQuit = "Quit";
inline constexpr const char* kTrayQuitTip = "Stop the host and quit";
inline constexpr const char* kAboutFormat = "Version %s\n%s\nWi-Fi required \u00b7 internet never used";
inline constexpr const char* kAboutLogFormat = "About: Quorvel Host %s (%s)";
inline constexpr const char* kSupportContact = "support@quorvel.app";
inline constexpr int kTrayPairedRowCount = 16;

// A paired phone as the menu shows it.
struct TrayPhone {
  std::string dev;
  std::string name;
};

// What the menu calls in the rest of the host. The process-wide tray wires these to the
// registry, the pairing code, the layout and the desktop notifications.
struct TrayHostOps {
  std::function<std::vector<TrayPhone>()> list;  // the registry in its order
  std::function<void(const std::string& dev)> forget;
  std::function<void()> forgetAll;
  std::function<void()> pairPhone;  // a fresh code, then the pairing window
  std::function<void(const std::string& title, const std::string& body)> notifyDesktop;
  std::function<bool()> layoutIsUS;
  std::function<std::string()> layoutDisplayName;
  // True when the desktop's layouts are followed and there are several to switch between.
  std::function<bool()> layoutFollowsSeveral;
  // Registers the callback run after each change of the layout in effect.
  std::function<void(std::function<void()>)> setOnLayoutChange;
  std::function<void(std::function<void()>)> setOnChange;  // the pairing code's callback
  std::function<int()> listenPort;
  std::function<bool()> injectionUnavailable;
};

// One row of the "Paired phones" submenu.
struct trayPairedRow {
  TrayItem item = 0;
  std::string dev;  // the phone the row stands for; empty when the row is free
};

class TrayMenu {
 public:
  TrayMenu(TrayService& service, TrayHostOps ops);
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;
  ~TrayMenu();  // joins the click tasks; the service must have stopped by then

  // Sets icon, title and tooltip, builds the menu once and starts the click tasks.
  void onReady(const Bytes& iconPNG);
  void rebuildPaired();
  void clearInjectWarning();
  void showAbout();
  // Waits for every click task to end (they end when the service's click streams end).
  void joinTasks();

  // For tests and publishers: the handles as built (0 before onReady).
  TrayItem injectWarning() const;
  TrayItem pairedMenu() const;
  TrayItem removeAll() const;
  TrayItem pairItem() const;
  TrayItem aboutItem() const;
  TrayItem quitItem() const;
  std::vector<trayPairedRow> rows() const;

 private:
  void clickTask(std::vector<TrayItem> items);
  void rowTask(std::size_t index);
  void rebuildLocked();  // mu_ held
  void startTask(std::function<void()> fn);

  TrayService& svc_;
  TrayHostOps ops_;

  // Guards the handles and the row table. A rebuild holds it from reading the registry to
  // the last row update, and a row's click reads its `dev` under it, so a click acts on the
  // phone its row showed and concurrent rebuilds never interleave their writes.
  mutable std::mutex mu_;
  TrayItem trayInjectWarning_ = 0;
  TrayItem trayPairedMenu_ = 0;
  TrayItem trayRemoveAll_ = 0;
  TrayItem pair_ = 0;
  TrayItem about_ = 0;
  TrayItem quit_ = 0;
  std::vector<trayPairedRow> trayPairedRows_;
  bool built_ = false;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

// "Remove " and the phone's name.
std::string trayRowTitle(const std::string& name);
// The About notice's text.
std::string aboutText();

}  // namespace qv
