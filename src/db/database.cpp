// Post database: opening a directory, metadata, clearing, size and erasing.
#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quote.h"
#include "db/attachment.h"
#include "db/database_internal.h"
#include "db/insert.h"
#include "db/meta.h"
#include "db/schema.h"
#include "indexers/indexer.h"
#include "input/import_marker.h"

namespace korvane::db {
namespace fs = std::filesystem;

std::string io_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

std::size_t indexing_threads() { return std::thread::hardware_concurrency() < 8 ? 1 : 2; }

Result<scrivel::Searcher> current_searcher(Database::Impl& impl) {
  if (!impl.reader) {
    auto reader = impl.index.reader();
    if (!reader) return index_read_error(impl, reader.error(), "failed to open reader");
    impl.reader.emplace(std::move(reader).value());
  }
  return impl.reader->searcher();
}

Error index_read_error(Database::Impl& impl, const scrivel::Error& error, std::string_view what) {
  using Kind = scrivel::ErrorKind;
  const Kind kind = error.kind();
  if (kind != Kind::Corrupted && kind != Kind::Io && kind != Kind::DoesNotExist) {
    return Error(fmt::format("{}: {}", what, error.message()));
  }
  // The store still holds every post: the next open rebuilds the index from it.
  std::ofstream marker(impl.path / kRebuildMarkerName, std::ios::binary | std::ios::trunc);
  if (!marker) {
    KOR_WARN(kDbTarget, "could not write {}: {}", quoted(impl.path / kRebuildMarkerName), io_error_text(errno));
  }
  KOR_ERROR(kDbTarget, "the search index is damaged ({}: {}); marked for a rebuild", what, error.message());
  return Error(fmt::format(
      "the search index is damaged ({}: {}); it will be rebuilt from the stored posts at the next start",
      what, error.message()));
}

Result<varnel::Keyspace> posts_keyspace(varnel::Database& tables) {
  auto ks = tables.keyspace(kPostsKeyspace, [] {
    varnel::KeyspaceOptions options;
    options.data_block_compression_policy = {varnel::CompressionType::Lz4};
    options.index_block_compression_policy = {varnel::CompressionType::Lz4};
    options.max_memtable_size = 32'000'000;
    // Records are about 2 KB: with 4 KB blocks the block index, which every table keeps in
    // memory, holds a key for every other record and grows with the store. Larger blocks keep it
    // small and compress better; a point read decompresses a few records more.
    options.data_block_size = 16'384;
    // Keys are post URLs that share long prefixes: with a restart every 16 entries the index
    // keeps only what differs from the entry before, about half the bytes in memory.
    options.index_block_restart_interval = 16;
    return options;
  });
  if (!ks) return Error(ks.error().to_string()).context("varnel keyspace");
  return std::move(ks).value();
}

DatabaseOpenError DatabaseOpenError::locked() { return {Kind::Locked, Error()}; }
DatabaseOpenError DatabaseOpenError::incompatible(std::string message) {
  return {Kind::Incompatible, Error(std::move(message))};
}
DatabaseOpenError DatabaseOpenError::other(Error error) { return {Kind::Other, std::move(error)}; }
DatabaseOpenError DatabaseOpenError::store(std::string cause, Error error) {
  return {Kind::Store, std::move(error), std::move(cause)};
}

std::string DatabaseOpenError::display() const {
  switch (kind_) {
    case Kind::Locked: return "DB LOCKED";
    case Kind::Incompatible: return "INCOMPATIBLE: " + error_.message();
    case Kind::Store: return "STORE: " + cause_ + ": " + error_.message();
    case Kind::Other: break;
  }
  return "ERROR: " + error_.message();
}

namespace {

bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error(io_error_text(ec));
  return ok();
}

// The metadata, or nullopt when the file is there but not readable as metadata (damaged).
Result<std::optional<Meta>> read_meta(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(io_error_text(errno)).context("reading db metadata");
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error(io_error_text(errno)).context("reading db metadata");
  auto meta = meta_from_json(text.str());
  if (!meta) {
    KOR_WARN(kDbTarget, "db metadata {} is damaged ({}); rewriting it and rebuilding the index", quoted(file),
             meta.error().message());
    return std::optional<Meta>();
  }
  return std::optional<Meta>(*meta);
}

// What failed, in the user's terms, for a store that cannot be opened.
std::string store_failure_cause(const varnel::Error& err) {
  switch (err.os_error()) {
    case 0: break;
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EACCES:
    case EPERM:
    case EROFS: return "permission denied";
    case ENOENT: return "a file of the store is missing";
    default: return "the store's files cannot be read or written";
  }
  if (err.kind() == varnel::ErrorKind::Io) return "the store's files cannot be read or written";
  return "the store's files are damaged";
}

// The first line of a small file; empty when it cannot be read.
std::string first_line_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line.substr(0, 200);
}

