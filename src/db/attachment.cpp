// Attachment keys, and finding the stored file behind a media name a post gives.
#include "db/attachment.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"

namespace korvane::db {
namespace {

// Turns a source type and a media name into the hashed file name of an attachment, and finds the
// stored file when a post names it differently. A digest gives no way to spot a near match in the
// directory, so the lookups build other whole names and try each through Database::get_attachment,
// which hashes it with attachment_key. find_post_attachment starts with find_attachment and, for
// twitter, goes on to search for the tweet and build the names of its video variants. When no
// candidate is stored, the caller gets the error of the exact name.
constexpr std::string_view kMastodonMediaDir = "media_attachments/";
constexpr std::string_view kTwitterMediaDir = "tweet_media/";

// The part of `name` from its first "media_attachments/" segment after the first, if any.
std::optional<std::string_view> unprefixed_mastodon_name(std::string_view name) {
  // Starting at 1 keeps a name that already begins with the directory from being its own fallback,
  // and keeps `at - 1` in range. "/inst/media_attachments/files/1.png" matches at 6 and gives
  // "media_attachments/files/1.png".
  for (std::size_t at = name.find(kMastodonMediaDir, 1); at != std::string_view::npos;
       at = name.find(kMastodonMediaDir, at + 1)) {
    // Only a whole path segment counts: in "/x/old_media_attachments/" the character before the
    // match is "_", so the search goes on.
    if (name[at - 1] == '/') return name.substr(at);
  }
  return std::nullopt;
}

// The tweet ID of a "tweet_media/<digits>-<file>" name; nothing for other names.
std::optional<std::string_view> twitter_name_tweet_id(std::string_view name) {
  if (!name.starts_with(kTwitterMediaDir)) return std::nullopt;
  name.remove_prefix(kTwitterMediaDir.size());
  std::size_t dash = name.find('-');
  // The first dash splits the name, so the file part may hold more of them; an empty ID or an
  // empty file part is refused.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  std::string_view id = name.substr(0, dash);
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return id;
}

// The variant names of the video or GIF of `tweet` that has a variant named `wanted`.
std::vector<std::string> sibling_variant_names(const BsonView& tweet, std::string_view id,
                                               std::string_view wanted) {
  // Presence alone decides: an extended_entities without a media array gives an empty result, with
  // no second try in entities.
  auto entities = tweet.has("extended_entities") ? tweet["extended_entities"] : tweet["entities"];
  auto media = entities["media"];
  if (!media.is_array()) return {};
  for (const auto& element : media) {
    const BsonView& item = element.value;
    auto type = item["type"];
    if (!type.is_string() || (type.string() != "video" && type.string() != "animated_gif")) continue;
    auto names = twitter_variant_names(item, id);
    // The list still includes `wanted`. Matching within one media entry keeps another video of the
    // same tweet from being served in its place.
    if (std::find(names.begin(), names.end(), wanted) != names.end()) return names;
  }
  return {};
}

}  // namespace

std::string_view attachment_source_name(std::uint32_t source_type_code) {
  if (source_type_code == 1633907817u) return "activitystreams";
  if (source_type_code == 1651275109u) return "bluesky";
  return "twitter";
}

std::string attachment_key(std::string_view source_type_name, std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  assert(ctx != nullptr);
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The three updates hash the same bytes as one joined "type/name" string. Their order and the
  // "/" are part of every stored file's name: a change here would make existing attachments
  // unreachable.
  EVP_DigestUpdate(ctx, source_type_name.data(), source_type_name.size());
  EVP_DigestUpdate(ctx, "/", 1);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so byte 0xa7 becomes "a7"; the 32 bytes of SHA-256 give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string twitter_media_name(std::string_view id_str, std::string_view url) {
  // The query goes before the last slash is sought, as it may hold slashes itself: "v/a.mp4?x=1/2"
  // must give "a.mp4", not "2".
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  std::string_view file = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::string out(kTwitterMediaDir);
  out.append(id_str);
  out.push_back('-');
  out.append(file);
  return out;
}

std::vector<std::string> twitter_variant_names(const BsonView& item, std::string_view id_str) {
  std::vector<std::string> names;
  if (!item.is_document()) return names;
  auto info = item["video_info"];
  if (!info.is_document()) return names;
  auto variants = info["variants"];
  if (!variants.is_array()) return names;
  for (const auto& variant : variants) {
    if (!variant.value.is_document()) continue;
    auto url = variant.value["url"];
    if (!url.is_string()) continue;
    std::string name = twitter_media_name(id_str, url.string());
    // First appearance sets the order, which is also the order in which find_post_attachment tries
    // the files.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

Result<std::string> find_attachment(const Database& db, std::string_view source_type, std::string_view name) {
  auto exact = db.get_attachment(source_type, name);
  if (exact || source_type != "activitystreams") return exact;
  if (auto unprefixed = unprefixed_mastodon_name(name)) {
    if (auto found = db.get_attachment(source_type, *unprefixed)) return found;
  }
  return exact;
}

Result<std::string> find_post_attachment(Database& db, std::string_view source_type, std::string_view name) {
  auto found = find_attachment(db, source_type, name);
  if (found || source_type != "twitter") return found;
  auto tweet_id = twitter_name_tweet_id(name);
  if (!tweet_id) return found;
  const std::string_view id = *tweet_id;

  // The ID is digits only, so it goes into the query as it is.
  auto hits = db.search(fmt::format("id:{}", id), 0, 16);
  // A failed search is not reported as such: the caller asked for an attachment and gets the
  // original miss.
  if (!hits) return found;
  // Each hit carries its stored record as its source.
  for (const auto& hit : hits->posts) {
    if (hit.source_type != SourceType::twitter) continue;
    const BsonView tweet = hit.source.view();
    auto id_str = tweet["id_str"];
    // The query only proposes candidates; the record's own id_str must equal the ID before its
    // variants are used.
    if (!id_str.is_string() || id_str.string() != id) continue;
    for (const auto& sibling : sibling_variant_names(tweet, id, name)) {
      // find_attachment has already tried this name.
      if (sibling == name) continue;
      if (auto kept = db.get_attachment(source_type, sibling)) return kept;
    }
  }
  return found;
}

}  // namespace korvane::db
