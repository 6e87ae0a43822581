// The metadata file korvane.json.
#include "db/meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/quote.h"

namespace korvane::db {
namespace {

// Turns the version numbers of a database into JSON and back, and replaces the file that holds
// them as one step. Parse failures come back as Error values, and the first bad field ends the
// reading. A save serialises the numbers, writes and syncs a temporary file, and only then renames
// it into place.
constexpr const char* kTarget = "korvane::db::database";

Result<std::uint32_t> read_u32(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return Error(fmt::format("missing field `{}`", key));
  // The parser keeps only non-negative integers as unsigned, so -1, 1.0 and "1" fail the first
  // test. 4294967296 passes it and fails the second, so the cast below never truncates.
  if (!it->is_number_unsigned() ||
      it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return Error(fmt::format("invalid value for `{}`: {}, expected u32", key, it->dump()));
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

std::string meta_to_json(const Meta& meta) {
  return fmt::format(R"({{"db_version":{},"index_version":{}}})", meta.db_version,
                     meta.index_version);
}

Result<Meta> meta_from_json(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("invalid JSON");
  if (!doc.is_object()) return Error("invalid type: expected a JSON object");
  auto db_version = read_u32(doc, "db_version");
  if (!db_version) return std::move(db_version).error();
  auto index_version = read_u32(doc, "index_version");
  if (!index_version) return std::move(index_version).error();
  return Meta{*db_version, *index_version};
}

Result<void> save_meta(const std::filesystem::path& dir, const Meta& meta) {
  const auto file = dir / kMetaFileName;
  KOR_TRACE(kTarget, "saving metadata to {}: Meta {{ db_version: {}, index_version: {} }}",
            quoted(file), meta.db_version, meta.index_version);
  // Written beside and renamed over the old file: a crash or a full disk mid-write must never
  // leave an empty or half-written korvane.json, which would make the whole database unopenable.
  auto temp = file;
  // += adds to the file name without a separator, giving korvane.json.tmp in the same directory,
  // as rename cannot cross file systems.
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(std::strerror(errno)).context("opening db metadata");
  }
  // `err` is read before the temporary file goes, so the unlink cannot change it.
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return Error(std::strerror(err)).context("writing db metadata");
  };
  const std::string text = meta_to_json(meta);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted before any byte was written: the same range is tried again. A short write only
    // advances `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, or after a crash the new name could stand for contents that never
  // reached the disk.
  if (done < text.size() || ::fsync(fd) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
  // Syncing the directory makes the rename itself durable. It is best effort: the new file is
  // already in place.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ok();
}

}  // namespace korvane::db
