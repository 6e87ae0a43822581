// LSM tree of one keyspace.
#include "tree/tree.h"

#include <algorithm>
#include <set>

#include "util/log.h"
#include "util/set_aside.h"

namespace varnel {
namespace {
// Keeps one keyspace as memtables in front of levels of sorted table files. Reads take a
// SuperVersion snapshot through current() and work on it without a lock. rotate_locked seals the
// active memtable, flush_all turns sealed ones into level-0 tables, and compact merges tables one
// level down. Flush and compaction write their tables without manifest_mu_, then take it to write
// the manifest, install the new snapshot and, in a compaction, retire the replaced tables, in that
// order. clear_locked bumps epoch_, which tells such work that its output is stale. open must
// succeed before anything else is called, since it creates the first snapshot.
constexpr std::string_view kTarget = "varnel::tree";

// Accepts decimal digits followed by ".sst", so "42.sst" gives 42, while ".sst" alone and "4a.sst"
// are refused. `*id` is written only on success, so callers must test the result before they use
// it.
bool parse_table_name(const std::string& name, std::uint64_t* id) {
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".sst") != 0) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i + 4 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  *id = v;
  return true;
}

std::uint64_t level_bytes(const std::vector<std::shared_ptr<Table>>& level) {
  std::uint64_t n = 0;
  for (auto& t : level) n += t->meta().file_size;
  return n;
}

// Both ends are inclusive: a table covering c to f overlaps the range f to k. get passes one key
// as both bounds to ask whether a table can hold it.
bool overlaps(const TableMeta& t, std::string_view lo, std::string_view hi) {
  return compare_user(t.largest, lo) >= 0 && compare_user(t.smallest, hi) <= 0;
}
}  // namespace

Tree::Tree(std::string dir, KeyspaceOptions options, std::shared_ptr<FileSystem> fs,
           BlockCache* cache)
    : dir_(std::move(dir)), options_(std::move(options)), fs_(std::move(fs)), cache_(cache) {
  // Compaction of level 0 writes to level 1, so there must be at least two levels.
  // compact_pointer_ is sized after the clamping because it is indexed by level.
  if (options_.level_count < 2) options_.level_count = 2;
  if (options_.level_count > 16) options_.level_count = 16;
  compact_pointer_.resize(options_.level_count);
}

std::string Tree::table_path(std::uint64_t id) const {
  return dir_ + "/" + std::to_string(id) + ".sst";
}

TableBuildOptions Tree::build_options(std::size_t level) const {
  // The last entry of a policy covers the deeper levels too: with two entries, level 0 takes the
  // first, and levels 1 and 5 both take the second. An empty policy means no compression, and
  // testing for it first keeps `p.size() - 1` from wrapping around.
  auto pick = [level](const CompressionPolicy& p) {
    if (p.empty()) return CompressionType::None;
    return p[std::min(level, p.size() - 1)];
  };
  TableBuildOptions o;
  o.data_compression = pick(options_.data_block_compression_policy);
  o.index_compression = pick(options_.index_block_compression_policy);
  o.block_size = std::max<std::uint32_t>(256, options_.data_block_size);
  o.restart_interval = std::max<std::uint32_t>(1, options_.data_block_restart_interval);
  o.index_restart_interval = std::max<std::uint32_t>(1, options_.index_block_restart_interval);
  o.bloom_bits_per_key = options_.filter_bits_per_key;
  return o;
}

Result<std::shared_ptr<Table>> Tree::open_table(const TableMeta& meta) const {
  return Table::open(*fs_, table_path(meta.id), meta, cache_);
}

