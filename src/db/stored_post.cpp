// StoredPost: the record of one post in the "posts" keyspace, keyed by the post's URL.
#include "db/stored_post.h"

#include <fmt/format.h>

#include "common/json_bson.h"
#include "indexers/indexer.h"

namespace korvane::db {

std::string StoredPost::encode() const {
  bson_t doc = BSON_INITIALIZER;
  bson_append_int64(&doc, "source_type", -1, static_cast<std::int64_t>(source_type_code(source_type)));
  BsonView value = data.view();
  if (value.present()) {
    value.append_to(&doc, "data");
  } else {
    bson_append_null(&doc, "data", -1);
  }
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  bson_destroy(&doc);
  return bytes;
}

Result<StoredPost> StoredPost::decode(std::string_view bytes) {
  bson_t doc;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The store hands back what it was given, but a damaged record must give an error, never a
  // read past the end: check the framing and every element before walking it.
  if (!bson_init_static(&doc, data, bytes.size())) {
    return Error("invalid stored post record: not a BSON document");
  }
  // The record wraps the post's item, which import bounds to kMaxNestingDepth. Records stored
  // before that bound may nest deeper; they are refused here, before any recursive walk.
  switch (check_bson_nesting(data, bytes.size(), kMaxNestingDepth + 1)) {
    case BsonNesting::Ok: break;
    case BsonNesting::Damaged: return Error("invalid stored post record: damaged BSON");
    case BsonNesting::TooDeep:
      return Error(fmt::format("invalid stored post record: nested deeper than {} levels", kMaxNestingDepth));
  }
  // Structure only: texts are made valid UTF-8 where they are written as JSON.
  bson_error_t error;
  if (!bson_validate_with_error(&doc, BSON_VALIDATE_NONE, &error)) {
    return Error(fmt::format("invalid stored post record: {}", error.message));
  }
  BsonView root = BsonView::document(data, static_cast<std::uint32_t>(bytes.size()));
  std::optional<SourceType> type;
  std::optional<BsonValue> value;
  for (const auto& [key, v] : root) {
    if (key == "source_type" && !type) {
      std::optional<std::int64_t> code;
      if (v.is_int64()) code = v.int64();
      if (v.is_int32()) code = v.int32();
      if (!code) {
        return Error(fmt::format("invalid type: {}, expected 1633907817 or 1953982836", bson_display(v)));
      }
      auto t = *code >= 0 ? source_type_from_code(static_cast<std::uint64_t>(*code)) : std::nullopt;
      if (!t) {
        return Error(fmt::format("invalid value: {}, expected 1633907817 or 1953982836", *code));
      }
      type = t;
    } else if (key == "data" && !value) {
      value = BsonValue::from_view(v);
    }
  }
  if (!type) return Error("missing field `source_type`");
  if (!value) return Error("missing field `data`");
  return StoredPost{*type, std::move(*value)};
}

Result<IndexedPost> StoredPost::to_indexed() const {
  auto doc = indexers::extract(source_type, data);
  if (!doc.ok()) return std::move(doc).error().context("storedpost to indexedpost");
  auto post = IndexedPost::from_new_document(std::move(doc).value());
  if (!post.ok()) return std::move(post).error().context("storedpost to indexedpost");
  return post;
}

}  // namespace korvane::db
