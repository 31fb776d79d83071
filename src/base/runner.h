// Child processes: always an argument vector, never a shell. Every descriptor the host
// opens is close-on-exec, so children inherit only standard input, output and error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv {

// Finds an executable on PATH: the first entry holding it decides. When that entry is empty
// or relative (it would resolve against the current directory) the program counts as not
// found, so one in the current directory is never picked up by accident.
std::optional<std::string> lookPath(const std::string& name);

// Runs argv[0] (looked up on PATH when it has no slash) with the given arguments, standard
// input from /dev/null, standard error discarded, and returns its standard output.
// Fails with "exec: \"name\": executable file not found in $PATH" when missing, and with
// "exit status N" when it exits non-zero (the output is then lost, as callers treat it as
// no answer).
Result<std::string> runCapture(const std::vector<std::string>& argv);

// Starts argv detached (no output captured) and reaps it from a short-lived thread, so no
// zombie remains. Returns the start error, if any.
Status spawnDetached(const std::vector<std::string>& argv);
// The same, calling `onExit` on the reaping thread once the program has ended. When the start
// fails, `onExit` is not called.
Status spawnDetached(const std::vector<std::string>& argv, std::function<void()> onExit);

}  // namespace qv
