// The serve command.
#include "cli/serve_command.h"

namespace korvane::cli {

Result<web::ServerHandle> run_serve(const ServeCommand& command, db::SharedDatabase db) {
  return web::spawn_server(std::move(db), command.listen, command.open);
}

}  // namespace korvane::cli
