#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The usage text names the program as it was started.
  std::string program = argc > 0 ? argv[0] : "quorvel-host";
  return qv::runHost(program, args);
}
