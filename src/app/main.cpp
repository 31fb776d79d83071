#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  // Before any thread exists, so none of them (the desktop watchers' included) ever takes a
  // termination signal with its default action; the host ends on them cleanly instead.
  qv::blockTerminationSignals();
  // Line buffers past 64 KiB (a phone's long lines) live in their own mappings and go back
  // to the system when the line is done. Without a fixed threshold the allocator raises it
  // after the first such buffer is freed, and every connection thread's arena then keeps up
  // to a megabyte or two of freed line buffer for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The usage text names the program as it was started.
  std::string program = argc > 0 ? argv[0] : "quorvel-host";
  return qv::runHost(program, args);
}
