// The user's base directories after the XDG rules: an absolute variable, else below $HOME.
#pragma once

#include <filesystem>
#include <optional>

namespace korvane::install {

// $HOME, else the password database's home; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> data_dir();
// $XDG_BIN_HOME, else $HOME/.local/bin.
std::optional<std::filesystem::path> executable_dir();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> config_dir();

}  // namespace korvane::install
