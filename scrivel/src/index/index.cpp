// Index creation and opening, directories, readers and their reload.
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/log.h"
#include "directory/file_io.h"
#include "index/index_internal.h"
#include "scrivel/writer.h"

namespace scrivel {

// Opens and creates indexes in a directory and gives readers snapshots of the committed segments.
// Creation writes the metadata under the exclusive meta lock, while opening and reloading read it
// under the shared one. A reader keeps one current snapshot, which a reload replaces as a whole,
// and each searcher shares the snapshot it was given, so later reloads do not disturb it. Under
// the OnCommit policy, asking for a searcher first checks for a new commit and reloads if there is
// one.
Result<Directory> Directory::open(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    return Error(ErrorKind::DoesNotExist, fmt::format("directory does not exist: {:?}", path.string()));
  }
  if (!std::filesystem::is_directory(st)) {
    return Error(ErrorKind::InvalidArgument, fmt::format("path is not a directory: {:?}", path.string()));
  }
  Directory d;
  d.path_ = path;
  return d;
}

bool Index::exists(const Directory& dir) {
  std::error_code ec;
  // The error_code overload does not throw on file system errors; a failed check counts as no
  // index.
  return std::filesystem::exists(dir.path() / kMetaFile, ec);
}

Result<Index> Index::create(const Directory& dir, Schema schema, IndexSettings settings) {
  std::error_code ec;
  if (Index::exists(dir) || std::filesystem::exists(dir.path() / kManagedFile, ec)) {
    return Error(ErrorKind::AlreadyExists, "Index already exists");
  }
  auto compressor = parse_compressor(settings.docstore_compressor);
  if (!compressor.ok()) return std::move(compressor).error();
  for (const auto& f : schema.fields()) {
    // Tested before anything is written, so a bad analyzer name leaves no files behind.
    if (f.type == FieldType::Text && f.text.indexing && find_analyzer(f.text.indexing->analyzer) == nullptr) {
      return Error(ErrorKind::Schema, fmt::format("unknown analyzer {:?} for field {:?}", f.text.indexing->analyzer, f.name));
    }
  }
  auto lock = FileLock::acquire(dir.path() / kMetaLockFile, FileLock::Mode::Exclusive);
  if (!lock.ok()) return std::move(lock).error();
  IndexMeta meta{schema, settings, {}, 0};
  // The metadata goes last because exists() looks for that file alone: an index becomes visible
  // only after its managed list has been written.
  Status st = write_managed(dir.path(), managed_files({}));
  if (st.ok()) st = write_meta(dir.path(), meta);
  if (!st.ok()) return st.error();
  Index index;
  index.impl_ = std::make_shared<Impl>();
  index.impl_->directory = dir;
  index.impl_->schema = std::move(schema);
  index.impl_->settings = std::move(settings);
  return index;
}

Result<Index> Index::open(const Directory& dir) {
  auto lock = FileLock::acquire(dir.path() / kMetaLockFile, FileLock::Mode::Shared);
  if (!lock.ok()) return std::move(lock).error();
  auto meta = read_meta(dir.path());
  if (!meta.ok()) return std::move(meta).error();
  Index index;
  index.impl_ = std::make_shared<Impl>();
  index.impl_->directory = dir;
  index.impl_->schema = meta->schema;
  index.impl_->settings = meta->settings;
  return index;
}

const Schema& Index::schema() const { return impl_->schema; }
const IndexSettings& Index::settings() const { return impl_->settings; }
const Directory& Index::directory() const { return impl_->directory; }

namespace internal {

// A file that cannot be examined gives the all-zero stamp. Seconds and nanoseconds are joined into
// one number: 5 s and 7 ns become 5000000007.
FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Status ReaderData::reload_locked() {
  const auto& dir = index->directory.path();
  // Read before the metadata, so a commit that bumps it during the load leaves an older number
  // here and the next check reloads. Read afterwards, it could hide that commit.
  std::uint64_t gen = index->generation.load();
  // Segments are deleted only under the exclusive meta lock, so the files named by meta.json
  // stay in place until they are mapped.
  auto lock = FileLock::acquire(dir / kMetaLockFile, FileLock::Mode::Shared);
  if (!lock.ok()) return lock.error();
  // Taken before the file is read, so a later replacement shows up as a different stamp.
  FileStamp st = stamp_of(dir / kMetaFile);
  auto meta = read_meta(dir);
  if (!meta.ok()) return meta.error();
  // Built aside and published only at the end, so an early return leaves the current snapshot,
  // generation and stamp untouched.
  auto data = std::make_shared<SearcherData>();
  data->schema = index->schema;
  data->cache = cache;
  for (const auto& seg : meta->segments) {
    std::shared_ptr<const SegmentData> found;
    if (current) {
      for (const auto& r : current->segments) {
        // Segments already open are matched by id and shared with the new snapshot, so a reload
        // opens only those that were not in the last one.
        if (r.data().meta.id == seg.id) found = SearcherData::data_of(r);
      }
    }
    if (!found) {
      auto opened = SegmentData::open(dir, seg, index->schema);
      if (!opened.ok()) return opened.error();
      found = std::move(*opened);
    }
    data->num_docs += seg.max_doc;
    data->segments.push_back(SearcherData::make_segment_reader(std::move(found)));
  }
  current = std::move(data);
  generation = gen;
  stamp = st;
  return {};
}

}  // namespace internal

Result<IndexReader> Index::reader(ReloadPolicy policy) const {
  IndexReader r;
  r.data_ = std::make_shared<internal::ReaderData>();
  r.data_->index = impl_;
  r.data_->policy = policy;
  std::lock_guard lock(r.data_->mu);
  // The first load must succeed, so a returned reader always has a snapshot to serve.
  Status st = r.data_->reload_locked();
  if (!st.ok()) return st.error();
  return r;
}

Searcher IndexReader::searcher() const {
  std::lock_guard lock(data_->mu);
  if (data_->policy == ReloadPolicy::OnCommit) {
    // The cheap in-process counter is tested first; the file is examined only when the counter has
    // not moved.
    bool changed = data_->index->generation.load() != data_->generation ||
                   !(internal::stamp_of(data_->index->directory.path() / kMetaFile) == data_->stamp);
    if (changed) {
      Status st = data_->reload_locked();
      // A failed reload does not update the generation or stamp, which is why the change is still
      // seen next time.
      if (!st.ok()) {
        // Keep serving the last good snapshot; the next call tries again.
        log(LogLevel::Warn, "scrivel::reader", "failed to reload index: {}", st.error().message());
      }
    }
  }
  return internal::ReaderData::wrap(data_->current);
}

// Reloads whatever the policy and without checking for a change. Unlike searcher(), it returns a
// failure to the caller.
Status IndexReader::reload() const {
  std::lock_guard lock(data_->mu);
  return data_->reload_locked();
}

}  // namespace scrivel
