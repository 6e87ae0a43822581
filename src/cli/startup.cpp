// Start-up: parse, set up logging, open the database (with the recovery dialogue), dispatch.
#include "cli/startup.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <scrivel/version.h>

#include "cli/cli_parser.h"
#include "cli/ctrl_c.h"
#include "cli/db_path.h"
#include "cli/instance.h"
#include "cli/logging_setup.h"
#include "cli/progress_bar.h"
#include "cli/repair_command.h"
#include "cli/prompt.h"
#include "cli/run_command.h"
#include "common/log.h"
#include "common/quote.h"
#include "db/database.h"

namespace korvane::cli {
namespace {

constexpr std::string_view kLogTarget = "korvane";

int fail(const Error& error) {
  std::cout << std::flush;
  std::cerr << "Error: " << error.full() << std::endl;
  return 1;
}

void print_lines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) std::cout << line << "\n";
}

void print_recovery_advice(db::DatabaseOpenError::Kind kind) {
  using Kind = db::DatabaseOpenError::Kind;
  switch (kind) {
    case Kind::Locked:
      print_lines({"-> database seems locked. please ensure you only have",
                   "   one korvane process started, and try again."});
      break;
    case Kind::Incompatible:
      print_lines({"-> if you recently upgraded from a version earlier than v0.17, you will need",
                   "   to erase and re-create the database. (it will lose data)",
                   "-> please ensure you only have one korvane process started."});
      break;
    case Kind::Store:
      print_lines({"-> the store holding your imported posts could not be opened.",
                   "-> if the disk is full or the files are not yours to write, fix that and try again:",
                   "   nothing is lost.",
                   "-> if its files are damaged, a repair salvages every post that is still readable",
                   "   into a new store (`korvane repair`); the damaged files are moved to the",
                   "   database's damaged/ folder, nothing is deleted."});
      break;
    case Kind::Other:
      print_lines({"-> please ensure you only have one korvane process started and try again.",
                   "-> this could also be caused by a bug or a full disk.",
                   "   if unexplained, please report it to the author along with the previous logs."});
      break;
  }
}


// Opens the database, with a progress bar on standard error while it rebuilds its index.
db::Database::OpenResult open_with_progress(const std::filesystem::path& db_path) {
  std::optional<ProgressBar> bar;
  auto opened = db::Database::open(db_path, [&bar](float p) {
    if (!bar) {
      std::cerr << "rebuilding the search index from the stored posts..." << std::endl;
      bar.emplace(ProgressBar::on_stderr(kBarLength));
    }
    bar->advance_to(progress_position(p, kBarLength));
  });
  if (bar) bar->finish();
  return opened;
}

// The database, or the exit status when the program must end instead.
using OpenOutcome = std::variant<db::Database, int>;

