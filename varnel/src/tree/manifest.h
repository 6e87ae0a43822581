// Manifest: the tables of a keyspace by level, replaced atomically (write, fsync, rename).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "table/table.h"
#include "varnel/error.h"
#include "varnel/file_system.h"

namespace varnel {

struct ManifestData {
  std::uint64_t next_table_id = 1;
  // Every entry of the keyspace with a sequence number up to this is in the tables (or was
  // removed by a clear at this number); journal replay skips them.
  std::uint64_t persisted_seqno = 0;
  std::vector<std::vector<TableMeta>> levels;
};

// `*installed` (when given) is set once the new manifest has replaced the old one: from then
// on a failure (of the directory sync) leaves either manifest on disk, so the caller must keep
// the files of both.
Status write_manifest(FileSystem& fs, const std::string& dir, const ManifestData& m,
                      bool* installed = nullptr);
// A missing manifest reads as empty (`*found` false).
Result<ManifestData> read_manifest(FileSystem& fs, const std::string& dir, bool* found);

}  // namespace varnel
