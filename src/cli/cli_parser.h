// Command-line grammar: the program's parser and the console's parser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.h"

namespace korvane::cli {

// Where the database directory value came from; only the built-in default is treated specially.
enum class ValueSource { CommandLine, Environment, Default };

struct GlobalOptions {
  std::filesystem::path db_path;
  ValueSource db_path_source = ValueSource::Default;
  std::string log_level = "info";
  bool version = false;
  bool recreate = false;
  bool reindex = false;
};

struct ParsedArgs {
  GlobalOptions options;
  std::optional<Command> command;
};

// What the parser printed instead of a result: help (status 0, standard output) or a usage
// error (status 2, standard error).
struct ParserExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// The console's result: a command, or quit.
struct QuitCommand {};
using ServerCommand = std::variant<Command, QuitCommand>;

// Parses the program arguments (args[0] is the program name). `default_db_path` supplies the
// default of --db-path; KOR_DB_PATH is read from the environment.
std::variant<ParsedArgs, ParserExit> parse_program_args(const std::vector<std::string>& args,
                                                       const std::filesystem::path& default_db_path);

// Parses one console line's words (words[0] is the program name, "korvane").
std::variant<ServerCommand, ParserExit> parse_console_args(const std::vector<std::string>& words);

}  // namespace korvane::cli
