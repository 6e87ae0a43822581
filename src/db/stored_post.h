// StoredPost: the record of one post in the "posts" keyspace, keyed by the post's URL.
#pragma once

#include <string>
#include <string_view>

#include "common/bson_value.h"
#include "common/error.h"
#include "db/document.h"

namespace korvane::db {

// One BSON document {"source_type": int64 code, "data": the post's source, unchanged}.
struct StoredPost {
  SourceType source_type = SourceType::activitystreams;
  BsonValue data;

  // The record's bytes, "source_type" first.
  std::string encode() const;
  // Reads a record; keys may come in any order and unknown keys are skipped. Fails on bytes
  // that are not a BSON document, on a source type other than the two codes ("invalid value:
  // 7, expected 1633907817 or 1953982836") and on a missing key ("missing field `data`").
  static Result<StoredPost> decode(std::string_view bytes);

  // Runs the extractor of the source type on the data again and validates the result.
  Result<IndexedPost> to_indexed() const;

  bool operator==(const StoredPost&) const = default;
};

}  // namespace korvane::db
