// An open store: open or create, keyspaces, persist.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "varnel/config.h"
#include "varnel/error.h"
#include "varnel/keyspace.h"

namespace varnel {

// In this order: Buffer writes the journal's in-process buffer to the OS; SyncData does that,
// then fdatasync; SyncAll does that, then fsync.
enum class PersistMode { Buffer, SyncData, SyncAll };

class DatabaseHandle;

// A shared handle to one open store directory. Copies share the store; it closes (workers
// stopped, journal persisted with SyncAll, directory lock released) when the last Database
// or Keyspace handle goes away. Every method may be called from any thread.
class Database {
 public:
  // Recovers the store at config.path, or creates it when the directory holds no `version`.
  // Errors: Locked (another open holds it), InvalidVersion, JournalRecovery, Io, Storage...
  static Result<Database> open(Config config);

  // The keyspace named `name` (1 to 255 bytes; anything else is a programming error and
  // aborts). `make_options` is called only when the keyspace does not exist yet.
  Result<Keyspace> keyspace(std::string_view name,
                            const std::function<KeyspaceOptions()>& make_options);
  Result<Keyspace> keyspace(std::string_view name) {
    return keyspace(name, [] { return KeyspaceOptions{}; });
  }

  // Errors: Poisoned (also after this persist failed; the store then refuses writes).
  Status persist(PersistMode mode);

  bool is_poisoned() const;
  const std::string& path() const;
  // Test and benchmark hook: blocks until the workers have no queued or running work.
  void wait_until_idle();

  explicit Database(std::shared_ptr<DatabaseHandle> handle);

 private:
  std::shared_ptr<DatabaseHandle> handle_;
};

}  // namespace varnel
