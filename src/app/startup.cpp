#include "app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/listener.h"
#include "base/log.h"
#include "base/process.h"
#include "conn/admission.h"
#include "discovery/discovery.h"
#include "identity/identity.h"
#include "input/input.h"
#include "layout/layout.h"
#include "pairing/pairing.h"
#include "qv1/qv1.h"
#include "tray/tray.h"

namespace qv {
namespace {

constexpr const char* kNoDeviceFix =
    "Fix: add yourself to the 'input' group and install the udev rule (see README.md).\n";
constexpr const char* kCantTypeTitle = "Quorvel Host can’t type yet";
constexpr const char* kCantTypeBody =
    "No access to /dev/uinput. Add yourself to the 'input' group and install the udev rule "
    "(see the README), then log out and back in.";
constexpr const char* kReadyTitle = "Quorvel Host is ready";
constexpr const char* kReadyBody = "Your phone can type on this computer now.";
constexpr const char* kHeadlessStart =
    "Open Quorvel on your phone (same Wi-Fi) and pick this computer. A pairing code appears "
    "here the first time.\n\n";
constexpr auto kDevicePollPeriod = std::chrono::seconds(3);

void writeStd(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void listDevices() {
  const auto devices = processIdentity().list();
  if (devices.empty()) {
    consolePrint("No paired phones.\n");
    return;
  }
  for (const auto& d : devices) consolePrint(deviceListingLine(d));
}

// Keeps trying to create the virtual device after it was missing at start (tray mode).
void pollInputDevice() {
  while (true) {
    std::this_thread::sleep_for(kDevicePollPeriod);
    if (!injectInit()) break;
  }
  processValues().injectionUnavailable.store(false);
  trayClearInjectWarning();
  logf("uinput became available — injection online");
  notifyDesktop(kReadyTitle, kReadyBody);
}

[[noreturn]] void blockForever() {
  while (true) ::pause();
}

// Set by whichever comes first: "Quit" in the tray or a termination signal.
std::atomic<bool> shuttingDown{false};

// The one clean end, for "Quit" and for SIGTERM/SIGINT alike: the user's keyboard layout put
// back if a run was typed on another one at that moment, the advertisement withdrawn
// (which waits, briefly, for its goodbye packets to leave), the input device destroyed and
// any "lastSeen" stamp still due written. Connection tasks, the accept loop and the watchdog
// are still running: the process ends here, without running static destructors under their
// feet.
[[noreturn]] void endHost() {
  layoutRestoreForShutdown();
  withdrawAdvertisement();
  injectClose();
  processIdentity().writePendingStamps();
  std::fflush(nullptr);
  std::_Exit(0);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// SIGTERM (what "systemctl --user stop" sends) and SIGINT (Ctrl+C) end the host like "Quit".
// The signals are blocked in every thread (threads inherit the mask of the thread that makes
// them, so this runs before any other task starts) and taken by one watcher with sigwait, so
// the clean-up runs as ordinary code rather than in a signal handler. A second signal during
// the clean-up ends the process at once, the way the signal would have without any handling.
void handleTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An ignored signal is dropped even while blocked; a host started with SIGINT ignored (a
  // background job of a script) must still end cleanly on it.
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  std::thread([set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!shuttingDown.exchange(true)) {
        std::thread(endHost).detach();
        continue;
      }
      ::signal(sig, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, sig);
      pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
      ::raise(sig);
      std::_Exit(128 + sig);
    }
  }).detach();
}

}  // namespace

const std::vector<OptionSpec>& hostOptions() {
  static const std::vector<OptionSpec> specs = {
      {"devices", true, "list the paired phones and exit"},
      {"forget-all", true, "remove every paired phone and exit"},
      {"layout", false,
       "xkb keyboard layout to type under, e.g. es or es(cat); default: what the desktop reports, else us"},
      {"xkb-options", false,
       "xkb options added to the -layout layout, e.g. lv3:caps_switch,compose:ralt (also QUORVEL_XKB_OPTIONS)"},
      {"version", true, "print the version and exit"},
      {"no-tray", true, "do not show a tray icon even on a desktop (run headless)"},
      {"tray", true, "always show a tray icon, even if no desktop session is detected"},
  };
  return specs;
}

std::string deviceListingLine(const pairedDevice& d) {
  const std::string lastSeen = d.LastSeen ? formatRfc3339Seconds(*d.LastSeen) : "never";
  return format("%s  %s  paired %s  last seen %s\n", d.Name, d.Platform, formatDate(d.PairedAt),
                lastSeen);
}

int runHost(const std::string& program, const std::vector<std::string>& args) {
  // 1. The command line.
  const ParseResult parsed = parseOptions(hostOptions(), args);
  if (parsed.outcome == ParseOutcome::Help) {
    writeStd(stdout, usageText(program, hostOptions()));
    return 0;
  }
  if (parsed.outcome == ParseOutcome::Error) {
    writeStd(stderr, parsed.error + "\n" + usageText(program, hostOptions()));
    return 2;
  }
  const ParsedOptions& opt = parsed.options;

  // 2. The version query touches nothing else.
  if (opt.flags.at("version")) {
    writeStd(stdout, std::string(kProductName) + " " + kAppVersion + "\n");
    return 0;
  }

  // 3-6. Log, identity, registry, keyboard layout.
  initLog();
  logf("Quorvel Host for Linux %s", kAppVersion);
  setProcessIdentity(loadIdentity());
  if (Status err = layoutInit(opt.texts.at("layout"), opt.texts.at("xkb-options"))) {
    writeStd(stderr, err->text + "\n");
    return 2;
  }

  // 7-8. One-shot modes.
  if (opt.flags.at("devices")) {
    listDevices();
    return 0;
  }
  if (opt.flags.at("forget-all")) {
    processIdentity().forgetAll();
    consolePrint("All paired phones removed. Each one will need to pair again.\n");
    return 0;
  }

  handleTerminationSignals();

  // 9. The self-test only reports.
  qv1SelfTest();

  // 10. Tray or headless.
  bool trayMode = hasDesktopSession();
  if (opt.flags.at("no-tray")) trayMode = false;
  if (opt.flags.at("tray")) trayMode = true;

  // 11. The virtual input device.
  if (Status err = injectInit()) {
    consolef("Could not open /dev/uinput: %v\n", err);
    consolePrint(kNoDeviceFix);
    if (!trayMode) return 1;
    logf("uinput unavailable (%v) — staying up, injection off until it appears", err);
    processValues().injectionUnavailable.store(true);
    notifyDesktop(kCantTypeTitle, kCantTypeBody);
    std::thread(pollInputDevice).detach();
  }

  // 13. The listener. The admission of connections, not the descriptor limit, decides how
  // many the host holds.
  raiseOpenFileLimit();
  auto listenFd = openListener();
  if (!listenFd) {
    consolef("Could not listen: %v\n", listenFd.error());
    return 1;
  }

  // 14-15. The advertisement and its watchdog.
  advertise();
  std::thread([] { advertiseWatchdog(); }).detach();

  // 17-18.
  logf("Quorvel Host running. Listening on port %d, advertising _hsbtk._tcp.", listenPort());
  std::thread([fd = *listenFd] { acceptLoop(fd); }).detach();

  if (!trayMode) {
    // 19. Headless: console status lines for the pairing code, then serve until terminated.
    pairingCodeHolder().setOnChange([] { pairingConsoleStatus(); });
    consolePrint(kHeadlessStart);
    blockForever();
  }

  // 20. Tray: runs until Quit; then the clean-ups, last arranged first.
  runTray(onTrayReady, [] { withdrawAdvertisement(); });
  // A signal that came first has its own clean-up under way, which ends the process.
  if (shuttingDown.exchange(true)) blockForever();
  endHost();
}

}  // namespace qv
