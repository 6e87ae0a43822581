// Moving a damaged file aside.
#include "util/set_aside.h"

#include "util/log.h"

namespace varnel {

// Renames a damaged file into the given directory under the first free name, syncs that directory
// and logs the move; a failing step returns its error at once.
Result<std::string> set_aside(FileSystem& fs, const std::string& path, const std::string& dir) {
  if (auto s = fs.create_dir_all(dir); !s.ok()) return std::move(s).error();
  std::string name = path.substr(path.find_last_of('/') + 1);
  std::string target = dir + "/" + name;
  // The plain name is tried first, then .1 to .10000.
  for (int n = 1; fs.exists(target); ++n) {
    if (n > 10'000) return Error(ErrorKind::Io, "no free name to set " + path + " aside in " + dir);
    target = dir + "/" + name + "." + std::to_string(n);
  }
  if (auto s = fs.rename(path, target); !s.ok()) return std::move(s).error();
  if (auto s = fs.sync_dir(dir); !s.ok()) return std::move(s).error();
  log(LogLevel::Warn, "varnel::db", "Moved damaged {} to {}", quote_path(path), quote_path(target));
  return target;
}

}  // namespace varnel
