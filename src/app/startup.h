// The host's entry: command line, one-shot modes, start-up in its fixed order, shutdown.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.h"
#include "input/uinput.h"

namespace qv {

// The complete option set with its help texts.
const std::vector<OptionSpec>& hostOptions();

// Runs the host with the arguments after the program name; returns the exit status
// (headless mode never returns).
int runHost(const std::string& program, const std::vector<std::string>& args);

// What the user is told to do when the virtual device could not be made, by its cause: the
// lines after "Could not open /dev/uinput: ...".
std::string uinputAdvice(UinputFailure cause);


// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later.
// main() calls it first, before any thread exists; runHost takes the signals with one
// watcher and ends the host cleanly on them.
void blockTerminationSignals();

// The listing line of one paired phone, as "-devices" prints it: short id, name, platform,
// pairing date and last-seen time, both in the local zone.
std::string deviceListingLine(const struct pairedDevice& d);

}  // namespace qv
