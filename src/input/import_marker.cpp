// The interrupted-import marker.
#include "input/import_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/quote.h"

namespace korvane::input {
namespace {

// Takes the error number as an argument because a later call, such as close(), may overwrite
// errno.
Error os_error(std::string_view what, const std::filesystem::path& path, int errnum) {
  return Error(fmt::format("{} {}: {} (os error {})", what, korvane::quoted(path), std::strerror(errnum), errnum));
}

// Syncing a directory makes the creation or removal of an entry in it durable; syncing a file
// alone does not promise that.
Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("could not open", dir, errno);
  int rc = ::fsync(fd);
  // Saved before close(), which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_error("could not sync", dir, err);
  return ok();
}

}  // namespace

std::filesystem::path import_marker_path(const std::filesystem::path& db_dir) {
  return db_dir / "import-in-progress";
}

Result<void> set_import_marker(const std::filesystem::path& db_dir) {
  auto path = import_marker_path(db_dir);
  // Without O_EXCL, a marker left by an interrupted import is reused instead of causing an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("could not create import marker", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_error("could not sync import marker", path, err);
  return sync_dir(db_dir);
}

Result<void> clear_import_marker(const std::filesystem::path& db_dir) {
  auto path = import_marker_path(db_dir);
  // A marker that is already gone counts as removed, so clearing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("could not remove import marker", path, errno);
  return sync_dir(db_dir);
}

// The error_code overload does not throw: a lookup that fails gives false, like a missing marker.
bool import_was_interrupted(const std::filesystem::path& db_dir) {
  std::error_code ec;
  return std::filesystem::exists(import_marker_path(db_dir), ec);
}

}  // namespace korvane::input
