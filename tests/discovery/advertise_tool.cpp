// Drives the process-wide advertisement from commands on standard input, for the tests that
// run it inside private network namespaces.
//
//   --responder embedded   the in-process stack only (never a system avahi-daemon)
//   --responder auto       avahi-daemon when it answers on the system bus, else embedded
//
// Commands (one per line): advertise, withdraw, status, fingerprint, watchdog, quit.
// Replies start with "> "; log lines are printed as the host prints them.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "discovery/discovery.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "--port" || std::string(argv[3]) != "--responder" ||
      (std::string(argv[4]) != "embedded" && std::string(argv[4]) != "auto")) {
    std::fprintf(stderr, "usage: %s --port N --responder embedded|auto\n", argv[0]);
    return 2;
  }
  qv::initLog();
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) qv::processValues().hostName = host;
  qv::processValues().listenPort = std::stoi(argv[2]);
  qv::setResponder(std::string(argv[4]) == "auto" ? qv::makeAvahiResponder()
                                                  : qv::makeEmbeddedAvahiResponder());

  auto reply = [](const std::string& text) { qv::consolePrint("> " + text + "\n"); };
  reply("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "advertise") {
      qv::advertise();
    } else if (line == "withdraw") {
      qv::withdrawAdvertisement();
    } else if (line == "status") {
      // Falls through to the common reply below.
    } else if (line == "fingerprint") {
      reply("fingerprint " + qv::ifaceFingerprint());
      continue;
    } else if (line == "watchdog") {
      std::thread([] { qv::advertiseWatchdog(); }).detach();
    } else if (line == "quit") {
      break;
    } else {
      reply("unknown " + line);
      continue;
    }
    reply(std::string("registered ") + (qv::advertisementLive() ? "1" : "0"));
  }
  qv::withdrawAdvertisement();
  reply("bye");
  std::fflush(stdout);
  // The watchdog thread never ends; leave without running static destructors under it.
  _exit(0);
}
