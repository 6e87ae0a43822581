// Import dispatch: one archive into the post database, with one commit and one durable persist.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "db/database.h"
#include "input/doc_iterator.h"
#include "input/archive_container.h"
#include "input/budget.h"

namespace korvane::input {

// Opens the reader for a listed archive: korvane's own export when it is one (see
// KorvaneExportReader::recognises), Mastodon when a root-level outbox.json is listed, Bluesky
// when no Twitter tweet file is listed and an entry is a repository file, Twitter otherwise (a
// zip; a gzip tar without outbox.json is refused, saying whether it is damaged).
Result<std::unique_ptr<DocIterator>> open_reader(ArchiveWrapper wrapper);

// Opens the reader for what `path` names: a Bluesky repository file (recognised by content,
// with its siblings) or a folder holding one, else a listed archive given to open_reader.
Result<std::unique_ptr<DocIterator>> open_path(const std::filesystem::path& path, const ImportLimits& limits = {});

// What the database made of the items handed over, per item type (db::InsertOutcome).
struct MergeCounts {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;    // a stored copy replaced by a better one
  std::uint64_t unchanged = 0;  // a stored copy kept
};
struct ImportOutcomes {
  MergeCounts posts;  // posts and boosts
  MergeCounts likes;
  MergeCounts bookmarks;
};

// The import summary: the counts of the posts, then those of the likes and bookmarks when
// the archive has any ("1200 items read, 1100 new, 20 updated, 80 unchanged, 0 rejected, ...;
// likes: 1115 read, 1115 new, 0 updated, 0 unchanged; ...").
std::string summary_text(const ImportStats& stats, const ImportOutcomes& outcomes);

// Imports the archive at `path` into `db`. Requires: the caller has exclusive use of `db` (it
// holds the database lock). `progress` is called on this thread.
//
// A post already stored keeps the better of its two copies (DatabaseInserter::add_or_merge);
// when a copy was replaced, the index is made again from the store in the import's commit. When the reader fails half-way, what it stored is still
// committed to the index (so it stays searchable) and the reader's error is returned. While
// the import runs, a marker in the database directory records it: a process that dies
// mid-import leaves the marker, and the next open rebuilds the index (import_marker.h).
//
// Once the reader is done, its counts (items read, imported, duplicates, rejected, media
// stored, referenced media missing) are logged and, when `summary` is given, written to it.
//
// The import stops with an error naming the limit once it inflates, reads or writes more than
// `limits` allow; what it stored before stays, as after any reader failure.
Result<void> file_import(db::Database& db, const std::filesystem::path& path, const ProgressFn& progress,
                         std::string* summary = nullptr, const ImportLimits& limits = {});

}  // namespace korvane::input