// Works from the table files alone and changes nothing on disk, so open can still give up after a
// failure here. The old level of a table is not known, so each one with entries goes to level 0,
// the one level where overlap is allowed.
Result<ManifestData> Tree::rebuild_manifest() {
  auto names = fs_->list_dir(dir_);
  if (!names.ok()) return std::move(names).error();
  ManifestData m;
  m.levels.resize(options_.level_count);
  for (const auto& name : *names) {
    std::uint64_t id;
    if (!parse_table_name(name, &id)) continue;
    auto meta = Table::scan_meta(*fs_, dir_ + "/" + name, id);
    if (!meta.ok()) {
      return Error(ErrorKind::Unrecoverable,
                   "the manifest of " + dir_ + " is missing or damaged and table " + name +
                       " cannot be read to rebuild it (" + meta.error().to_string() +
                       "); nothing was removed, a repair can recover the readable entries");
    }
    // Taken from empty tables as well, before they are left out below, so that a new table does
    // not get the id of a file that is still in the directory.
    m.next_table_id = std::max(m.next_table_id, id + 1);
    m.persisted_seqno = std::max(m.persisted_seqno, meta->max_seq);
    if (meta->entry_count > 0) m.levels[0].push_back(std::move(meta).value());
  }
  // Level 0 may overlap: reads take the newest entry of all its tables (see get), and the
  // next compaction sorts them into the levels again.
  std::sort(m.levels[0].begin(), m.levels[0].end(),
            [](const TableMeta& a, const TableMeta& b) { return a.max_seq > b.max_seq; });
  log(LogLevel::Warn, kTarget, "Rebuilt the manifest of {} from its {} tables", dir_, m.levels[0].size());
  return m;
}

// Starts from one of three states: a manifest that was read, one that is damaged or missing beside
// existing tables and is rebuilt, or a new tree with neither. The tables are opened next, and the
// snapshot is published last, so a failed open leaves sv_ unset.
Status Tree::open() {
  if (auto s = fs_->create_dir_all(dir_); !s.ok()) return s;
  bool found = false;
  auto m = read_manifest(*fs_, dir_, &found);
  bool has_tables = false;
  if (auto names = fs_->list_dir(dir_); names.ok()) {
    std::uint64_t id;
    for (const auto& name : *names) has_tables = has_tables || parse_table_name(name, &id);
  } else {
    return std::move(names).error();
  }
  if (!m.ok()) {
    // A manifest that cannot be read at all (an I/O error) is no proof of damage: refuse.
    if (m.error().kind() == ErrorKind::Io ||
        (m.error().kind() == ErrorKind::Storage && m.error().tree_kind() == TreeErrorKind::Io))
      return std::move(m).error();
    log(LogLevel::Warn, kTarget, "The manifest of {} is damaged ({})", dir_, m.error().to_string());
    auto rebuilt = rebuild_manifest();
    if (!rebuilt.ok()) return std::move(rebuilt).error();
    // Comes after the rebuild, so that a table that cannot be read makes open fail with the
    // damaged manifest still at its path.
    auto moved = set_aside(*fs_, dir_ + "/manifest", damaged_dir_.empty() ? dir_ + "/damaged" : damaged_dir_);
    if (!moved.ok()) return std::move(moved).error();
    m = std::move(rebuilt);
    manifest_rebuilt_ = true;
  } else if (!found && has_tables) {
    // Never read as a new keyspace: its tables would look unlisted.
    log(LogLevel::Warn, kTarget, "The manifest of {} is missing", dir_);
    auto rebuilt = rebuild_manifest();
    if (!rebuilt.ok()) return std::move(rebuilt).error();
    m = std::move(rebuilt);
    manifest_rebuilt_ = true;
  }
  auto version = std::make_shared<Version>();
  version->levels.resize(options_.level_count);
  std::set<std::uint64_t> live;
  for (std::size_t l = 0; l < m->levels.size(); ++l) {
    for (const auto& meta : m->levels[l]) {
      auto t = open_table(meta);
      if (!t.ok()) {
        auto e = std::move(t).error();
        log(LogLevel::Error, kTarget, "Failed to open table {}: {}", table_path(meta.id), e.to_string());
        return e;
      }
      live.insert(meta.id);
      version->levels[std::min<std::size_t>(l, options_.level_count - 1)].push_back(*t);
    }
  }
  // Both counters must be set before write_manifest below, because manifest_of reads them from the
  // members and not from `m`.
  next_table_id_ = m->next_table_id;
  persisted_seqno_ = m->persisted_seqno;
  if (!found || manifest_rebuilt_) {
    if (auto s = write_manifest(*fs_, dir_, manifest_of(*version)); !s.ok()) return s;
  }
  // Tables written by a flush or compaction that never reached the manifest, or replaced by a
  // later one: only a manifest read intact proves that, so a rebuilt one removes nothing.
  if (found && !manifest_rebuilt_) {
    if (auto names = fs_->list_dir(dir_); names.ok()) {
      for (const auto& name : *names) {
        std::uint64_t id;
        // `live` holds the ids the manifest named. Names that are neither a table nor the
        // temporary manifest are left alone.
        if (name == "manifest.tmp" || (parse_table_name(name, &id) && live.count(id) == 0)) {
          (void)fs_->remove(dir_ + "/" + name);  // harmless if it stays
        }
      }
    }
  }
  auto sv = std::make_shared<SuperVersion>();
  sv->active = std::make_shared<Memtable>();
  sv->version = std::move(version);
  active_raw_ = sv->active.get();
  std::lock_guard lock(mu_);
  sv_ = std::move(sv);
  return {};
}

