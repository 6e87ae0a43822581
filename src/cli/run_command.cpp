// run_command: one parsed command against the shared database.
#include "cli/run_command.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/console.h"
#include "cli/conversation_command.h"
#include "cli/export_command.h"
#include "cli/import_command.h"
#include "cli/install_command.h"
#include "cli/instance.h"
#include "cli/on_this_day_command.h"
#include "cli/repair_command.h"
#include "cli/search_command.h"
#include "cli/serve_command.h"
#include "cli/stats_command.h"
#include "state/serving_id.h"

namespace korvane::cli {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// How long the console waits for the server's address before it starts without a record.
constexpr auto kAddressWait = std::chrono::seconds(30);

// The address the server bound, once it has one; nothing when it ended or took too long.
std::optional<std::string> served_url(const web::ServerHandle& server) {
  const auto deadline = std::chrono::steady_clock::now() + kAddressWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto url = server.url()) return url;
    if (server.finished()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

Result<void> serve_with_console(const ServeCommand& command, db::SharedDatabase db) {
  auto server = run_serve(command, db);
  if (!server) return std::move(server).error();
  // Other korvane commands on this database find the server through this record and ask it.
  const std::filesystem::path db_dir = db->db.path();
  auto url = served_url(*server);
  if (url) record_serving(db_dir, *url, state::serving_id());
  auto handle = std::make_shared<web::ServerHandle>(std::move(server).value());
  cli_interactive_loop(std::move(db), std::move(handle), std::cin, std::cout);
  if (url) forget_serving(db_dir, *url);
  return {};
}

}  // namespace

Result<void> run_command(std::optional<Command> command, db::SharedDatabase db) {
  if (!command) command = ServeCommand{std::nullopt, true};
  return std::visit(
      Overloaded{
          [&](ImportCommand& c) { return cli_import(std::move(db), c); },
          [&](SearchCommand& c) { return cli_search(std::move(db), c); },
          [&](ExportCommand& c) { return cli_export_command(std::move(db), c); },
          [&](StatsCommand& c) { return cli_stats(std::move(db), c); },
          [&](InstallCommand& c) { return run_install(c); },
          [&](ServeCommand& c) { return serve_with_console(c, std::move(db)); },
          [&](ConversationCommand& c) { return cli_conversation(std::move(db), c); },
          [&](OnThisDayCommand& c) { return cli_on_this_day(std::move(db), c); },
          // The repair itself ran before the database was opened.
          [&](RepairCommand&) { return cli_repaired(std::move(db), std::cout); },
      },
      *command);
}

}  // namespace korvane::cli
