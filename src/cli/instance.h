// One korvane per database: the serving instance's address record, and commands forwarded to
// it when another korvane is started on the same database.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/import_command.h"
#include "cli/search_command.h"
#include "cli/view_command.h"
#include "common/error.h"
#include "db/export.h"
#include "db/export_results.h"

#include <nlohmann/json.hpp>

namespace korvane::cli {

// The record in the database directory while a korvane serves it: its URL on one line.
inline constexpr const char* kServingRecord = "serving";

// Writes the record for `url` ("http://127.0.0.1:PORT"), replacing any older one. A failure
// is logged: the instance then serves as before, only other commands cannot find it.
void record_serving(const std::filesystem::path& db_dir, const std::string& url);
// Removes the record when it still names `url`.
void forget_serving(const std::filesystem::path& db_dir, const std::string& url);

// A korvane serving the database in `db_dir`, reached over its loopback HTTP API through the
// routes the web page uses, with the page's Origin so it passes the same guards.
class ServingInstance {
 public:
  // The instance the record names, when it answers its status route as a korvane serving this
  // directory. Only loopback addresses are contacted.
  static std::optional<ServingInstance> find(const std::filesystem::path& db_dir);

  const std::string& url() const { return url_; }

  // Queues each archive in the instance and follows it to its end, with a progress bar.
  ArchiveImporter importer() const;
  // Pages of the instance's search route.
  HitSource hits() const;
  // Answers of the instance's view routes (/conversation, /on_this_day).
  RouteSource routes() const;
  // Downloads the instance's export to `path`.
  Result<db::ExportStats> export_to(const std::filesystem::path& path,
                                    const std::optional<db::ResultsQuery>& query = std::nullopt,
                                    db::ResultsFormat format = db::ResultsFormat::zip) const;
  // The instance's statistics, as its stats route answers them.
  Result<nlohmann::ordered_json> stats() const;

 private:
  ServingInstance(std::string host, int port, std::string url)
      : host_(std::move(host)), port_(port), url_(std::move(url)) {}
  std::string host_;  // numeric IPv4 loopback address
  int port_ = 0;
  std::string url_;
};

// Why the database in `db_dir` cannot be opened while another process holds it: "DB LOCKED: "
// and whether a korvane serving it answers (then where to find it).
std::string locked_message(const std::filesystem::path& db_dir);

// Performs an import, search, export, stats or a view command through the korvane serving `db_dir`, with the same
// output as when run here. Nothing when the command is another one or no instance answers.
std::optional<Result<void>> forward_command(const Command& command, const std::filesystem::path& db_dir);

}  // namespace korvane::cli