OpenOutcome open_with_recovery(std::filesystem::path& db_path, const GlobalOptions& options,
                               const std::optional<Command>& command) {
  using Kind = db::DatabaseOpenError::Kind;
  auto opened = open_with_progress(db_path);
  if (opened) return std::move(opened).value();

  const auto& error = opened.error();
  // Another korvane holds the database: one that proves it serves it performs the command
  // instead (no command means serving, as below), and is asked only once.
  std::optional<ServingInstance::Found> holder;
  if (error.kind() == db::DatabaseOpenError::Kind::Locked) {
    holder = ServingInstance::find(db_path);
    const Command wanted = command ? *command : Command(ServeCommand{std::nullopt, true});
    if (auto forwarded = forward_command(wanted, *holder)) return *forwarded ? kExitOk : fail(forwarded->error());
    // Said once, on stderr: the standard output is the command's answer, and stays empty.
    return fail(Error(locked_message(*holder)));
  }
  KOR_ERROR(kLogTarget, "failed to open database in {}: {}", quoted(db_path), error.display());
  std::cout << "\n---  /!\\ could not open database! /!\\  ---\n\n";
  if (error.kind() == Kind::Store) {
    std::cout << "the store could not be opened: " << error.cause() << "\n(" << error.error().message() << ")\n\n";
  }
  print_recovery_advice(error.kind());
  // Erasing is offered only when the store itself is unusable: the index is rebuilt from the
  // store, and other failures (a full disk while rebuilding, say) pass once their cause does.
  if (error.kind() == Kind::Other) return fail(error.error());
  if (error.kind() == Kind::Store) {
    // A repair loses nothing readable: it comes first, and erasing only after it was offered.
    std::cout << "\n--- do you want to repair it? ---\n";
    if (cli_prompt("(type y and press enter to repair, anything else to go on)", std::cin, std::cout)) {
      if (auto repaired = repair_database(db_path, std::cout); !repaired) {
        std::cout << "the repair failed: " << repaired.error().full() << "\n";
      } else {
        auto reopened = open_with_progress(db_path);
        if (reopened) return std::move(reopened).value();
        std::cout << "the repaired database still does not open: " << reopened.error().display() << "\n";
      }
    }
  }
  std::cout << "\n--- do you want to erase it and start a new one? ---\n"
            << "(!) the old database folder is moved aside, not deleted; korvane will start empty.\n";
  if (!cli_prompt("(type y and press enter to erase, anything else or Ctrl-C to quit)", std::cin, std::cout)) {
    std::cout << "database could not be opened, and was not reset. exiting." << std::endl;
    return kExitFailed;
  }
  auto erased = db::erase_db_dir(db_path);
  if (!erased) return fail(erased.error());
  if (!erased->empty()) std::cout << "the old database was moved to " << quoted(*erased) << "\n";
  db_path = evaluate_default(db_path, options);
  auto reopened = open_with_progress(db_path);
  if (reopened) return std::move(reopened).value();
  KOR_ERROR(kLogTarget, "failed to initialize db: {}", reopened.error().display());
  return fail(Error("no database could be opened or created"));
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
  // 1. Parse before anything else; the default path is computed while the parser is built.
  auto parsed_or_exit = parse_program_args(args, default_db_path());
  if (auto* exit = std::get_if<ParserExit>(&parsed_or_exit)) {
    (exit->to_stderr ? std::cerr : std::cout) << exit->text << std::flush;
    return exit->status;
  }
  auto& parsed = std::get<ParsedArgs>(parsed_or_exit);
  const GlobalOptions& options = parsed.options;

  // 2. The version flag wins over everything, including a command.
  if (options.version) {
    std::cout << kVersionText << std::endl;
    return 0;
  }

  // 3-5.
  std::optional<Command> command = std::move(parsed.command);
  std::filesystem::path db_path = options.db_path;
  configure_logging(options.log_level);

  // 6.
  KOR_INFO(kLogTarget, "hello");
  KOR_INFO(kLogTarget, "{} starting", kVersionText);
  KOR_DEBUG(kLogTarget, "using {}", scrivel::version_string());

  // 7.
  std::error_code ec;
  if (options.recreate && std::filesystem::is_directory(db_path, ec)) {
    // Under the database's lock, and moved aside rather than deleted.
    KOR_WARN(kLogTarget, "clearing db at {}", quoted(db_path));
    auto erased = db::erase_db_dir(db_path);
    if (!erased) return fail(erased.error().context(fmt::format("failed to recreate {}", quoted(db_path))));
    if (!erased->empty()) std::cerr << "the old database was moved to " << quoted(*erased) << std::endl;
    db_path = evaluate_default(db_path, options);
  }
  if (command && std::holds_alternative<RepairCommand>(*command)) {
    if (auto repaired = repair_database(db_path, std::cout); !repaired) return fail(repaired.error());
  }

  // 8.
  auto outcome = open_with_recovery(db_path, options, command);
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  auto database = std::get<db::Database>(std::move(outcome));

  // 9.
  if (options.reindex) {
    auto bar = ProgressBar::on_stderr(kBarLength);
    auto rebuilt = db::rebuild_index(database, [&bar](float p) { bar.advance_to(progress_position(p, kBarLength)); });
    bar.finish();
    if (!rebuilt) return fail(rebuilt.error());
    if (rebuilt->damaged_blocks > 0) {
      std::cerr << rebuilt->damaged_blocks
                << " damaged blocks of the store could not be read and their posts were left out of the index;"
                   " `korvane repair` salvages everything readable (see the log)"
                << std::endl;
    }
    if (rebuilt->skipped > 0) {
      std::cerr << rebuilt->skipped << " stored posts could not be read and were left out of the index (see the log)"
                << std::endl;
    }
  }

  // 10-11.
  KOR_INFO(kLogTarget, "db ready: v{} at {}", database.meta().db_version, quoted(db_path));
  auto shared = db::make_shared_database(std::move(database));

  // 12. A failure to install is ignored: Ctrl-C then keeps the system default.
  install_ctrl_c_handler();

  // 13.
  auto result = run_command(std::move(command), std::move(shared));
  if (!result) return fail(result.error());
  return 0;
}

}  // namespace korvane::cli
