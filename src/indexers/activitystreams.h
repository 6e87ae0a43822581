// ActivityStreams extraction: one outbox activity (Create or Announce) to one extracted post.
#pragma once

#include <string>
#include <string_view>

#include "common/bson_value.h"
#include "common/error.h"
#include "db/document.h"

namespace korvane::indexers::activitystreams {

// A stored source: a document goes to extract_entry, anything else fails
// ("unexpected AS source format: ...").
Result<db::NewDocument> as_indexer(BsonView source);
inline Result<db::NewDocument> extract(BsonView source) { return as_indexer(source); }

// One activity: "Create" gives a post, "Announce" a boost, anything else an error.
Result<db::NewDocument> extract_entry(BsonView activity);
Result<db::NewDocument> extract_post(BsonView object, BsonView activity);
Result<db::NewDocument> extract_boost(BsonView activity);

// The post ID of an IRI: the segment before a trailing "/activity", else the last segment.
std::string extract_id(std::string_view iri);

// Fills privacy (from to, cc and directMessage), url (copied from `url`) and time.
Result<void> common_extraction(BsonView doc, std::string_view url, db::NewDocument& post);

// The document's "published", parsed as RFC 3339 and converted to UTC.
Result<db::Instant> extract_time(BsonView doc);

// Parses an RFC 3339 date-time (offset required, fraction optional) to UTC. With `relaxed`, a
// space may stand for "T" and before the offset, and the offset may lack its colon.
Result<db::Instant> parse_rfc3339(std::string_view text, bool relaxed = false);

}  // namespace korvane::indexers::activitystreams
