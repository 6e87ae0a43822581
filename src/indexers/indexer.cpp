// Re-extraction of a stored source by its source type.
#include "indexers/indexer.h"

#include "indexers/activitystreams.h"
#include "indexers/twitter.h"

namespace korvane::indexers {

Result<db::NewDocument> extract(db::SourceType type, BsonView source) {
  switch (type) {
    case db::SourceType::activitystreams:
      return activitystreams::as_indexer(source);
    case db::SourceType::twitter:
      return twitter::tw_indexer(source);
  }
  return Error("unknown source type");
}

}  // namespace korvane::indexers
