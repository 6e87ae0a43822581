// The LSM tree of one keyspace: memtables, levels of tables, flush and leveled compaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memtable/memtable.h"
#include "table/block_cache.h"
#include "table/table.h"
#include "tree/iterators.h"
#include "tree/manifest.h"
#include "varnel/config.h"
#include "varnel/error.h"
#include "varnel/file_system.h"

namespace varnel {

struct Version {
  std::vector<std::vector<std::shared_ptr<Table>>> levels;  // level 0 newest first
};

// What a reader needs, swapped as a whole so that a reader never sees an entry twice or not at
// all while a memtable turns into a table.
struct SuperVersion {
  std::shared_ptr<Memtable> active;
  std::vector<std::shared_ptr<Memtable>> sealed;  // oldest first
  std::shared_ptr<const Version> version;
};

class Tree {
 public:
  Tree(std::string dir, KeyspaceOptions options, std::shared_ptr<FileSystem> fs, BlockCache* cache);

  // Reads the manifest and opens the tables; a new tree gets an empty manifest. A manifest that
  // is missing while tables exist, or that is damaged, is rebuilt from the tables themselves
  // (the damaged one moved to the damaged folder); when a table cannot be read for that, the
  // open fails and nothing is removed.
  Status open();
  // Where open moves a damaged manifest. Set before open.
  void set_damaged_dir(std::string dir) { damaged_dir_ = std::move(dir); }
  // True when open rebuilt the manifest from the tables.
  bool manifest_rebuilt() const { return manifest_rebuilt_; }

  Result<std::optional<std::string>> get(std::string_view key) const;
  // Merged view of everything in the tree right now; entries newer than the caller's snapshot
  // are filtered by the caller.
  // With `damage`, unreadable blocks are skipped and logged there.
  std::unique_ptr<InternalIter> make_iter(std::shared_ptr<DamageLog> damage = nullptr) const;

  // Requires: the database's journal lock (the only writer of the active memtable).
  Memtable* active_locked() const { return active_raw_; }
  // Seals the active memtable when it holds anything. Requires: journal lock.
  bool rotate_locked();
  // Drops memtables and tables; `seq` becomes the persisted number. Requires: journal lock.
  Status clear_locked(std::uint64_t seq);

  // Writes sealed memtables to level-0 tables, oldest first, until none is left.
  Status flush_all();
  // Called after each flushed memtable is in the manifest (from the flushing thread, holding
  // no lock of the tree but the flush lock). Set before the tree is shared.
  void set_flush_listener(std::function<void()> listener) { on_flush_ = std::move(listener); }
  // Runs compactions while the levels ask for one.
  Status compact();

  std::size_t sealed_count() const { return sealed_count_.load(std::memory_order_acquire); }
  std::size_t l0_count() const;
  std::vector<std::size_t> table_counts() const;
  std::uint64_t persisted_seqno() const { return persisted_seqno_.load(std::memory_order_acquire); }
  // Highest sequence number stored in the tables or covered by a clear.
  std::uint64_t max_seqno() const;
  const KeyspaceOptions& options() const { return options_; }
  bool flush_failing() const { return flush_failing_.load(std::memory_order_relaxed); }
  bool compact_failing() const { return compact_failing_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const SuperVersion> current() const {
    std::lock_guard lock(mu_);
    return sv_;
  }
  // Requires: mu_; when the active memtable changes, the journal lock too (see active_raw_).
  void install(std::shared_ptr<const SuperVersion> sv);
  std::string table_path(std::uint64_t id) const;
  TableBuildOptions build_options(std::size_t level) const;
  ManifestData manifest_of(const Version& v) const;
  Result<std::shared_ptr<Table>> open_table(const TableMeta& meta) const;
  std::uint64_t level_target(std::size_t level) const;
  Status compact_locked();
  // Writes the output of one compaction or flush; `bottom` drops tombstones.
  Status write_tables(InternalIter& input, std::size_t level, bool bottom, bool split,
                      bool flush_between, std::vector<std::shared_ptr<Table>>* out);

  Result<ManifestData> rebuild_manifest();

  std::string dir_;
  std::string damaged_dir_;
  bool manifest_rebuilt_ = false;
  KeyspaceOptions options_;
  std::shared_ptr<FileSystem> fs_;
  BlockCache* cache_;

  mutable std::mutex mu_;                 // guards sv_
  std::shared_ptr<const SuperVersion> sv_;
  Memtable* active_raw_ = nullptr;        // Guarded by the journal lock.
  std::mutex manifest_mu_;                // serializes version edits and manifest writes
  std::mutex flush_mu_;
  std::mutex compact_mu_;
  std::uint64_t epoch_ = 0;               // Guarded by manifest_mu_; bumped by clear.
  std::atomic<std::uint64_t> next_table_id_{1};
  std::atomic<std::uint64_t> persisted_seqno_{0};
  std::atomic<bool> flush_failing_{false};
  std::atomic<bool> compact_failing_{false};
  std::atomic<std::size_t> sealed_count_{0};  // sv_->sealed.size(), set by install()
  std::vector<std::string> compact_pointer_;
  std::function<void()> on_flush_;  // per level: largest key of the last table picked
};

}  // namespace varnel
