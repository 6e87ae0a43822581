// Post database: the key-value store, the search index and the attachments of one directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "db/document.h"
#include "db/highlight.h"

namespace scrivel {
class Query;
}

namespace korvane::db {

// Defined in db/stored_post.h.
struct StoredPost;
class DatabaseInserter;

inline constexpr std::uint32_t kDbVersion = 1;
// Bumped when the index must be rebuilt from the stored records: 2 added relevance bounds to
// the postings.
inline constexpr std::uint32_t kIndexVersion = 2;

// The record in korvane.json.
struct Meta {
  std::uint32_t db_version = kDbVersion;
  std::uint32_t index_version = kIndexVersion;
  bool operator==(const Meta&) const = default;
};

// Why Database::open failed. Start-up branches on kind() for its recovery dialogue.
class DatabaseOpenError {
 public:
  enum class Kind { Locked, Incompatible, Other };

  static DatabaseOpenError locked();
  static DatabaseOpenError incompatible(std::string message);
  static DatabaseOpenError other(Error error);

  Kind kind() const { return kind_; }
  // Incompatible: its message. Other: the error. Locked: an empty error.
  const Error& error() const { return error_; }
  // "DB LOCKED", "INCOMPATIBLE: <message>" or "ERROR: <message>".
  std::string display() const;

 private:
  DatabaseOpenError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  Error error_;
};

// One page of a search: the total of matches and the page's posts, rebuilt from their stored
// records. Callers show them with write_web_repr (db/web_repr.h).
struct SearchResult {
  std::uint32_t total = 0;
  std::vector<IndexedPost> posts;
  // Per post, where the query's terms lie in its shown texts (all empty for an empty query).
  std::vector<Highlights> highlights;
};

// How a search page is ordered. Relevance is BM25 over the searched fields, `word^2` boosts
// included; an empty query has no relevance and comes newest first.
enum class SearchOrder { Newest, Oldest, MostAttachments, FewestAttachments, Relevance };

// Matching posts of one UTC day (YYYYMMDD) per source type.
struct DayCount {
  std::uint32_t time = 0;
  std::uint32_t twitter = 0;
  std::uint32_t activitystreams = 0;
  bool operator==(const DayCount&) const = default;
};
nlohmann::ordered_json to_json(const DayCount& day);  // {"time", "twitter", "activitystreams"}

// What Database::inspect walks for: posts of `source_type` go to `sink` (one JSON line each,
// newline included); their attachment names are appended to `attachments`.
struct InspectContext {
  SourceType source_type;
  // An error returned here ends the inspection with that error.
  std::function<Result<void>(std::string_view line)> sink;
  std::vector<std::string>* attachments = nullptr;
};

// The open post database. Not thread-safe: every user goes through DatabaseHandle's mutex and
// holds it for a whole operation. Movable; closes the index and the store when destroyed.
class Database {
 public:
  class OpenResult;

  // Opens or creates the database in `path`, re-creating and rebuilding the index when it
  // cannot be opened or is outdated.
  static OpenResult open(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  const std::filesystem::path& path() const;
  const std::filesystem::path& attachments_dir() const;
  const Meta& meta() const;

  // Empties the "posts" keyspace, the index and the attachments. korvane.json stays.
  Result<void> clear();
  // Bytes of all files below the database directory.
  Result<std::uint64_t> get_size() const;
  // The write side; creates the attachments directory first when it is missing.
  Result<DatabaseInserter> inserter();
  // Throws the index's documents away and rebuilds them from the stored records.
  Result<void> rebuild_index();

  // The query text rewritten (see rewrite_query) and parsed; the empty text matches everything.
  Result<scrivel::Query> parse_query(std::string_view query) const;

  // Ranked page of matches. Order: by "timeu" unless `by_attachments`, newest/most first
  // unless `ascending`. Requires: limit >= 1.
  Result<SearchResult> search(std::string_view query, std::uint64_t offset, std::uint64_t limit,
                              bool by_attachments = false, bool ascending = false);
  Result<SearchResult> search(std::string_view query, std::uint64_t offset, std::uint64_t limit,
                              SearchOrder order);
  // Matching posts per day, ascending by day; days without matches are absent.
  Result<std::vector<DayCount>> query_counts(std::string_view query);
  // Walks every indexed post, in index order; see InspectContext.
  Result<void> inspect(const InspectContext& context);

  Result<StoredPost> get_post_by_url(std::string_view url);
  // The bytes stored for (source type name, attachment name); the name is used verbatim.
  Result<std::string> get_attachment(std::string_view source_type, std::string_view name) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class [[nodiscard]] Database::OpenResult {
 public:
  OpenResult(Database db) : v_(std::move(db)) {}                 // NOLINT: implicit by design
  OpenResult(DatabaseOpenError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Database& value() & { return std::get<0>(v_); }
  Database&& value() && { return std::get<0>(std::move(v_)); }
  const DatabaseOpenError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Database, DatabaseOpenError> v_;
};

// Removes a directory of the pre-v0.17 layout (top-level meta.json) and leaves an empty one.
// A current-layout directory is left untouched.
Result<void> erase_db_dir(const std::filesystem::path& path);

inline Result<void> rebuild_index(Database& db) { return db.rebuild_index(); }

// The program's one open database behind one lock. Lock `mutex` for each whole operation.
struct DatabaseHandle {
  explicit DatabaseHandle(Database database) : db(std::move(database)) {}
  std::mutex mutex;
  Database db;
};
using SharedDatabase = std::shared_ptr<DatabaseHandle>;

inline SharedDatabase make_shared_database(Database db) {
  return std::make_shared<DatabaseHandle>(std::move(db));
}

}  // namespace korvane::db
