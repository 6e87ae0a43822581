// A named, ordered map inside a store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/config.h"
#include "varnel/error.h"
#include "varnel/iterator.h"

namespace varnel {

class KeyspaceImpl;
class DatabaseHandle;

// A shared handle: copies refer to the same keyspace, and a live handle keeps its store open.
// Every method may be called from any thread.
class Keyspace {
 public:
  inline static constexpr std::size_t kMaxKeyLength = 65'535;

  // Writes `value` under `key`, replacing any earlier value. The write is in the journal and
  // handed to the OS when this returns (unless manual_journal_persist); durable after a
  // `Database::persist(PersistMode::SyncAll)`.
  // Errors: InvalidKey for a key outside 1 to 65,535 bytes, Poisoned, KeyspaceDeleted, Io.
  Status insert(std::string_view key, std::string_view value);
  // Deletes `key` (writes a tombstone). Same errors as insert.
  Status remove(std::string_view key);
  // Newest stored entry for the key; no snapshot.
  Result<std::optional<std::string>> get(std::string_view key) const;
  Result<bool> contains_key(std::string_view key) const;
  // A snapshot iterator over all entries.
  Iterator iter() const;
  // Like iter(), but a block that cannot be read is skipped and recorded in `damage` instead
  // of ending the iteration: every readable entry is yielded.
  Iterator iter_salvaging(std::shared_ptr<DamageLog> damage) const;
  // Removes every entry; the keyspace keeps its id and options.
  Status clear();
  // Asks the workers to seal the active memtable and write it to a table; returns at once. A
  // writer done with a large batch calls it so that the table is written while it does other
  // work, not when the store closes.
  void rotate_memtable();

  const std::string& name() const;
  std::uint64_t id() const;
  const KeyspaceOptions& options() const;  // the persisted options

  // Diagnostics: number of sealed memtables waiting for a flush, tables per level.
  std::size_t sealed_memtable_count() const;
  std::vector<std::size_t> table_counts() const;

  Keyspace(std::shared_ptr<DatabaseHandle> db, std::shared_ptr<KeyspaceImpl> impl);

 private:
  std::shared_ptr<DatabaseHandle> db_;
  std::shared_ptr<KeyspaceImpl> impl_;
};

}  // namespace varnel
