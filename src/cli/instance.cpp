// Forwarding to a serving korvane: its address record, the status check, and the import,
// search and export routes as the page uses them.
#include "cli/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <httplib.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "cli/conversation_command.h"
#include "cli/export_command.h"
#include "cli/on_this_day_command.h"
#include "cli/progress_bar.h"
#include "cli/stats_command.h"
#include "common/log.h"
#include "common/quote.h"
#include "db/database_internal.h"
#include "web/server.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;

// Carries out a command on a database that another process holds, by asking the korvane serving it
// over loopback HTTP. record_serving leaves a URL and an id in the database directory;
// ServingInstance::find reads them, asks that address for its status and accepts it only when the
// id matches. forward_command then chooses the call for the command and passes the answer to the
// printing functions. Imports, searches, views, exports and statistics each build their own Api
// client from the host, port and URL found, so no connection is shared between them.
constexpr const char* kTarget = "korvane::cli";
// How often an import's progress is asked for.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Status requests in a row that may fail before the instance counts as gone.
constexpr int kMaxStatusFailures = 10;
// The instance answers its status at once; searches and exports hold its database lock and
// may wait for an import to finish.
constexpr auto kStatusTimeout = std::chrono::seconds(10);
constexpr auto kWorkTimeout = std::chrono::hours(1);
// How long a start waits for the holder of the database to prove it serves it: a holder that
// is stopped or hung is given up on within this, so that the whole start ends within three seconds.
constexpr auto kFindBudget = std::chrono::milliseconds(2000);
// The pause before asking again after the instance said it is busy (503).
constexpr auto kBusyRetry = std::chrono::milliseconds(200);

