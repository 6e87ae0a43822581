// The open store: creation, recovery, the write path, persist, workers and closing.
#include "db/db_core.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "db/db_iter.h"
#include "db/meta.h"
#include "util/coding.h"
#include "util/log.h"

namespace varnel {
namespace {
// Runs a store from creation or recovery to its close. Each write takes a sequence number under
// journal_mu_, goes to the journal, then to the keyspace's memtable, and becomes visible once
// visible_seq_ moves past it. Memtables over their limit are sealed and handed through a bounded
// queue to worker threads, which flush and compact them. A sealed journal is deleted once tables
// hold what it recorded. Recovery opens the meta keyspace, then the keyspaces recorded in it, then
// replays the journals in number order. A failed journal write poisons the store, which then
// refuses writes.
constexpr std::string_view kTarget = "varnel::db";
constexpr std::string_view kWorkerTarget = "varnel::worker";
constexpr std::string_view kJournalTarget = "varnel::journal";
// Three magic bytes, then the format number, which recover() checks separately.
constexpr char kVersionBytes[4] = {'V', 'N', 'L', 3};
constexpr std::size_t kQueueCapacity = 1000;
// With manual journal persist, items wait in the writer until more than 4 MiB are buffered;
// append_locked() then persists them anyway.
constexpr std::size_t kManualFlushThreshold = 4u << 20;
// Set by worker_loop() and read by enqueue(), which lets workers skip the wait for room.
thread_local bool t_is_worker = false;

const char* mode_name(PersistMode m) {
  switch (m) {
    case PersistMode::Buffer: return "Buffer";
    case PersistMode::SyncData: return "SyncData";
    case PersistMode::SyncAll: return "SyncAll";
  }
  return "?";
}

// Accepts decimal digits followed by ".jnl": "12.jnl" gives 12, while "x1.jnl" and a bare ".jnl"
// give false. The number is written only on success.
bool parse_journal_name(const std::string& name, std::uint64_t* number) {
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".jnl") != 0) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i + 4 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  *number = v;
  return true;
}
}  // namespace

std::size_t default_worker_threads() {
  std::size_t n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 here; 16
  // becomes 4.
  return std::clamp<std::size_t>(n, 1, 4);
}

DbCore::DbCore(Config config) : config_(std::move(config)) {
  fs_ = config_.fs ? config_.fs : default_file_system();
  std::error_code ec;
  auto abs = std::filesystem::absolute(config_.path, ec);
  // If the absolute path can't be found, the configured one is used as given. Normalizing keeps a
  // trailing slash, so "/data/store/" is cut to "/data/store" below, while a lone "/" stays.
  path_ = ec ? config_.path : abs.lexically_normal().string();
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  cache_ = std::make_unique<BlockCache>(config_.cache_size);
  log(LogLevel::Debug, kTarget, "cache capacity={}MiB", config_.cache_size >> 20);
}

Result<std::unique_ptr<DbCore>> DbCore::open(Config config) {
  std::unique_ptr<DbCore> db(new DbCore(std::move(config)));
  Status s;
  if (db->fs_->exists(db->path_ + "/version")) {
    s = db->recover();
  } else if (db->fs_->exists(db->keyspace_dir(0))) {
    // Creation makes the meta keyspace's folder only after the version file is durable: a store
    // that has the folder but no version file is damaged, and creating over it would lose it.
    s = Error(ErrorKind::Unrecoverable, "the version file is missing");
  } else {
    s = db->create();
  }
  // On failure db is destroyed here, perhaps with no lock, journal or workers yet. That is why the
  // destructor tests journal_ and lock_ before using them.
  if (!s.ok()) return std::move(s).error();
  return db;
}

std::string DbCore::keyspace_dir(std::uint64_t id) const {
  return path_ + "/keyspaces/" + std::to_string(id);
}

std::string DbCore::damaged_dir(std::uint64_t id) const {
  return path_ + "/damaged/keyspaces/" + std::to_string(id);
}

Status DbCore::take_lock() {
  // Three tries, 100 ms apart, give a holder that is just closing about 200 ms to let go. Errors
  // other than Locked return at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto lock = fs_->lock(path_ + "/lock");
    if (lock.ok()) {
      lock_ = std::move(lock).value();
      return {};
    }
    if (lock.error().kind() != ErrorKind::Locked) return std::move(lock).error();
  }
  // The caller decides what a held store means (korvane asks the process that holds it), so
  // this is no error of its own.
  log(LogLevel::Debug, kTarget,
      "Failed to acquire database lock - if this is expected, you can try opening again (maybe "
      "wait a little)");
  return Error(ErrorKind::Locked);
}

