// Conversations: a post with the replies above it (its ancestors) and below it (its
// descendants) that are in the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "db/database.h"
#include "db/document.h"

namespace korvane::views {

// Bounds of one conversation. Chains are walked one lookup per post, and stored records
// may form cycles or chains of any length.
inline constexpr std::size_t kMaxAncestors = 64;
inline constexpr std::size_t kMaxDescendants = 500;
// Deeper replies are counted on their parent, not listed.
inline constexpr std::uint32_t kMaxReplyDepth = 64;

struct ThreadPost {
  db::IndexedPost post;
  std::uint32_t replies = 0;  // replies to it in the database
  std::uint32_t depth = 0;    // descendants: 1 for a reply to the post, 2 for a reply to that...
};

// A parent that is not in the database: its key and its address on the web.
struct MissingParent {
  std::string key;
  std::string url;
};

struct Conversation {
  std::vector<ThreadPost> ancestors;  // the earliest first, the post's parent last
  // The parent of the earliest ancestor (or of the post) when the database lacks it.
  std::optional<MissingParent> missing_parent;
  bool ancestors_cut = false;  // the walk stopped at kMaxAncestors or at a cycle
  ThreadPost post;
  std::vector<ThreadPost> descendants;  // depth first; replies to one post oldest first
  bool descendants_cut = false;         // some replies are not listed (bounds, cycles)
};

// The conversation of the post that `ref` names: its stored address (url), or its key (a tweet
// id, a Mastodon object id or post id). Nothing when no post matches. Callers hold the
// database's read lock.
Result<std::optional<Conversation>> conversation(db::Database& db, std::string_view ref);

// {"post": P, "ancestors": [P...], "missing_parent": {"key", "url"} or null, "ancestors_cut",
//  "descendants": [{"depth": N, "post": P}...], "descendants_cut"}, each P a post's web
// representation (see db/web_repr.h), with or without its source record.
void write_conversation(JsonWriter& out, const Conversation& conversation, bool with_source);

}  // namespace korvane::views
