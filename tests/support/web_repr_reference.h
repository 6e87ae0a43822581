// The web representation built as a JSON tree, as search hits were built before they were
// written as text: the reference the text writers are held against. Tests only.
#pragma once

#include <nlohmann/json.hpp>

#include "common/json_bson.h"
#include "db/document.h"
#include "db/time_encoding.h"

namespace korvane::test {

inline nlohmann::ordered_json web_repr_tree(const db::IndexedPost& post) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = valid_utf8(post.id);
  j["url"] = valid_utf8(post.url);
  j["body"] = valid_utf8(post.body);
  j["attachment_count"] = post.attachment_count;
  j["attachments"] = valid_utf8(post.attachments);
  j["source_type"] = db::source_type_name(post.source_type);
  j["source"] = bson_to_json(post.source);
  j["time"] = db::rfc3339_utc(post.time);
  j["timef"] = db::timef_of(post.time);
  j["time_precision"] = db::time_precision_name(post.time_precision);
  j["privacy"] = valid_utf8(post.privacy);
  j["summary"] = valid_utf8(post.summary);
  j["author"] = valid_utf8(post.author);
  j["flags"] = valid_utf8(post.flags);
  j["item_type"] = db::item_type_name(post.item_type);
  if (!post.liked.empty()) j["liked"] = valid_utf8(post.liked);
  if (!post.reply.parent.empty()) j["in_reply_to"] = valid_utf8(post.reply.parent_url);
  return j;
}

// The tree's text the way the consumers dump it: invalid UTF-8 replaced.
inline std::string dumped(const nlohmann::ordered_json& tree, int indent) {
  return tree.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvane::test