Status DbCore::create() {
  log(LogLevel::Info, kTarget, "Creating database at {}", quote_path(path_));
  if (auto s = fs_->create_dir_all(path_); !s.ok()) return s;
  // The lock file lives in the store's folder, so the folder has to exist first. The journal and
  // the version file are created only with the lock held.
  if (auto s = take_lock(); !s.ok()) return s;
  if (auto s = fs_->create_dir_all(path_ + "/keyspaces"); !s.ok()) return s;
  auto journal = JournalWriter::create(*fs_, path_, 0);
  if (!journal.ok()) return std::move(journal).error();
  journal_ = std::move(journal).value();
  // The version file goes last: until it is durable, an open starts over with a fresh store.
  auto vf = fs_->open(path_ + "/version", OpenMode::Create);
  if (!vf.ok()) return std::move(vf).error();
  if (auto s = (*vf)->write_at(0, std::string_view(kVersionBytes, 4)); !s.ok()) return s;
  if (auto s = (*vf)->sync_all(); !s.ok()) return s;
  // Syncing a file does not by itself make its name durable, so the folders are synced too. The
  // last one holds the names of the version file and the journal.
  if (auto s = fs_->sync_dir(path_ + "/keyspaces"); !s.ok()) return s;
  if (auto s = fs_->sync_dir(path_); !s.ok()) return s;
  if (auto s = open_meta(); !s.ok()) return s;
  start_workers();
  return {};
}

// Opens keyspace 0, which records the names, ids and options of the others. It is kept in meta_
// and not in keyspaces_, so a lookup by name can't reach it.
Status DbCore::open_meta() {
  KeyspaceOptions o;
  o.max_memtable_size = 1 << 20;
  auto ks = std::make_shared<KeyspaceImpl>(this, "", 0, keyspace_dir(0), o, fs_, cache_.get());
  ks->tree.set_damaged_dir(damaged_dir(0));
  if (auto s = ks->tree.open(); !s.ok()) return s;
  meta_ = std::move(ks);
  return {};
}

Result<std::shared_ptr<KeyspaceImpl>> DbCore::open_keyspace(std::string name, std::uint64_t id,
                                                            KeyspaceOptions options) {
  auto ks = std::make_shared<KeyspaceImpl>(this, std::move(name), id, keyspace_dir(id),
                                           std::move(options), fs_, cache_.get());
  ks->tree.set_damaged_dir(damaged_dir(id));
  if (auto s = ks->tree.open(); !s.ok()) return std::move(s).error();
  // Lets sealed journals go as soon as the tree reports a flush. evict_journals() locks
  // journal_mu_, so the listener must not run on a thread that already holds it.
  ks->tree.set_flush_listener([this] { evict_journals(); });
  return ks;
}

// Called twice by recover(): before the replay for keyspaces whose records are in tables, and
// after it for those found only in the journal. Names that are already open are skipped, so the
// second call adds just the new ones.
Status DbCore::open_recorded_keyspaces() {
  std::map<std::string, std::uint64_t> names;
  std::map<std::uint64_t, std::map<std::string, std::string>> entries;
  // Reads at the highest sequence number, because visible_seq_ is not set yet during recovery and
  // would hide the records.
  Iterator::Impl it(meta_->tree.make_iter(), kMaxSeqno, nullptr);
  for (; it.valid(); it.next()) {
    std::string name, entry;
    std::uint64_t id;
    // A name record counts only when its value is exactly the 8 bytes of an id.
    if (parse_meta_name_key(it.key(), &name) && it.value().size() == 8) {
      names[name] = get_u64(it.value().data());
    } else if (parse_meta_option_key(it.key(), &id, &entry)) {
      entries[id][entry] = std::string(it.value());
    }
  }
  // The loop also ends on a read error, so the status has to be checked before a partial list is
  // taken for the whole one.
  if (!it.status().ok()) return it.status();
  std::unique_lock lock(keyspaces_mu_);
  for (auto& [name, id] : names) {
    // Keeps new ids above the recorded ones: with 7 as the highest, the next keyspace gets 8 and
    // can't land in an existing keyspace's folder.
    next_keyspace_id_ = std::max(next_keyspace_id_, id + 1);
    if (keyspaces_.count(name) != 0) continue;
    auto ks = open_keyspace(name, id, decode_options(entries[id]));
    if (!ks.ok()) return std::move(ks).error();
    keyspaces_.emplace(name, std::move(ks).value());
  }
  return {};
}

