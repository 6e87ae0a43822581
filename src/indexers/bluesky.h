// Bluesky extraction: one record of a repository export (a post, a repost or a like) to one post.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bson_value.h"
#include "common/error.h"
#include "db/document.h"

namespace korvane::indexers::bluesky {

// The collections that become posts; every other collection is only counted.
inline constexpr std::string_view kPostCollection = "app.bsky.feed.post";
inline constexpr std::string_view kRepostCollection = "app.bsky.feed.repost";
inline constexpr std::string_view kLikeCollection = "app.bsky.feed.like";

// A stored source is a document korvane writes at import:
//   {"uri": the record's at-URI, "cid": its CID, "handle": the account's handle when known,
//    "record": the record in the AT Protocol's JSON form (links as {"$link": cid}, bytes as
//    {"$bytes": base64}), "subject_text": the text of a reposted post of the account's own,
//    "quoted_text": the text of a quoted post of the account's own}
// A post record gives a post, a repost a boost, a like a like; anything else fails.
//
// Posts: url https://bsky.app/profile/<handle or DID>/post/<rkey> (with a handle, alt_url is
// the DID form, so an earlier import without the handle finds them), id the rkey, the at-URI
// as reply key, body the text with shortened link texts written out, mentions, tags and sites
// from facets (UTF-8 byte offsets), the older entities (UTF-16 offsets) and "tags"; images,
// video, the media of a record with media and an external card as attachments (alt texts,
// title and description searchable); self-labels as summary and "sensitive"; flags post,
// reply, quote, media, sensitive and backdated (createdAt more than two days before the time
// of its record key).
Result<db::NewDocument> bsky_indexer(BsonView source);
inline Result<db::NewDocument> extract(BsonView source) { return bsky_indexer(source); }

// One image or video of a post's embed (its own, or the media of a record with media): the
// blob's CID (both blob shapes), media type and description. External cards' thumbnails are
// not among them.
struct MediaBlob {
  std::string cid;
  std::string mime_type;
  std::string alt;
};
std::vector<MediaBlob> media_blobs(BsonView record);

// The parts of an at-URI "at://<authority>/<collection>/<rkey>"; nothing for another form.
struct AtUri {
  std::string_view authority;
  std::string_view collection;
  std::string_view rkey;
};
std::optional<AtUri> parse_at_uri(std::string_view uri);

// The bsky.app address of what an at-URI names: a post, a feed, a list, a labeler or starter
// pack, else the account's profile. `name` replaces the authority when not empty (a handle).
// Nothing when `uri` is no at-URI.
std::optional<std::string> web_address(std::string_view uri, std::string_view name = {});

// The UTF-8 byte offset of UTF-16 offset `units` in `text`, clamped to its end.
std::size_t utf16_to_byte_offset(std::string_view text, std::size_t units);

// The instant a record key in TID form was made; nothing for other keys.
std::optional<db::Instant> tid_time(std::string_view rkey);

}  // namespace korvane::indexers::bluesky
