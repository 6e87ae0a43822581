// The walk of a repository's Merkle search tree: every record key and CID in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "input/atproto/car_index.h"
#include "input/atproto/cid.h"

namespace korvane::input::atproto {

// Bounds against hostile trees. Real trees of a million records are a few levels deep with a
// few dozen entries a node.
struct MstLimits {
  int max_depth = 64;
  std::size_t max_entries_per_node = 8192;
  std::size_t max_nodes = std::size_t{1} << 24;
  std::size_t max_key_bytes = 1024;
};

// What the walk met besides the records it handed over.
struct MstWalkStats {
  std::size_t nodes = 0;          // tree nodes read
  std::size_t missing_nodes = 0;  // links to nodes the file does not hold
  std::size_t bad_nodes = 0;      // nodes that could not be read, met twice, or past a bound
  std::vector<std::string> problems;  // the first few of those, each naming the node
};

// Called with each record's key ("collection/rkey") and CID. An error ends the walk.
using MstVisitor = std::function<Result<void>(std::string_view key, const Cid& value)>;

// Walks the tree at `root` in key order: a node's left subtree "l", then each entry (the key is
// the first "p" bytes of the previous entry's key followed by "k") and its right subtree "t".
// Missing and unreadable nodes are counted and passed over; what can be read is visited. Fails
// only with the visitor's error.
Result<MstWalkStats> walk_mst(const CarIndex& blocks, const Cid& root, const MstVisitor& visit,
                              const MstLimits& limits = {});

}  // namespace korvane::input::atproto
