// The tray icon and its menu: what start-up calls.
//
// The tray publishes a StatusNotifierItem with a com.canonical.dbusmenu menu on the D-Bus
// session bus. Without a session bus or a tray host it logs that and keeps running, so the
// host still serves phones without a visible menu.
#pragma once

#include <functional>

namespace qv {

// Runs the tray service on the calling thread and returns once the user chose "Quit" and the
// service has stopped. `onReady` is called once on a task of the service's own when it starts
// (pass onTrayReady); `onExit` is called once as the service stops, before runTray returns
// (pass the advertisement withdrawal). Any click tasks the menu started have ended when this
// returns.
void runTray(std::function<void()> onReady, std::function<void()> onExit);

// Builds the icon and the menu of the running tray and starts its click handling.
// Meant as runTray's ready callback; does nothing outside runTray.
void onTrayReady();

// Makes the "Paired phones" submenu match the registry. Safe to call from any task at any
// time, also concurrently; does nothing before the menu is built (and in headless mode).
// onTrayReady installs it as the pairing code's change callback.
void rebuildTrayPaired();

// Hides the "no access to /dev/uinput" warning row once the menu exists. The caller clears
// the injectionUnavailable flag first, so the row ends up hidden whichever task runs first.
void trayClearInjectWarning();

// Logs the About line and shows the About notice as a desktop notification.
void showAbout();

// For tests: waits until the running tray's click tasks all wait for clicks (a click that
// finds its task busy or not yet started is dropped). False on timeout or without a menu.
bool trayAwaitClickTasksForTest(int timeoutMs);

}  // namespace qv
