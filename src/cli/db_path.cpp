// Default database directory by the XDG base directory rules.
#include "cli/db_path.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/log.h"
#include "common/quote.h"

namespace korvane::cli {
namespace {

// Picks the database directory from environment variables and the state of the disk.
// default_db_path prefers an entry that already exists under the config directory, then falls back
// to the data directory, then to a path relative to the working directory. Nothing is cached, so
// evaluate_default can call it again and get a different answer once the disk has changed.
constexpr std::string_view kLogTarget = "korvane::cli";

// An empty or relative value is treated as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u,
// config_dir gives /home/u/.config.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_dir() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> config_dir() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_local_dir() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace

std::filesystem::path default_db_path() {
  if (auto config = config_dir()) {
    auto candidate = *config / "korvane" / "db";
    // The error_code overload keeps an unreadable directory from throwing. symlink_status does not
    // follow links, so a dangling link named db is still chosen.
    std::error_code ec;
    // Any kind of entry counts; a failed check counts as absent.
    if (std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found && !ec) {
      KOR_DEBUG(kLogTarget, "{} found, using as the db dir", quoted(candidate));
      return candidate;
    }
  }
  auto data = data_local_dir();
  if (!data) {
    KOR_DEBUG(kLogTarget, "no XDG directory available, using current directory");
    return std::filesystem::path("./korvane_db/");
  }
  auto path = *data / "korvane" / "db";
  KOR_DEBUG(kLogTarget, "using local data dir {}", quoted(path));
  return path;
}

std::filesystem::path evaluate_default(const std::filesystem::path& path, const GlobalOptions& options) {
  // A path the user chose, by option or environment, must survive the deletion unchanged.
  if (options.db_path_source != ValueSource::Default) return path;
  KOR_DEBUG("korvane", "--db-path is default value, re-evaluating it after deletion");
  KOR_DEBUG("korvane", "db-path: {}", quoted(path));
  return default_db_path();
}

}  // namespace korvane::cli
