// A repository export read whole: the CAR index, the commit at its root and its records in key
// order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "input/atproto/car_index.h"
#include "input/atproto/commit.h"
#include "input/atproto/mst_walk.h"

namespace korvane::input::atproto {

// One record as the tree names it. `block` is nothing when the file does not hold it.
struct RepoRecord {
  std::string_view collection;  // "app.bsky.feed.post"
  std::string_view rkey;        // a TID, or "self"
  const Cid& cid;
  std::optional<std::span<const std::uint8_t>> block;
};

class Repository {
 public:
  // Indexes the file and reads its commit. Errors: those of CarIndex::read, "commit block
  // {cid} is not in the file", the commit's own faults. Borrows `bytes`.
  static Result<Repository> open(std::span<const std::uint8_t> bytes);

  const Commit& commit() const { return commit_; }
  const CarIndex& blocks() const { return blocks_; }

  // Visits every record of the tree in key order. A key without a "/" is passed over as a bad
  // key (counted in the stats' bad_nodes). Fails only with the visitor's error.
  Result<MstWalkStats> for_each_record(const std::function<Result<void>(const RepoRecord&)>& visit,
                                       const MstLimits& limits = {}) const;

 private:
  Repository(CarIndex blocks, Commit commit) : blocks_(std::move(blocks)), commit_(std::move(commit)) {}
  CarIndex blocks_;
  Commit commit_;
};

}  // namespace korvane::input::atproto
