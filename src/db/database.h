// Post database: the key-value store, the search index and the attachments of one directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


#include "common/error.h"
#include "db/document.h"
#include "db/highlight.h"

namespace scrivel {
class Query;
class Searcher;
}

namespace korvane::db {

// Defined in db/stored_post.h.
struct StoredPost;
class DatabaseInserter;

inline constexpr std::uint32_t kDbVersion = 1;
// Raised whenever the index's format, schema or text analysis changes: an index of an older
// version is rebuilt from the stored posts on open. 2: checked blocks and relevance bounds in
// the postings; words in CJK script, accent folding, author handles, tag and mention fields,
// the boost flag on retweets. 3: the reply_to field, the hosts of linked pages ("site"), likes
// and bookmarks with the "liked" field. 4: single CJK characters as terms (a run takes one
// position per character), fullwidth and halfwidth forms folded, the post's language and
// the stemmed forms of its texts. 5: the time's precision; no time fields for an unknown time.
inline constexpr std::uint32_t kIndexVersion = 5;

// The record in korvane.json.
struct Meta {
  std::uint32_t db_version = kDbVersion;
  std::uint32_t index_version = kIndexVersion;
  bool operator==(const Meta&) const = default;
};

// Why Database::open failed. Start-up branches on kind() for its recovery dialogue: only a
// store that cannot be opened (Store) or is of another version (Incompatible) is worth
// offering to erase; the index is never a reason, as it is rebuilt from the store.
class DatabaseOpenError {
 public:
  enum class Kind { Locked, Incompatible, Store, Other };

  static DatabaseOpenError locked();
  static DatabaseOpenError incompatible(std::string message);
  static DatabaseOpenError other(Error error);
  // The store's files could not be opened: `cause` says why in the user's terms (the disk is
  // full, permission denied, damaged files), `error` has the store's own message.
  static DatabaseOpenError store(std::string cause, Error error);

  Kind kind() const { return kind_; }
  // Incompatible: its message. Store, Other: the error. Locked: an empty error.
  const Error& error() const { return error_; }
  // Store: what failed, in a few plain words; empty for the other kinds.
  const std::string& cause() const { return cause_; }
  // "DB LOCKED", "INCOMPATIBLE: <message>", "STORE: <cause>: <message>" or "ERROR: <message>".
  std::string display() const;

 private:
  DatabaseOpenError(Kind kind, Error error, std::string cause = {})
      : kind_(kind), error_(std::move(error)), cause_(std::move(cause)) {}
  Kind kind_;
  Error error_;
  std::string cause_;
};

// One page of a search: the total of matches and the page's posts, rebuilt from their stored
// records. Callers show them with write_web_repr (db/web_repr.h).
struct SearchResult {
  std::uint32_t total = 0;
  std::vector<IndexedPost> posts;
  // Matches on the page whose stored record could not be read (damaged, or refused): left
  // out of `posts`, counted here so callers can say so.
  std::uint32_t unreadable = 0;
  // Per post, where the query's terms lie in its shown texts (all empty for an empty query).
  std::vector<Highlights> highlights;
  // Per post, the replies to it in the database.
  std::vector<std::uint32_t> replies;
  // The query with its words that the index barely has replaced by near words it has often
  // ("cofee" by "coffee"); empty when every word is as found as its neighbours. First pages
  // only.
  std::string did_you_mean;
};

// What a rebuild of the index did: posts indexed, and stored records that could not be read
// and were left out (each logged with its key).
struct RebuildReport {
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  // Blocks of the store that failed their checksums: their records (how many is unknown) are
  // not in the index; each is logged with the keys around it.
  std::uint64_t damaged_blocks = 0;
};

// Progress of a rebuild, as the fraction of stored records done (0 to 1).
using RebuildProgress = std::function<void(float)>;

// Name of the file whose presence asks the next open to rebuild the index from the store: a
// search found the index damaged.
inline constexpr const char* kRebuildMarkerName = "index.rebuild";
// Where an index that could not be opened is moved before it is rebuilt (the last one only).
inline constexpr const char* kDamagedIndexName = "index.damaged";
// Written before a clear starts and removed when all of it is done: an open that finds it
// finishes the clear, so a clear happened or did not, never half.
inline constexpr const char* kClearMarkerName = "clear.pending";
// A repair writes the new store here, then moves the old one into kDamagedDirName and this
// in its place, with kStoreSwapMarkerName present in between.
inline constexpr const char* kRepairedStoreName = "tables.repaired";
inline constexpr const char* kStoreSwapMarkerName = "repair.swap";
// Where files that could not be used are moved instead of being deleted (repairs, erases).
inline constexpr const char* kDamagedDirName = "damaged";

// How a search page is ordered. Relevance is BM25 over the searched fields, `word^2` boosts
// included; an empty query has no relevance and comes newest first.
enum class SearchOrder { Newest, Oldest, MostAttachments, FewestAttachments, Relevance };

// Matching posts of one UTC day (YYYYMMDD) per source type.
struct DayCount {
  std::uint32_t time = 0;
  std::uint32_t twitter = 0;
  std::uint32_t activitystreams = 0;
  std::uint32_t bluesky = 0;
  bool operator==(const DayCount&) const = default;
};

// What Database::inspect walks for: posts of `source_type` go to `sink` (one JSON line each,
// newline included); their attachment names are appended to `attachments`.
struct InspectContext {
  SourceType source_type;
  // An error returned here ends the inspection with that error.
  std::function<Result<void>(std::string_view line)> sink;
  std::vector<std::string>* attachments = nullptr;
  // When given, called with the item type of each post written.
  std::function<void(ItemType)> written = nullptr;
  // When given, counts (and logs) the posts the index lists but the store cannot give back; they
  // are left out either way.
  std::uint64_t* unreadable = nullptr;
};

// The open post database. Not thread-safe in general: every user goes through DatabaseHandle's
// locks (see there). Reads may run beside one writer, never beside another reader. Movable;
// closes the index and the store when destroyed.
class Database {
 public:
  class OpenResult;

