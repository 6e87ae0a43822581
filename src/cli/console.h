// The interactive console that runs while the web service is up.
#pragma once

#include <functional>
#include <iosfwd>

#include "db/database.h"

namespace korvane::cli {

// Reads lines from `in`, parses each as a console command (parse_console_line) and runs it
// with run_command, until quit or end of input. `server` is the web service's handle; it is
// dropped (not joined) on return.
void cli_interactive_loop(db::SharedDatabase db, std::shared_ptr<void> server, std::istream& in,
                          std::ostream& out);

}  // namespace korvane::cli
