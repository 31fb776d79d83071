#include "app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/instance.h"
#include "app/listener.h"
#include "base/log.h"
#include "base/process.h"
#include "conn/admission.h"
#include "discovery/discovery.h"
#include "identity/identity.h"
#include "input/held.h"
#include "input/input.h"
#include "input/uinput.h"
#include "layout/layout.h"
#include "layout/switch.h"
#include "pairing/pairing.h"
#include "qv1/qv1.h"
#include "tray/tray.h"

namespace qv {
namespace {

// Where the installed files are; the build fills these in from its install directories.
#ifndef QUORVEL_DOCDIR
#define QUORVEL_DOCDIR "/usr/share/doc/quorvel-host"
#endif
#ifndef QUORVEL_MODULESLOADDIR
#define QUORVEL_MODULESLOADDIR "/usr/lib/modules-load.d"
#endif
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
constexpr const char* kAlreadyRunningTitle = "Quorvel Host is already running";

void writeStd(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The whole message when the virtual device cannot be made, on standard error: the error, then
// what to do about its cause.
void reportNoDevice(const Error& err) {
  writeStd(stderr, "Could not open /dev/uinput: " + err.text + "\n" +
                       uinputAdvice(lastUinputFailure()));
}

// "-devices": the table alone on standard output. Reads the registry file and nothing
// else: no log lines, no identity, no directory or file made, no desktop asked.
int listDevices() {
  const std::string dir = configDirPath();
  const RegistryFile file = readRegistryFile(dir.empty() ? "" : dir + "/" + kDevicesFileName);
  if (file.state == RegistryFile::State::unreadable) {
    writeStd(stderr, format("%s/%s cannot be read (%s). The host keeps it aside at its next "
                            "start; the phones in it must pair again.\n",
                            dir, kDevicesFileName, file.problem));
    return 1;
  }
  if (file.devices.empty()) {
    writeStd(stdout, "No paired phones.\n");
    return 0;
  }
  std::string table;
  for (const auto& d : file.devices) table += deviceListingLine(d);
  writeStd(stdout, table);
  return 0;
}

// "-forget" and "-forget-all": removed from the file under the registry lock, so a host
// running meanwhile drops the phones at once and never writes them back.
int removePhones(const std::string& which, bool all) {
  if (all) {
    auto removed = removeFromRegistryFile({}, true);
    if (!removed) {
      writeStd(stderr, format("Could not remove the paired phones: %v\n", removed.error()));
      return 1;
    }
    logf("QV1: removed all paired devices");
    consolePrint("All paired phones removed. Each one will need to pair again.\n");
    return 0;
  }
  // Picked under the lock, from the file as it is then: by id, else by a name only one has.
  std::vector<pairedDevice> named;
  bool byId = false;
  auto pick = [&](const pairedDevice& d) {
    if (deviceShortId(d.Dev) == which) {
      byId = true;
      return true;
    }
    if (d.Name == which) named.push_back(d);
    return false;
  };
  auto removed = removeFromRegistryFile(pick, false);
  if (!removed) {
    writeStd(stderr, format("Could not remove the paired phone: %v\n", removed.error()));
    return 1;
  }
  if (!byId && named.size() == 1) {
    const std::string dev = named[0].Dev;
    removed = removeFromRegistryFile([&](const pairedDevice& d) { return d.Dev == dev; }, false);
    if (!removed) {
      writeStd(stderr, format("Could not remove the paired phone: %v\n", removed.error()));
      return 1;
    }
  }
  if (removed->empty()) {
    if (named.size() > 1) {
      std::string text = format("%d paired phones are named %q; give the id of one:\n",
                                named.size(), which);
      for (const auto& d : named) text += deviceListingLine(d);
      writeStd(stderr, text);
    } else {
      writeStd(stderr, format("No paired phone has the id or name %q (see -devices).\n", which));
    }
    return 1;
  }
  for (const auto& d : *removed) {
    if (!d.Name.empty()) logf("QV1: removed paired device %s", d.Name);
    consolef("Removed %s (%s). It will need to pair again.\n", d.Name, deviceShortId(d.Dev));
  }
  return 0;
}

bool trayModeFor(const ParsedOptions& opt) {
  if (opt.flags.at("tray")) return true;
  if (opt.flags.at("no-tray")) return false;
  return hasDesktopSession();
}

// One host per configuration directory, so two never share (and overwrite) one list of paired
// phones. False when another host has it; the user is told where that one listens.
bool claimConfigDir(bool trayMode) {
  const std::string dir = identityDir();
  const InstanceCheck check = lockInstance(dir);
  switch (check.outcome) {
    case InstanceCheck::Outcome::acquired:
      return true;
    case InstanceCheck::Outcome::unavailable:
      logf("could not check for another host using %s (%s) — starting anyway", dir, check.error);
      return true;
    case InstanceCheck::Outcome::heldByOther:
      break;
  }
  const std::string where = check.otherPort > 0
                                ? format("listening on port %d", check.otherPort)
                                : std::string("still starting");
  writeStd(stderr, format("Quorvel Host is already running for %s (%s); this copy exits.\n", dir,
                          where));
  if (trayMode)
    notifyDesktop(kAlreadyRunningTitle,
                  check.otherPort > 0
                      ? format("It is listening on port %d; this copy exits.", check.otherPort)
                      : std::string("It is still starting; this copy exits."));
  return false;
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

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// SIGTERM (what "systemctl --user stop" sends) and SIGINT (Ctrl+C) end the host like "Quit".
// The signals are blocked in every thread (main() blocks them before any thread exists, and
// threads inherit the mask of the thread that makes them, the layout watchers' X11, GLib and
// GDBus threads included) and taken by one watcher with sigwait, so the clean-up runs as
// ordinary code rather than in a signal handler. A second signal during the clean-up ends the
// process at once, the way the signal would have without any handling.
void handleTerminationSignals() {
  blockTerminationSignals();
  const sigset_t set = terminationSignals();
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
      {"forget", false,
       "remove one paired phone and exit: the id -devices shows, or the phone's name when no other phone has it"},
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

std::string uinputAdvice(UinputFailure cause) {
  std::string text;
  switch (cause) {
    case UinputFailure::noDeviceNode:
      text =
          "Fix: the uinput kernel module is not loaded. Load it now with: sudo modprobe uinput\n"
          "  The package's " QUORVEL_MODULESLOADDIR "/quorvel-uinput.conf loads it at every boot "
          "from then on.\n";
      break;
    case UinputFailure::noPermission:
      text =
          "Fix: you have no access to /dev/uinput yet. The package's udev rule gives it to the user "
          "at the computer's screen: log out and back in (or reboot) once after installing.\n"
          "  Not at the screen (over SSH, or another user is there)? Add yourself to the 'input' "
          "group instead: sudo usermod -aG input \"$USER\", then log out and back in.\n";
      break;
    case UinputFailure::none:
    case UinputFailure::other:
      break;
  }
  return text + "See \"Access to /dev/uinput\" in " QUORVEL_DOCDIR
                "/README.md, or: man quorvel-host\n";
}

std::string deviceListingLine(const pairedDevice& d) {
  // Both times in the local zone, as the log writes its own.
  const auto local = [](const dateTime& t) { return localTimeAt(t.unixSeconds, t.nanos); };
  const std::string lastSeen = d.LastSeen ? formatRfc3339Seconds(local(*d.LastSeen)) : "never";
  return format("%s  %s  %s  paired %s  last seen %s\n", deviceShortId(d.Dev), d.Name, d.Platform,
                formatDate(local(d.PairedAt)), lastSeen);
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
  // A word without a dash ("quorvel-host devices") is a mistake, not a request to start.
  if (!opt.rest.empty()) {
    writeStd(stderr, format("unexpected argument %q (options start with a dash)\n", opt.rest[0]) +
                         usageText(program, hostOptions()));
    return 2;
  }

  // 2. The version query touches nothing else.
  if (opt.flags.at("version")) {
    writeStd(stdout, std::string(kProductName) + " " + kAppVersion + "\n");
    return 0;
  }

  // 7. The listing prints its table and touches nothing else.
  if (opt.flags.at("devices")) return listDevices();

  // 3-5. Log, identity, registry.
  initLog();
  logf("Quorvel Host for Linux %s", kAppVersion);
  // Before anything in the configuration directory is read or replaced.
  const bool oneShot = opt.flags.at("forget-all") || !opt.texts.at("forget").empty();
  if (!oneShot && !claimConfigDir(trayModeFor(opt))) return 1;
  setProcessIdentity(loadIdentity());

  // 8. Removal.
  if (opt.flags.at("forget-all") || !opt.texts.at("forget").empty()) {
    return removePhones(opt.texts.at("forget"), opt.flags.at("forget-all"));
  }

  handleTerminationSignals();
  // 6. The keyboard layout (its desktop watchers start threads of their own). A layout the
  // user named that cannot be compiled stops the host here.
  if (Status err = layoutInit(opt.texts.at("layout"), opt.texts.at("xkb-options"))) {
    writeStd(stderr, err->text + "\n");
    return 2;
  }
  // A desktop that switches layouts only by the user's own shortcut (GNOME) presses it on our
  // device, through our keymap, in order with every key of ours.
  setDesktopDeviceKeys(DeviceKeys{
      [](std::uint32_t keysym) -> std::optional<std::uint16_t> {
        const ActiveLayouts now = layoutActive();
        if (!now.keymap) return std::nullopt;
        for (std::size_t i = 0, n = now.keymap->groupCount(); i < n; ++i) {
          const std::size_t g = i == 0 ? now.active : (i <= now.active ? i - 1 : i);
          const std::optional<keyPress> k = now.keymap->keysymKey(g, keysym);
          if (k && k->holdCount() == 0) return k->code;
        }
        return std::nullopt;
      },
      [](std::uint16_t code, bool down) {
        emit(kEvKey, code, down ? 1 : 0);
        if (!down) layoutNoteKeyRelease(code);
        syn();
      },
      heldModifierKeys});
  // Phones removed from the command line while the host runs are dropped at once.
  processIdentity().watchForRemovals();

  // 9. The self-test only reports.
  qv1SelfTest();

  // 10. Tray or headless.
  const bool trayMode = trayModeFor(opt);

  // 11. The virtual input device.
  if (Status err = injectInit()) {
    reportNoDevice(*err);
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
  recordInstancePort(listenPort());

  // 14-15. The advertisement and its watchdog.
  const bool advertised = advertise();
  std::thread([] { advertiseWatchdog(); }).detach();

  // 17-18. The line claims the advertisement only when there is one.
  if (advertised)
    logf("Quorvel Host running. Listening on port %d, advertising _hsbtk._tcp.", listenPort());
  else
    logf("Quorvel Host running. Listening on port %d, not advertised.", listenPort());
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
