// The TCP listener phones connect to, and the accept loop that serves them.
#pragma once

#include <functional>

#include "base/result.h"

namespace qv {

inline constexpr int kDefaultPort = 50808;

// Listens on every local address (IPv6 and IPv4) at `port`. Returns the descriptor. Only
// when IPv6 itself is unavailable (no IPv6 sockets, no IPv6 address to bind) does it listen
// on IPv4 alone; any other failure is returned.
Result<int> listenAll(int port);

// For tests: replaces socket(2) for the listener (empty function: the real one), to play a
// machine without IPv6.
void setSocketFunctionForTest(std::function<int(int family, int type, int protocol)> open);

// The port a listening socket actually has.
int boundPort(int fd);

// Listens on 50808, falling back to a port the system chooses; sets listenPort and
// hostName. Returns the descriptor, or the last error when no socket could be opened.
Result<int> openListener();

// Accepts connections forever, each served by a task of its own. Repeated accept errors
// (out of descriptors, say) are not logged, but pause the loop for a growing moment so it
// never spins; the loop itself never ends.
[[noreturn]] void acceptLoop(int listenFd);

}  // namespace qv
