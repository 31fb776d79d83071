// The process-wide tray: one D-Bus tray service and one menu, wired to the registry, the
// pairing code, the layout and the desktop notifications.
#include "tray/tray.h"

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/process.h"
#include "identity/identity.h"
#include "layout/layout.h"
#include "pairing/pairing.h"
#include "tray/dbus_tray.h"
#include "tray/png_icon.h"
#include "tray/tray_menu.h"

namespace qv {

namespace {

std::vector<TrayPhone> listPhones() {
  std::vector<TrayPhone> out;
  for (const pairedDevice& d : processIdentity().list()) out.push_back({d.Dev, d.Name});
  return out;
}

TrayHostOps processOps() {
  TrayHostOps ops;
  ops.list = listPhones;
  ops.forget = [](const std::string& dev) { processIdentity().forget(dev); };
  ops.forgetAll = [] { processIdentity().forgetAll(); };
  ops.pairPhone = [] {
    // Always a fresh code, replacing a live one; then the box and the notification for it.
    pairingCodeHolder().show();
    showPairingWindow();
  };
  ops.notifyDesktop = [](const std::string& title, const std::string& body) {
    notifyDesktop(title, body);
  };
  ops.layoutIsUS = [] { return layoutIsUS(); };
  ops.layoutDisplayName = [] { return layoutDisplayName(); };
  ops.layoutFollowsSeveral = [] { return layoutActive().layouts.size() > 1; };
  ops.setOnLayoutChange = [](std::function<void()> cb) { layoutSetOnChange(std::move(cb)); };
  ops.setOnChange = [](std::function<void()> cb) { pairingCodeHolder().setOnChange(std::move(cb)); };
  ops.listenPort = [] { return listenPort(); };
  ops.injectionUnavailable = [] { return processValues().injectionUnavailable.load(); };
  return ops;
}

// Created by runTray and never destroyed: connection tasks may still call the pairing code's
// change callback (rebuildTrayPaired) while the process ends.
struct ProcessTray {
  DbusTrayService service;
  TrayMenu menu{service, processOps()};
};

std::atomic<ProcessTray*> gTray{nullptr};
std::once_flag gTrayOnce;

}  // namespace

void runTray(std::function<void()> onReady, std::function<void()> onExit) {
  std::call_once(gTrayOnce, [] { gTray.store(new ProcessTray()); });
  ProcessTray* tray = gTray.load();
  tray->service.run(std::move(onReady), std::move(onExit));
  tray->menu.joinTasks();
}

void onTrayReady() {
  if (ProcessTray* tray = gTray.load()) tray->menu.onReady(trayIconPNG());
}

void rebuildTrayPaired() {
  if (ProcessTray* tray = gTray.load()) tray->menu.rebuildPaired();
}

void trayClearInjectWarning() {
  if (ProcessTray* tray = gTray.load()) tray->menu.clearInjectWarning();
}

bool trayAwaitClickTasksForTest(int timeoutMs) {
  ProcessTray* tray = gTray.load();
  if (!tray || tray->menu.quitItem() == 0) return false;
  if (!tray->service.awaitListener(tray->menu.quitItem(), timeoutMs)) return false;
  for (const trayPairedRow& row : tray->menu.rows()) {
    if (!tray->service.awaitListener(row.item, timeoutMs)) return false;
  }
  return true;
}

void showAbout() {
  if (ProcessTray* tray = gTray.load()) {
    tray->menu.showAbout();
    return;
  }
  logf(kAboutLogFormat, kAppVersion, kSupportContact);
  notifyDesktop(kTrayTitle, aboutText());
}

}  // namespace qv