// An empty file made durable (file and directory synced) before the step it announces.
Result<void> write_durable_marker(const fs::path& file) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Error(fmt::format("could not write {}: {}", quoted(file), io_error_text(errno)));
  }
  for (const fs::path& p : {file, file.parent_path()}) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return Error(fmt::format("could not sync {}: {}", quoted(p), io_error_text(errno)));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Error(fmt::format("could not sync {}: {}", quoted(p), io_error_text(err)));
  }
  return ok();
}

// A repair that stopped between moving the old store aside and moving the new one in: the
// new one is complete (it is written before the marker), so the move is finished.
void finish_store_swap(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path / kStoreSwapMarkerName, ec)) return;
  if (!fs::exists(path / "tables", ec) && fs::exists(path / kRepairedStoreName / "version", ec)) {
    fs::rename(path / kRepairedStoreName, path / "tables", ec);
    if (ec) {
      KOR_WARN(kDbTarget, "could not move the repaired store in place: {}", io_error_text(ec));
      return;
    }
    KOR_WARN(kDbTarget, "finished moving the repaired store in place");
  }
  fs::remove(path / kStoreSwapMarkerName, ec);
}

// Moves an index that cannot be used out of the way (replacing an older one moved aside), so
// that a new one can be made in its place; removes it when even that fails.
void move_index_aside(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path / kDamagedIndexName, ec);
  fs::rename(path / "index", path / kDamagedIndexName, ec);
  if (ec) {
    KOR_WARN(kDbTarget, "could not move the index aside ({}); removing it", io_error_text(ec));
    fs::remove_all(path / "index", ec);
  } else {
    KOR_WARN(kDbTarget, "moved the unusable index to {}", quoted(path / kDamagedIndexName));
  }
}

Result<scrivel::Directory> open_index_dir(const fs::path& dir) {
  auto directory = scrivel::Directory::open(dir);
  if (!directory) {
    return Error("failed to open index directory: " + directory.error().message());
  }
  return std::move(directory).value();
}

bool same_field(const scrivel::FieldEntry& a, const scrivel::FieldEntry& b) {
  if (a.name != b.name || a.type != b.type || a.is_indexed() != b.is_indexed() || a.is_stored() != b.is_stored() ||
      a.is_fast() != b.is_fast() || a.has_fieldnorms() != b.has_fieldnorms() || a.has_freqs() != b.has_freqs() ||
      a.has_positions() != b.has_positions()) {
    return false;
  }
  if (a.type == scrivel::FieldType::Text) {
    return !a.text.indexing || a.text.indexing->analyzer == b.text.indexing->analyzer;
  }
  return a.type != scrivel::FieldType::Date || a.numeric.precision == b.numeric.precision;
}

// The index, checked as far as opening can: its schema is the program's, and every segment
// maps and matches its checksums. A failure here is answered by a rebuild from the store.
// `reader` receives the reader that checked the segments, for the first search to use.
Result<scrivel::Index> open_index(const fs::path& path, std::optional<scrivel::IndexReader>& reader) {
  auto directory = open_index_dir(path / "index");
  if (!directory) return std::move(directory).error();
  auto index = scrivel::Index::open(*directory);
  if (!index) return Error(index.error().message()).context("failed to open index");
  const auto& have = index->schema().fields();
  const auto& want = schema().fields();
  if (!std::equal(have.begin(), have.end(), want.begin(), want.end(), same_field)) {
    return Error("the index's schema is not the program's").context("failed to open index");
  }
  auto opened = index->reader();
  if (!opened) return Error(opened.error().message()).context("failed to open index");
  reader.emplace(std::move(opened).value());
  return std::move(index).value();
}

Result<scrivel::Index> create_index(const fs::path& path) {
  KOR_TRY(create_dir_all(path / "index"));
  auto directory = open_index_dir(path / "index");
  if (!directory) return std::move(directory).error();
  scrivel::IndexSettings settings;
  settings.docstore_blocksize = 16'384;
  settings.docstore_compressor = "lz4";
  settings.docstore_compress_dedicated_thread = true;
  auto index = scrivel::Index::create(*directory, schema(), settings);
  if (!index) return Error(index.error().message()).context("failed to create index");
  return std::move(index).value();
}

}  // namespace

