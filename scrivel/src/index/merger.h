// Merging: several committed segments into one, documents in source order.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "index/segment.h"
#include "scrivel/index.h"

namespace scrivel {

// Writes a new segment holding every document of `sources`, the documents of sources[0] first.
Result<SegmentMeta> merge_segments(const std::filesystem::path& dir, const Schema& schema,
                                   const IndexSettings& settings,
                                   const std::vector<std::shared_ptr<const internal::SegmentData>>& sources);

}  // namespace scrivel
