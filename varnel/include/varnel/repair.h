// Salvaging a damaged store into a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varnel/config.h"
#include "varnel/error.h"
#include "varnel/file_system.h"

namespace varnel {

// What a repair found, per keyspace and in total.
struct RepairReport {
  struct KeyspaceReport {
    std::string name;  // "recovered-<id>" when the catalog no longer names it
    std::uint64_t id = 0;
    std::uint64_t records = 0;  // entries written to the new store
  };
  std::vector<KeyspaceReport> keyspaces;
  std::uint64_t tables_read = 0;
  std::uint64_t journals_read = 0;
  std::uint64_t damaged_blocks = 0;    // table blocks that could not be read
  std::uint64_t unreadable_files = 0;  // tables or journals of which nothing could be read
  std::uint64_t journal_damaged_ranges = 0;
  // One line per damage: the file, what could not be read, the keys around it where known.
  std::vector<std::string> notes;
};

// Reads every readable entry of every table and journal of the store at `source` (checksums
// tell good blocks from bad; a missing or damaged manifest or catalog is done without) and
// writes the newest version of each key into a new store at `target`, which must not exist.
// The source is locked for the whole run and never changed. Errors: Locked when the source
// is open elsewhere; Io.
struct RepairOptions {
  std::shared_ptr<FileSystem> fs;  // null: the operating system's
  // When the catalog is lost, a single unnamed keyspace gets this name (if it is free), so
  // that a program with one keyspace finds it again; others are named "recovered-<id>".
  std::string name_for_unnamed;
};
Result<RepairReport> repair(const std::string& source, const std::string& target,
                            const RepairOptions& options = {});

}  // namespace varnel