// Returns null for an unknown id. It takes keyspaces_mu_ shared, so a caller must not hold that
// lock exclusively.
std::shared_ptr<KeyspaceImpl> DbCore::find_by_id(std::uint64_t id) {
  if (id == 0) return meta_;
  std::shared_lock lock(keyspaces_mu_);
  for (auto& [name, ks] : keyspaces_)
    if (ks->id == id) return ks;
  return nullptr;
}

Status DbCore::recover() {
  log(LogLevel::Info, kTarget, "Opening database at {}", quote_path(path_));
  {
    // The version is read before the lock is taken, so a store of another format is refused as
    // such even while it is in use.
    auto vf = fs_->open(path_ + "/version", OpenMode::Read);
    if (!vf.ok()) return std::move(vf).error();
    char v[4] = {0, 0, 0, 0};
    auto n = (*vf)->read_at(0, v, 4);
    if (!n.ok()) return std::move(n).error();
    // Without its magic the file is damaged, not of another version: a repair can rebuild it.
    if (*n < 4 || v[0] != 'V' || v[1] != 'N' || v[2] != 'L') {
      return Error(ErrorKind::Unrecoverable, "the version file is damaged");
    }
    if (v[3] == 2) {
      log(LogLevel::Error, kTarget,
          "Database at {} has format version 2, which this version cannot open; it needs a manual "
          "migration with the separate migration tool (see the varnel migration notes)",
          quote_path(path_));
      return Error(ErrorKind::InvalidVersion);
    }
    if (v[3] != 3) return Error(ErrorKind::InvalidVersion);
  }
  if (auto s = take_lock(); !s.ok()) return s;

  auto names = fs_->list_dir(path_);
  if (!names.ok()) return std::move(names).error();
  std::vector<std::uint64_t> journals;
  for (const auto& name : *names) {
    std::uint64_t number;
    if (parse_journal_name(name, &number)) {
      journals.push_back(number);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jnl") == 0) {
      // A .jnl file without a proper number has no known place in the replay order, so recovery
      // stops instead of passing over its entries. Files with other endings are ignored.
      return Error(ErrorKind::JournalRecovery, "Invalid journal file name: " + name);
    }
  }
  // Sorted as numbers, so 9 comes before 10, which text order would reverse. The replay has to
  // follow the order of the writes, and the last journal is the one that goes on being written.
  std::sort(journals.begin(), journals.end());

  if (auto s = open_meta(); !s.ok()) return s;
  // Has to come before the replay, which looks keyspaces up by id and skips entries whose id it
  // doesn't find.
  if (auto s = open_recorded_keyspaces(); !s.ok()) return s;

  std::uint64_t max_seq = 0;
  // Held until recover() returns. Workers started further down therefore wait if they need the
  // journal before then.
  std::lock_guard jlock(journal_mu_);
  for (std::size_t i = 0; i < journals.size(); ++i) {
    bool active = i + 1 == journals.size();
    std::string path = journal_path(path_, journals[i]);
    auto file = fs_->open(path, active ? OpenMode::ReadWrite : OpenMode::Read);
    if (!file.ok()) {
      log(LogLevel::Error, kJournalTarget, "Failed to open journal file at {}: {}", quote_path(path),
          file.error().payload());
      return std::move(file).error();
    }
    std::map<std::uint64_t, std::uint64_t> journal_max;
    auto replay = replay_journal(
        **file, path, active, [&](std::uint64_t seq, std::vector<JournalItem>& items) -> Status {
          // Counts skipped entries as well, so that no sequence number found in a journal is given
          // out again.
          max_seq = std::max(max_seq, seq);
          for (auto& item : items) {
            auto ks = find_by_id(item.keyspace);
            // With a persisted seqno of 40, entry 40 is skipped and entry 41 is replayed.
            if (!ks || seq <= ks->tree.persisted_seqno()) continue;  // gone, or already in tables
            // Only replayed entries are recorded. A sealed journal whose entries were all skipped
            // gets an empty map, so evict_journals() can remove it without waiting for a flush.
            journal_max[ks->id] = seq;
            if (item.clear) {
              if (auto s = ks->tree.clear_locked(seq); !s.ok()) return s;
              continue;
            }
            ks->tree.active_locked()->add(seq, item.type, item.key, item.value);
            // Keeps a long replay from growing one huge memtable. No flush is requested here
            // because the workers don't run yet; the end of recover() queues one for each tree
            // with sealed memtables.
            if (ks->tree.active_locked()->approximate_size() > ks->tree.options().max_memtable_size)
              ks->tree.rotate_locked();
          }
          return {};
        });
    if (!replay.ok()) return std::move(replay).error();
    if (!active) {
      // Entries of a sealed journal are flushed apart from the active journal's.
      meta_->tree.rotate_locked();
      {
        std::shared_lock lock(keyspaces_mu_);
        for (auto& [name, ks] : keyspaces_) ks->tree.rotate_locked();
      }
      sealed_journals_.push_back({journals[i], path, replay->valid_end, std::move(journal_max)});
      continue;
    }
    active_max_seq_ = std::move(journal_max);
    // Cut anything past the last complete batch, so stale bytes can never be read as batches.
    // The empty journal of a clean close gets its preallocation here, when writes go to it.
    if (replay->valid_end != replay->file_size || replay->file_size < kJournalPreallocation) {
      if (replay->torn_tail) log(LogLevel::Warn, kJournalTarget, "Truncating journal to {}", replay->valid_end);
      if (auto s = (*file)->truncate(replay->valid_end); !s.ok()) return s;
      // A full disk must not keep the store from opening: reads need no room, and writes
      // that find none fail on their own.
      if (auto s = (*file)->preallocate(kJournalPreallocation); !s.ok()) {
        log(LogLevel::Warn, kJournalTarget, "Failed to preallocate journal: {}", s.error().to_string());
        // A failed preallocation may have grown the file part of the way, so it is cut back again.
        if (auto t = (*file)->truncate(replay->valid_end); !t.ok()) return t;
      }
      if (auto s = (*file)->sync_all(); !s.ok()) return s;
    }
    // The writer takes over the file and continues at valid_end, right behind the last complete
    // batch.
    journal_ = std::make_unique<JournalWriter>(std::move(file).value(), path, journals[i],
                                               replay->valid_end);
  }
  if (!journal_) {
    std::uint64_t number = journals.empty() ? 0 : journals.back() + 1;
    auto journal = JournalWriter::create(*fs_, path_, number);
    if (!journal.ok()) return std::move(journal).error();
    journal_ = std::move(journal).value();
  }
  // Keyspaces whose records only reached the journal.
  if (auto s = open_recorded_keyspaces(); !s.ok()) return s;

  // Tables can hold newer entries than the journals that are left, since flushed journals are
  // removed. With 120 as the newest number in the journals and 150 in the tables, the next write
  // gets 151.
  max_seq = std::max(max_seq, meta_->tree.max_seqno());
  {
    std::shared_lock lock(keyspaces_mu_);
    for (auto& [name, ks] : keyspaces_) max_seq = std::max(max_seq, ks->tree.max_seqno());
  }
  next_seq_ = max_seq + 1;
  visible_seq_ = next_seq_;
  log(LogLevel::Debug, kTarget, "Database seqno is now {}", next_seq_);

  start_workers();
  // Replay may have left sealed memtables, and no later write is certain to ask for their flush.
  if (meta_->tree.sealed_count() > 0) request_flush(meta_);
  std::shared_lock lock(keyspaces_mu_);
  for (auto& [name, ks] : keyspaces_)
    if (ks->tree.sealed_count() > 0) request_flush(ks);
  return {};
}

