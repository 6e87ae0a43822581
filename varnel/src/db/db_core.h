// The open store: journal, keyspaces, recovery, background workers, poisoning.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "table/block_cache.h"
#include "tree/tree.h"
#include "varnel/database.h"

namespace varnel {

// Declares the open store and what it shares with the public handles and its workers. DbCore owns
// the journal, the block cache, the keyspace registry and the threads; each KeyspaceImpl joins one
// tree to its state flags, and a WorkerMessage carries it to a worker. Where locks nest, they are
// taken in the order create_mu_, journal_mu_, keyspaces_mu_, queue_mu_, and new code has to keep
// to that.
class DbCore;

// Held through shared pointers by the registry, public handles and queued messages, so it outlives
// a message that still refers to it.
class KeyspaceImpl {
 public:
  KeyspaceImpl(DbCore* db, std::string name, std::uint64_t id, std::string dir,
               KeyspaceOptions options, std::shared_ptr<FileSystem> fs, BlockCache* cache)
      : db(db), name(std::move(name)), id(id), tree(std::move(dir), std::move(options), std::move(fs), cache) {}
  DbCore* db;
  const std::string name;
  const std::uint64_t id;
  Tree tree;
  // Once set, writes and clears are refused, and its entries no longer keep sealed journals from
  // being removed.
  std::atomic<bool> deleted{false};
  // True while a Flush message waits in the queue; the worker clears it before it starts flushing.
  std::atomic<bool> flush_queued{false};
  std::atomic<bool> compact_queued{false};
};

struct WorkerMessage {
  enum Kind { Flush, Compact, Rotate, Close } kind;
  // Null only for Close, which worker_loop() deals with before handle() would use the pointer.
  std::shared_ptr<KeyspaceImpl> keyspace;
};

class DbCore {
 public:
  static Result<std::unique_ptr<DbCore>> open(Config config);
  ~DbCore();

  Result<std::shared_ptr<KeyspaceImpl>> keyspace(std::string_view name,
                                                 const std::function<KeyspaceOptions()>& make);
  Status write(const std::shared_ptr<KeyspaceImpl>& ks, ValueType type, std::string_view key, std::string_view value);
  Status clear(KeyspaceImpl& ks);
  Status persist(PersistMode mode);
  void request_rotate(const std::shared_ptr<KeyspaceImpl>& ks) { enqueue({WorkerMessage::Rotate, ks}); }
  std::uint64_t visible_seqno() const { return visible_seq_.load(std::memory_order_acquire); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void wait_until_idle();
  const std::string& path() const { return path_; }

 private:
  struct SealedJournal {
    std::uint64_t number;
    std::string path;
    // Bytes of journal data, without preallocated room; summed against max_journaling_size.
    std::uint64_t size;
    std::map<std::uint64_t, std::uint64_t> max_seq;  // keyspace id -> newest entry in it
  };

  explicit DbCore(Config config);
  Status create();
  Status recover();
  Status take_lock();
  Status open_meta();
  Status open_recorded_keyspaces();
  Result<std::shared_ptr<KeyspaceImpl>> open_keyspace(std::string name, std::uint64_t id,
                                                      KeyspaceOptions options);
  std::string keyspace_dir(std::uint64_t id) const;
  std::string damaged_dir(std::uint64_t id) const;
  std::shared_ptr<KeyspaceImpl> find_by_id(std::uint64_t id);

  // Requires: journal_mu_.
  Status append_locked(KeyspaceImpl& ks, ValueType type, std::string_view key,
                       std::string_view value, bool* rotated);
  void poison(std::string_view why);
  Status maybe_rotate_journal_locked();
  void backpressure(KeyspaceImpl& ks);
  void evict_journals();
  void flush_on_close();

  void start_workers();
  void stop_workers();
  void enqueue(WorkerMessage msg);
  void request_flush(const std::shared_ptr<KeyspaceImpl>& ks);
  void request_compact(const std::shared_ptr<KeyspaceImpl>& ks);
  void worker_loop();
  void handle(const WorkerMessage& msg);

  Config config_;
  std::shared_ptr<FileSystem> fs_;
  std::string path_;
  // Held from create() or recover() until the destructor has finished with the journal.
  std::unique_ptr<FileLock> lock_;
  // The trees get a plain pointer to it. It is declared before the keyspaces, so it is destroyed
  // after the registry lets go of them.
  std::unique_ptr<BlockCache> cache_;

  // Journal writer lock: serializes every write and clear of every keyspace.
  std::mutex journal_mu_;
  std::unique_ptr<JournalWriter> journal_;                // Guarded by journal_mu_.
  std::map<std::uint64_t, std::uint64_t> active_max_seq_;  // Guarded by journal_mu_.
  std::vector<SealedJournal> sealed_journals_;             // Guarded by journal_mu_; oldest first.
  std::uint64_t next_seq_ = 1;                             // Guarded by journal_mu_.
  // One past the newest visible entry. Snapshots read it without a lock, which next_seq_ does not
  // allow.
  std::atomic<std::uint64_t> visible_seq_{1};
  std::atomic<bool> poisoned_{false};

  // Guards keyspaces_: shared for lookups, exclusive for adding.
  mutable std::shared_mutex keyspaces_mu_;
  std::map<std::string, std::shared_ptr<KeyspaceImpl>, std::less<>> keyspaces_;
  // Set once while the store opens and not replaced afterwards, so it is read without a lock.
  std::shared_ptr<KeyspaceImpl> meta_;
  std::mutex create_mu_;                // serializes keyspace creation
  std::uint64_t next_keyspace_id_ = 1;  // Guarded by create_mu_.

  // Guards queue_ and busy_, which wait_until_idle() has to see together.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  // Serves two kinds of waiters, producers waiting for room and wait_until_idle(), so workers
  // notify all of them; waking one could reach the wrong kind.
  std::condition_variable idle_cv_;
  std::deque<WorkerMessage> queue_;
  // Messages taken from the queue but not finished.
  std::size_t busy_ = 0;
  std::vector<std::thread> workers_;
};

// What a Database handle shares: the store closes when the last one goes.
class DatabaseHandle {
 public:
  explicit DatabaseHandle(std::unique_ptr<DbCore> core) : core(std::move(core)) {}
  std::unique_ptr<DbCore> core;
};

}  // namespace varnel
