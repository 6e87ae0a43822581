// The post as it travels: extracted (NewDocument), validated (IndexedPost) and indexed; its
// web form is in db/web_repr.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bson_value.h"
#include "common/error.h"

namespace scrivel {
class Document;
}

namespace korvane::db {

// Which extractor produced a post. Each code is four ASCII letters read as a big-endian u32.
enum class SourceType : std::uint32_t {
  activitystreams = 1633907817,  // "acti"
  twitter = 1953982836,          // "twit"
  bluesky = 1651275109,          // "blue"
};

// "activitystreams", "twitter" or "bluesky".
std::string_view source_type_name(SourceType type);
// The source type of a stored code; nullopt for any other number.
std::optional<SourceType> source_type_from_code(std::uint64_t code);
std::optional<SourceType> source_type_from_name(std::string_view name);
constexpr std::uint64_t source_type_code(SourceType type) { return static_cast<std::uint64_t>(type); }

enum class ItemType : std::uint64_t {
  post = 0,      // written by the archive's owner
  boost = 1,     // a re-share (retweet, Announce)
  like = 2,      // someone's post the owner liked (favourited)
  bookmark = 3,  // someone's post the owner bookmarked
};

// Where a post stands in a conversation. A key is what a source names a post by in a reply: a
// Mastodon object's id (an address), a tweet's numeric id; the two kinds never collide, so one
// index field serves both sources.
struct ReplyLink {
  std::string key;         // this post's own key; empty when nothing can reply to it (a boost)
  std::string parent;      // the key of the post this one replies to; empty for no reply
  std::string parent_url;  // the parent's address on the web, for a parent not in the database
  bool operator==(const ReplyLink&) const = default;
};
// "post", "boost", "like", "bookmark": the words the query language and the web page use.
std::string_view item_type_name(ItemType type);
std::optional<ItemType> item_type_from_name(std::string_view name);

// Which item types a search covers. The owner's own posts (post and boost) by default: likes
// and bookmarks are what others wrote, and only show when asked for.
enum class ItemKind { posts, likes, bookmarks, all };
// "posts", "likes", "bookmarks", "all".
std::string_view item_kind_name(ItemKind kind);
std::optional<ItemKind> item_kind_from_name(std::string_view name);

// A UTC instant with nanosecond resolution (years 1678 to 2261).
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// How much of a post's time its source tells. Old Twitter archives give some tweets a date
// alone; a like whose address holds no time has none at all. The codes are stored in the index.
enum class TimePrecision : std::uint64_t {
  unknown = 0,    // the time is a placeholder: it takes no part in dates, ranges or counts
  day = 1,        // the UTC date is known, the clock is not (the time is that day's midnight)
  second = 2,
  subsecond = 3,
};
// "unknown", "day", "second", "subsecond".
std::string_view time_precision_name(TimePrecision precision);
std::optional<TimePrecision> time_precision_from_code(std::uint64_t code);
// What a time says by itself: subsecond when it has a fraction of a second, else second.
TimePrecision precision_of(Instant t);

// The extracted post: every field starts absent and the extractors fill what they find.
struct NewDocument {
  std::optional<std::string> id;
  std::optional<std::string> url;
  // A second URL under which the same post may already be stored (duplicate check only).
  std::optional<std::string> alt_url;
  std::optional<SourceType> source_type;
  std::optional<ItemType> item_type;
  std::optional<std::string> body;
  std::optional<std::string> privacy;  // "public", "unlisted", "followers", "dm", "private"
  std::optional<std::string> flags;    // space-separated words, sorted
  std::optional<std::string> author;
  std::optional<std::string> tags;      // hashtags without "#", space-separated, sorted
  std::optional<std::string> mentions;  // mentioned accounts ("name" or "name@host"), likewise
  std::optional<std::string> sites;     // hosts of the linked pages, lower case, likewise
  std::optional<std::string> summary;
  std::optional<std::string> attachments;       // descriptions of the attachments
  std::optional<std::string> attachment_types;  // media types, space-separated
  std::optional<std::uint64_t> attachment_count;
  // Likes and bookmarks: the address of the post liked or bookmarked.
  std::optional<std::string> liked;
  std::optional<BsonValue> source;  // the whole source record, normally a document
  std::optional<Instant> time;
  // Absent: what the time says by itself (precision_of). Extractors set it when the source
  // says less (day, unknown) or more (a fraction of zero that was written out).
  std::optional<TimePrecision> time_precision;
  ReplyLink reply;

  // Each stores an owned copy, replacing any earlier value.
  void set_summary(std::string_view text) { summary = std::string(text); }
  void set_attachments(std::string_view text) { attachments = std::string(text); }
  void set_attachment_types(std::string_view text) { attachment_types = std::string(text); }

  bool operator==(const NewDocument&) const = default;
};

// A validated post: required fields present, optional texts defaulted to "".
struct IndexedPost {
  std::string id;
  std::string url;
  std::optional<std::string> alt_url;
  SourceType source_type = SourceType::activitystreams;
  ItemType item_type = ItemType::post;
  std::string body;
  std::string privacy;
  std::string flags;
  std::string author;
  std::string tags;
  std::string mentions;
  std::string sites;
  std::string summary;
  std::string attachments;
  std::string attachment_types;
  std::uint64_t attachment_count = 0;
  std::string liked;
  BsonValue source;
  Instant time{};
  TimePrecision time_precision = TimePrecision::second;
  ReplyLink reply;

  // Fails with the first missing required field, checked in the order id, source_type,
  // item_type, url, body, privacy, source, time ("id field missing", ...).
  static Result<IndexedPost> from_new_document(NewDocument doc);

  // The index document, one value per schema field (see db/schema.h); "reply_to" only for a
  // reply; "time", "timef" and "timeu" only for a time that is not unknown, so that such a post
  // falls in no date range and no per-day count. "author" and "mention"
  // hold each account as written and as its handle: "https://host/users/name" and
  // "name@host" also as "name@host" and "name". "liked" holds the address and its host.
  scrivel::Document to_scrivel_doc() const&;
  // The same, taking the texts instead of copying them.
  scrivel::Document to_scrivel_doc() &&;
  // The source as compact JSON text.
  std::string to_source_json() const;

  bool operator==(const IndexedPost&) const = default;
};

}  // namespace korvane::db
