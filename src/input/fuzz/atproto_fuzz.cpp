// Fuzz target: the repository reader: DAG-CBOR decoding of the input as one value, then the
// input as a CAR file (index, commit, tree walk, each record decoded).
#include <cstdint>
#include <span>

#include "input/atproto/dag_cbor.h"
#include "input/atproto/repository.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::input::atproto;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)decode_dag_cbor(bytes);
  auto repo = Repository::open(bytes);
  if (!repo.ok()) return 0;
  std::size_t records = 0;
  auto walked = repo->for_each_record([&](const RepoRecord& r) -> korvane::Result<void> {
    ++records;
    if (r.block && !repo->blocks().block(r.cid)) __builtin_trap();  // a found block is the CID's
    if (r.block) (void)decode_dag_cbor(*r.block);
    return korvane::ok();
  });
  if (!walked.ok()) __builtin_trap();  // the walk fails only with the visitor's error
  return 0;
}
