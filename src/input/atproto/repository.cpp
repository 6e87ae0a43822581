// Repository reading: index, commit, walk.
#include "input/atproto/repository.h"

#include <fmt/format.h>

#include "input/atproto/dag_cbor.h"

namespace korvane::input::atproto {

// Opens a repository by indexing the CAR bytes, finding the block of the first root and decoding
// it as the commit. for_each_record then walks the tree from the commit's data link, splits each
// key and attaches the record's block from the same index.
Result<Repository> Repository::open(std::span<const std::uint8_t> bytes) {
  auto index = CarIndex::read(bytes);
  if (!index.ok()) return std::move(index).error();
  const Cid root = index->roots().front();
  auto block = index->block(root);
  if (!block) {
    std::string why = index->damage().empty() ? "" : fmt::format(" ({})", index->damage().front());
    return Error(fmt::format("commit block {} is not in the file{}", root.text(), why));
  }
  auto decoded = decode_dag_cbor(*block);
  if (!decoded.ok()) return std::move(decoded).error().context("commit block " + root.text());
  auto commit = read_commit(*decoded);
  if (!commit.ok()) return std::move(commit).error();
  return Repository(std::move(*index), std::move(*commit));
}

Result<MstWalkStats> Repository::for_each_record(const std::function<Result<void>(const RepoRecord&)>& visit,
                                                 const MstLimits& limits) const {
  std::size_t bad_keys = 0;
  auto walked = walk_mst(
      blocks_, commit_.data,
      [&](std::string_view key, const Cid& cid) -> Result<void> {
        const auto slash = key.find('/');
        // The first slash splits the key, so "a/b/c" gives "a" and "b/c"; an empty half, as in
        // "/x" or "a/", is a bad key.
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size()) {
          ++bad_keys;
          return ok();
        }
        // The record holds views and a reference valid only during the call.
        return visit(RepoRecord{key.substr(0, slash), key.substr(slash + 1), cid, blocks_.block(cid)});
      },
      limits);
  if (walked.ok()) walked->bad_nodes += bad_keys;
  return walked;
}

}  // namespace korvane::input::atproto