// After a clean close the next open finds every entry in tables and an empty journal, so it
// replays nothing. Any failure here only costs the next open a replay: the journal stays.
void DbCore::flush_on_close() {
  // A poisoned store is not flushed; its journals stay for the next open to replay.
  if (poisoned()) return;
  std::vector<std::shared_ptr<KeyspaceImpl>> trees{meta_};
  {
    std::shared_lock lock(keyspaces_mu_);
    for (auto& [name, ks] : keyspaces_) trees.push_back(ks);
  }
  {
    std::lock_guard lock(journal_mu_);
    // With no entries recorded for any journal there is nothing to move into tables, so opening
    // and closing a store without writes starts no new journal.
    if (!journal_ || (active_max_seq_.empty() && sealed_journals_.empty())) return;
    if (auto s = journal_->persist(PersistMode::SyncAll); !s.ok()) return;
    for (auto& ks : trees) ks->tree.rotate_locked();
  }
  // Runs without journal_mu_, because the flush listener locks it and would otherwise wait for its
  // own thread.
  for (auto& ks : trees) {
    if (ks->deleted.load()) continue;
    if (auto s = ks->tree.flush_all(); !s.ok()) {
      log(LogLevel::Warn, kTarget, "flush on close failed, the journal is kept: {}", s.error().to_string());
      return;
    }
  }
  {
    std::lock_guard lock(journal_mu_);
    // Left unallocated: a closed store holds no empty 64 MiB journal.
    auto next = JournalWriter::create(*fs_, path_, journal_->number() + 1, /*preallocate=*/false);
    if (!next.ok()) return;
    // The old journal is listed as sealed and not deleted outright, so evict_journals() applies
    // its usual test and keeps the file if any entry is not in tables yet.
    sealed_journals_.push_back(
        {journal_->number(), journal_->path(), journal_->position(), std::move(active_max_seq_)});
    active_max_seq_.clear();
    journal_ = std::move(next).value();
  }
  evict_journals();
}

