// run_command: one parsed command against the shared database.
#include "cli/run_command.h"

#include <iostream>
#include <memory>

#include "cli/console.h"
#include "cli/export_command.h"
#include "cli/import_command.h"
#include "cli/install_command.h"
#include "cli/search_command.h"
#include "cli/serve_command.h"

namespace korvane::cli {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Result<void> run_command(std::optional<Command> command, db::SharedDatabase db) {
  if (!command) command = ServeCommand{std::nullopt, true};
  return std::visit(
      Overloaded{
          [&](ImportCommand& c) { return cli_import(std::move(db), c); },
          [&](SearchCommand& c) { return cli_search(std::move(db), c); },
          [&](ExportCommand& c) { return cli_export_command(std::move(db), c); },
          [&](InstallCommand& c) { return run_install(c); },
          [&](ServeCommand& c) -> Result<void> {
            auto server = run_serve(c, db);
            if (!server) return std::move(server).error();
            auto handle = std::make_shared<web::ServerHandle>(std::move(server).value());
            cli_interactive_loop(std::move(db), std::move(handle), std::cin, std::cout);
            return {};
          },
      },
      *command);
}

}  // namespace korvane::cli
