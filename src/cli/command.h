// Parsed commands: what the command line and the console hand to run_command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::cli {

struct ImportCommand {
  std::vector<std::filesystem::path> paths;
  bool recount = false;  // accepted and recorded; nothing reads it
};

struct SearchCommand {
  std::string query;
};

struct ServeCommand {
  std::optional<std::string> listen;
  bool open = false;
};

struct InstallCommand {
  std::optional<std::filesystem::path> prefix;
};

struct ExportCommand {
  std::filesystem::path path;
};

using Command = std::variant<ImportCommand, SearchCommand, ServeCommand, InstallCommand, ExportCommand>;

}  // namespace korvane::cli
