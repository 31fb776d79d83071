// The host's entry: command line, one-shot modes, start-up in its fixed order, shutdown.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.h"

namespace qv {

// The complete option set with its help texts.
const std::vector<OptionSpec>& hostOptions();

// Runs the host with the arguments after the program name; returns the exit status
// (headless mode never returns).
int runHost(const std::string& program, const std::vector<std::string>& args);

// The listing line of one paired phone, as "-devices" prints it.
std::string deviceListingLine(const struct pairedDevice& d);

}  // namespace qv
