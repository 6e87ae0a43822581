// Attachment names referred to by stored sources, for the export.
#include "db/export.h"

#include "db/attachment.h"
#include "indexers/bluesky.h"

namespace korvane::db {

// Collects object.attachment[].url. A source without an object is an error, while a missing
// attachment array only means no media; elements of the wrong shape are passed over singly, so one
// of them does not lose the rest.
Result<std::vector<std::string>> list_activitystreams_files(const BsonView& source) {
  if (!source.is_document()) return Error("source not object");
  std::vector<std::string> names;
  auto type = source["type"];
  // Boosts, likes and bookmarks name another's post and hold no media of the archive.
  if (type.is_string() && (type.string() == "Announce" || type.string() == "Like" || type.string() == "Bookmark")) {
    return names;
  }
  auto object = source["object"];
  if (!object.is_document()) return Error("source has no .object");
  auto attachments = object["attachment"];
  if (!attachments.is_array()) return names;
  for (const auto& element : attachments) {
    if (!element.value.is_document()) continue;
    auto url = element.value["url"];
    if (!url.is_string()) continue;
    // A view into the source's data: dropping the slash changes nothing there, and emplace_back
    // makes the copy that outlives it. "/media_attachments/a.png" is listed as
    // "media_attachments/a.png".
    std::string_view name = url.string();
    // The outbox names media /media_attachments/...; the reader stored them without the slash.
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    names.emplace_back(name);
  }
  return names;
}

Result<std::vector<std::string>> list_twitter_files(const BsonView& source) {
  if (!source.is_document()) return Error("source not object");
  std::vector<std::string> names;
  // extended_entities wins whenever the key exists, since Twitter's plain entities may name just
  // the first of several photos. There is no falling back to entities if it turns out not to be a
  // document.
  auto entities = source.has("extended_entities") ? source["extended_entities"] : source["entities"];
  if (!entities.is_document()) return names;
  auto media = entities["media"];
  if (!media.is_array()) return names;
  // Asked for only once a media array is found, because the stored names are built from it; a post
  // without that array needs no id.
  auto id_str = source["id_str"];
  if (!id_str.is_string()) return Error("could not list attachments (no id_str on post)");
  for (const auto& element : media) {
    const BsonView& item = element.value;
    if (!item.is_document()) continue;
    auto type = item["type"];
    // An item without a type is taken as a photo; a type other than the three handled here adds no
    // name.
    std::string_view kind = type.is_string() ? type.string() : std::string_view("photo");
    if (kind == "photo") {
      auto url = item["media_url"];
      if (url.is_string()) names.push_back(twitter_media_name(id_str.string(), url.string()));
    } else if (kind == "video" || kind == "animated_gif") {
      // One video can add several names, unlike a photo, which adds at most one.
      for (auto& name : twitter_variant_names(item, id_str.string())) names.push_back(std::move(name));
    }
  }
  return names;
}

Result<std::vector<std::string>> list_bluesky_files(const BsonView& source) {
  if (!source.is_document()) return Error("source not object");
  std::vector<std::string> names;
  // Blobs are stored under their CID.
  for (auto& blob : indexers::bluesky::media_blobs(source["record"])) {
    if (!blob.cid.empty()) names.push_back(std::move(blob.cid));
  }
  return names;
}

Result<std::vector<std::string>> list_post_files(SourceType type, const BsonView& source) {
  switch (type) {
    case SourceType::activitystreams: return list_activitystreams_files(source);
    case SourceType::twitter: return list_twitter_files(source);
    case SourceType::bluesky: return list_bluesky_files(source);
  }
  // Reached by a source type the switch has no case for, so it fails rather than passing as a post
  // without media.
  return Error("no attachment lister for this source type");
}

}  // namespace korvane::db