// Replaces the snapshot while readers may still hold the old one, whose shared pointers keep its
// memtables and tables alive. sealed_count_ is updated here so that write_tables can poll it for
// each entry without taking mu_.
void Tree::install(std::shared_ptr<const SuperVersion> sv) {
  // The active memtable changes only under the journal lock (rotate, clear), which is where
  // active_raw_ is set: flushes and compactions install without the journal lock.
  sv_ = std::move(sv);
  sealed_count_.store(sv_->sealed.size(), std::memory_order_release);
}

// Combines the tables of `v` with the current counters. Callers therefore update persisted_seqno_
// first and hold manifest_mu_ once the tree is shared.
ManifestData Tree::manifest_of(const Version& v) const {
  ManifestData m;
  m.next_table_id = next_table_id_.load();
  m.persisted_seqno = persisted_seqno_.load();
  m.levels.resize(v.levels.size());
  for (std::size_t l = 0; l < v.levels.size(); ++l)
    for (auto& t : v.levels[l]) m.levels[l].push_back(t->meta());
  return m;
}

// Searches from newest to oldest and stops at the first source that knows the key: the active
// memtable, sealed ones from last to first, then the levels downwards. This relies on a deeper
// level holding nothing newer for a key than the levels above it.
Result<std::optional<std::string>> Tree::get(std::string_view key) const {
  auto sv = current();
  Memtable::Found f;
  auto resolve = [](ValueType type, std::string_view value) -> std::optional<std::string> {
    // A deletion is a hit too. It must end the search with an empty result, or an older value
    // further down would come back to life.
    if (type != ValueType::Value) return std::nullopt;
    return std::string(value);
  };
  if (sv->active->get(key, &f)) return resolve(f.type, f.value);
  for (auto it = sv->sealed.rbegin(); it != sv->sealed.rend(); ++it) {
    if ((*it)->get(key, &f)) return resolve(f.type, f.value);
  }
  const auto& levels = sv->version->levels;
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const auto& level = levels[l];
    if (l == 0) {
      // Level-0 tables may overlap in any order after a manifest was rebuilt: the newest
      // entry wins. Tables are listed newest first, so one whose entries are all older than a
      // hit found already cannot hold a newer one.
      std::optional<Table::Found> best;
      for (const auto& t : level) {
        if (best && t->meta().max_seq < best->seq) continue;
        if (!overlaps(t->meta(), key, key)) continue;
        auto r = t->get(key);
        if (!r.ok()) return std::move(r).error();
        if (*r && (!best || (*r)->seq > best->seq)) best = std::move(*r);
      }
      if (best) return resolve(best->type, best->value);
      continue;
    }
    // From level 1 on, tables are sorted and do not overlap, so at most one can hold the key: the
    // first whose largest key is not below it. With tables a to f and k to p, a search for h lands
    // on the second, whose smallest key k is above h, so the level is skipped without reading a
    // block.
    auto it = std::lower_bound(level.begin(), level.end(), key,
                               [](const std::shared_ptr<Table>& t, std::string_view k) {
                                 return compare_user(t->meta().largest, k) < 0;
                               });
    if (it == level.end() || compare_user((*it)->meta().smallest, key) > 0) continue;
    auto r = (*it)->get(key);
    if (!r.ok()) return std::move(r).error();
    if (*r) return resolve((*r)->type, (*r)->value);
  }
  return std::optional<std::string>();
}

