// Which of two copies of one post an import keeps.
#include "db/insert_merge.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "indexers/activitystreams.h"
#include "indexers/twitter.h"

namespace korvane::db {
namespace {

// Decides which of two copies of a post is better, and finds the key a tweet is stored under from
// its id. incoming_is_better asks the edit times first, then which copy is a full record, and last
// compares five respects, each reduced to -1, 0 or 1. TweetKeys::add takes keys apart with
// parse_tweet_key and fills two tables, from which find puts a key together again. Word sets and
// parsed keys are views into the caller's strings, which must outlive them.
std::set<std::string_view> words(std::string_view text) {
  std::set<std::string_view> out;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    // A space at position 0 means an empty word, which is left out: two spaces between "a" and "b"
    // still give just those two. Without a further space, substr takes the whole rest.
    if (space != 0) out.insert(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// -1, 0 or 1: how `incoming` stands to `stored` in one respect.
template <typename T>
int compare(const T& stored, const T& incoming) {
  // Needs only operator<. Since false sorts below true, an author known only in the incoming copy
  // gives 1.
  return incoming < stored ? -1 : stored < incoming ? 1 : 0;
}

// Size alone does not win: against stored {a, b}, incoming {a, c, d} gives -1 because b is lost,
// while {a, b, c} gives 1. std::includes needs sorted ranges, which std::set provides.
int compare_sets(const std::set<std::string_view>& stored, const std::set<std::string_view>& incoming) {
  const bool holds_stored = std::includes(incoming.begin(), incoming.end(), stored.begin(), stored.end());
  if (!holds_stored) return -1;
  return incoming.size() > stored.size() ? 1 : 0;
}

// The default screen name counts as unknown for twitter only; under another source it is a name
// like any other.
bool known_author(const IndexedPost& post) {
  return !post.author.empty() && !(post.source_type == SourceType::twitter &&
                                   post.author == indexers::twitter::kDefaultScreenName);
}

// When a Mastodon post was last written: its edit time, else its publication.
std::optional<Instant> edit_time(const IndexedPost& post) {
  // No value means that the time rule does not apply to this post.
  if (post.source_type != SourceType::activitystreams) return std::nullopt;
  BsonView updated = post.source.view()["object"]["updated"];
  if (updated.is_string()) {
    // An "updated" that does not parse is passed over, and the post's own time is used.
    if (auto time = indexers::activitystreams::parse_rfc3339(updated.string()); time.ok()) return *time;
  }
  return post.time;
}

}  // namespace

bool incoming_is_better(const IndexedPost& stored, const IndexedPost& incoming) {
  const auto stored_edit = edit_time(stored);
  const auto incoming_edit = edit_time(incoming);
  // Equal or missing times settle nothing, so the comparison goes on below.
  if (stored_edit && incoming_edit && *stored_edit != *incoming_edit) return *incoming_edit > *stored_edit;

  // A full record beats a CSV row (a string) whatever else either holds.
  const bool stored_full = stored.source.view().is_document();
  const bool incoming_full = incoming.source.view().is_document();
  if (stored_full != incoming_full) return incoming_full;
  const int respects[] = {
      compare(known_author(stored), known_author(incoming)),
      compare(stored.attachment_count, incoming.attachment_count),
      compare(!stored.reply.parent.empty(), !incoming.reply.parent.empty()),
      compare_sets(words(stored.flags), words(incoming.flags)),
      compare_sets(words(stored.sites), words(incoming.sites)),
  };
  const bool poorer = std::any_of(std::begin(respects), std::end(respects), [](int r) { return r < 0; });
  const bool richer = std::any_of(std::begin(respects), std::end(respects), [](int r) { return r > 0; });
  // A gain does not make up for a loss: 3 attachments against 2 still lose if the incoming copy
  // lacks one stored flag.
  return richer && !poorer;
}

// "<base>/@bob/statuses/42" gives "bob" and "42". An empty name, an empty id or anything but
// digits after "/statuses/" gives nothing.
std::optional<TweetKey> parse_tweet_key(std::string_view key) {
  const std::string& base = indexers::twitter::web_base();
  if (!key.starts_with(base) || key.substr(base.size()).substr(0, 2) != "/@") return std::nullopt;
  key.remove_prefix(base.size() + 2);
  constexpr std::string_view kStatuses = "/statuses/";
  const std::size_t at = key.find(kStatuses);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view id = key.substr(at + kStatuses.size());
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return TweetKey{key.substr(0, at), id};
}

void TweetKeys::add(std::string_view key) {
  auto parts = parse_tweet_key(key);
  if (!parts || parts->screen_name == indexers::twitter::kDefaultScreenName) return;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(parts->id.data(), parts->id.data() + parts->id.size(), id);
  // An id too large for 64 bits is left out, so find will not know that tweet.
  if (ec != std::errc() || end != parts->id.data() + parts->id.size()) return;
  auto name = std::find(names_.begin(), names_.end(), parts->screen_name);
  if (name == names_.end()) {
    // With at most 65535 names the highest index is 65534, which fits the uint16_t stored per id.
    if (names_.size() >= 0xFFFF) return;  // beyond any real archive's authors
    names_.emplace_back(parts->screen_name);
    name = names_.end() - 1;
  }
  // emplace keeps an existing entry, so the first name added for an id stays.
  ids_.emplace(id, static_cast<std::uint16_t>(name - names_.begin()));
}

// An id that is empty, too large or not wholly a number is treated like one that was never added.
std::optional<std::string> TweetKeys::find(std::string_view id_text) const {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (ec != std::errc() || end != id_text.data() + id_text.size()) return std::nullopt;
  auto found = ids_.find(id);
  if (found == ids_.end()) return std::nullopt;
  return indexers::twitter::web_base() + "/@" + names_[found->second] + "/statuses/" + std::string(id_text);
}

}  // namespace korvane::db
