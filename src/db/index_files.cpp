// The search index's files: opening and checking them, creating them, moving an unusable
// index aside, the searcher on the last commit and what a failed read of them means.
#include "db/index_files.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quote.h"
#include "db/database_internal.h"
#include "db/schema.h"

namespace korvane::db {
namespace fs = std::filesystem;

// Opens, creates, empties and sets aside the search index on disk, which can be made again from
// the stored posts. open_index() hands out both the index and the reader it made;
// current_searcher() takes its searchers from the reader kept in `impl` and makes one if there is
// none. Errors in reading go to index_read_error(), which tells damaged files from other failures
// and leaves a marker for the next open. create_index() builds in the same "index" directory that
// move_index_aside() clears, so the move comes first. Indexing gets 2 threads from 8 hardware
// threads up and otherwise 1, also when the count is unknown and reported as 0.
std::size_t indexing_threads() { return std::thread::hardware_concurrency() < 8 ? 1 : 2; }

// The reader is opened once and kept, so later calls only ask it for a searcher. A failed opening
// leaves impl.reader empty, and the next call tries again.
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
  // Only these three kinds point to the files themselves. Any other error is passed on without a
  // marker, so that it does not cost a full rebuild.
  if (kind != Kind::Corrupted && kind != Kind::Io && kind != Kind::DoesNotExist) {
    return Error(fmt::format("{}: {}", what, error.message()));
  }
  // The store still holds every post: the next open rebuilds the index from it.
  std::ofstream marker(impl.path / kRebuildMarkerName, std::ios::binary | std::ios::trunc);
  // Opening the stream already creates the file, and nothing is written into it. A failure here is
  // only logged, and the caller still gets the error about the index.
  if (!marker) {
    KOR_WARN(kDbTarget, "could not write {}: {}", quoted(impl.path / kRebuildMarkerName), io_error_text(errno));
  }
  KOR_ERROR(kDbTarget, "the search index is damaged ({}: {}); marked for a rebuild", what, error.message());
  return Error(fmt::format(
      "the search index is damaged ({}: {}); it will be rebuilt from the stored posts at the next start",
      what, error.message()));
}

namespace {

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
    // Reading b's indexing relies on the is_indexed() comparison above having found both fields
    // alike.
    return !a.text.indexing || a.text.indexing->analyzer == b.text.indexing->analyzer;
  }
  // Precision is compared for dates only; for other types the checks above decide.
  return a.type != scrivel::FieldType::Date || a.numeric.precision == b.numeric.precision;
}

}  // namespace

void move_index_aside(const fs::path& path) {
  std::error_code ec;
  // An older index moved aside has to go first, since a directory cannot be renamed onto one that
  // is not empty. An error here is not looked at, because the rename then fails and reports its
  // own.
  fs::remove_all(path / kDamagedIndexName, ec);
  fs::rename(path / "index", path / kDamagedIndexName, ec);
  if (ec) {
    KOR_WARN(kDbTarget, "could not move the index aside ({}); removing it", io_error_text(ec));
    // Losing the unusable index is accepted here, as its place is needed for the new one.
    fs::remove_all(path / "index", ec);
  } else {
    KOR_WARN(kDbTarget, "moved the unusable index to {}", quoted(path / kDamagedIndexName));
  }
}

Result<scrivel::Index> open_index(const fs::path& path, std::optional<scrivel::IndexReader>& reader) {
  auto directory = open_index_dir(path / "index");
  if (!directory) return std::move(directory).error();
  auto index = scrivel::Index::open(*directory);
  if (!index) return Error(index.error().message()).context("failed to open index");
  const auto& have = index->schema().fields();
  const auto& want = schema().fields();
  // Fields are compared pairwise and in order, so an added, missing or reordered field also counts
  // as a different schema.
  if (!std::equal(have.begin(), have.end(), want.begin(), want.end(), same_field)) {
    return Error("the index's schema is not the program's").context("failed to open index");
  }
  auto opened = index->reader();
  if (!opened) return Error(opened.error().message()).context("failed to open index");
  // `reader` is set only after all checks have passed; on failure it keeps what it held.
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

// The deletion is committed before the function returns, and a failed commit comes back as an
// error.
Result<void> delete_all_documents(scrivel::Index& index) {
  auto writer = index.writer(1, 16'000'000);
  if (!writer) return Error("scrivel error: " + writer.error().message());
  writer->delete_all_documents();
  auto committed = writer->commit();
  if (!committed) return Error(committed.error().message());
  return ok();
}

}  // namespace korvane::db