// Level-0 tables may overlap, so each gets an iterator of its own, while a deeper level is sorted
// and needs just one for all its tables. The children are listed from newest source to oldest.
std::unique_ptr<InternalIter> Tree::make_iter(std::shared_ptr<DamageLog> damage) const {
  auto sv = current();
  std::vector<std::unique_ptr<InternalIter>> children;
  children.push_back(std::make_unique<MemtableIter>(sv->active));
  for (auto it = sv->sealed.rbegin(); it != sv->sealed.rend(); ++it)
    children.push_back(std::make_unique<MemtableIter>(*it));
  const auto& levels = sv->version->levels;
  for (const auto& t : levels[0]) children.push_back(std::make_unique<TableIterAdapter>(t, damage));
  for (std::size_t l = 1; l < levels.size(); ++l) {
    if (!levels[l].empty()) children.push_back(std::make_unique<LevelIter>(levels[l], damage));
  }
  return std::make_unique<MergingIter>(std::move(children));
}

// Uses sv_ directly, because current() would lock mu_ a second time. The sealed memtable goes to
// the back, which keeps the list oldest first, as flush_all and get expect. An empty memtable is
// left in place and gives false.
bool Tree::rotate_locked() {
  std::lock_guard lock(mu_);
  if (sv_->active->empty()) return false;
  auto sv = std::make_shared<SuperVersion>(*sv_);
  sv->sealed.push_back(sv->active);
  sv->active = std::make_shared<Memtable>();
  active_raw_ = sv->active.get();
  install(std::move(sv));
  return true;
}

Status Tree::clear_locked(std::uint64_t seq) {
  std::lock_guard mlock(manifest_mu_);
  // A flush or compaction that noted the old epoch compares it again under manifest_mu_ and then
  // discards its output, so data from before the clear cannot return.
  ++epoch_;
  auto version = std::make_shared<Version>();
  version->levels.resize(options_.level_count);
  // The maximum keeps the persisted number from going backwards when a flush has already recorded
  // a higher one.
  persisted_seqno_ = std::max(persisted_seqno_.load(), seq);
  Status s = write_manifest(*fs_, dir_, manifest_of(*version));
  std::shared_ptr<const SuperVersion> old;
  {
    std::lock_guard lock(mu_);
    old = sv_;
    auto sv = std::make_shared<SuperVersion>();
    sv->active = std::make_shared<Memtable>();
    sv->version = std::move(version);
    active_raw_ = sv->active.get();
    install(std::move(sv));
  }
  // Only once the manifest no longer names them; else a reopen would find them missing.
  if (s.ok()) {
    for (auto& level : old->version->levels)
      for (auto& t : level) t->mark_obsolete(fs_);
  }
  return s;
}

// Memtables are not counted. The persisted number is the starting point because after a clear no
// table may be left to show how far the numbers had come.
std::uint64_t Tree::max_seqno() const {
  auto sv = current();
  std::uint64_t m = persisted_seqno();
  for (auto& level : sv->version->levels)
    for (auto& t : level) m = std::max(m, t->meta().max_seq);
  return m;
}

std::size_t Tree::l0_count() const { return current()->version->levels[0].size(); }
std::vector<std::size_t> Tree::table_counts() const {
  auto sv = current();
  std::vector<std::size_t> out;
  for (auto& level : sv->version->levels) out.push_back(level.size());
  return out;
}

