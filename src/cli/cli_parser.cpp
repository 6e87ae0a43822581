// Command-line grammar: the five commands, global options and the console's quit.
#include "cli/cli_parser.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <sstream>

namespace korvane::cli {
namespace {

constexpr const char* kLogLevelHelp =
    "warn/info/debug/trace or KOR_LOG type string.\n"
    "set KOR_LOG directly to override defaults and ignore this option";

// The values the command parsers fill; turned into a Command after parsing.
struct CommandSlots {
  CLI::App* import = nullptr;
  CLI::App* search = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* install = nullptr;
  CLI::App* exporter = nullptr;
  CLI::App* help = nullptr;
  std::vector<std::string> import_paths;
  bool import_recount = false;
  std::string search_query;
  std::string serve_listen;
  bool serve_open = false;
  std::string install_prefix;
  std::string export_path;
  std::vector<std::string> help_topic;
};

void add_commands(CLI::App& app, CommandSlots& s) {
  s.import = app.add_subcommand("import", "import new archives to index");
  s.import->add_option("PATHS", s.import_paths, "archives to import");
  s.import->add_flag("--recount", s.import_recount, "recreate daily counts");

  s.search = app.add_subcommand("search", "search in stored index");
  s.search->add_option("QUERY", s.search_query, "query text")->required();

  s.serve = app.add_subcommand("serve", "start a server daemon and optionally a browser");
  s.serve->add_option("-l,--listen", s.serve_listen, "Address to listen on");
  s.serve->add_flag("-o,--open", s.serve_open, "Attempt to open with firefox or the default browser");

  s.install = app.add_subcommand(
      "install", "(for linux) copies the binary somwhere standard, with .desktop and icon files");
  s.install->add_option("-p,--prefix", s.install_prefix, "path to copy the binary into");

  s.exporter = app.add_subcommand("export", "");
  s.exporter->add_option("PATH", s.export_path, "path of the zip file to write")->required();
}

std::optional<Command> command_of(const CommandSlots& s) {
  if (s.import->parsed()) {
    ImportCommand c;
    for (const auto& p : s.import_paths) c.paths.emplace_back(p);
    c.recount = s.import_recount;
    return c;
  }
  if (s.search->parsed()) return SearchCommand{s.search_query};
  if (s.serve->parsed()) {
    ServeCommand c;
    if (s.serve->count("--listen") > 0) c.listen = s.serve_listen;
    c.open = s.serve_open;
    return c;
  }
  if (s.install->parsed()) {
    InstallCommand c;
    if (s.install->count("--prefix") > 0) c.prefix = std::filesystem::path(s.install_prefix);
    return c;
  }
  if (s.exporter->parsed()) return ExportCommand{std::filesystem::path(s.export_path)};
  return std::nullopt;
}

// Help for the app, or for the command named by `help COMMAND`.
std::string help_text(const CLI::App& app, const std::vector<std::string>& topic) {
  if (!topic.empty()) {
    for (const auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == topic[0]) return sub->help();
    }
  }
  return app.help();
}

// "error: ..." and the usage line of the innermost command given.
ParserExit usage_error(const CLI::App& app, const std::string& message) {
  const CLI::App* target = &app;
  for (const auto* sub : app.get_subcommands()) target = sub;
  std::string name = target == &app ? app.get_name() : app.get_name() + " " + target->get_name();
  CLI::Formatter formatter;
  std::string usage = formatter.make_usage(target, name);
  return {2, "error: " + message + "\n\n" + usage + "\nFor more information try --help\n", true};
}

// Catches what CLI11 words poorly: a first word that names no command, and the help command.
std::optional<ParserExit> precheck(const CLI::App& app, const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& first = args[1];
  if (first == "help") {
    std::vector<std::string> topic(args.begin() + 2, args.end());
    return ParserExit{0, help_text(app, topic), false};
  }
  if (!first.empty() && first[0] == '-') return std::nullopt;
  for (const auto* sub : app.get_subcommands({})) {
    if (sub->get_name() == first) return std::nullopt;
  }
  return usage_error(app, "unrecognized subcommand '" + first + "'");
}

ParserExit exit_for(const CLI::App& app, const CLI::ParseError& e) {
  std::string name = e.get_name();
  if (name == "CallForHelp" || name == "CallForAllHelp") {
    const CLI::App* target = &app;
    for (const auto* sub : app.get_subcommands()) target = sub;
    return {0, target->help(), false};
  }
  return usage_error(app, e.what());
}

std::vector<std::string> reversed_args(const std::vector<std::string>& args) {
  // CLI11 consumes its argument vector from the back and without the program name.
  std::vector<std::string> rev(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  return rev;
}

}  // namespace

std::variant<ParsedArgs, ParserExit> parse_program_args(const std::vector<std::string>& args,
                                                       const std::filesystem::path& default_db_path) {
  CLI::App app("", "korvane");
  app.set_help_flag("-h,--help", "Print help information");
  std::string db_path;
  std::string log_level = "info";
  bool version = false;
  bool recreate = false;
  bool reindex = false;
  auto* db_opt = app.add_option("--db-path", db_path, "path to the database")
                     ->default_str(default_db_path.string());
  app.add_option("-l,--log-level", log_level, kLogLevelHelp)->default_str("info");
  app.add_flag("-v,--version", version, "print version and exit");
  app.add_flag("--recreate", recreate, "delete any existing database");
  app.add_flag("--reindex", reindex, "keep database but rebuild index on start");
  app.footer("environment: KOR_DB_PATH sets the database path, KOR_LOG the log filter");

  CommandSlots slots;
  add_commands(app, slots);
  slots.help = app.add_subcommand("help", "Print this message or the help of the given command");
  slots.help->add_option("COMMAND", slots.help_topic, "command to explain");
  app.require_subcommand(0, 1);

  // Global options come first, so "help" can only be the first word when it is the command.
  if (auto exit = precheck(app, args)) return *exit;
  try {
    auto rev = reversed_args(args);
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    return exit_for(app, e);
  }

  ParsedArgs parsed;
  auto& o = parsed.options;
  if (db_opt->count() > 0) {
    o.db_path = db_path;
    o.db_path_source = ValueSource::CommandLine;
  } else if (const char* env = std::getenv("KOR_DB_PATH"); env != nullptr && *env != '\0') {
    o.db_path = env;
    o.db_path_source = ValueSource::Environment;
  } else {
    o.db_path = default_db_path;
    o.db_path_source = ValueSource::Default;
  }
  o.log_level = log_level;
  o.version = version;
  o.recreate = recreate;
  o.reindex = reindex;
  parsed.command = command_of(slots);
  return parsed;
}

std::variant<ServerCommand, ParserExit> parse_console_args(const std::vector<std::string>& words) {
  CLI::App app(
      "the korvane server should be running in the background. this is the server mode "
      "interactive prompt, with regular subcommands along with exit/quit/q and maybe status "
      "information some day",
      "korvane");
  app.set_help_flag("-h,--help", "Print help information");
  CommandSlots slots;
  add_commands(app, slots);
  auto* quit = app.add_subcommand("quit", "quit the program (stops any background server)");
  // Hidden aliases of quit: accepted, not listed.
  auto* exit_alias = app.add_subcommand("exit", "")->group("");
  auto* q_alias = app.add_subcommand("q", "")->group("");
  slots.help = app.add_subcommand("help", "Print this message or the help of the given command");
  slots.help->add_option("COMMAND", slots.help_topic, "command to explain");
  app.require_subcommand(1, 1);

  if (words.size() <= 1) return ParserExit{0, app.help(), false};
  if (auto exit = precheck(app, words)) {
    exit->to_stderr = false;  // the console shows everything on standard output
    return *exit;
  }
  try {
    auto rev = reversed_args(words);
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    ParserExit out = exit_for(app, e);
    out.to_stderr = false;  // the console shows everything on standard output
    return out;
  }
  if (quit->parsed() || exit_alias->parsed() || q_alias->parsed()) return ServerCommand{QuitCommand{}};
  auto command = command_of(slots);
  if (!command) return ParserExit{0, app.help(), false};
  return ServerCommand{std::move(*command)};
}

}  // namespace korvane::cli
