// The interactive console: prompt, parse, run, repeat.
#include "cli/console.h"

#include <chrono>
#include <istream>
#include <ostream>
#include <string>
#include <thread>
#include <variant>

#include "cli/cli_parser.h"
#include "cli/run_command.h"
#include "common/terminal_text.h"

namespace korvane::cli {

// Runs the console on the calling thread: a line is read, parsed and then either answered with the
// parser's text, run against the shared database, or taken as quit. A usage error or a failed
// command is printed and the prompt returns; quit or a failed read ends the loop. Both handles are
// released only after that.
void cli_interactive_loop(db::SharedDatabase db, std::shared_ptr<void> server, std::istream& in,
                          std::ostream& out) {
  // Let the server's start-up lines reach the terminal before the first prompt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string line;
  while (true) {
    out << "kor> " << std::flush;
    if (!std::getline(in, line)) break;
    // getline removes just the newline, so CRLF input would otherwise leave a carriage return on
    // the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out << "\n";
    if (line.find_first_not_of(" \t\n\v\f\r") == std::string::npos) line = "help";

    auto parsed = parse_console_line(line);
    if (auto* exit = std::get_if<ParserExit>(&parsed)) {
      out << exit->text;
      if (exit->text.empty() || exit->text.back() != '\n') out << "\n";
      out << std::flush;
      continue;
    }
    auto& command = std::get<ServerCommand>(parsed);
    if (std::holds_alternative<QuitCommand>(command)) break;
    auto result = run_command(std::get<Command>(std::move(command)), db);
    if (!result) out << "command error: " << terminal_safe(result.error().message()) << "\n";
    out << std::flush;
  }
  server.reset();
  db.reset();
}

}  // namespace korvane::cli