// Size limit in bytes for a level from 1 on; level 0 goes by table count instead. With a threshold
// of 4, a table size of 64 MiB and a ratio of 10, level 1 may hold 256 MiB and level 2 2560 MiB. A
// ratio below 2 counts as 2, so that each level is larger than the one above.
std::uint64_t Tree::level_target(std::size_t level) const {
  std::uint64_t t = std::uint64_t{options_.leveled_l0_threshold} * options_.leveled_target_size;
  for (std::size_t l = 1; l < level; ++l) t *= std::max<std::uint32_t>(2, options_.leveled_level_ratio);
  return t;
}

// Expects the input sorted by user key, newest entry first, and writes one entry per key. With
// `split`, a new table starts once the current one reaches the target size; as each key is written
// once, it cannot end up in two output tables. `out` receives finished and reopened tables even
// when a later step fails, so the caller must retire them on error.
Status Tree::write_tables(InternalIter& input, std::size_t level, bool bottom, bool split,
                          bool flush_between, std::vector<std::shared_ptr<Table>>* out) {
  std::unique_ptr<TableBuilder> builder;
  std::uint64_t id = 0;
  std::string last_user;
  bool have_last = false;
  auto finish = [&]() -> Status {
    if (!builder) return {};
    if (builder->entry_count() == 0) {
      builder.reset();
      (void)fs_->remove(table_path(id));
      return {};
    }
    if (auto s = builder->finish(); !s.ok()) return s;
    TableMeta meta = builder->meta();
    // The id is filled in here because open_table derives the file path from it.
    meta.id = id;
    builder.reset();
    auto t = open_table(meta);
    if (!t.ok()) return std::move(t).error();
    out->push_back(*t);
    return {};
  };
  for (input.seek_to_first(); input.valid(); input.next()) {
    std::string_view ikey = input.key();
    std::string_view user = user_key_of(ikey);
    // Inputs yield the newest entry of a key first; older ones are shadowed.
    if (have_last && compare_user(user, last_user) == 0) continue;
    last_user.assign(user);
    have_last = true;
    // The key was remembered above, before this test, and that order matters. If k has a deletion
    // at 9 and a value at 5, the deletion is dropped here and the value is then skipped as
    // shadowed; otherwise the deleted value would be written out.
    if (bottom && type_of(ikey) != ValueType::Value) continue;
    // The file is created at the first entry that is kept, so input made up of droppable deletions
    // leaves no table behind.
    if (!builder) {
      id = next_table_id_.fetch_add(1);
      auto file = fs_->open(table_path(id), OpenMode::Create);
      if (!file.ok()) return Error::storage_io(file.error().os_error(), file.error().payload());
      builder = std::make_unique<TableBuilder>(std::move(file).value(), build_options(level));
    }
    if (auto s = builder->add(ikey, input.value()); !s.ok()) return s;
    bool table_done = split && builder->file_size() >= options_.leveled_target_size;
    if (table_done) {
      if (auto s = finish(); !s.ok()) return s;
    }
    // Flushes go first, even in the middle of a table: while a sealed memtable waits, the
    // writers fill the next one, and a table of a large compaction takes seconds to write.
    // A failing flush is retried only between tables.
    if (flush_between && sealed_count() > 0 && (table_done || !flush_failing())) (void)flush_all();
  }
  // An iterator can also become invalid because a read failed. Without this check a shortened
  // table would pass for the full result, and the inputs would be retired.
  if (auto s = input.status(); !s.ok()) return s;
  return finish();
}

