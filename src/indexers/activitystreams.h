// ActivityStreams extraction: one outbox activity (Create or Announce) to one extracted post.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/bson_value.h"
#include "common/error.h"
#include "db/document.h"

namespace korvane::indexers::activitystreams {

// A stored source: a like or bookmark record goes to extract_saved, another document to
// extract_entry, anything else fails ("unexpected AS source format: ...").
Result<db::NewDocument> as_indexer(BsonView source);

// A like or bookmark of an archive's likes.json or bookmarks.json, which list only the
// addresses of the posts, is stored as korvane's own record:
//   {"type": "Like" or "Bookmark", "object": address, "published": RFC 3339 time}
// "published" is the post's time, read from the address when it ends in a Mastodon snowflake
// id (snowflake_time); without one the time is unknown and "published" is left out.
BsonValue saved_record(db::ItemType type, std::string_view address);
// A record of saved_record: a post of item type like or bookmark with the address as "liked"
// and the address with "#like" or "#bookmark" as its URL (the key it is stored under, which no
// post of the owner has), the author read from the address when it has a known shape, no text.
// The time is the address's snowflake time, else unknown (see db::TimePrecision).
Result<db::NewDocument> extract_saved(BsonView record);
// The instant in a Mastodon snowflake id ending the address ("/statuses/<id>", "/@name/<id>",
// "/notes/<id>"... any last segment of digits): its top 48 bits count milliseconds since 1970.
// Nothing for an address without one, or whose instant lies before 2016 or after 2200 (ids of
// other software, or counted up from 1).
std::optional<db::Instant> snowflake_time(std::string_view address);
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
