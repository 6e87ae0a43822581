// XDG base directories for the installation and the upload folder.
#include "install/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace korvane::install {
namespace {

// Works out the user's base directories. Each public lookup except home_dir() passes a variable
// and a fallback to xdg_or_home, which takes the variable if its value starts with a slash and
// otherwise appends the fallback to the home directory. Nothing is created or checked for
// existence.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_or_home(const char* name, const char* below_home) {
  // A relative value counts as unset: XDG_DATA_HOME=share with HOME=/home/u gives
  // /home/u/.local/share.
  if (auto dir = absolute_env(name)) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / below_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, hence the fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives return value 0 and a null `found`, so both are tested.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> executable_dir() { return xdg_or_home("XDG_BIN_HOME", ".local/bin"); }
std::optional<std::filesystem::path> config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

}  // namespace korvane::install
