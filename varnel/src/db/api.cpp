// Public handles: Database, Keyspace and Iterator over the internal store.
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "db/db_core.h"
#include "db/db_iter.h"
#include "varnel/database.h"

namespace varnel {

// Connects the public handles to the internal store. A Database and the keyspaces it hands out
// share one DatabaseHandle. Writes, clears and rotations go through DbCore, which orders them,
// while reads go straight to the keyspace's tree, with a sequence number from DbCore as the
// snapshot for iterators.
Result<Database> Database::open(Config config) {
  auto core = DbCore::open(std::move(config));
  if (!core.ok()) return std::move(core).error();
  return Database(std::make_shared<DatabaseHandle>(std::move(core).value()));
}

Database::Database(std::shared_ptr<DatabaseHandle> handle) : handle_(std::move(handle)) {}

Result<Keyspace> Database::keyspace(std::string_view name,
                                    const std::function<KeyspaceOptions()>& make_options) {
  // Names of 1 to 255 bytes pass. Any other length ends the process instead of returning an error,
  // in release builds too, since this does not depend on NDEBUG. The empty name belongs to the
  // meta keyspace.
  if (name.empty() || name.size() > 255) {
    std::fprintf(stderr, "assertion failed: is_valid_keyspace_name(name)\n");
    std::abort();
  }
  auto ks = handle_->core->keyspace(name, make_options);
  if (!ks.ok()) return std::move(ks).error();
  // The keyspace takes a share of the database handle, so it stays usable after the Database
  // object is gone.
  return Keyspace(handle_, std::move(ks).value());
}

Status Database::persist(PersistMode mode) { return handle_->core->persist(mode); }
bool Database::is_poisoned() const { return handle_->core->poisoned(); }
const std::string& Database::path() const { return handle_->core->path(); }
void Database::wait_until_idle() { handle_->core->wait_until_idle(); }

Keyspace::Keyspace(std::shared_ptr<DatabaseHandle> db, std::shared_ptr<KeyspaceImpl> impl)
    : db_(std::move(db)), impl_(std::move(impl)) {}

Status Keyspace::insert(std::string_view key, std::string_view value) {
  return db_->core->write(impl_, ValueType::Value, key, value);
}

Status Keyspace::remove(std::string_view key) {
  // A removal is a write of its own: it makes no lookup, so removing an absent key still uses a
  // sequence number and a journal entry.
  return db_->core->write(impl_, ValueType::Tombstone, key, {});
}

Result<std::optional<std::string>> Keyspace::get(std::string_view key) const {
  return impl_->tree.get(key);
}

Result<bool> Keyspace::contains_key(std::string_view key) const {
  auto v = impl_->tree.get(key);
  if (!v.ok()) return std::move(v).error();
  // A failed read was returned above, so false means only that no value was found.
  return v->has_value();
}

Iterator Keyspace::iter() const {
  // The snapshot is taken before the view of the tree: anything added in between is newer
  // than the snapshot and filtered out.
  std::uint64_t snapshot = db_->core->visible_seqno();
  return Iterator(std::make_unique<Iterator::Impl>(impl_->tree.make_iter(), snapshot, db_));
}

Iterator Keyspace::iter_salvaging(std::shared_ptr<DamageLog> damage) const {
  std::uint64_t snapshot = db_->core->visible_seqno();
  return Iterator(std::make_unique<Iterator::Impl>(impl_->tree.make_iter(std::move(damage)), snapshot, db_));
}

Status Keyspace::clear() { return db_->core->clear(*impl_); }

// Only queues the request. A worker seals the memtable later, so sealed_memtable_count() may not
// change yet when this returns.
void Keyspace::rotate_memtable() { db_->core->request_rotate(impl_); }

const std::string& Keyspace::name() const { return impl_->name; }
std::uint64_t Keyspace::id() const { return impl_->id; }
const KeyspaceOptions& Keyspace::options() const { return impl_->tree.options(); }
std::size_t Keyspace::sealed_memtable_count() const { return impl_->tree.sealed_count(); }
std::vector<std::size_t> Keyspace::table_counts() const { return impl_->tree.table_counts(); }

Iterator::Iterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, because unique_ptr needs that to delete it.
Iterator::Iterator(Iterator&&) noexcept = default;
Iterator& Iterator::operator=(Iterator&&) noexcept = default;
Iterator::~Iterator() = default;
bool Iterator::valid() const { return impl_->valid(); }
void Iterator::next() { impl_->next(); }
std::string_view Iterator::key() const { return impl_->key(); }
std::string_view Iterator::value() const { return impl_->value(); }
const Status& Iterator::status() const { return impl_->status(); }

}  // namespace varnel
