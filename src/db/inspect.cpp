// Inspection: a walk over every indexed post, writing one source type's records as JSON lines.
#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "db/collectors.h"
#include "db/database_internal.h"
#include "db/export.h"
#include "db/time_order.h"

namespace korvane::db {

// Runs queries on the index and either counts the hits or loads each hit's record from the store
// and passes it on. inspect_matches writes the posts of one source type as JSON lines to a sink,
// while for_each_match visits posts of any type in time order. Each call keeps one searcher from
// start to end, so its queries and document reads see the same index. A failed query ends the
// call, but a record that cannot be loaded is skipped.
Result<void> Database::inspect(const InspectContext& context) { return inspect_matches(*this, context, nullptr); }

namespace {

// Every post, or the matches of `only`.
Result<scrivel::Query> walked_posts(Database& db, const scrivel::Searcher& searcher, const ExportFilter* only) {
  // Without a filter neither the database nor the searcher is needed to build the query.
  if (only == nullptr) return scrivel::all_query();
  return db.parse_query(only->query, only->kind, &searcher);
}

}  // namespace

// Counts index hits of all source types without loading a record, so the number can be higher than
// the lines inspect_matches writes for one type.
Result<std::uint64_t> count_matches(Database& db, const ExportFilter* only) {
  auto opened = current_searcher(db.impl());
  if (!opened) return std::move(opened).error();
  const scrivel::Searcher searcher = std::move(opened).value();
  auto query = walked_posts(db, searcher, only);
  if (!query) return std::move(query).error();
  auto count = searcher.search(*query, scrivel::Count());
  if (!count) return index_read_error(db.impl(), count.error(), "failed to count matches");
  return *count;
}

// The index supplies only the url of each hit; the post itself comes from the store. For each post
// the sink gets the line first, then `written` is called, and the attachment names are collected
// last.
Result<void> inspect_matches(Database& db, const InspectContext& context, const ExportFilter* only) {
  auto opened = current_searcher(db.impl());
  if (!opened) return std::move(opened).error();
  const scrivel::Searcher searcher = std::move(opened).value();
  auto matches = walked_posts(db, searcher, only);
  if (!matches) return std::move(matches).error();
  scrivel::Query query = std::move(matches).value();
  // Only this walk's source type: an export walks once per type, and reads each post once.
  if (const auto type_field = searcher.schema().get_field("source_type")) {
    // Both clauses must match. An index without the source_type field keeps the wider query, and
    // the loop then sorts out the other types by the loaded record.
    query = scrivel::BooleanQuery{{{scrivel::Occur::Must, std::move(query)},
                                   {scrivel::Occur::Must,
                                    scrivel::TermQuery{*type_field, source_type_code(context.source_type)}}}};
  }
  auto addresses = searcher.search(query, InspectCollector());
  if (!addresses) return index_read_error(db.impl(), addresses.error(), "failed to query ids");

  KOR_TRACE(kDbTarget, "inspect: iterating over {} ids", addresses->size());
  const auto start = std::chrono::steady_clock::now();
  const auto url_field = searcher.schema().get_field("url");
  for (const auto& address : *addresses) {
    auto doc = searcher.doc(address);
    // One unreadable index document costs only that post; the walk goes on.
    if (!doc) {
      KOR_WARN(kDbTarget, "could not read doc DocAddress {{ segment_ord: {}, doc_id: {} }}: {}",
               address.segment_ord, address.doc_id, doc.error().message());
      continue;
    }
    auto url = url_field ? doc->first_text(*url_field) : std::nullopt;
    if (!url) {
      KOR_ERROR(kDbTarget, "index id field not available as u64");
      continue;
    }
    auto post = load_post(db, *url);
    if (!post) {
      // A caller that passes no counter gets no log line for the failure either.
      if (context.unreadable != nullptr) {
        KOR_ERROR(kDbTarget, "error retrieving post {} from storage: {}", *url, post.error().full());
        ++*context.unreadable;
      }
      continue;
    }
    // Decides by the record itself, which matters when the query could not be narrowed by type.
    if (post->source_type != context.source_type) continue;

    std::string line = post->to_source_json();
    // The newline is part of the same sink call, so a line and its end are handed over together.
    line.push_back('\n');
    if (auto written = context.sink(line); !written) {
      // A full disk must end the export rather than leave a silently shortened archive.
      return std::move(written).error().context(
          "unhandled failure in export_type(), couldnt write to archive");
    }
    // Called only once the sink has taken the line, so a caller's tally covers written posts only.
    if (context.written) context.written(post->item_type);

    auto names = list_post_files(post->source_type, post->source.view());
    // The line is already written at this point; a failure leaves out just this post's attachment
    // names.
    if (!names) {
      // A post without media references (a tweet from a CSV layout has no source object); one
      // line per post would bury an export's summary.
      KOR_DEBUG(kExportTarget, "failed to extract attachments from post {}: {}", *url,
                names.error().message());
      continue;
    }
    if (context.attachments != nullptr) {
      // Names are appended as they come, so a file that two posts refer to is listed twice.
      context.attachments->insert(context.attachments->end(), names->begin(), names->end());
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  KOR_TRACE(kDbTarget, "inspect: finished loop in {:.3f}s", elapsed.count());
  return ok();
}

// Counts first and fetches second, because the ordered collector needs a limit up front. Both
// searches use the same searcher, so the number of matches cannot change in between.
Result<void> for_each_match(Database& db, std::string_view query_text, std::optional<ItemKind> kind, bool oldest_first,
                            const MatchVisitor& visit, std::uint64_t* unreadable) {
  auto opened = current_searcher(db.impl());
  if (!opened) return std::move(opened).error();
  const scrivel::Searcher searcher = std::move(opened).value();
  auto query = db.parse_query(query_text, kind, &searcher);
  if (!query) return std::move(query).error();
  auto count = searcher.search(*query, scrivel::Count());
  if (!count) return index_read_error(db.impl(), count.error(), "failed to count matches");
  // Returns before a collector with a limit of 0 would be made.
  if (*count == 0) return ok();
  // The count as limit keeps every match: 250 matches give a limit of 250. All hit addresses are
  // held at once, but posts are loaded one by one.
  auto top = scrivel::TopDocs::with_limit(static_cast<std::size_t>(*count));
  order_by_time(top, oldest_first, searcher);
  auto hits = searcher.search(*query, top);
  if (!hits) return index_read_error(db.impl(), hits.error(), "failed to query");
  const auto url_field = searcher.schema().get_field("url");
  for (const auto& hit : *hits) {
    auto doc = searcher.doc(hit.address);
    // Stricter than inspect_matches: an index document that cannot be read ends the whole walk.
    if (!doc) return index_read_error(db.impl(), doc.error(), "failed to get doc");
    auto url = url_field ? doc->first_text(*url_field) : std::nullopt;
    // A missing url is turned into an error, so it is logged and counted in the same branch as a
    // failed load.
    auto post = url ? load_post(db, *url) : Result<IndexedPost>(Error("index url field not available as str"));
    if (!post) {
      KOR_ERROR(kDbTarget, "error retrieving post {} from storage: {}", url.value_or(""), post.error().full());
      if (unreadable != nullptr) ++*unreadable;
      continue;
    }
    // An error from the visitor stops the walk and goes back to the caller.
    KOR_TRY(visit(*post));
  }
  return ok();
}

}  // namespace korvane::db
