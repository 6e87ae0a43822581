// Command-line grammar: the program's parser and the console's parser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.h"

namespace korvane::cli {

// Where the database directory value came from; only the built-in default is treated specially.
enum class ValueSource { CommandLine, Environment, Default };

struct GlobalOptions {
  std::filesystem::path db_path;
  ValueSource db_path_source = ValueSource::Default;
  // What the command logs: `--log-level`, else info while serving and warn for a command.
  std::string log_level = "info";
  bool version = false;
  bool recreate = false;
  bool reindex = false;
};

struct ParsedArgs {
  GlobalOptions options;
  std::optional<Command> command;
};

// Exit statuses of the program, as its help and the README document them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What the parser printed instead of a result: help (status 0, standard output) or a usage
// error (status 2, standard error).
struct ParserExit {
  int status = kExitOk;
  std::string text;
  bool to_stderr = false;
};

// The console's result: a command, or quit.
struct QuitCommand {};
using ServerCommand = std::variant<Command, QuitCommand>;

// Parses the program arguments (args[0] is the program name). `default_db_path` supplies the
// default of --db-path; KOR_DB_PATH is read from the environment. Several QUERY words of
// `search` are joined by spaces.
std::variant<ParsedArgs, ParserExit> parse_program_args(const std::vector<std::string>& args,
                                                       const std::filesystem::path& default_db_path);

// Parses one console line's words (words[0] is the program name, "korvane"). A search without
// --format writes text.
std::variant<ServerCommand, ParserExit> parse_console_args(const std::vector<std::string>& words);

// Parses one console line as typed: `search [OPTIONS] QUERY` takes the rest of the line as its
// query (one pair of single quotes around all of it is dropped, as a shell would); other
// commands are split into words by console_words.
std::variant<ServerCommand, ParserExit> parse_console_line(std::string_view line);

// Words of a console line: blanks separate them, single or double quotes group, a backslash
// keeps the next character as it is.
std::vector<std::string> console_words(std::string_view line);

}  // namespace korvane::cli
