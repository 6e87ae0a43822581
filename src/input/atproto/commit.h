// The signed commit at a repository's root: its account, version and tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "input/atproto/cid.h"
#include "input/atproto/dag_cbor.h"

namespace korvane::input::atproto {

struct Commit {
  std::string did;
  std::int64_t version = 0;  // 2 or 3
  Cid data;                  // the root of the record tree
  std::optional<std::string> rev;  // a TID; absent in version 2
};

// Reads a decoded commit block. Errors: "commit has no did", "unsupported commit version N",
// "commit has no data link". The signature is not checked: its key lives outside the file.
Result<Commit> read_commit(const CborValue& value);

}  // namespace korvane::input::atproto
