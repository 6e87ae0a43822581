// Re-extraction of a stored source by its source type.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/bson_value.h"
#include "common/error.h"
#include "db/document.h"

namespace korvane::indexers {

// as_indexer for activitystreams, tw_indexer for twitter, bsky_indexer for bluesky.
Result<db::NewDocument> extract(db::SourceType type, BsonView source);

// Hashtags and mentions found in a text as "#word" and "@name" (or "@name@host"), without the
// sign, added to `tags` and `mentions`. For sources that carry no list of their own.
void scan_tags_and_mentions(std::string_view text, std::set<std::string>& tags, std::set<std::string>& mentions);

// The host of an http(s) address, lower case, without port, credentials or a leading "www.";
// nothing for other schemes or an address without a host.
std::optional<std::string> link_host(std::string_view url);

// The words of a set joined by spaces (in the set's order).
std::string join_words(const std::set<std::string>& words);

}  // namespace korvane::indexers