Result<void> delete_all_documents(scrivel::Index& index) {
  auto writer = index.writer(1, 16'000'000);
  if (!writer) return Error("scrivel error: " + writer.error().message());
  writer->delete_all_documents();
  auto committed = writer->commit();
  if (!committed) return Error(committed.error().message());
  return ok();
}

Result<IndexedPost> stored_to_indexed(const StoredPost& stored) {
  auto doc = indexers::extract(stored.source_type, stored.data.view());
  if (!doc) return std::move(doc).error().context("indexing storedpost");
  auto post = IndexedPost::from_new_document(std::move(doc).value());
  if (!post) return std::move(post).error().context("storedpost to newdoc to indexedpost");
  return post;
}

Result<IndexedPost> load_post(Database& db, std::string_view url) {
  auto stored = db.get_post_by_url(url);
  if (!stored) {
    return std::move(stored).error().context(
        fmt::format("failed to retrieve post {} (present in index)", url));
  }
  auto post = stored_to_indexed(*stored);
  if (!post) return std::move(post).error().context("storedpost to indexedpost");
  return post;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

const fs::path& Database::path() const { return impl_->path; }
const fs::path& Database::attachments_dir() const { return impl_->attachments_dir; }
const Meta& Database::meta() const { return impl_->meta; }

namespace {
// The index lists posts while the store holds none (an older, interrupted clear): every
// search would name posts that cannot be read.
bool index_disagrees_with_store(Database& db) {
  auto posts = posts_keyspace(db.impl().tables);
  if (!posts) return false;
  auto it = posts->iter_salvaging(std::make_shared<varnel::DamageLog>());
  if (it.valid()) return false;
  auto searcher = current_searcher(db.impl());
  return searcher && searcher->num_docs() > 0;
}
}  // namespace

Database::OpenResult Database::open(const fs::path& path, const RebuildProgress& progress) {
  KOR_DEBUG(kDbTarget, "loading database in {}", quoted(path));

  if (entry_exists(path / "meta.json")) {
    return DatabaseOpenError::incompatible(
        "detected pre-v0.17 database (scrivel-only). database must be recreated");
  }
  if (auto created = create_dir_all(path); !created) {
    return DatabaseOpenError::other(std::move(created).error().context("creating db directory"));
  }

  Meta meta;
  const fs::path meta_file = path / kMetaFileName;
  std::error_code ec;
  if (!fs::exists(meta_file, ec)) {
    if (auto saved = save_meta(path, meta); !saved) {
      return DatabaseOpenError::other(std::move(saved).error());
    }
  } else {
    auto read = read_meta(meta_file);
    if (!read) return DatabaseOpenError::other(std::move(read).error());
    if (!read->has_value()) {
      // Damaged: the store checks its own version below, and the index is rebuilt as of
      // unknown version. Nothing stored is lost.
      meta.index_version = 0;
      if (auto saved = save_meta(path, meta); !saved) return DatabaseOpenError::other(std::move(saved).error());
    } else {
      meta = **read;
    }
    if (meta.db_version != kDbVersion) {
      return DatabaseOpenError::incompatible(fmt::format(
          "database version {} does not match current version {} \\\n        and no migration "
          "path is available. it must be recreated",
          meta.db_version, kDbVersion));
    }
  }

  finish_store_swap(path);
  // A new database has no index yet: that is no failure to report.
  const bool new_database = !entry_exists(path / "tables") && !entry_exists(path / "index");
  KOR_DEBUG(kDbTarget, "loading tables...");
  varnel::Config config((path / "tables").string());
  config.cache_size = 32'000'000;
  config.max_journaling_size = 128'000'000;
  // Source records (about 2 KB of JSON each) compress three to four times: journaling them
  // compressed roughly halves the bytes an import writes.
  config.journal_compression_threshold = 512;
  config.worker_threads = std::thread::hardware_concurrency() < 8 ? 1 : 2;
  auto tables = varnel::Database::open(std::move(config));
  if (!tables) {
    const auto& err = tables.error();
    switch (err.kind()) {
      case varnel::ErrorKind::Locked:
        return DatabaseOpenError::locked();
      case varnel::ErrorKind::InvalidVersion:
        return DatabaseOpenError::incompatible(
            "invalid varnel db version: " + (err.payload().empty() ? "None" : err.payload()));
      default:
        return DatabaseOpenError::store(store_failure_cause(err),
                                        Error("failed to open varnel database: " + err.to_string()));
    }
  }

  KOR_DEBUG(kDbTarget, "loading index...");
  bool rebuild = false;
  bool repair = false;  // the index is current but may miss an interrupted import's posts
  std::optional<scrivel::IndexReader> reader;
  const bool marked = entry_exists(path / kRebuildMarkerName);
  const bool outdated = meta.index_version < kIndexVersion;
  // An outdated index may be of another engine format: it is not opened at all.
  // The marker may say why (a repair of the store); an empty one comes from a search.
  std::string marked_why = marked ? first_line_of(path / kRebuildMarkerName) : std::string();
  if (marked_why.empty()) marked_why = "a search found it damaged";
  auto index = outdated ? Result<scrivel::Index>(Error("outdated"))
               : marked ? Result<scrivel::Index>(Error(marked_why))
                        : open_index(path, reader);
  if (outdated) {
    KOR_WARN(kDbTarget,
             "index outdated (present v{}, expected v{}): its format, text analysis or fields changed. "
             "rebuilding it from the stored posts",
             meta.index_version, kIndexVersion);
    // The engine refuses to create over an existing index, so the old one goes first.
    fs::remove_all(path / "index", ec);
    index = create_index(path);
    rebuild = true;
  } else if (index) {
    KOR_DEBUG(kDbTarget, "opened existing index at {}", quoted(path));
    if (input::import_was_interrupted(path)) {
      // Its records may be stored without their index documents, and a new import would skip
      // them as duplicates: only a rebuild makes them searchable again.
      KOR_WARN(kDbTarget, "an import was interrupted. rebuilding index");
      repair = true;
    }
  } else if (new_database) {
    KOR_INFO(kDbTarget, "creating the search index in {}", quoted(path / "index"));
    index = create_index(path);
    rebuild = true;
  } else {
    KOR_WARN(kDbTarget, "failed to open index ({}). rebuilding it from the store", index.error().message());
    // Marked outdated before the new, empty index exists: if the rebuild fails or is cut
    // short, the next start rebuilds again rather than trust an empty index.
    if (meta.index_version != 0) {
      meta.index_version = 0;
      if (auto saved = save_meta(path, meta); !saved) return DatabaseOpenError::other(std::move(saved).error());
    }
    if (fs::exists(path / "index", ec)) move_index_aside(path);
    index = create_index(path);
    rebuild = true;
  }
  if (!index) return DatabaseOpenError::other(std::move(index).error().context("recreating index"));
  if (marked) fs::remove(path / kRebuildMarkerName, ec);

  auto impl = std::make_unique<Impl>(Impl{path, path / "attachments", std::move(tables).value(),
                                          meta, std::move(index).value(), std::move(reader)});
  Database db(std::move(impl));

  if (entry_exists(path / kClearMarkerName)) {
    KOR_WARN(kDbTarget, "a clear was interrupted; finishing it");
    if (auto cleared = db.clear(); !cleared) {
      return DatabaseOpenError::other(std::move(cleared).error().context("finishing an interrupted clear"));
    }
  } else if (!rebuild && !repair && index_disagrees_with_store(db)) {
    KOR_WARN(kDbTarget, "the index holds posts but the store holds none; rebuilding the index from the store");
    rebuild = true;
  }

  if (repair) {
    // A failed repair (the disk that stopped the import may still be full) must not make the
    // database unopenable: the index keeps what it had, and the marker asks again next time.
    auto repaired = db.rebuild_index(progress);
    if (!repaired) {
      KOR_WARN(kDbTarget, "failed to repair the index ({}); it stays as it was until the next start",
               repaired.error().message());
      return db;
    }
    if (auto cleared = input::clear_import_marker(path); !cleared) {
      KOR_WARN(kDbTarget, "{}", cleared.error().message());
    }
  }
  if (rebuild) {
    bool store_failed = false;
    if (auto rebuilt = rebuild_index_from_store(db, progress, store_failed); !rebuilt) {
      // korvane.json still says outdated: the next start tries again.
      auto error = std::move(rebuilt).error().context("rebuilding the index from the store");
      if (store_failed) return DatabaseOpenError::store("the store's files are damaged", std::move(error));
      return DatabaseOpenError::other(std::move(error));
    }
    db.impl_->meta.index_version = kIndexVersion;
    if (auto saved = save_meta(path, db.impl_->meta); !saved) {
      return DatabaseOpenError::other(std::move(saved).error());
    }
    if (input::import_was_interrupted(path)) {
      if (auto cleared = input::clear_import_marker(path); !cleared) {
        return DatabaseOpenError::other(std::move(cleared).error());
      }
    }
  }
  return db;
}

Result<void> Database::clear() {
  KOR_DEBUG(kDbTarget, "clearing database...");
  KOR_TRY(write_durable_marker(impl_->path / kClearMarkerName));
  auto posts = posts_keyspace(impl_->tables);
  if (!posts) return std::move(posts).error();
  if (auto cleared = posts->clear(); !cleared) return Error(cleared.error().to_string());

  KOR_DEBUG(kDbTarget, "clearing index...");
  KOR_TRY(delete_all_documents(impl_->index));

  KOR_DEBUG(kDbTarget, "clearing attachments...");
  std::error_code ec;
  if (fs::is_directory(impl_->attachments_dir, ec)) {
    fs::remove_all(impl_->attachments_dir, ec);
    if (ec) KOR_WARN(kDbTarget, "failed to delete attachment dir: {}", io_error_text(ec));
  }
  fs::remove(impl_->path / kClearMarkerName, ec);
  KOR_INFO(kDbTarget, "data cleared.");
  return ok();
}

Result<std::uint64_t> Database::get_size() const {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(impl_->path, fs::directory_options::none, ec);
  if (ec) return Error(io_error_text(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error(io_error_text(ec));
    auto status = it->symlink_status(ec);
    if (ec) return Error(io_error_text(ec));
    if (status.type() == fs::file_type::directory) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return Error(io_error_text(errno));
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (ec) return Error(io_error_text(ec));
  return total;
}

Result<DatabaseInserter> Database::inserter() {
  std::error_code ec;
  if (!fs::is_directory(impl_->attachments_dir, ec)) {
    fs::create_directories(impl_->attachments_dir, ec);
    if (ec) KOR_WARN(kDbTarget, "failed to create attachment dir: {}", io_error_text(ec));
  }
  return DatabaseInserter::create(*this);
}

Result<StoredPost> Database::get_post_by_url(std::string_view url) {
  auto posts = posts_keyspace(impl_->tables);
  if (!posts) return std::move(posts).error();
  auto value = posts->get(url);
  if (!value) return Error(value.error().to_string()).context("error fetching post from varnel");
  if (!value->has_value()) return Error("no post found by id in varnel");
  auto stored = StoredPost::decode(**value);
  if (!stored) return std::move(stored).error().context("deserializing storedpost from varnel");
  return stored;
}

Result<std::string> Database::get_attachment(std::string_view source_type,
                                             std::string_view name) const {
  const fs::path file = impl_->attachments_dir / attachment_key(source_type, name);
  KOR_TRACE(kDbTarget, "  = {}", quoted(file));
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(fmt::format("couldnt open attachment {}: {}", name, io_error_text(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error(io_error_text(errno));
  return data;
}

Result<fs::path> erase_db_dir(const fs::path& path) {
  KOR_INFO(kDbTarget, "erasing database...");
  std::error_code ec;
  fs::path moved;
  if (fs::exists(path, ec)) {
    // Held until the directory is moved: no korvane may be writing into it meanwhile.
    std::unique_ptr<varnel::FileLock> lock;
    if (fs::is_directory(path / "tables", ec)) {
      auto locked = varnel::default_file_system()->lock((path / "tables" / "lock").string());
      if (!locked) {
        if (locked.error().kind() == varnel::ErrorKind::Locked) {
          return Error("another korvane is using this database; stop it first");
        }
        return Error(locked.error().to_string()).context("locking the database");
      }
      lock = std::move(locked).value();
    }
    fs::path base = path;
    while (base.has_parent_path() && base.filename().empty()) base = base.parent_path();
    std::string stamp = fmt::format("{}.erased-{}", base.filename().string(),
                                    std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch()).count());
    moved = base.parent_path() / stamp;
    for (int n = 1; fs::exists(moved, ec) && n < 10'000; ++n) moved = base.parent_path() / fmt::format("{}.{}", stamp, n);
    fs::rename(base, moved, ec);
    if (ec) return Error(fmt::format("could not move {} aside: {}", quoted(path), io_error_text(ec)));
    KOR_WARN(kDbTarget, "moved the old database to {}", quoted(moved));
  }
  fs::create_directories(path, ec);
  if (ec) return Error(io_error_text(ec));
  return moved;
}

}  // namespace korvane::db
