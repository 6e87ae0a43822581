// Opening a database directory: its metadata and markers, the store, and the checks of the
// index at start-up that decide whether it is rebuilt from the store.
#include "db/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quote.h"
#include "db/database_internal.h"
#include "db/index_files.h"
#include "db/meta.h"
#include "input/import_marker.h"

namespace korvane::db {
namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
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

}  // namespace korvane::db
