// Desktop installation: the program, its icon and a desktop entry in the user's directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace korvane::install {

// Where the three files go. Without icons_dir there is neither icon nor desktop entry.
struct InstallDirs {
  std::filesystem::path bin_dir;
  std::optional<std::filesystem::path> icons_dir;
  std::optional<std::filesystem::path> applications_dir;
};

// With a prefix: prefix/bin/, prefix/share/icons/, prefix/share/applications/. Without: the
// XDG executable directory, and icons/ and applications/ below the XDG data directory.
// Fails with "no standard bin dir available" when there is no executable directory.
Result<InstallDirs> install_dirs(const std::optional<std::filesystem::path>& prefix);

// The desktop entry for a program at `exec` with its icon at `icon`.
std::string desktop_entry(const std::filesystem::path& exec, const std::filesystem::path& icon);

// Copies the running executable, writes the icon and the desktop entry, then runs
// update-desktop-database on the applications directory when it is on the PATH. Creates no
// directory; stops at the first failure and keeps what was written before it.
Result<void> install(const std::optional<std::filesystem::path>& prefix);

}  // namespace korvane::install