DbCore::~DbCore() {
  // The order matters: workers must be gone before the final flush and the journal's last sync,
  // and the store's lock is released last, so no other process opens the store while this one
  // still writes.
  stop_workers();
  flush_on_close();
  {
    std::lock_guard lock(journal_mu_);
    if (journal_) {
      log(LogLevel::Debug, kJournalTarget, "Dropping journal, trying to flush");
      // Runs whether or not the flush above succeeded, so entries that did not reach tables are
      // synced for a replay.
      if (auto s = journal_->persist(PersistMode::SyncAll); s.ok()) {
        log(LogLevel::Debug, kJournalTarget, "Flushed journal successfully");
        // A closed store keeps no preallocated room; the next open preallocates again.
        if (auto t = journal_->trim(); !t.ok())
          log(LogLevel::Warn, kJournalTarget, "Failed to trim journal: {}", t.error().to_string());
      } else {
        log(LogLevel::Error, kJournalTarget, "Flush error on drop: {}", s.error().to_string());
      }
    }
  }
  if (lock_) {
    log(LogLevel::Debug, kTarget, "Unlocking database lock");
    if (auto s = lock_->unlock(); !s.ok())
      log(LogLevel::Error, kTarget, "Failed to unlock database lock: {}", s.error().to_string());
  }
}

Result<std::shared_ptr<KeyspaceImpl>> DbCore::keyspace(
    std::string_view name, const std::function<KeyspaceOptions()>& make) {
  auto lookup = [&]() -> std::shared_ptr<KeyspaceImpl> {
    std::shared_lock lock(keyspaces_mu_);
    auto it = keyspaces_.find(name);
    return it == keyspaces_.end() ? nullptr : it->second;
  };
  if (auto ks = lookup()) return ks;
  std::lock_guard create_lock(create_mu_);
  // Looked up again under create_mu_, since another thread may have created the same name between
  // the first lookup and this lock.
  if (auto ks = lookup()) return ks;
  // Called only for a new keyspace, and with create_mu_ held, so the callback must not create
  // another keyspace itself.
  KeyspaceOptions options = make();
  // The id is used up even when a later step fails, so a second try in this run gets a new folder.
  std::uint64_t id = next_keyspace_id_++;
  auto ks = open_keyspace(std::string(name), id, options);
  if (!ks.ok()) return std::move(ks).error();
  // Makes the new folder's name durable before any record refers to it.
  if (auto s = fs_->sync_dir(path_ + "/keyspaces"); !s.ok()) return s.error();
  // Options first, the name record last: a keyspace is only found once all of it is written.
  for (const auto& [entry, value] : encode_options(options)) {
    if (auto s = write(meta_, ValueType::Value, meta_option_key(id, entry), value); !s.ok())
      return s.error();
  }
  std::string id_bytes;
  put_u64(id_bytes, id);
  if (auto s = write(meta_, ValueType::Value, meta_name_key(name), id_bytes); !s.ok())
    return s.error();
  // Write the records to a table now, so every later open knows the keyspace before it
  // replays the journal.
  {
    // Sealing needs the lock that writers hold. It is released before flush_all(), so other
    // keyspaces can be written to during the disk work.
    std::lock_guard jlock(journal_mu_);
    meta_->tree.rotate_locked();
  }
  if (auto s = meta_->tree.flush_all(); !s.ok()) return s.error();
  std::unique_lock lock(keyspaces_mu_);
  // Until here neither the lookup nor find_by_id() knows the keyspace, and no caller has a handle
  // to write to it.
  keyspaces_.emplace(std::string(name), *ks);
  return std::move(ks).value();
}

// Nothing sets the flag back, so writes, clears and persists are refused until the store is opened
// anew. The reason is not stored; callers log the cause themselves.
void DbCore::poison(std::string_view why) {
  (void)why;
  poisoned_.store(true, std::memory_order_release);
}

