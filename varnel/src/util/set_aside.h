// Moving a damaged file out of the store's way without removing it.
#pragma once

#include <string>

#include "varnel/error.h"
#include "varnel/file_system.h"

namespace varnel {

// Moves `path` into `dir` (created when missing) under its own name, numbered when that is
// taken, so that nothing already set aside is overwritten. Returns the new path.
Result<std::string> set_aside(FileSystem& fs, const std::string& path, const std::string& dir);

}  // namespace varnel
