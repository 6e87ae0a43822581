// Attachment keys: the file names of attachments in the attachments directory; and the lookup
// of the stored file behind a media name that a post gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bson_value.h"
#include "common/error.h"

namespace korvane::db {

class Database;

// "activitystreams" and "bluesky" for their codes, "twitter" for any other code.
std::string_view attachment_source_name(std::uint32_t source_type_code);

// Lower-case hexadecimal SHA-256 of "<source type name>/<attachment name>"; always 64 chars.
std::string attachment_key(std::string_view source_type_name, std::string_view name);

// The "tweet_media/<id>-<file>" name of a Twitter media URL: <file> is the part after the
// URL's last "/", without a query string or fragment (the archive's file has none).
std::string twitter_media_name(std::string_view id_str, std::string_view url);

// The file names of one video or GIF media entry of tweet `id_str`, one per variant URL and each
// once: without their query strings two variants may name one file.
std::vector<std::string> twitter_variant_names(const BsonView& item, std::string_view id_str);

// The bytes stored for a media name as a post gives it. The exact name is tried first.
// Some Mastodon instances name media "/<instance>/media_attachments/files/..." in the outbox
// while the archive holds "media_attachments/files/...": an activitystreams name that is not
// stored falls back to its part that starts at a "media_attachments/" path segment.
// Fails with the exact name's error when neither is stored.
Result<std::string> find_attachment(const Database& db, std::string_view source_type, std::string_view name);

// find_attachment, and for a Twitter video or GIF asked for under any of its variants
// ("tweet_media/<id>-<variant file>"), the one variant file the archive kept: a tweet lists
// several variants of a video, an archive holds one of them. The tweet is looked up by its
// ID among the stored posts. Requires: the database lock is held.
Result<std::string> find_post_attachment(Database& db, std::string_view source_type, std::string_view name);

}  // namespace korvane::db
