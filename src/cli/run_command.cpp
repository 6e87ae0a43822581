// run_command: one parsed command against the shared database.
#include "cli/run_command.h"

#include <iostream>

#include "cli/console.h"

namespace korvane::cli {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Result<void> not_available(std::string_view what) {
  return Error(std::string(what) + " is not available in this build yet");
}

}  // namespace

Result<void> run_command(std::optional<Command> command, [[maybe_unused]] db::SharedDatabase db) {
  if (!command) command = ServeCommand{std::nullopt, true};
  return std::visit(
      Overloaded{
          [&](ImportCommand&) -> Result<void> { return not_available("import"); },
          [&](SearchCommand&) -> Result<void> { return not_available("search"); },
          [&](ExportCommand&) -> Result<void> { return not_available("export"); },
          [&](InstallCommand&) -> Result<void> { return not_available("install"); },
          [&](ServeCommand&) -> Result<void> { return not_available("serve"); },
      },
      *command);
}

}  // namespace korvane::cli
