// The serve command: the web service in the background.
#pragma once

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"
#include "web/server.h"

namespace korvane::cli {

// Starts the web service on `db` with the command's listen address and open flag; returns
// once it runs (with open: once a browser was asked to show it).
Result<web::ServerHandle> run_serve(const ServeCommand& command, db::SharedDatabase db);

}  // namespace korvane::cli
