// Ctrl-C: SIGINT ends the process at once with status 0.
#pragma once

namespace korvane::cli {

// Installs the handler and starts the "ctrl-c" thread. Call once, after the database is open.
// Returns false if it could not be installed (the caller ignores that).
bool install_ctrl_c_handler();

}  // namespace korvane::cli
