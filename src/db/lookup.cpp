// Posts by index queries, for the read models over the posts.
#include "db/lookup.h"

#include <optional>

#include "common/log.h"
#include "db/database_internal.h"
#include "db/schema.h"
#include "db/time_order.h"

namespace korvane::db {

namespace {

// Ids of both sources are one path segment: a Mastodon object id ends with the post's id.
std::string_view id_of_key(std::string_view key) {
  // A key without a scheme is already an id. Otherwise trailing slashes are dropped first, so a
  // key ending in "/statuses/42/" gives "42" and not an empty segment.
  if (key.find("://") == std::string_view::npos) return key;
  std::string_view path = key;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // If no slash is left, rfind returns npos and adding 1 wraps to 0, which keeps the whole text.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

// For callers that run several queries and need them all answered from the same state of the
// index.
Result<scrivel::Searcher> index_snapshot(Database& db) { return current_searcher(db.impl()); }

Error index_error(Database& db, const scrivel::Error& error, std::string_view what) {
  return index_read_error(db.impl(), error, what);
}

// `total` counts every match of the query, while `posts` holds at most `limit` of them, and fewer
// when a url is missing or a record cannot be loaded. The size of `posts` therefore does not tell
// whether more matches follow.
Result<FoundPosts> find_posts(Database& db, const scrivel::Query& query, std::size_t limit, bool ascending) {
  auto opened = current_searcher(db.impl());
  if (!opened) return std::move(opened).error();
  const scrivel::Searcher searcher = std::move(opened).value();
  auto top = scrivel::TopDocs::with_limit(limit);
  order_by_time(top, ascending, searcher);
  auto found = searcher.search_with_count(query, top);
  if (!found) return index_read_error(db.impl(), found.error(), "failed to query");
  FoundPosts out;
  out.total = found->count;
  for (const auto& hit : found->docs) {
    auto doc = searcher.doc(hit.address);
    // A failed index read ends the call, unlike a failed record load further down, which costs one
    // post.
    if (!doc) return index_read_error(db.impl(), doc.error(), "failed to get doc");
    auto url = doc->first_text(field::url);
    if (!url) {
      KOR_ERROR(kDbTarget, "index url field not available as str");
      continue;
    }
    auto post = load_post(db, *url);
    if (!post) {
      // One unreadable post must not hide the others.
      KOR_ERROR(kDbTarget, "error retrieving post {} from storage: {}", *url, post.error().full());
      continue;
    }
    out.posts.push_back(std::move(post).value());
  }
  return out;
}

// Reads the store directly and not the index, so a post is found once its record is stored, even
// before the index is committed. Only the exact key matches; a post's alt_url is not tried.
Result<std::optional<IndexedPost>> find_by_url(Database& db, std::string_view url) {
  auto posts = posts_keyspace(db.impl().tables);
  if (!posts) return std::move(posts).error();
  auto value = posts->get(url);
  if (!value) return Error(value.error().to_string()).context("error fetching post from varnel");
  // An absent key is a normal answer, an empty optional; errors are kept for failed reads and
  // records that cannot be decoded or converted.
  if (!value->has_value()) return std::optional<IndexedPost>();
  auto stored = StoredPost::decode(**value);
  if (!stored) return std::move(stored).error().context("deserializing storedpost from varnel");
  auto post = stored_to_indexed(*stored);
  if (!post) return std::move(post).error().context("storedpost to indexedpost");
  return std::optional<IndexedPost>(std::move(post).value());
}

Result<std::uint64_t> count_posts(Database& db, const scrivel::Query& query) {
  auto opened = current_searcher(db.impl());
  if (!opened) return std::move(opened).error();
  auto count = opened->search(query, scrivel::Count());
  if (!count) return index_read_error(db.impl(), count.error(), "failed to count");
  return *count;
}

scrivel::Query replies_query(std::string_view key) {
  return scrivel::TermQuery{field::reply_to, std::string(key)};
}

// The result runs parallel to `posts`: counts[i] belongs to posts[i]. That is why a post without a
// key still adds a 0 instead of being skipped.
Result<std::vector<std::uint32_t>> reply_counts(Database& db, const std::vector<IndexedPost>& posts) {
  std::vector<std::uint32_t> counts;
  counts.reserve(posts.size());
  std::optional<scrivel::Searcher> searcher;  // one snapshot for the page, opened when needed
  for (const auto& post : posts) {
    if (post.reply.key.empty()) {
      counts.push_back(0);
      continue;
    }
    if (!searcher) {
      auto opened = current_searcher(db.impl());
      if (!opened) return std::move(opened).error();
      searcher.emplace(std::move(opened).value());
    }
    auto n = searcher->search(replies_query(post.reply.key), scrivel::Count());
    if (!n) return index_read_error(db.impl(), n.error(), "failed to count");
    counts.push_back(static_cast<std::uint32_t>(*n));
  }
  return counts;
}

// The index is searched by the short id and the full key is compared afterwards. If two servers
// each have a post 42, both come back as candidates and only the one whose reply.key equals `key`
// is returned.
Result<std::optional<IndexedPost>> find_by_key(Database& db, std::string_view key) {
  const std::string_view id = id_of_key(key);
  // Only an empty key leads here, and it names no post.
  if (id.empty()) return std::optional<IndexedPost>();
  // Ids may repeat across servers and sources: the key itself decides among the candidates.
  constexpr std::size_t kMaxCandidates = 16;
  // Newest first, so if more than 16 posts share the id, the 16 newest are the ones compared.
  auto found = find_posts(db, scrivel::TermQuery{field::id, std::string(id)}, kMaxCandidates, false);
  if (!found) return std::move(found).error();
  for (auto& post : found->posts) {
    if (post.reply.key == key) return std::optional<IndexedPost>(std::move(post));
  }
  return std::optional<IndexedPost>();
}

// Two searches with a limit of 1 on the same searcher, one ascending and one descending, give the
// earliest and the latest time without loading a post.
Result<std::optional<TimeuSpan>> timeu_span(Database& db) {
  auto opened = current_searcher(db.impl());
  if (!opened) return std::move(opened).error();
  const scrivel::Searcher searcher = std::move(opened).value();
  std::uint64_t ends[2] = {0, 0};
  // Posts of unknown time have no "timeu" and mark no end.
  const scrivel::Query dated = scrivel::RangeQuery{field::timeu, scrivel::Bound::included(std::uint64_t{1}),
                                                   scrivel::Bound::unbounded()};
  for (int i = 0; i < 2; ++i) {
    auto top = scrivel::TopDocs::with_limit(1);
    top.order_by_u64_field("timeu", i == 0 ? scrivel::Order::Asc : scrivel::Order::Desc);
    auto found = searcher.search(dated, top);
    if (!found) return index_read_error(db.impl(), found.error(), "failed to query");
    // Without a dated post there is no span; returning {0, 0} would look like a real one.
    if (found->empty()) return std::optional<TimeuSpan>();
    const auto& address = found->front().address;
    auto column = searcher.segment_reader(address.segment_ord).fast_u64("timeu");
    if (!column) return index_read_error(db.impl(), column.error(), "failed to read the time column");
    // doc_id counts within its own segment, so it must be used with the column of that same
    // segment.
    ends[i] = column->first_or_zero(address.doc_id);
  }
  // Earliest first. A single dated post gives two equal ends.
  return std::optional<TimeuSpan>(TimeuSpan{ends[0], ends[1]});
}

}  // namespace korvane::db
