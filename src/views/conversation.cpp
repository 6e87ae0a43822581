// Conversations: ancestors by their keys, descendants by the index's reply_to terms.
#include "views/conversation.h"

#include <algorithm>
#include <set>

#include <scrivel/query.h>

#include "db/lookup.h"
#include "db/schema.h"
#include "db/web_repr.h"

namespace korvane::views {
namespace {

// Finds a post, follows its parents upwards and its replies downwards, and writes the result as
// JSON. conversation() resolves the reference by address, then key, then bare id, and runs
// walk_ancestors before walk_replies. Both walks share one set of keys, so a post already placed
// is not listed again and a cycle ends. A failed lookup ends the whole call with its error.
Result<std::optional<db::IndexedPost>> resolve(db::Database& db, std::string_view ref) {
  if (ref.empty()) return std::optional<db::IndexedPost>();
  auto by_url = db::find_by_url(db, ref);
  // True for an error or a match, both returned as they are; only an empty result goes on to the
  // next lookup.
  if (!by_url || *by_url) return by_url;
  auto by_key = db::find_by_key(db, ref);
  if (!by_key || *by_key) return by_key;
  // A bare id: Mastodon posts have their object's last segment as their id.
  if (ref.find('/') != std::string_view::npos) return by_key;
  auto by_id = db::find_posts(db, scrivel::TermQuery{db::field::id, std::string(ref)}, 1, false);
  if (!by_id) return std::move(by_id).error();
  if (by_id->posts.empty()) return std::optional<db::IndexedPost>();
  return std::optional<db::IndexedPost>(std::move(by_id->posts.front()));
}

Result<std::uint32_t> reply_count(db::Database& db, const db::IndexedPost& post) {
  // Without a key no reply can name this post, so the count is 0 without a query.
  if (post.reply.key.empty()) return 0u;
  auto n = db::count_posts(db, db::replies_query(post.reply.key));
  if (!n) return std::move(n).error();
  return static_cast<std::uint32_t>(*n);
}

Result<void> walk_ancestors(db::Database& db, Conversation& c, std::set<std::string>& seen) {
  const db::IndexedPost* current = &c.post.post;
  while (!current->reply.parent.empty()) {
    // The set starts with the post's own key. If A replies to B and B to A, the walk from A adds
    // B, then finds A in the set and stops.
    if (c.ancestors.size() >= kMaxAncestors || seen.count(current->reply.parent) > 0) {
      c.ancestors_cut = true;
      break;
    }
    auto parent = db::find_by_key(db, current->reply.parent);
    if (!parent) return std::move(parent).error();
    if (!*parent) {
      c.missing_parent = MissingParent{current->reply.parent, current->reply.parent_url};
      break;
    }
    seen.insert((*parent)->reply.key);
    auto replies = reply_count(db, **parent);
    if (!replies) return std::move(replies).error();
    c.ancestors.push_back(ThreadPost{std::move(**parent), *replies, 0});
    // push_back may have moved the vector's storage, so the pointer is taken afresh; the old one
    // must not be read after it.
    current = &c.ancestors.back().post;
  }
  // Collected from the nearest parent upwards, but shown from the earliest down.
  std::reverse(c.ancestors.begin(), c.ancestors.end());
  return ok();
}

// Appends the replies to `key` and, after each, its own replies, within the bounds.
// Returns the number of replies to `key` in the database.
Result<std::uint32_t> walk_replies(db::Database& db, const std::string& key, std::uint32_t depth, Conversation& c,
                                   std::set<std::string>& seen) {
  const std::size_t room = kMaxDescendants - c.descendants.size();
  // With no room left or past the depth bound, replies are only counted, and the flag is set if
  // there are any. A reply at depth 64 is still listed; those below it are counted on it.
  if (room == 0 || depth > kMaxReplyDepth) {
    auto n = db::count_posts(db, db::replies_query(key));
    if (!n) return std::move(n).error();
    if (*n > 0) c.descendants_cut = true;
    return static_cast<std::uint32_t>(*n);
  }
  auto found = db::find_posts(db, db::replies_query(key), room, true);
  if (!found) return std::move(found).error();
  // The total covers the matches that were not fetched too: with 25 replies and room for 10, the
  // flag is set and 25 is returned.
  if (found->total > found->posts.size()) c.descendants_cut = true;
  for (auto& reply : found->posts) {
    // A stored record may name an ancestor or itself as its parent's reply.
    if (reply.reply.key.empty() || !seen.insert(reply.reply.key).second) {
      c.descendants_cut = true;
      continue;
    }
    const std::size_t at = c.descendants.size();
    c.descendants.push_back(ThreadPost{std::move(reply), 0, depth});
    // The key is copied, and the post is found again by index, because the recursive call appends
    // to the same vector and may move its elements.
    const std::string child_key = c.descendants[at].post.reply.key;
    auto replies = walk_replies(db, child_key, depth + 1, c, seen);
    if (!replies) return std::move(replies).error();
    c.descendants[at].replies = *replies;
  }
  return static_cast<std::uint32_t>(found->total);
}

void write_post(JsonWriter& out, const ThreadPost& p, bool with_source) {
  db::write_web_repr(out, p.post, with_source, nullptr, p.replies);
}

}  // namespace

Result<std::optional<Conversation>> conversation(db::Database& db, std::string_view ref) {
  auto post = resolve(db, ref);
  if (!post) return std::move(post).error();
  if (!*post) return std::optional<Conversation>();
  Conversation c;
  c.post.post = std::move(**post);
  std::set<std::string> seen;
  if (!c.post.post.reply.key.empty()) seen.insert(c.post.post.reply.key);
  // Comes before the replies so that the ancestors' keys are in the set by then; a descendant that
  // repeats one is left out.
  KOR_TRY(walk_ancestors(db, c, seen));
  if (!c.post.post.reply.key.empty()) {
    const std::string key = c.post.post.reply.key;
    auto replies = walk_replies(db, key, 1, c, seen);
    if (!replies) return std::move(replies).error();
    c.post.replies = *replies;
  }
  return std::optional<Conversation>(std::move(c));
}

void write_conversation(JsonWriter& out, const Conversation& c, bool with_source) {
  out.begin_object();
  out.key("post");
  write_post(out, c.post, with_source);
  out.key("ancestors");
  out.begin_array();
  for (const auto& a : c.ancestors) write_post(out, a, with_source);
  out.end_array();
  out.key("missing_parent");
  if (c.missing_parent) {
    out.begin_object();
    out.key("key");
    out.string(c.missing_parent->key);
    out.key("url");
    out.string(c.missing_parent->url);
    out.end_object();
  } else {
    out.null();
  }
  out.key("ancestors_cut");
  out.boolean(c.ancestors_cut);
  out.key("descendants");
  out.begin_array();
  // The list stays flat; the depth beside each post lets a reader rebuild the tree.
  for (const auto& d : c.descendants) {
    out.begin_object();
    out.key("depth");
    out.number(std::uint64_t{d.depth});
    out.key("post");
    write_post(out, d, with_source);
    out.end_object();
  }
  out.end_array();
  out.key("descendants_cut");
  out.boolean(c.descendants_cut);
  out.end_object();
}

}  // namespace korvane::views
