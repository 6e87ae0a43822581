// Re-extraction of a stored source by its source type.
#pragma once

#include "common/bson_value.h"
#include "common/error.h"
#include "db/document.h"

namespace korvane::indexers {

// as_indexer for activitystreams, tw_indexer for twitter.
Result<db::NewDocument> extract(db::SourceType type, BsonView source);

}  // namespace korvane::indexers