Status DbCore::append_locked(KeyspaceImpl& ks, ValueType type, std::string_view key,
                             std::string_view value, bool* rotated) {
  // Checked under the lock, so a writer that waited behind a failing one sees the poison before it
  // appends.
  if (poisoned()) return Error(ErrorKind::Poisoned);
  std::uint64_t seq = next_seq_++;
  journal_->append_item(seq, ks.id, type, key, value, config_.journal_compression,
                        config_.journal_compression_threshold);
  if (!ks.tree.options().manual_journal_persist || journal_->buffered() > kManualFlushThreshold) {
    if (auto s = journal_->persist(PersistMode::Buffer); !s.ok()) {
      log(LogLevel::Error, kJournalTarget,
          "persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
          s.error().to_string());
      // The entry is kept out of the memtable, and poisoning stops later entries from being
      // appended behind one that may be cut short.
      poison("journal write");
      return s;
    }
  }
  ks.tree.active_locked()->add(seq, type, key, value);
  active_max_seq_[ks.id] = seq;
  // Moves only after the memtable holds the entry. The release store pairs with the acquire load
  // in visible_seqno(), so a reader whose snapshot covers the entry also finds it. The value is
  // one past the newest entry: after entry 41 it is 42.
  visible_seq_.store(seq + 1, std::memory_order_release);
  if (ks.tree.active_locked()->approximate_size() > ks.tree.options().max_memtable_size) {
    *rotated = ks.tree.rotate_locked();
    (void)maybe_rotate_journal_locked();  // a failure poisons the store; the write itself stands
  }
  return {};
}

Status DbCore::write(const std::shared_ptr<KeyspaceImpl>& ks, ValueType type,
                     std::string_view key, std::string_view value) {
  if (ks->deleted.load()) return Error(ErrorKind::KeyspaceDeleted);
  if (key.empty()) return Error(ErrorKind::InvalidKey, "key may not be empty");
  if (key.size() > Keyspace::kMaxKeyLength)
    return Error(ErrorKind::InvalidKey, "keys can be 65535 bytes in length");
  // Leaves 64 bytes below the 32-bit maximum: 4,294,967,231 bytes pass, one more does not.
  if (value.size() > 0xffffffffu - 64) return Error(ErrorKind::Io, "value too large");
  bool rotated = false;
  {
    std::lock_guard lock(journal_mu_);
    if (auto s = append_locked(*ks, type, key, value, &rotated); !s.ok()) return s;
  }
  // Done after journal_mu_ is released: enqueue() may wait for a worker to make room, and that
  // worker may need the lock.
  if (rotated) request_flush(ks);
  // The write has already succeeded; this only slows the caller down.
  backpressure(*ks);
  return {};
}

// Requires journal_mu_. Runs after a memtable was sealed on the write path and on each Rotate
// message, not after each write, so the journal can grow past the threshold before it is checked.
Status DbCore::maybe_rotate_journal_locked() {
  if (auto s = journal_->persist(PersistMode::Buffer); !s.ok()) {
    log(LogLevel::Error, kJournalTarget,
        "persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
        s.error().to_string());
    poison("journal write");
    return s;
  }
  if (journal_->position() <= kJournalSealThreshold) return {};
  log(LogLevel::Info, kJournalTarget, "Sealing active journal at {}, len={}B",
      quote_path(journal_->path()), journal_->position());
  // A later SyncAll persist only reaches the new journal, so this one is made durable now.
  if (auto s = journal_->persist(PersistMode::SyncAll); !s.ok()) {
    poison("journal sync");
    return s;
  }
  auto next = JournalWriter::create(*fs_, path_, journal_->number() + 1);
  if (!next.ok()) {
    poison("journal create");
    return std::move(next).error();
  }
  sealed_journals_.push_back(
      {journal_->number(), journal_->path(), journal_->position(), std::move(active_max_seq_)});
  // A moved-from map has unspecified contents, so it is emptied before the new journal uses it.
  active_max_seq_.clear();
  journal_ = std::move(next).value();
  log(LogLevel::Info, kJournalTarget, "Rotating active journal to {}", quote_path(journal_->path()));

  std::uint64_t total = 0;
  for (auto& j : sealed_journals_) total += j.size;
  // Only sealed journals count towards the limit. The keyspaces that hold back the oldest one are
  // asked to rotate: if it records seq 90 for a keyspace persisted up to 80, that keyspace is
  // queued, while one persisted up to 90 is passed over. The flushes that follow let the journal
  // be removed.
  if (total >= config_.max_journaling_size) {
    for (auto& [id, seq] : sealed_journals_.front().max_seq) {
      auto ks = find_by_id(id);
      if (!ks || ks->tree.persisted_seqno() >= seq) continue;
      log(LogLevel::Debug, kJournalTarget, "Rotating {} to try to reduce journal size",
          ks->name.empty() ? "<meta>" : ks->name);
      enqueue({WorkerMessage::Rotate, ks});
    }
  }
  return {};
}

