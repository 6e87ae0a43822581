// Internals of the post database shared by its source files: the open engines and helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <scrivel/query_parser.h>
#include <scrivel/scrivel.h>
#include <varnel/varnel.h>

#include "common/error.h"
#include "db/database.h"
#include "db/document.h"
#include "db/insert.h"
#include "db/stored_post.h"

namespace korvane::db {

inline constexpr const char* kDbTarget = "korvane::db::database";
inline constexpr const char* kInsertTarget = "korvane::db::insert";
inline constexpr const char* kExportTarget = "korvane::db::export";
inline constexpr const char* kPostsKeyspace = "posts";

struct Database::Impl {
  std::filesystem::path path;
  std::filesystem::path attachments_dir;
  varnel::Database tables;
  Meta meta;
  scrivel::Index index;
  // Kept between calls (always under the database lock): opening a reader maps every segment
  // anew and drops the engine's caches. Its searchers follow each commit of the index.
  std::optional<scrivel::IndexReader> reader;
};

// A searcher on the index as last committed.
Result<scrivel::Searcher> current_searcher(Database::Impl& impl);

struct DatabaseInserter::Impl {
  scrivel::IndexWriter writer;
  varnel::Keyspace posts;
  std::filesystem::path attachments_dir;
};

// "No such file or directory (os error 2)".
std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);

// Creates `path` and its missing parents; the error is the OS's, as io_error_text gives it.
inline Result<void> create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error(io_error_text(ec));
  return ok();
}

// The "posts" keyspace, created with the program's options on first use.
Result<varnel::Keyspace> posts_keyspace(varnel::Database& tables);

// Indexing threads of a writer: 1 on machines with fewer than 8 logical CPUs, else 2.
std::size_t indexing_threads();

// Empties the index with a one-thread writer and commits.
Result<void> delete_all_documents(scrivel::Index& index);

// A stored record run through its extractor again, as every read does.
Result<IndexedPost> stored_to_indexed(const StoredPost& stored);

// Database::rebuild_index; `store_failed` is set when the failure was reading the store.
Result<RebuildReport> rebuild_index_from_store(Database& db, const RebuildProgress& progress, bool& store_failed);
// Adds a document for every readable stored record to `writer`; unreadable ones are logged,
// skipped and counted. `store_failed` is set when reading the store failed.
Result<RebuildReport> add_stored_posts(varnel::Keyspace& posts, scrivel::IndexWriter& writer,
                                       const RebuildProgress& progress, bool& store_failed);

// The error for a failed read of the index. When the failure means damage, the index is
// marked for a rebuild at the next open, and the message says so.
Error index_read_error(Database::Impl& impl, const scrivel::Error& error, std::string_view what);

// Looks up `url` and rebuilds its post; errors carry the contexts search and inspect log.
Result<IndexedPost> load_post(Database& db, std::string_view url);

}  // namespace korvane::db
