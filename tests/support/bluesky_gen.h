// Synthetic Bluesky repository exports for tests and benchmarks: a CAR file with a real Merkle
// search tree (each key at the layer its digest gives), posts with facets, replies, images,
// reposts and likes. Deterministic for a seed.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace korvane::testsupport {

struct BlueskyExportShape {
  std::uint64_t posts = 100;
  std::uint64_t seed = 1;
  double repost_ratio = 0.1;  // reposts per post
  double like_ratio = 0.5;    // likes per post
  double image_ratio = 0.05;  // posts with one image
  double reply_ratio = 0.2;   // posts replying to another account's post
};

// What was written, for checks.
struct BlueskyGenerated {
  std::uint64_t posts = 0;
  std::uint64_t reposts = 0;
  std::uint64_t likes = 0;
  std::uint64_t replies = 0;
  std::uint64_t images = 0;
  std::uint64_t bytes = 0;
};

// Writes the export to `path` (through `path` + ".body" for the blocks, since the header that
// names the commit comes first). Records are held in memory while the tree is built: about
// 100 bytes a record beyond the file.
Result<BlueskyGenerated> write_bluesky_export(const std::filesystem::path& path, const BlueskyExportShape& shape);

}  // namespace korvane::testsupport
