// Search, count and attachment routes.
#include <mutex>

#include "common/log.h"
#include "db/attachment.h"
#include "db/database.h"
#include "db/web_repr.h"
#include "web/api.h"
#include "web/media_type.h"
#include "web/query_string.h"
#include "web/security_headers.h"
#include "web/text.h"

namespace korvane::web {
namespace {

struct SortMode {
  db::SearchOrder order;
  const char* name;
};

SortMode sort_mode(const std::optional<std::string>& sort) {
  if (sort == "media") return {db::SearchOrder::MostAttachments, "media"};
  if (sort == "media_asc") return {db::SearchOrder::FewestAttachments, "media_asc"};
  if (sort == "time_asc") return {db::SearchOrder::Oldest, "time_asc"};
  if (sort == "relevance") return {db::SearchOrder::Relevance, "relevance"};
  return {db::SearchOrder::Newest, "time"};
}

}  // namespace

std::optional<std::string> single_param(const httplib::Request& req, const char* name) {
  if (req.params.count(name) != 1) return std::nullopt;
  return utf8_lossy(req.params.find(name)->second);
}

// The source records are most of a page's bytes.
std::optional<bool> source_param(const httplib::Request& req) {
  auto count = req.params.count("source");
  if (count == 0) return true;
  if (count > 1) return std::nullopt;
  const std::string& value = req.params.find("source")->second;
  if (value == "0") return false;
  if (value == "1") return true;
  return std::nullopt;
}

void handle_search(const httplib::Request& req, httplib::Response& res, const WebState& state) {
  auto qse = search_qse(req.params);
  auto source = source_param(req);
  if (!qse || !source) return fail(req, res, 400, "bad query string");
  std::uint64_t offset = qse->offset.value_or(0);
  std::uint64_t page_size = qse->max.value_or(0) == 0 ? 100 : *qse->max;
  auto sort = sort_mode(qse->sort);

  Result<db::SearchResult> found = Error("");
  {
    // The read lock only: a running import holds the write lock, and the store and the index
    // serve committed data to readers meanwhile.
    std::lock_guard lock(state.database->read_mutex);
    found = state.database->db.search(qse->q, offset, page_size, sort.order, qse->kind);
  }
  if (!found) return send_error_object(res, found.error().message());

  // Written as text straight away, in send_json's layout: a tree of the page would cost more
  // than the search itself.
  const std::uint64_t total = found->total;
  std::string body;
  JsonWriter page(body, kJsonIndent);
  page.begin_object();
  page.key("query");
  page.string(qse->q);
  page.key("page_size");
  page.number(page_size);
  page.key("offset");
  page.number(offset);
  page.key("page");
  page.number(offset / page_size);
  page.key("last_page");
  page.number(total == 0 ? std::uint64_t{0} : (total - 1) / page_size);
  page.key("total");
  page.number(total);
  if (found->unreadable > 0) {
    // Matches whose stored record could not be read: the page says so rather than show fewer.
    page.key("unreadable");
    page.number(std::uint64_t{found->unreadable});
  }
  if (!found->did_you_mean.empty()) {
    // A query with the words it barely finds replaced by near words the index has often.
    page.key("did_you_mean");
    page.string(found->did_you_mean);
  }
  page.key("results");
  page.begin_array();
  for (std::size_t i = 0; i < found->posts.size(); ++i) {
    db::write_web_repr(page, found->posts[i], *source, i < found->highlights.size() ? &found->highlights[i] : nullptr,
                       i < found->replies.size() ? found->replies[i] : 0);
  }
  page.end_array();
  page.key("sort");
  page.string(sort.name);
  if (qse->kind) {
    page.key("kind");
    page.string(db::item_kind_name(*qse->kind));
  }
  page.end_object();
  send_json_text(res, std::move(body));
}

void handle_count(const httplib::Request& req, httplib::Response& res, const WebState& state) {
  auto qse = count_qse(req.params);
  if (!qse) return fail(req, res, 400, "bad query string");
  Result<std::vector<db::DayCount>> counts = Error("");
  {
    std::lock_guard lock(state.database->read_mutex);
    counts = state.database->db.query_counts(qse->q, qse->kind);
  }
  if (!counts) return send_error_object(res, counts.error().message());
  // Written as text: a tree of a few thousand days costs more than counting them.
  std::string body;
  body.reserve(counts->size() * 80 + 2);  // a day is about 75 bytes
  JsonWriter days(body, kJsonIndent);
  days.begin_array();
  for (const auto& day : *counts) {
    days.begin_object();
    days.key("time");
    days.number(std::uint64_t{day.time});
    days.key("twitter");
    days.number(std::uint64_t{day.twitter});
    days.key("activitystreams");
    days.number(std::uint64_t{day.activitystreams});
    days.key("bluesky");
    days.number(std::uint64_t{day.bluesky});
    days.end_object();
  }
  days.end_array();
  send_json_text(res, std::move(body));
}

void handle_attachment(const httplib::Request& req, httplib::Response& res, const WebState& state) {
  auto qse = attachment_qse(req.params);
  // The route's pattern captures the source type and the rest of the path.
  if (!qse || req.matches.size() < 3 || req.matches[2].length() == 0) {
    return fail(req, res, 400, "bad attachment path");
  }
  std::string source_type = req.matches[1].str();
  std::string path = req.matches[2].str();
  KOR_DEBUG(kLogTarget, "fetching tree {} key {}", source_type, path);

  // The name the page builds from the post; the file may be stored under a related name.
  Result<std::string> found = Error("");
  {
    std::lock_guard lock(state.database->read_mutex);
    found = db::find_post_attachment(state.database->db, source_type, path);
  }
  // Archive bytes are outside input served on the page's origin: never as a document that
  // could run script, whatever the page asks for.
  res.set_header("Content-Security-Policy", kAttachmentPolicy);
  // A file the archive names but does not hold is not found, not an empty success.
  if (!found) {
    KOR_DEBUG(kLogTarget, "attachment {} {}: {}", source_type, path, found.error().message());
    res.status = 404;
    res.set_content("error: " + found.error().message(), "text/plain");
    return;
  }
  auto type = attachment_type(qse->media_type, path);
  if (!type.inline_ok) res.set_header("Content-Disposition", download_disposition(path));
  // No Access-Control-Allow-Origin: the page reads attachments from its own origin, and any
  // other site must not read the user's media.
  res.set_content(std::move(*found), type.content_type);
}

}  // namespace korvane::web
