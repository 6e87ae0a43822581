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

// The record in the database directory while a korvane serves it: its URL on one line, its
// serving id (the one its status answers) on the next.
inline constexpr const char* kServingRecord = "serving";

// Writes the record for `url` ("http://127.0.0.1:PORT") and `serving_id`, replacing any older
// one. A failure is logged: the instance then serves as before, only other commands cannot
// find it.
void record_serving(const std::filesystem::path& db_dir, const std::string& url, const std::string& serving_id);
// Removes the record when it still names `url`.
void forget_serving(const std::filesystem::path& db_dir, const std::string& url);

// A korvane serving the database in `db_dir`, reached over its loopback HTTP API through the
// routes the web page uses, with the page's Origin so it passes the same guards.
class ServingInstance {
 public:
  struct Found;
  // The instance the record names, when it proves within 2 seconds that it serves this
  // directory: its status repeats the serving id of the record (and names this directory when
  // it is not busy). Only loopback addresses are contacted.
  static Found find(const std::filesystem::path& db_dir);

  const std::string& url() const { return url_; }

  // Queues each archive in the instance and follows it to its end, with a progress bar.
  ArchiveImporter importer() const;
  // Pages of the instance's search route.
  HitSource hits() const;
  // Answers of the instance's view routes (/conversation, /on_this_day).
  RouteSource routes() const;
  // Downloads the instance's export to `path` (only the matches of `query` when given, in
  // `format`), written whole or not at all (as cli_export). With `keep_unreadable`, an export
  // lacking unreadable posts is accepted and counted.
  Result<db::ExportStats> export_to(const std::filesystem::path& path, const std::optional<db::ResultsQuery>& query,
                                    db::ResultsFormat format, bool keep_unreadable) const;
  // The instance's statistics, as its stats route answers them.
  Result<nlohmann::ordered_json> stats() const;

 private:
  ServingInstance(std::string host, int port, std::string url)
      : host_(std::move(host)), port_(port), url_(std::move(url)) {}
  std::string host_;  // numeric IPv4 loopback address
  int port_ = 0;
  std::string url_;
};

// What ServingInstance::find learned: the instance, or why there is none to ask.
struct ServingInstance::Found {
  std::optional<ServingInstance> instance;
  std::string why;  // empty with an instance
};

// Why the database cannot be opened while another process holds it: "DB LOCKED: " and where
// the korvane serving it is, or why none can be asked.
std::string locked_message(const ServingInstance::Found& found);

// Performs an import, search, export, stats or a view command through the instance found, with
// the same output as when run here; a serve command only says where the instance is (and opens
// the browser on it when asked to). Nothing when the command is another one or no instance
// was found.
std::optional<Result<void>> forward_command(const Command& command, const ServingInstance::Found& found);

}  // namespace korvane::cli