Status Tree::flush_all() {
  // Held for the whole run, so one thread at a time takes sealed memtables. Locks nest in the
  // order compact_mu_, flush_mu_, manifest_mu_, mu_.
  std::lock_guard flock(flush_mu_);
  while (true) {
    std::shared_ptr<Memtable> mem;
    std::uint64_t epoch;
    {
      std::lock_guard mlock(manifest_mu_);
      epoch = epoch_;
      auto sv = current();
      if (sv->sealed.empty()) return {};
      mem = sv->sealed.front();
    }
    std::vector<std::shared_ptr<Table>> out;
    MemtableIter it(mem);
    // Deletions are kept, since older values may sit in deeper levels. `flush_between` must be
    // false here: write_tables would otherwise call flush_all again and lock flush_mu_ twice.
    Status s = write_tables(it, 0, false, false, false, &out);
    if (!s.ok()) {
      for (auto& t : out) t->mark_obsolete(fs_);
      flush_failing_ = true;
      return s;
    }
    std::unique_lock mlock(manifest_mu_);
    if (epoch != epoch_) {
      // Cleared meanwhile: the memtable is gone and its table must not appear.
      for (auto& t : out) t->mark_obsolete(fs_);
      continue;
    }
    auto sv = current();
    auto version = std::make_shared<Version>(*sv->version);
    // Memtables are flushed oldest first, so inserting at the front keeps level 0 newest first.
    for (auto& t : out) version->levels[0].insert(version->levels[0].begin(), t);
    std::uint64_t old_persisted = persisted_seqno_.load();
    // Raised before the write because manifest_of reads the member, and put back below if the
    // write fails.
    persisted_seqno_ = std::max(old_persisted, mem->max_seqno());
    bool installed = false;
    if (auto ws = write_manifest(*fs_, dir_, manifest_of(*version), &installed); !ws.ok()) {
      persisted_seqno_ = old_persisted;
      // A manifest in place that may name the new tables keeps them; the next manifest
      // written, or the next open, drops them once nothing names them.
      if (!installed)
        for (auto& t : out) t->mark_obsolete(fs_);
      flush_failing_ = true;
      return ws;
    }
    flush_failing_ = false;
    {
      std::lock_guard lock(mu_);
      // Copies sv_ afresh and not the earlier `sv`: a rotation does not take manifest_mu_ and may
      // have sealed another memtable since. The front is still `mem`, as rotations append at the
      // back and a clear would have changed the epoch.
      auto next = std::make_shared<SuperVersion>(*sv_);
      next->version = std::move(version);
      next->sealed.erase(next->sealed.begin());
      install(std::move(next));
    }
    mlock.unlock();
    // Journals can go as soon as their entries are in tables, even in the middle of a long
    // compaction that runs this flush.
    if (on_flush_) on_flush_();
  }
}

Status Tree::compact() {
  std::unique_lock clock(compact_mu_, std::try_to_lock);
  if (!clock.owns_lock()) return {};  // the running compaction loops until nothing is left
  Status s = compact_locked();
  compact_failing_ = !s.ok();
  return s;
}