// Slows or stops a writer while workers catch up, going by the tree's level 0 count and then its
// sealed memtables. Below 20 and 4 it returns at once.
void DbCore::backpressure(KeyspaceImpl& ks) {
  std::size_t runs = ks.tree.l0_count();
  if (runs >= 20) {
    if (runs < 30) {
      // The spin grows with the backlog: no rounds at 20, 50,000 at 25 and 90,000 at 29. The empty
      // asm statement keeps the compiler from dropping the loop.
      for (std::size_t i = 0; i < runs * 10'000 - 200'000; ++i) asm volatile("" ::: "memory");
    }
    // From 30 on the writer sleeps until the count falls. It gives up when the store is poisoned
    // or compaction keeps failing, as the count might then never fall.
    while (ks.tree.l0_count() >= 30 && !poisoned() && !ks.tree.compact_failing())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stop waiting when the flush keeps failing: the data stays in memory and in the journal.
  while (ks.tree.sealed_count() >= 4 && !poisoned() && !ks.tree.flush_failing()) {
    log(LogLevel::Debug, kTarget, "Halting writes because we have 4+ sealed memtables in {} queued up",
        ks.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Status DbCore::clear(KeyspaceImpl& ks) {
  if (ks.deleted.load()) return Error(ErrorKind::KeyspaceDeleted);
  std::lock_guard lock(journal_mu_);
  if (poisoned()) return Error(ErrorKind::Poisoned);
  std::uint64_t seq = next_seq_++;
  journal_->append_clear(seq, ks.id);
  if (!ks.tree.options().manual_journal_persist) {
    if (auto s = journal_->persist(PersistMode::Buffer); !s.ok()) {
      log(LogLevel::Error, kJournalTarget,
          "persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
          s.error().to_string());
      poison("journal write");
      return s;
    }
  }
  // The clear has been handed to the journal by now, so its number is recorded and made visible
  // even if the tree reports an error, which is then returned.
  Status s = ks.tree.clear_locked(seq);
  active_max_seq_[ks.id] = seq;
  visible_seq_.store(seq + 1, std::memory_order_release);
  return s;
}

Status DbCore::persist(PersistMode mode) {
  if (poisoned()) return Error(ErrorKind::Poisoned);
  // The journal is shared, so this covers the entries of every keyspace in the active one.
  // Journals sealed earlier were synced when they were sealed.
  std::lock_guard lock(journal_mu_);
  log(LogLevel::Trace, kJournalTarget, "Persisting journal at {} with mode={}",
      quote_path(journal_->path()), mode_name(mode));
  if (auto s = journal_->persist(mode); !s.ok()) {
    log(LogLevel::Error, kJournalTarget,
        "flush failed, which is a FATAL, and possibly hardware-related, failure: {}",
        s.error().to_string());
    poison("journal persist");
    // The caller gets Poisoned, as later calls will; the underlying error appears only in the log.
    return Error(ErrorKind::Poisoned);
  }
  return {};
}

// Removes each sealed journal whose recorded entries are all in tables. One with {1: 50, 2: 70}
// goes once keyspace 1 is persisted up to 50 and keyspace 2 up to 70. Unknown or deleted keyspaces
// hold nothing back. Each journal is judged alone, so a newer one can go before an older one.
void DbCore::evict_journals() {
  std::lock_guard lock(journal_mu_);
  for (auto it = sealed_journals_.begin(); it != sealed_journals_.end();) {
    bool flushed = true;
    for (auto& [id, seq] : it->max_seq) {
      auto ks = find_by_id(id);
      if (ks && !ks->deleted.load() && ks->tree.persisted_seqno() < seq) {
        flushed = false;
        break;
      }
    }
    if (!flushed) {
      ++it;
      continue;
    }
    log(LogLevel::Debug, kJournalTarget, "Removing fully flushed journal at {}", quote_path(it->path));
    if (auto s = fs_->remove(it->path); !s.ok()) {
      log(LogLevel::Warn, kJournalTarget, "Failed to remove journal at {}: {}", quote_path(it->path),
          s.error().to_string());
      // The journal stays listed, so a later call tries the removal again.
      ++it;
      continue;
    }
    it = sealed_journals_.erase(it);
  }
}

void DbCore::start_workers() {
  // A setting of 0 still starts one thread, since queued messages are handled nowhere else.
  std::size_t n = std::max<std::size_t>(1, config_.worker_threads);
  log(LogLevel::Debug, kWorkerTarget, "Starting worker pool with {} threads", n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { worker_loop(); });
}

void DbCore::stop_workers() {
  // One Close for each thread, as a worker leaves after taking one. They go to the back of the
  // queue, so messages queued earlier are taken first.
  for (std::size_t i = 0; i < workers_.size(); ++i) enqueue({WorkerMessage::Close, nullptr});
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void DbCore::enqueue(WorkerMessage msg) {
  std::unique_lock lock(queue_mu_);
  // Workers never wait for room: they are the ones that make it.
  if (!t_is_worker) idle_cv_.wait(lock, [&] { return queue_.size() < kQueueCapacity; });
  queue_.push_back(std::move(msg));
  queue_cv_.notify_one();
}

void DbCore::request_flush(const std::shared_ptr<KeyspaceImpl>& ks) {
  // Only the caller that turns the flag on queues a message, so several rotations before a worker
  // gets to it lead to one flush.
  if (!ks->flush_queued.exchange(true)) enqueue({WorkerMessage::Flush, ks});
}

void DbCore::request_compact(const std::shared_ptr<KeyspaceImpl>& ks) {
  if (!ks->compact_queued.exchange(true)) enqueue({WorkerMessage::Compact, ks});
}

void DbCore::wait_until_idle() {
  std::unique_lock lock(queue_mu_);
  // Returns at once when there are no workers, since nothing would ever empty the queue.
  idle_cv_.wait(lock, [&] { return (queue_.empty() && busy_ == 0) || workers_.empty(); });
}

void DbCore::worker_loop() {
  t_is_worker = true;
  while (true) {
    WorkerMessage msg;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return !queue_.empty(); });
      msg = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the lock that guards the pop, so wait_until_idle() never finds an empty queue
      // and busy_ at 0 while a message is in hand. Follow-up work is queued before busy_ drops, so
      // a flush and the compaction it requests count as one busy stretch.
      ++busy_;
    }
    idle_cv_.notify_all();
    bool close = msg.kind == WorkerMessage::Close;
    if (!close) {
      // An exception leaving a thread's function would end the process; here it poisons the store
      // and the worker goes on.
      try {
        handle(msg);
      } catch (const std::exception& e) {
        log(LogLevel::Error, kWorkerTarget,
            "Worker thread failed, the database is poisoned: {}", e.what());
        poison("worker");
      }
    }
    {
      std::lock_guard lock(queue_mu_);
      --busy_;
    }
    idle_cv_.notify_all();
    if (close) return;
  }
}

void DbCore::handle(const WorkerMessage& msg) {
  auto& ks = msg.keyspace;
  std::string name = ks->name.empty() ? "<meta>" : ks->name;
  switch (msg.kind) {
    case WorkerMessage::Rotate: {
      bool rotated;
      {
        std::lock_guard lock(journal_mu_);
        rotated = ks->tree.rotate_locked();
        (void)maybe_rotate_journal_locked();
      }
      if (rotated) request_flush(ks);
      break;
    }
    case WorkerMessage::Flush: {
      // Reset before the work, so a memtable sealed while flush_all() runs can queue another
      // flush. Reset afterwards, that request could be lost.
      ks->flush_queued = false;
      log(LogLevel::Debug, kWorkerTarget, "Flushing keyspace {}", name);
      if (auto s = ks->tree.flush_all(); !s.ok()) {
        log(LogLevel::Error, kWorkerTarget, "Flush failed: {}", s.error().to_string());
        // A failed flush does not poison the store, but it skips the compaction request and the
        // eviction.
        break;
      }
      log(LogLevel::Debug, kWorkerTarget, "Flush completed");
      request_compact(ks);
      evict_journals();
      break;
    }
    case WorkerMessage::Compact: {
      ks->compact_queued = false;
      log(LogLevel::Debug, kWorkerTarget, "Compacting keyspace {}", name);
      if (auto s = ks->tree.compact(); !s.ok())
        log(LogLevel::Error, kWorkerTarget, "Compaction failed: {}", s.error().to_string());
      // Compaction also flushes between its tables.
      evict_journals();
      break;
    }
    case WorkerMessage::Close: break;
  }
}

}  // namespace varnel
