// Bluesky extraction: posts, reposts and likes of a repository export, from korvane's stored
// form of a record (see bluesky.h).
#include "indexers/bluesky.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "common/json_bson.h"
#include "indexers/activitystreams.h"
#include "indexers/indexer.h"

namespace korvane::indexers::bluesky {
namespace {

constexpr std::string_view kWeb = "https://bsky.app/profile/";
// Clocks and drafts put createdAt seconds or hours from the key's time; a migration tool puts
// it years before.
constexpr auto kBackdatedAfter = std::chrono::hours(48);

// A value that is not text reads as empty, so the callers below need one test, for emptiness, to
// cover missing, mistyped and blank values alike.
std::string_view text_of(BsonView v) { return v.is_string() ? v.string() : std::string_view(); }

// A whole number of a record (stored as a double, as every JSON number).
std::optional<std::int64_t> integer_of(BsonView v) {
  if (v.is_int32()) return v.int32();
  if (v.is_int64()) return v.int64();
  // The bound lies just below 2^53 (9007199254740992), up to which a double holds every whole
  // number exactly, and it keeps the cast in range. A fraction is cut off: 3.7 gives 3.
  if (v.is_double() && std::isfinite(v.float64()) && std::fabs(v.float64()) < 9.0e15) {
    return static_cast<std::int64_t>(v.float64());
  }
  return std::nullopt;
}

// The CID a blob names, in both shapes: {$type: blob, ref: {$link}} and the older {cid}.
std::string_view blob_cid(BsonView blob) {
  if (auto link = text_of(blob["ref"]["$link"]); !link.empty()) return link;
  return text_of(blob["cid"]);
}

// In UTF-8 the bytes 0x80 to 0xBF continue a character, so a cut in front of one would split it.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// A link's shown text that the app shortened: "example.com/som..." for the full address.
bool shortened(std::string_view shown, std::string_view uri) {
  if (shown == uri) return false;
  return shown.ends_with("...") || shown.ends_with("\xe2\x80\xa6");
}

// Byte offsets into the original text, with `end` exclusive. `replaced` needs start <= end <=
// text.size().
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

// The text with each span replaced; spans that overlap an earlier one are left alone.
std::string replaced(std::string_view text, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::string out;
  std::size_t at = 0;
  for (const auto& s : spans) {
    // `at` is the end of the last replaced span. With spans 0-10, 5-12 and 10-15, the second is
    // skipped and the third is used, because touching is not overlapping.
    if (s.start < at) continue;
    out.append(text.substr(at, s.start - at));
    out += s.replacement;
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

// The handle a mention shows ("@alice.bsky.social" gives "alice.bsky.social").
std::string mention_name(std::string_view shown) {
  while (!shown.empty() && shown.front() == '@') shown.remove_prefix(1);
  return std::string(shown);
}

// Gathers what facets, entities and embeds contribute before read_post writes it to the post. The
// sets drop duplicates, while media and descriptions keep the record's order. The quotes are
// views, so the source record must outlive this.
struct PostParts {
  std::set<std::string> tags, mentions, sites;
  std::vector<std::string> descriptions;  // alt texts, card titles and descriptions
  std::vector<MediaBlob> media;
  std::vector<std::string_view> quotes;  // at-URIs of quoted records
};

void add_blob(PostParts& parts, BsonView blob, BsonView alt) {
  // Without a blob document neither the media nor the alt text is recorded. A document without a
  // CID or type is still added, and so still counts as an attachment.
  if (!blob.is_document()) return;
  parts.media.push_back({std::string(blob_cid(blob)), std::string(text_of(blob["mimeType"])), std::string(text_of(alt))});
  if (auto text = text_of(alt); !text.empty()) parts.descriptions.emplace_back(text);
}

// The media and cards of an embed, a record with media's own included.
void read_embed(BsonView embed, PostParts& parts, int depth = 0) {
  // The media of a recordWithMedia is read by calling this again. The depth limit allows the outer
  // embed and two levels inside it, so a record nested in itself many times cannot exhaust the
  // stack.
  if (!embed.is_document() || depth > 2) return;
  const std::string_view type = text_of(embed["$type"]);
  if (type == "app.bsky.embed.images") {
    for (const auto& e : embed["images"]) add_blob(parts, e.value["image"], e.value["alt"]);
  } else if (type == "app.bsky.embed.gallery") {
    for (const auto& e : embed["items"]) add_blob(parts, e.value["image"], e.value["alt"]);
  } else if (type == "app.bsky.embed.video") {
    add_blob(parts, embed["video"], embed["alt"]);
  } else if (type == "app.bsky.embed.external") {
    BsonView card = embed["external"];
    // A card adds its host and its texts but no blob, so a post with only a link card has
    // attachment text and an attachment count of 0.
    if (auto uri = text_of(card["uri"]); !uri.empty()) {
      if (auto host = link_host(uri)) parts.sites.insert(std::move(*host));
    }
    for (auto key : {"title", "description"}) {
      if (auto text = text_of(card[key]); !text.empty()) parts.descriptions.emplace_back(text);
    }
  } else if (type == "app.bsky.embed.record") {
    if (auto uri = text_of(embed["record"]["uri"]); !uri.empty()) parts.quotes.push_back(uri);
  } else if (type == "app.bsky.embed.recordWithMedia") {
    // The quoted record sits one level deeper: {record: {record: strongRef}}.
    if (auto uri = text_of(embed["record"]["record"]["uri"]); !uri.empty()) parts.quotes.push_back(uri);
    read_embed(embed["media"], parts, depth + 1);
  }
}

// The words of a list joined by spaces, sorted.
std::string flags_text(std::vector<std::string_view> flags) {
  std::sort(flags.begin(), flags.end());
  std::string out;
  for (auto f : flags) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// Sets the post's time and its precision from the record.
Result<void> set_record_time(BsonView record, std::string_view rkey, db::NewDocument& post) {
  // A missing createdAt reads as empty text, which does not parse, so it takes the same path to
  // the key's time as a malformed one.
  const std::string_view created = text_of(record["createdAt"]);
  auto parsed = activitystreams::parse_rfc3339(created);
  if (parsed.ok()) {
    post.time = *parsed;
    // A fraction written out is known even when it is zero.
    if (created.find('.') != std::string_view::npos) post.time_precision = db::TimePrecision::subsecond;
    return ok();
  }
  // A record without a readable createdAt still has the time its key was made.
  if (auto key_time = tid_time(rkey)) {
    post.time = *key_time;
    post.time_precision = db::TimePrecision::subsecond;
    return ok();
  }
  // Reached only when the key holds no time either; the error reported is the one for createdAt.
  return std::move(parsed).error().context("createdAt");
}

Result<db::NewDocument> read_post(BsonView source, BsonView record, const AtUri& at, std::string_view name) {
  db::NewDocument post;
  post.source_type = db::SourceType::bluesky;
  post.item_type = db::ItemType::post;
  post.id = std::string(at.rkey);
  // The dereference relies on bsky_indexer having parsed this same URI already, since web_address
  // fails only where parse_at_uri does.
  post.url = *web_address(text_of(source["uri"]), name);
  // With a known handle the main address uses the handle, and the one built from the URI's own
  // authority is kept as a second address. Without a handle both would be the same.
  if (name != at.authority) post.alt_url = *web_address(text_of(source["uri"]));
  post.author = std::string(name);
  post.privacy = "public";
  // Comes before the flags, because the "backdated" check compares post.time with the key's time.
  KOR_TRY(set_record_time(record, at.rkey, post));

  PostParts parts;
  const std::string_view text = text_of(record["text"]);
  // Spans are only collected here and applied once at the end. Facet and entity offsets both refer
  // to the unchanged text, and an early replacement would shift the ones that follow.
  std::vector<Span> spans;
  for (const auto& f : record["facets"]) {
    const auto start = integer_of(f.value["index"]["byteStart"]);
    const auto end = integer_of(f.value["index"]["byteEnd"]);
    // Facet offsets count UTF-8 bytes and come from the record, so they are checked before substr
    // uses them. A facet that fails still gives its site, tag or DID; only its shown text is lost.
    const bool in_text = start && end && *start >= 0 && *start <= *end && static_cast<std::size_t>(*end) <= text.size();
    const std::string_view shown = in_text ? text.substr(*start, *end - *start) : std::string_view();
    for (const auto& feature : f.value["features"]) {
      const std::string_view type = text_of(feature.value["$type"]);
      if (type == "app.bsky.richtext.facet#link") {
        const std::string_view uri = text_of(feature.value["uri"]);
        if (auto host = link_host(uri)) parts.sites.insert(std::move(*host));
        const bool boundary = in_text && (static_cast<std::size_t>(*end) == text.size() || !is_continuation(text[*end])) &&
                              !is_continuation(text[*start]);
        if (boundary && !uri.empty() && shortened(shown, uri)) {
          spans.push_back({static_cast<std::size_t>(*start), static_cast<std::size_t>(*end), std::string(uri)});
        }
      } else if (type == "app.bsky.richtext.facet#mention") {
        std::string mention = mention_name(shown);
        // Without usable shown text the mention is recorded by its DID, so it is not dropped.
        if (mention.empty()) mention = std::string(text_of(feature.value["did"]));
        if (!mention.empty()) parts.mentions.insert(std::move(mention));
      } else if (type == "app.bsky.richtext.facet#tag") {
        if (auto tag = text_of(feature.value["tag"]); !tag.empty()) parts.tags.emplace(tag);
      }
    }
  }
  // Older posts: entities with UTF-16 offsets.
  for (const auto& e : record["entities"]) {
    const auto start = integer_of(e.value["index"]["start"]);
    const auto end = integer_of(e.value["index"]["end"]);
    // No upper bound is needed here: utf16_to_byte_offset stops at the end of the text, and a
    // larger unit offset never gives a smaller byte offset, so from <= to <= text.size() holds.
    if (!start || !end || *start < 0 || *end < *start) continue;
    const std::size_t from = utf16_to_byte_offset(text, static_cast<std::size_t>(*start));
    const std::size_t to = utf16_to_byte_offset(text, static_cast<std::size_t>(*end));
    const std::string_view shown = text.substr(from, to - from);
    const std::string_view type = text_of(e.value["type"]);
    const std::string_view value = text_of(e.value["value"]);
    if (type == "link") {
      if (auto host = link_host(value)) parts.sites.insert(std::move(*host));
      if (!value.empty() && shortened(shown, value)) spans.push_back({from, to, std::string(value)});
    } else if (type == "mention") {
      std::string mention = mention_name(shown);
      if (mention.empty()) mention = std::string(value);
      if (!mention.empty()) parts.mentions.insert(std::move(mention));
    }
  }
  for (const auto& t : record["tags"]) {
    if (auto tag = text_of(t.value); !tag.empty()) parts.tags.emplace(tag);
  }
  // A link shown as "example.com/som..." now stands in the body with its full address; text
  // outside the spans is copied unchanged.
  post.body = replaced(text, std::move(spans));

  read_embed(record["embed"], parts);
  std::string descriptions;
  for (const auto& d : parts.descriptions) {
    if (!descriptions.empty()) descriptions += ' ';
    descriptions += d;
  }
  // The quoted text is read from the stored source and not from the record, and joins the alt and
  // card texts in the attachments field.
  if (auto quoted = text_of(source["quoted_text"]); !quoted.empty()) {
    if (!descriptions.empty()) descriptions += ' ';
    descriptions += quoted;
  }
  post.attachments = std::move(descriptions);
  std::set<std::string> types;
  for (const auto& m : parts.media) {
    if (!m.mime_type.empty()) types.insert(m.mime_type);
  }
  post.attachment_types = join_words(types);
  // Counts blobs, so two copies of one picture count as 2, while the types above are listed once
  // each.
  post.attachment_count = parts.media.size();
  post.tags = join_words(parts.tags);
  post.mentions = join_words(parts.mentions);
  post.sites = join_words(parts.sites);

  std::vector<std::string_view> flags{"post"};
  if (!parts.media.empty()) flags.push_back("media");
  if (!parts.quotes.empty()) flags.push_back("quote");
  std::vector<std::string_view> labels;
  for (const auto& v : record["labels"]["values"]) {
    if (auto label = text_of(v.value["val"]); !label.empty()) labels.push_back(label);
  }
  // Any non-empty label makes the post sensitive. The labels keep their order in the summary:
  // "spoiler" and "nudity" give "spoiler, nudity".
  if (!labels.empty()) {
    std::string summary;
    for (auto l : labels) summary += (summary.empty() ? "" : ", ") + std::string(l);
    post.summary = std::move(summary);
    flags.push_back("sensitive");
  }
  // Only a key made later than the stated time counts: 72 hours later is flagged, exactly 48 hours
  // is not. When the time was itself taken from the key, the difference is zero and the flag stays
  // off.
  if (auto key_time = tid_time(at.rkey); key_time && *key_time - *post.time > kBackdatedAfter) {
    flags.push_back("backdated");
  }

  // Key and parent are both kept as at-URIs, so a reply can be matched with its parent whatever
  // handle either is shown with. The web address is for display, and a parent that is no at-URI is
  // shown as it stands.
  post.reply.key = std::string(text_of(source["uri"]));
  if (auto parent = text_of(record["reply"]["parent"]["uri"]); !parent.empty()) {
    flags.push_back("reply");
    post.reply.parent = std::string(parent);
    post.reply.parent_url = web_address(parent).value_or(std::string(parent));
  }
  post.flags = flags_text(std::move(flags));
  return post;
}

// A repost or a like: the subject's address, the record's time.
Result<db::NewDocument> read_subject(BsonView source, BsonView record, const AtUri& at, std::string_view name,
                                     db::ItemType type) {
  const std::string_view subject = text_of(record["subject"]["uri"]);
  auto address = web_address(subject);
  if (!address) return Error(fmt::format("{} without a subject", db::item_type_name(type)));
  db::NewDocument post;
  post.source_type = db::SourceType::bluesky;
  post.item_type = type;
  post.id = std::string(at.rkey);
  KOR_TRY(set_record_time(record, at.rkey, post));
  // The author is that of the liked or reposted post, as written in its URI, not the owner of the
  // export.
  if (auto subject_at = parse_at_uri(subject)) post.author = std::string(subject_at->authority);
  if (type == db::ItemType::like) {
    // As for the other sources' likes: no text, the address searchable, a key no post has.
    post.url = *address + "#like";
    post.liked = *address;
    post.body = "";
    post.privacy = "";
    return post;
  }
  // The suffix gives the repost a key of its own, separate from the post it points to and from a
  // like of it.
  post.url = *address + "#repost";
  post.privacy = "public";
  post.flags = "boost";
  // The text only of the account's own posts: the export holds no one else's.
  const std::string_view own_text = text_of(source["subject_text"]);
  post.body = own_text.empty() ? "RT " + *address : std::string(own_text);
  (void)name;
  return post;
}

}  // namespace

// Goes through the same read_embed as read_post, so the blobs come in the same number and order as
// the post's attachments are counted.
std::vector<MediaBlob> media_blobs(BsonView record) {
  PostParts parts;
  read_embed(record["embed"], parts);
  return std::move(parts.media);
}

std::optional<AtUri> parse_at_uri(std::string_view uri) {
  if (!uri.starts_with("at://")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  AtUri at;
  const auto slash = rest.find('/');
  at.authority = rest.substr(0, slash);
  if (at.authority.empty()) return std::nullopt;
  if (slash == std::string_view::npos) return at;
  rest.remove_prefix(slash + 1);
  const auto second = rest.find('/');
  at.collection = rest.substr(0, second);
  if (second != std::string_view::npos) at.rkey = rest.substr(second + 1);
  if (at.rkey.find_first_of("/?#") != std::string_view::npos) at.rkey = at.rkey.substr(0, at.rkey.find_first_of("/?#"));
  return at;
}

std::optional<std::string> web_address(std::string_view uri, std::string_view name) {
  auto at = parse_at_uri(uri);
  if (!at) return std::nullopt;
  std::string out(kWeb);
  // A given name takes the authority's place in the address; otherwise the authority is used as it
  // stands, be it a handle or a DID.
  out += name.empty() ? at->authority : name;
  if (at->rkey.empty()) return out;
  if (at->collection == kPostCollection) return out + "/post/" + std::string(at->rkey);
  if (at->collection == "app.bsky.feed.generator") return out + "/feed/" + std::string(at->rkey);
  if (at->collection == "app.bsky.graph.list") return out + "/lists/" + std::string(at->rkey);
  if (at->collection == "app.bsky.graph.starterpack") {
    return "https://bsky.app/starter-pack/" + std::string(name.empty() ? at->authority : name) + "/" +
           std::string(at->rkey);
  }
  // A record of another collection has no page of its own here, so the address of the profile is
  // returned.
  return out;
}

// Steps over whole characters, reading each length from the first byte. In a text of "a", an emoji
// of four bytes and "b", 3 units give byte 5. An offset of 2, inside the emoji's pair, also gives
// 5, so the result does not split a well-formed character.
std::size_t utf16_to_byte_offset(std::string_view text, std::size_t units) {
  std::size_t i = 0;
  std::size_t counted = 0;
  while (i < text.size() && counted < units) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    counted += len == 4 ? 2 : 1;  // characters past U+FFFF take two UTF-16 units
    // The minimum keeps a character cut off at the end from taking the offset past the text. A
    // stray byte has length 1, so the loop always moves on.
    i = std::min(text.size(), i + len);
  }
  return i;
}

std::optional<db::Instant> tid_time(std::string_view rkey) {
  static constexpr std::string_view kAlphabet = "234567abcdefghijklmnopqrstuvwxyz";
  if (rkey.size() != 13) return std::nullopt;
  // 13 characters carry 65 bits: the first may use only its lower three, since the number's
  // top bit is always clear.
  if (kAlphabet.find(rkey[0]) >= 8) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rkey) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Each character adds five bits, its place in the alphabet. "3222222222222" is a single 1
    // followed by twelve zeros, 2^60; without the low ten bits that is 2^50 microseconds, in
    // September 2005.
    n = (n << 5) | at;
  }
  // 53 bits of microseconds, then a 10-bit clock id.
  return db::Instant(std::chrono::microseconds(static_cast<std::int64_t>(n >> 10)));
}

// Checks the URI and the record once for both readers, then picks one by collection: posts go to
// read_post, reposts and likes to read_subject. An unknown collection is an error and gives no
// empty post.
Result<db::NewDocument> bsky_indexer(BsonView source) {
  if (!source.is_document()) return Error(fmt::format("unexpected Bluesky source format: {}", bson_display(source)));
  auto at = parse_at_uri(text_of(source["uri"]));
  if (!at || at->rkey.empty()) return Error("Bluesky record without an at-URI");
  BsonView record = source["record"];
  if (!record.is_document()) return Error("Bluesky record without its content");
  std::string_view name = text_of(source["handle"]);
  // Exports without a handle fall back to the URI's authority, so the name passed on is not empty.
  if (name.empty()) name = at->authority;
  db::NewDocument post;
  if (at->collection == kPostCollection) {
    auto read = read_post(source, record, *at, name);
    if (!read.ok()) return read;
    post = std::move(*read);
  } else if (at->collection == kRepostCollection || at->collection == kLikeCollection) {
    auto read = read_subject(source, record, *at, name,
                             at->collection == kLikeCollection ? db::ItemType::like : db::ItemType::boost);
    if (!read.ok()) return read;
    post = std::move(*read);
  } else {
    return Error(fmt::format("a record of {} is no post", at->collection));
  }
  // Set last, because the assignments above replace the whole of `post`. It keeps the complete
  // stored form, with handle and quoted text, so that this function can be run on it again.
  post.source = BsonValue::from_view(source);
  return post;
}

}  // namespace korvane::indexers::bluesky
