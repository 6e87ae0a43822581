// Finding programs on the PATH and starting them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvane::install {

// The first executable regular file named `name` in a $PATH directory.
// Fails with "cannot find binary path" when there is none.
Result<std::filesystem::path> find_in_path(const std::string& name);

// Starts `program` with `args` (argv[0] is the program path). The standard streams are
// inherited, or /dev/null when `quiet`. Returns the child's process id; it is not waited for.
Result<int> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          bool quiet = false);

// Waits for the child `pid` to end; returns its exit code (128 + signal when killed).
Result<int> wait_process(int pid);

}  // namespace korvane::install
