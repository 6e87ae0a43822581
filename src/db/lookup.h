// Posts by index queries, for the read models over the posts (conversations, on this day):
// term and range lookups cheap enough to run for each post of a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/document.h"

namespace scrivel {
class Error;
class Query;
class Searcher;
}

namespace korvane::db {

// A searcher on the index as last committed, for read models that read its columns and term
// dictionaries themselves. Callers hold the database's read lock.
Result<scrivel::Searcher> index_snapshot(Database& db);
// The error for a failed read of such a searcher: when the failure means damage, the index is
// marked for a rebuild at the next open and the message says so.
Error index_error(Database& db, const scrivel::Error& error, std::string_view what);

// Matching posts ordered by time, oldest first when `ascending`, at most `limit`, read from the
// store. Records that cannot be read are logged and left out. Requires: limit >= 1. Callers
// hold the database's read lock.
struct FoundPosts {
  std::uint64_t total = 0;  // every match, not only those returned
  std::vector<IndexedPost> posts;
};
Result<FoundPosts> find_posts(Database& db, const scrivel::Query& query, std::size_t limit, bool ascending);

// The number of matches, without visiting documents where the index knows it.
Result<std::uint64_t> count_posts(Database& db, const scrivel::Query& query);

// Replies in the database to the post with this key (see ReplyLink).
scrivel::Query replies_query(std::string_view key);
// Replies to each post, in their order; 0 for posts nothing can reply to.
Result<std::vector<std::uint32_t>> reply_counts(Database& db, const std::vector<IndexedPost>& posts);

// The post stored under `url`; nothing when there is none.
Result<std::optional<IndexedPost>> find_by_url(Database& db, std::string_view url);

// The post a key names: a tweet id, or a Mastodon object id (whose last segment is the post's
// id). Nothing when it is not in the database.
Result<std::optional<IndexedPost>> find_by_key(Database& db, std::string_view key);

// The "timeu" of the oldest and the newest post; nothing for an empty index.
struct TimeuSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
Result<std::optional<TimeuSpan>> timeu_span(Database& db);

}  // namespace korvane::db