// Each round picks its inputs under manifest_mu_, merges without it, then takes it again to
// publish. The levels are examined anew after each round until none is over its limit.
Status Tree::compact_locked() {
  while (true) {
    std::vector<std::shared_ptr<Table>> upper, lower;
    std::size_t out_level = 0;
    bool bottom = true;
    std::uint64_t epoch;
    {
      std::lock_guard mlock(manifest_mu_);
      epoch = epoch_;
      auto v = current()->version;
      const auto& levels = v->levels;
      std::size_t src = levels.size();
      if (levels[0].size() >= options_.leveled_l0_threshold) {
        src = 0;
      } else {
        // The last level is left out because there is no level below to move its tables to.
        for (std::size_t l = 1; l + 1 < levels.size(); ++l) {
          if (level_bytes(levels[l]) > level_target(l)) {
            src = l;
            break;
          }
        }
      }
      if (src == levels.size()) return {};
      out_level = src + 1;
      if (src == 0) {
        upper = levels[0];
      } else {
        // Round-robin through the level so every key range gets its turn.
        const auto& lvl = levels[src];
        // Picks the first table that starts after the last key handled, and wraps to the front
        // when there is none. With tables a to c, e to g and k to m and a pointer at g, the third
        // is picked, and the round after that starts again at the first.
        const std::string& ptr = compact_pointer_[src];
        auto pick = lvl.front();
        for (auto& t : lvl) {
          if (compare_user(t->meta().smallest, ptr) > 0) {
            pick = t;
            break;
          }
        }
        compact_pointer_[src] = pick->meta().largest;
        upper.push_back(pick);
      }
      // The range must span all upper tables: c to f together with a to d gives a to f. Each table
      // of the output level that touches it joins the merge, or the sorted level would end up with
      // overlapping tables.
      std::string lo = upper.front()->meta().smallest, hi = upper.front()->meta().largest;
      for (auto& t : upper) {
        if (compare_user(t->meta().smallest, lo) < 0) lo = t->meta().smallest;
        if (compare_user(t->meta().largest, hi) > 0) hi = t->meta().largest;
      }
      for (auto& t : levels[out_level])
        if (overlaps(t->meta(), lo, hi)) lower.push_back(t);
      // Deletions may be dropped only if no deeper level holds tables, since they could still be
      // hiding an older value there.
      for (std::size_t l = out_level + 1; l < levels.size(); ++l)
        if (!levels[l].empty()) bottom = false;
    }
    log(LogLevel::Debug, kTarget, "Compacting {} tables of level {} into level {}",
        upper.size() + lower.size(), out_level - 1, out_level);

    std::vector<std::shared_ptr<Table>> out;
    // A lone table with nothing to merge into just changes its level in the manifest. The same
    // file and Table object stay in use, so the cleanup below must not mark it obsolete.
    bool trivial = out_level > 1 && lower.empty() && upper.size() == 1;
    if (trivial) {
      out = upper;
    } else {
      std::vector<std::unique_ptr<InternalIter>> children;
      if (out_level == 1) {
        for (auto& t : upper) children.push_back(std::make_unique<TableIterAdapter>(t));
      } else {
        children.push_back(std::make_unique<LevelIter>(upper));
      }
      if (!lower.empty()) children.push_back(std::make_unique<LevelIter>(lower));
      MergingIter merged(std::move(children));
      if (auto s = write_tables(merged, out_level, bottom, true, true, &out); !s.ok()) {
        for (auto& t : out) t->mark_obsolete(fs_);
        return s;
      }
    }

    std::lock_guard mlock(manifest_mu_);
    if (epoch != epoch_) {
      if (!trivial)
        for (auto& t : out) t->mark_obsolete(fs_);
      continue;
    }
    // Read again, not reused from the start of the round, because flushes may have added level-0
    // tables during the merge. Removing the inputs by id keeps those new tables.
    auto sv = current();
    auto version = std::make_shared<Version>(*sv->version);
    std::set<std::uint64_t> gone;
    for (auto& t : upper) gone.insert(t->meta().id);
    for (auto& t : lower) gone.insert(t->meta().id);
    for (std::size_t l : {out_level - 1, out_level}) {
      auto& level = version->levels[l];
      level.erase(std::remove_if(level.begin(), level.end(),
                                 [&](const std::shared_ptr<Table>& t) {
                                   return gone.count(t->meta().id) != 0;
                                 }),
                  level.end());
    }
    auto& target = version->levels[out_level];
    target.insert(target.end(), out.begin(), out.end());
    std::sort(target.begin(), target.end(), [](const auto& a, const auto& b) {
      return compare_user(a->meta().smallest, b->meta().smallest) < 0;
    });
    bool installed = false;
    if (auto s = write_manifest(*fs_, dir_, manifest_of(*version), &installed); !s.ok()) {
      // Either manifest may be the one on disk now: keep the inputs and the outputs.
      if (!trivial && !installed)
        for (auto& t : out) t->mark_obsolete(fs_);
      return s;
    }
    {
      std::lock_guard lock(mu_);
      auto next = std::make_shared<SuperVersion>(*sv_);
      next->version = std::move(version);
      install(std::move(next));
    }
    // Comes after the manifest and the snapshot have stopped naming the inputs, so a reopen does
    // not look for them and new readers no longer reach them.
    if (!trivial) {
      for (auto& t : upper) t->mark_obsolete(fs_);
      for (auto& t : lower) t->mark_obsolete(fs_);
    }
  }
}

}  // namespace varnel
