// Process entry: hands the arguments to start-up.
#include <string>
#include <vector>

#include "cli/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return korvane::cli::run_program(args);
}
