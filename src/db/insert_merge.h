// Which of two copies of one post an import keeps, and where a tweet's other copy is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/document.h"

namespace korvane::db {

// Whether `incoming` should replace `stored`, two copies of one post. A Mastodon post with a
// newer edit ("updated", else "published") wins, an older one loses. Otherwise a full record
// beats a CSV row, and between two of one kind the incoming copy wins only when it is richer
// and nowhere poorer: a known author, attachments, a reply link, flags and linked sites, each
// at least what the stored copy has and one of them more. Equal copies keep the stored one,
// so an import repeated changes nothing.
bool incoming_is_better(const IndexedPost& stored, const IndexedPost& incoming);

// The parts of a tweet's key ("<base>/@<screen name>/statuses/<id>"), or nothing for any
// other key.
struct TweetKey {
  std::string_view screen_name;
  std::string_view id;
};
std::optional<TweetKey> parse_tweet_key(std::string_view key);

// The stored tweets by id for those stored under a screen name other than the default one,
// which a tweet of another layout (a CSV row, a layout without the author) cannot name by key.
// Names are few (one per account), so each id costs a few bytes beside its number.
class TweetKeys {
 public:
  void add(std::string_view key);
  // The stored key of the tweet with `id` under a named author, if any.
  std::optional<std::string> find(std::string_view id) const;

 private:
  std::unordered_map<std::uint64_t, std::uint16_t> ids_;  // tweet id to an index in names_
  std::vector<std::string> names_;
};

}  // namespace korvane::db
