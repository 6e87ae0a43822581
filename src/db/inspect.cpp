// Inspection: a walk over every indexed post, writing one source type's records as JSON lines.
#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "db/collectors.h"
#include "db/database_internal.h"
#include "db/export.h"

namespace korvane::db {

Result<void> Database::inspect(const InspectContext& context) {
  auto opened = current_searcher(*impl_);
  if (!opened) return std::move(opened).error();
  const scrivel::Searcher searcher = std::move(opened).value();
  auto addresses = searcher.search(scrivel::all_query(), InspectCollector());
  if (!addresses) return index_read_error(*impl_, addresses.error(), "failed to query ids");

  KOR_TRACE(kDbTarget, "inspect: iterating over {} ids", addresses->size());
  const auto start = std::chrono::steady_clock::now();
  const auto url_field = searcher.schema().get_field("url");
  for (const auto& address : *addresses) {
    auto doc = searcher.doc(address);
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
    auto post = load_post(*this, *url);
    if (!post) {
      KOR_ERROR(kDbTarget, "error retrieving post {} from storage: {}", *url, post.error().full());
      continue;
    }
    if (post->source_type != context.source_type) continue;

    std::string line = post->to_source_json();
    line.push_back('\n');
    if (auto written = context.sink(line); !written) {
      // A full disk must end the export rather than leave a silently shortened archive.
      return std::move(written).error().context(
          "unhandled failure in export_type(), couldnt write to archive");
    }
    if (context.written) context.written(post->item_type);

    auto names = post->source_type == SourceType::activitystreams
                     ? list_activitystreams_files(post->source.view())
                     : list_twitter_files(post->source.view());
    if (!names) {
      // A post without media references (a tweet from a CSV layout has no source object); one
      // line per post would bury an export's summary.
      KOR_DEBUG(kExportTarget, "failed to extract attachments from post {}: {}", *url,
                names.error().message());
      continue;
    }
    if (context.attachments != nullptr) {
      context.attachments->insert(context.attachments->end(), names->begin(), names->end());
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  KOR_TRACE(kDbTarget, "inspect: finished loop in {:.3f}s", elapsed.count());
  return ok();
}

}  // namespace korvane::db