std::string sort_param(SearchOrder order) {
  switch (order) {
    case SearchOrder::Newest: return "time";
    case SearchOrder::Oldest: return "time_asc";
    case SearchOrder::Media: return "media";
    case SearchOrder::Relevance: return "relevance";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new order lacks a case.
  return "time";
}

// Text the request could not carry as one line of the import route's body unchanged: the route
// takes line breaks as separators and trims quotes and blanks around each path.
bool fits_import_line(const std::string& path) {
  if (path.find_first_of("\r\n") != std::string::npos || path.find("://") != std::string::npos) return false;
  constexpr std::string_view kTrimmed = "\"'` \t\f\v";
  // Only the end is looked at, because the caller passes an absolute path, which starts with a
  // slash. back() needs a path that is not empty.
  return kTrimmed.find(path.back()) == std::string_view::npos;
}

// The final state of an import queue entry's status text, once it has one.
struct EntryState {
  bool done = false;
  bool failed = false;
  float progress = 0;
  std::string detail;  // the summary or the failure's message
};

// Reads the text by its first word or its last character. Text that is neither finished nor a
// percentage, the empty one included, gives an unfinished state with progress 0, so import_one
// goes on polling.
EntryState entry_state(const std::string& text) {
  EntryState s;
  auto detail = [&text](std::string_view word) {
    // "imported (3 posts)" has 18 characters and the word 8: the detail starts at 10 and is 18 - 8
    // - 3 = 7 long, "3 posts". A bare "imported" is too short for the brackets and gives an empty
    // detail.
    if (text.size() > word.size() + 2 && text.compare(word.size(), 2, " (") == 0 && text.back() == ')') {
      return text.substr(word.size() + 2, text.size() - word.size() - 3);
    }
    return std::string();
  };
  if (text.starts_with("imported")) {
    s.done = true;
    s.detail = detail("imported");
  } else if (text.starts_with("failed")) {
    s.done = s.failed = true;
    s.detail = detail("failed");
  } else if (!text.empty() && text.back() == '%') {
    // strtof stops at the percent sign, so "42%" gives 42 and then 0.42. Text without a leading
    // number gives 0.
    s.progress = std::strtof(text.c_str(), nullptr) / 100.0f;
  }
  return s;
}

class Api {
 public:
  Api(const std::string& host, int port, const std::string& url) : client_(host, port), url_(url) {
    client_.set_connection_timeout(std::chrono::seconds(2));
    client_.set_read_timeout(kStatusTimeout);
    client_.set_keep_alive(true);
  }
  // Called before a request that may wait for the database lock; without it the read would end
  // after the short status timeout.
  void long_reads() { client_.set_read_timeout(kWorkTimeout); }

  httplib::Headers headers() const { return {{"Origin", url_}}; }

  std::optional<nlohmann::json> status() {
    auto res = client_.Get("/status", headers());
    if (!res || res->status != 200) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and is refused by the next check.
    auto json = nlohmann::json::parse(res->body, nullptr, false);
    // On an object that can be changed, [] adds a missing key as null, so an absent queue fails
    // the array test. Callers can therefore go through the queue without testing it again.
    if (!json.is_object() || !json["import_queue"].is_array()) return std::nullopt;
    return json;
  }

  // The status, asked until `deadline`: each wait ends by it, and a busy answer (503) is asked
  // again. Nothing when no status came by then; `why` says what happened.
  std::optional<nlohmann::json> status_by(std::chrono::steady_clock::time_point deadline, std::string& why) {
    using namespace std::chrono;
    why = "it did not answer";
    while (true) {
      auto left = duration_cast<microseconds>(deadline - steady_clock::now());
      // The deadline is fixed by the caller, so repeated busy answers use up one budget and do not
      // each start a new one.
      if (left <= microseconds(0)) return std::nullopt;
      // The time left is split into whole seconds and the remaining microseconds: 1,700,000
      // becomes 1 and 700,000.
      client_.set_connection_timeout(duration_cast<seconds>(left).count(), left.count() % 1'000'000);
      client_.set_read_timeout(duration_cast<seconds>(left).count(), left.count() % 1'000'000);
      client_.set_write_timeout(duration_cast<seconds>(left).count(), left.count() % 1'000'000);
      auto res = client_.Get("/status", headers());
      if (!res) return std::nullopt;
      if (res->status == 503) {
        // This reason stays set for later rounds: if the next request gets no answer or the time
        // runs out, the instance is still reported as busy.
        why = "it is too busy to answer";
        // The pause is cut to the time left. With 50 ms to go it sleeps 50 ms instead of 200, and
        // the test at the top of the loop then gives up.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(kBusyRetry, deadline - steady_clock::now()));
        continue;
      }
      auto json = nlohmann::json::parse(res->body, nullptr, false);
      if (res->status != 200 || !json.is_object() || !json["import_queue"].is_array()) {
        why = "it answers as something else than korvane";
        return std::nullopt;
      }
      return json;
    }
  }

  httplib::Client& client() { return client_; }

 private:
  httplib::Client client_;
  std::string url_;
};

// The quoted location a status names is this directory.
bool same_directory(const std::string& location, const fs::path& db_dir) {
  if (location == korvane::quoted(db_dir)) return true;
  // Quoting escapes only unusual characters; a plain path reads back as it is.
  if (location.size() < 2 || location.front() != '"' || location.back() != '"') return false;
  std::string inner = location.substr(1, location.size() - 2);
  // A backslash means something was escaped. Escapes are not undone here, so such a location
  // matches only through the exact comparison at the top.
  if (inner.find('\\') != std::string::npos) return false;
  std::error_code a, b;
  // Resolving links and dots lets one directory reached by two different paths compare equal. An
  // error on either side counts as no match.
  auto theirs = fs::weakly_canonical(inner, a);
  auto ours = fs::weakly_canonical(db_dir, b);
  return !a && !b && theirs == ours;
}

// Queues the archive in the serving process, then polls the status until the entry for this path
// is finished, and turns its text into a summary or an error.
Result<std::string> import_one(const std::string& host, int port, const std::string& url, const fs::path& path) {
  std::error_code ec;
  // The serving process may run in another working directory, so a relative path would mean
  // something else there. The normalised text is also the key by which the queue entry is found
  // again below.
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return Error(ec.message());
  const std::string text = absolute.string();
  if (!fits_import_line(text)) return Error("the path cannot be handed to the serving korvane");

  Api api(host, port, url);
  auto posted = api.client().Post("/import", api.headers(), text + "\n", "text/plain");
  if (!posted || posted->status != 200) return Error("the serving korvane did not accept the archive");

  auto bar = ProgressBar::on_stderr(kBarLength);
  int failures = 0;
  while (true) {
    auto status = api.status();
    if (!status) {
      // Only failures in a row count, since a good answer sets the counter back to 0. The tenth
      // one gives up at once, after nine pauses of 200 ms, 1.8 seconds, plus the time the requests
      // themselves took.
      if (++failures >= kMaxStatusFailures) return Error("the serving korvane stopped answering");
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    failures = 0;
    // The route queues the path before it answers, so the last entry of this path is ours.
    const nlohmann::json* entry = nullptr;
    // The loop does not stop at a match: an earlier import of the same path may still be listed,
    // and its old result would be taken for this one. The pointer refers into status, so it is
    // good for this round only.
    for (const auto& e : (*status)["import_queue"]) {
      if (e.is_object() && e.value("path", "") == text) entry = &e;
    }
    if (entry == nullptr) return Error("the import was taken off the serving korvane's queue");
    auto state = entry_state(entry->value("status", ""));
    if (state.done) {
      bar.finish();
      if (state.failed) return Error(state.detail);
      return state.detail;
    }
    bar.advance_to(progress_position(state.progress, kBarLength));
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

// Writes a temporary file beside the record and renames it into place, so a reader finds the old
// record or the new one and never half of one.
void record_serving(const fs::path& db_dir, const std::string& url, const std::string& serving_id) {
  const fs::path record = db_dir / kServingRecord;
  const fs::path temporary = db_dir / (std::string(kServingRecord) + ".new");
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << url << "\n" << serving_id << "\n";
    // Buffered output may fail only when it is flushed. Testing here keeps an incomplete file from
    // replacing the record; the older record, if there is one, stays.
    if (!out.flush()) {
      KOR_WARN(kTarget, "could not write {}: other korvane commands will not find this one", korvane::quoted(temporary));
      return;
    }
  }
  std::error_code ec;
  fs::rename(temporary, record, ec);
  if (ec) KOR_WARN(kTarget, "could not write {}: {}", korvane::quoted(record), ec.message());
}

void forget_serving(const fs::path& db_dir, const std::string& url) {
  const fs::path record = db_dir / kServingRecord;
  std::ifstream in(record);
  std::string line;
  // A missing record needs no work, and one with another URL belongs to a different instance that
  // has replaced it, so it must stay.
  if (!std::getline(in, line) || line != url) return;
  in.close();
  std::error_code ec;
  fs::remove(record, ec);
}

// Checks run from cheap to costly: the record's form first, then one status exchange within the
// time budget, then the id and the directory. Each refusal returns a clause that locked_message
// can append to its text.
ServingInstance::Found ServingInstance::find(const fs::path& db_dir) {
  std::ifstream in(db_dir / kServingRecord);
  std::string url;
  std::string serving_id;
  if (!std::getline(in, url)) return Found{std::nullopt, "no korvane serves it"};
  // If the second line is missing the id stays empty and fails the pattern below.
  std::getline(in, serving_id);
  static const RE2 kLoopback(R"(http://(127\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5}))");
  static const RE2 kServingId(R"([0-9a-f]{32})");
  std::string host;
  int port = 0;
  // Five digits can exceed the largest port: 70000 passes the pattern and is refused by the range
  // test.
  if (!RE2::FullMatch(url, kLoopback, &host, &port) || port <= 0 || port > 65535) {
    KOR_DEBUG(kTarget, "ignoring the serving record {}", korvane::quoted(std::string_view(url)));
    return Found{std::nullopt, "its serving record names no loopback address"};
  }
  if (!RE2::FullMatch(serving_id, kServingId)) {
    // An older korvane's record, or a damaged one: nothing to prove the answer is ours.
    KOR_DEBUG(kTarget, "the serving record names no serving id");
    return Found{std::nullopt, "its serving record (" + url + ") does not say which korvane wrote it"};
  }
  Api api(host, port, url);
  std::string why;
  auto status = api.status_by(std::chrono::steady_clock::now() + kFindBudget, why);
  if (!status) {
    KOR_DEBUG(kTarget, "no korvane answers at {}: {}", url, why);
    return Found{std::nullopt, "the korvane recorded at " + url + " holds it, but " + why};
  }
  // Only the korvane that wrote this directory's record knows its id: another one that took
  // the port over, or a stale record, is never taken for ours, whatever else its status says.
  const auto theirs = status->find("serving_id");
  if (theirs == status->end() || !theirs->is_string() || theirs->get<std::string>() != serving_id) {
    KOR_DEBUG(kTarget, "the korvane at {} is not the one that wrote the serving record", url);
    return Found{std::nullopt, "the korvane answering at " + url + " serves another database"};
  }
  std::string location = status->value("storage_location", "");
  // A missing location is accepted, since the id has already matched. One that is given must name
  // this directory as well.
  if (!location.empty() && !same_directory(location, db_dir)) {
    KOR_DEBUG(kTarget, "the korvane at {} serves {}", url, location);
    return Found{std::nullopt, "the korvane answering at " + url + " serves another database"};
  }
  return Found{ServingInstance(host, port, url), ""};
}

ArchiveImporter ServingInstance::importer() const {
  // The closure copies host, port and URL instead of keeping a pointer to this object, so it stays
  // usable after the ServingInstance is gone. hits and routes do the same.
  return [host = host_, port = port_, url = url_](const fs::path& path) { return import_one(host, port, url, path); };
}

HitSource ServingInstance::hits() const {
  return [host = host_, port = port_, url = url_](std::string_view query, std::uint64_t offset, std::uint64_t limit,
                                                  SearchOrder order,
                                                  const std::optional<std::string>& kind) -> Result<HitPage> {
    Api api(host, port, url);
    api.long_reads();
    httplib::Params params{{"q", std::string(query)},
                           {"offset", std::to_string(offset)},
                           {"max", std::to_string(std::max<std::uint64_t>(limit, 1))},
                           {"sort", sort_param(order)}};
    if (kind) params.emplace("kind", *kind);
    // The parameters travel percent-encoded in the URL, and the body stays empty.
    auto res = api.client().Post("/search?" + httplib::detail::params_to_query_str(params), api.headers(), "",
                                 "text/plain");
    if (!res) return Error("the serving korvane did not answer");
    if (res->status != 200) return Error("the serving korvane answered with status " + std::to_string(res->status));
    // ordered_json keeps the keys in the order received. The plain json type would sort them, and
    // the lines printed would differ from those of a local search.
    auto page = nlohmann::ordered_json::parse(res->body, nullptr, false);
    // Tested before the shape of the page, because an error object has no results and its message
    // would be lost behind the general one.
    if (page.is_object() && page.contains("error") && page["error"].is_string()) {
      return Error(page["error"].get<std::string>());
    }
    // A negative or fractional total is refused here, so the conversion below cannot change its
    // value.
    if (!page.is_object() || !page["results"].is_array() || !page["total"].is_number_unsigned()) {
      return Error("the serving korvane answered with something else than a search page");
    }
    HitPage hits;
    hits.total = page["total"].get<std::uint64_t>();
    if (page.contains("did_you_mean") && page["did_you_mean"].is_string()) {
      hits.did_you_mean = page["did_you_mean"].get<std::string>();
    }
    // The page is the same text as a local search writes, indented: dumped compactly it gives
    // the same bytes.
    for (auto& post : page["results"]) {
      // A local search writes no match spans: the page's highlights are left out.
      if (post.is_object()) post.erase("highlights");
      // An indent of -1 puts the post on a single line. Invalid UTF-8 is replaced by a substitute
      // character, where the default handler would throw.
      hits.lines.push_back(post.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    return hits;
  };
}

RouteSource ServingInstance::routes() const {
  return [host = host_, port = port_, url = url_](const std::string& route) -> Result<std::string> {
    Api api(host, port, url);
    api.long_reads();
    auto res = api.client().Get(route, api.headers());
    if (!res) return Error("the serving korvane did not answer");
    // The routes give their failures as {"error": ...}, a post not found with status 404.
    auto json = nlohmann::ordered_json::parse(res->body, nullptr, false);
    // Looked at before the status code, so the message in a 404 answer is what the user gets.
    if (json.is_object() && json.contains("error") && json["error"].is_string()) {
      return Error(json["error"].get<std::string>());
    }
    if (res->status >= 400 && res->status < 500 && !res->body.empty()) {
      // A refused request says why in a line of text.
      std::string why = res->body;
      while (!why.empty() && why.back() == '\n') why.pop_back();
      return Error(why);
    }
    // Server errors end up here, and so do refusals with an empty body, which leave only the
    // number to report.
    if (res->status != 200) return Error("the serving korvane answered with status " + std::to_string(res->status));
    // The body is returned as received. The parse above only looks for an error, so even text that
    // is not JSON passes with status 200.
    return res->body;
  };
}

Result<db::ExportStats> ServingInstance::export_to(const fs::path& path, const std::optional<db::ResultsQuery>& query,
                                                  db::ResultsFormat format, bool keep_unreadable) const {
  httplib::Params params;
  // Without a query the format is not sent and the parameter has no effect. A whole export that
  // keeps going past unreadable posts asks for "/export?unreadable=keep".
  if (query) {
    params.emplace("q", query->query);
    params.emplace("format", std::string(db::results_format_name(format)));
    if (query->kind) params.emplace("kind", std::string(db::item_kind_name(*query->kind)));
  }
  if (keep_unreadable) params.emplace("unreadable", "keep");
  const std::string target = params.empty() ? "/export" : "/export?" + httplib::detail::params_to_query_str(params);
  Api api(host_, port_, url_);
  api.long_reads();
  db::ExportStats stats;
  // The callback streams the download into the descriptor and returns an error for whatever goes
  // wrong, including counts that cannot be read after a complete body. It fills stats by
  // reference, so those are meaningful only when the write succeeded.
  auto written = db::write_file_whole(path, [&](int fd) -> Result<void> {
    int status = 0;
    std::string refusal;  // the start of a failure's body: its reason
    int write_errno = 0;
    auto res = api.client().Get(
        target, api.headers(),
        [&](const httplib::Response& head) {
          // The head arrives before the first piece of the body, so the receiver below already
          // knows whether it gets a file or a reason for failure.
          status = head.status;
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (status != 200) {
            // At most 4096 bytes of the reason are kept: with 4000 stored, a piece of 1000 adds
            // 96, and later ones add nothing. Returning true reads the rest, so the response still
            // completes and its status can be reported.
            refusal.append(data, std::min<std::size_t>(length, 4096 - std::min<std::size_t>(refusal.size(), 4096)));
            return true;
          }
          while (length > 0) {
            // write may take fewer bytes than offered, so the loop moves on by what was taken. An
            // interrupted call is simply repeated.
            ssize_t n = ::write(fd, data, length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
              // Saved at once, because later calls may change errno. Returning false cancels the
              // download.
              write_errno = errno;
              return false;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
          }
          return true;
        });
    // Must come before the test of res: a cancelled download also leaves res without a response,
    // and a full disk would be reported as an instance that did not answer.
    if (write_errno != 0) return Error(db::io_error_text(write_errno));
    if (!res) return Error("the serving korvane did not answer");
    if (res->status != 200) {
      while (!refusal.empty() && (refusal.back() == '\n' || refusal.back() == '\r')) refusal.pop_back();
      return Error(refusal.empty() ? "the serving korvane could not build the export" : refusal);
    }
    static const RE2 kCounts(R"(posts=(\d+) likes=(\d+) bookmarks=(\d+) media=(\d+) missing=(\d+)(?: unreadable=(\d+))?)");
    // Taken as text because the last group is optional: RE2 cannot convert an empty match to a
    // number and the whole match would fail. "posts=12 likes=3 bookmarks=4 media=9 missing=1"
    // leaves it empty, which counts as 0.
    std::string unreadable;
    if (!RE2::FullMatch(res->get_header_value(db::kExportCountsHeader), kCounts, &stats.posts, &stats.likes,
                        &stats.bookmarks, &stats.media_written, &stats.media_missing, &unreadable)) {
      return Error("the serving korvane did not say what it exported");
    }
    stats.unreadable = unreadable.empty() ? 0 : std::stoull(unreadable);
    return ok();
  });
  if (!written) return std::move(written).error();
  return stats;
}

Result<nlohmann::ordered_json> ServingInstance::stats() const {
  Api api(host_, port_, url_);
  api.long_reads();
  auto res = api.client().Get("/stats", api.headers());
  if (!res) return Error("the serving korvane did not answer");
  if (res->status != 200) return Error("the serving korvane answered with status " + std::to_string(res->status));
  // Keeps the order of the keys, which shows when the command prints the answer as JSON.
  auto answer = nlohmann::ordered_json::parse(res->body, nullptr, false);
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    return Error(answer["error"].get<std::string>());
  }
  if (!answer.is_object()) return Error("the serving korvane answered with something else than statistics");
  return answer;
}

std::string locked_message(const ServingInstance::Found& found) {
  if (found.instance) {
    return "DB LOCKED: korvane already serves this database: open " + found.instance->url() + " in your browser";
  }
  // The reason is a clause such as "no korvane serves it", written to read on after the colon.
  return "DB LOCKED: another korvane uses the database, and it cannot be asked to do this: " + found.why;
}

// An empty optional means nothing was done and the caller must deal with the command itself. A
// contained Result means the command was handled here, even when that Result is an error.
std::optional<Result<void>> forward_command(const Command& command, const ServingInstance::Found& found) {
  const auto& instance = found.instance;
  if (!instance) return std::nullopt;
  // Serving what is served already: the user wants the page, which is there.
  if (const auto* c = std::get_if<ServeCommand>(&command)) {
    std::cout << "korvane already serves this database: open " << instance->url() << std::endl;
    if (c->open) web::open_browser(instance->url());
    return Result<void>(ok());
  }
  // This list and the branches below must agree. A kind added here without a branch of its own
  // would reach the std::get for ExportCommand at the end, which throws for any other kind.
  const bool forwardable = std::holds_alternative<ImportCommand>(command) ||
                           std::holds_alternative<SearchCommand>(command) ||
                           std::holds_alternative<ExportCommand>(command) ||
                           std::holds_alternative<StatsCommand>(command) ||
                           std::holds_alternative<ConversationCommand>(command) ||
                           std::holds_alternative<OnThisDayCommand>(command);
  if (!forwardable) return std::nullopt;
  KOR_INFO(kTarget, "the database is in use by the korvane serving {}: asking it", instance->url());
  if (const auto* c = std::get_if<ImportCommand>(&command)) return import_all(*c, instance->importer(), std::cout);
  if (const auto* c = std::get_if<SearchCommand>(&command)) {
    // The last argument tells print_search whether this process's standard output is a terminal.
    return print_search(*c, instance->hits(), std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
  }
  if (const auto* c = std::get_if<StatsCommand>(&command)) {
    auto answer = instance->stats();
    if (!answer) return Result<void>(std::move(answer).error());
    if (c->format == StatsFormat::Json) {
      // The JSON form prints the instance's answer as it came, indented by two. Only the text form
      // below needs it converted, and can fail on a field that does not fit.
      std::cout << answer->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n' << std::flush;
      return Result<void>(ok());
    }
    auto stats = views::stats_from_json(*answer);
    if (!stats) return Result<void>(std::move(stats).error());
    write_stats_text(*stats, std::cout);
    std::cout << std::flush;
    return Result<void>(ok());
  }
  if (const auto* c = std::get_if<ConversationCommand>(&command)) return print_conversation(*c, instance->routes(), std::cout);
  if (const auto* c = std::get_if<OnThisDayCommand>(&command)) return print_on_this_day(*c, instance->routes(), std::cout);
  const auto& c = std::get<ExportCommand>(command);
  // Checked before the instance is asked, so a path with an unusable ending fails without a
  // download.
  auto request = export_request(c);
  if (!request) return Result<void>(std::move(request).error());
  auto stats = instance->export_to(c.path, request->query, request->format, c.keep_unreadable);
  if (!stats) return Result<void>(export_failure(c.path, stats.error()));
  // The file is in place by now, so the summary is printed even when unreadable posts make the
  // command fail on the next line.
  std::cout << export_summary(*stats, c.path) << std::flush;
  if (stats->unreadable > 0) return Result<void>(unreadable_posts_error(*stats));
  return Result<void>(ok());
}

}  // namespace korvane::cli
