// Search, count and attachment routes.
#include <algorithm>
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

// The most posts one search answer holds. The page asks for at most 200 (its page size) or,
// for the source records of a page, four times that; a larger "max" gets this many, and the
// answer's "page_size" says so.
constexpr std::uint64_t kMaxSearchPage = 1000;
// Posts written per piece of a streamed answer.
constexpr std::size_t kPostsPerPiece = 32;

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
  std::uint64_t page_size = qse->max.value_or(0) == 0 ? 100 : std::min(*qse->max, kMaxSearchPage);
  auto sort = sort_mode(qse->sort);

  Result<db::SearchResult> found = Error("");
  {
    // The read lock only: a running import holds the write lock, and the store and the index
    // serve committed data to readers meanwhile.
    std::lock_guard lock(state.database->read_mutex);
    found = state.database->db.search(qse->q, offset, page_size, sort.order, qse->kind);
  }
  if (!found) return send_error_object(res, found.error().message());

  // Written as text, in send_json's layout (a tree of the page would cost more than the search
  // itself), and sent a few posts at a time: the text of a whole page is never held at once.
  // The writer only appends, so its buffer can be sent and emptied between pieces.
  struct Page {
    db::SearchResult found;
    bool source = true;
    std::string kind;  // empty when the request named none
    const char* sort = "";
    std::size_t next = 0;
    std::string buffer;
    JsonWriter writer{buffer, kJsonIndent};
  };
  auto page = std::make_shared<Page>();
  page->found = std::move(found).value();
  page->source = *source;
  page->sort = sort.name;
  if (qse->kind) page->kind = db::item_kind_name(*qse->kind);
  const std::uint64_t total = page->found.total;
  JsonWriter& head = page->writer;
  head.begin_object();
  head.key("query");
  head.string(qse->q);
  head.key("page_size");
  head.number(page_size);
  head.key("offset");
  head.number(offset);
  head.key("page");
  head.number(offset / page_size);
  head.key("last_page");
  head.number(total == 0 ? std::uint64_t{0} : (total - 1) / page_size);
  head.key("total");
  head.number(total);
  if (page->found.unreadable > 0) {
    // Matches whose stored record could not be read: the page says so rather than show fewer.
    head.key("unreadable");
    head.number(std::uint64_t{page->found.unreadable});
  }
  if (!page->found.did_you_mean.empty()) {
    // A query with the words it barely finds replaced by near words the index has often.
    head.key("did_you_mean");
    head.string(page->found.did_you_mean);
  }
  head.key("results");
  head.begin_array();

  res.status = 200;
  res.set_chunked_content_provider("text/javascript", [page](std::size_t, httplib::DataSink& sink) {
    Page& p = *page;
    auto& posts = p.found.posts;
    const std::size_t end = std::min(posts.size(), p.next + kPostsPerPiece);
    for (; p.next < end; ++p.next) {
      const std::size_t i = p.next;
      db::write_web_repr(p.writer, posts[i], p.source, i < p.found.highlights.size() ? &p.found.highlights[i] : nullptr,
                         i < p.found.replies.size() ? p.found.replies[i] : 0);
      // Its record is not needed once written.
      posts[i] = {};
    }
    const bool last = p.next >= posts.size();
    if (last) {
      p.writer.end_array();
      p.writer.key("sort");
      p.writer.string(p.sort);
      if (!p.kind.empty()) {
        p.writer.key("kind");
        p.writer.string(p.kind);
      }
      p.writer.end_object();
    }
    if (!p.buffer.empty() && !sink.write(p.buffer.data(), p.buffer.size())) return false;
    p.buffer.clear();
    if (last) sink.done();
    return true;
  });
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