  // Opens or creates the database in `path`. An index that cannot be opened (or that a search
  // found damaged) is moved aside to kDamagedIndexName and rebuilt from the store; an outdated
  // one is rebuilt too. `progress` follows such a rebuild. Until a rebuild succeeds,
  // korvane.json marks the index outdated, so a failed one is tried again at the next start.
  static OpenResult open(const std::filesystem::path& path, const RebuildProgress& progress = {});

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
  // Throws the index's documents away and rebuilds them from the stored records, in one
  // commit: on failure the index is left as it was. Records that cannot be read are skipped
  // and logged.
  Result<RebuildReport> rebuild_index(const RebuildProgress& progress = {});

  // The query text rewritten (see rewrite_query) and parsed; the empty text matches everything.
  Result<scrivel::Query> parse_query(std::string_view query) const;

  // The query text parsed and limited to the item types of `kind`. Without a kind, a query
  // that names the item_type field is taken as it stands and any other covers the owner's
  // posts (ItemKind::posts). With the `snapshot` it will run on, a limit that the snapshot's
  // documents all meet is left out.
  Result<scrivel::Query> parse_query(std::string_view query, std::optional<ItemKind> kind,
                                     const scrivel::Searcher* snapshot = nullptr) const;

  // Ranked page of matches. Order: by "timeu" unless `by_attachments`, newest/most first
  // unless `ascending`. Matches are limited by `kind` as parse_query does. Requires:
  // limit >= 1. When the index turns out damaged, the error says so and the next open
  // rebuilds it (see kRebuildMarkerName).
  Result<SearchResult> search(std::string_view query, std::uint64_t offset, std::uint64_t limit,
                              bool by_attachments = false, bool ascending = false);
  Result<SearchResult> search(std::string_view query, std::uint64_t offset, std::uint64_t limit,
                              SearchOrder order, std::optional<ItemKind> kind = std::nullopt);
  // Matching posts per day, ascending by day; days without matches are absent. Limited by
  // `kind` as search is.
  Result<std::vector<DayCount>> query_counts(std::string_view query, std::optional<ItemKind> kind = std::nullopt);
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

// What a repair of the store did (see repair_store).
struct StoreRepairReport {
  std::uint64_t posts = 0;            // records in the repaired store
  std::uint64_t damaged_blocks = 0;   // blocks of tables that could not be read
  std::uint64_t unreadable_files = 0; // tables or journals of which nothing could be read
  std::uint64_t journal_damage = 0;   // damaged stretches of journals skipped
  std::vector<std::string> notes;     // each damage: file, what, keys around it where known
  std::filesystem::path old_store;    // where the store as it was found now lies
  std::filesystem::path report_file;  // the report, written beside it
};

// Salvages every readable record of the store in `path` into a new store, moves the old one
// to <path>/damaged/ (nothing is deleted) and puts the new one in its place; the index is
// rebuilt at the next open. Takes the store's lock: fails while another korvane holds it.
Result<StoreRepairReport> repair_store(const std::filesystem::path& path);


// Moves the database directory aside to a sibling "<name>.erased-<seconds>" (nothing is
// deleted) and leaves an empty one in its place. Takes the store's lock first: fails while
// another korvane uses the database. Returns where the old directory went (empty when there
// was none).
Result<std::filesystem::path> erase_db_dir(const std::filesystem::path& path);

inline Result<RebuildReport> rebuild_index(Database& db, const RebuildProgress& progress = {}) {
  return db.rebuild_index(progress);
}

// The program's one open database behind two locks. `mutex` is the write lock: an import or a
// command that writes holds it for the whole operation. `read_mutex` is held by every read
// (search, query_counts, inspect, get_post_by_url, get_attachment) and keeps readers one at a
// time; since the store and the index serve committed data to readers while one writer works,
// a read need not wait for an import. An operation that reads everything (export) or empties
// the database (clear) holds both, taken together with std::scoped_lock.
struct DatabaseHandle {
  explicit DatabaseHandle(Database database) : db(std::move(database)) {}
  std::mutex mutex;
  std::mutex read_mutex;
  Database db;
};
using SharedDatabase = std::shared_ptr<DatabaseHandle>;

inline SharedDatabase make_shared_database(Database db) {
  return std::make_shared<DatabaseHandle>(std::move(db));
}

}  // namespace korvane::db
