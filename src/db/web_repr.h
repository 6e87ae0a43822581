// The web representation of a post: the JSON object each search hit is shown as.
#pragma once

#include <string>

#include "common/json_writer.h"
#include "db/document.h"
#include "db/highlight.h"

namespace korvane::db {

// Writes the post as one JSON object with the members id, url, body, attachment_count,
// attachments, source_type, source (the source record, see write_bson_json), time (RFC 3339,
// UTC), timef, time_precision (how much of the time is known: "unknown", "day", "second",
// "subsecond"; time and timef of an unknown time are placeholders, of a day its midnight),
// privacy, summary, author, flags, item_type ("post", "boost", "like",
// "bookmark"), in this order, then "liked" (the address of the post liked or bookmarked) for
// likes and bookmarks, "in_reply_to" (the parent's address on the web) for a reply, "replies"
// (replies in the database) when `replies` is not 0, and "highlights" (see write_highlights)
// when given. Texts that are not valid UTF-8 (CSV rows are not checked on
// import) get U+FFFD for each bad byte. Without `with_source` the source member is left out
// and the others keep their order.
void write_web_repr(JsonWriter& out, const IndexedPost& post, bool with_source = true,
                    const Highlights* highlights = nullptr, std::uint32_t replies = 0);

// The same as text: compact for indent < 0, else with `indent` spaces per level.
std::string web_repr_text(const IndexedPost& post, int indent = -1);

}  // namespace korvane::db
