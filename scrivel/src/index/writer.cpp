// IndexWriter: indexing threads fed by a bounded queue, atomic commits, background merges.
#include "scrivel/writer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "index/index_internal.h"
#include "index/merger.h"
#include "index/segment_builder.h"

namespace scrivel {

namespace {
constexpr const char* kTarget = "scrivel::writer";

// Log merge policy.
constexpr std::size_t kMinMergeSegments = 8;
constexpr std::uint32_t kMaxMergeDocs = 10'000'000;
constexpr std::uint32_t kMinLayerDocs = 10'000;
constexpr double kLevelLogSize = 0.75;
// A level of at least twice kMinMergeSegments is merged as two halves on two threads: merges are
// the tail of a large import, and one thread would leave the other core idle.
constexpr std::size_t kMaxMergeThreads = 2;

// Groups of committed segments to merge: segments are ordered by size, cut into levels
// kLevelLogSize apart on a log scale (all below kMinLayerDocs in one), and each level with at
// least kMinMergeSegments segments becomes one merge. (No document is ever deleted on its own,
// so the deleted-documents ratio never forces a merge.)
std::vector<std::vector<SegmentMeta>> pick_merges(std::vector<SegmentMeta> segs) {
  std::erase_if(segs, [](const SegmentMeta& s) { return s.max_doc > kMaxMergeDocs; });
  std::stable_sort(segs.begin(), segs.end(), [](const auto& a, const auto& b) { return a.max_doc > b.max_doc; });
  auto log_size = [](const SegmentMeta& s) { return std::log2(static_cast<double>(std::max(s.max_doc, kMinLayerDocs))); };
  std::vector<std::vector<SegmentMeta>> out;
  std::size_t i = 0;
  while (i < segs.size()) {
    double top = log_size(segs[i]);
    std::size_t j = i;
    while (j < segs.size() && log_size(segs[j]) >= top - kLevelLogSize) ++j;
    if (j - i >= kMinMergeSegments) out.emplace_back(segs.begin() + i, segs.begin() + j);
    i = j;
  }
  return out;
}

// Documents a worker takes from the queue at once.
constexpr std::size_t kTakeBatch = 64;

bool contains(const std::vector<SegmentMeta>& segs, const std::string& id) {
  return std::any_of(segs.begin(), segs.end(), [&](const auto& s) { return s.id == id; });
}
}  // namespace

struct IndexWriter::Impl {
  std::shared_ptr<Index::Impl> index;
  std::filesystem::path dir;
  std::optional<FileLock> writer_lock;  // held for the life of the writer
  std::size_t share = 0;
  StoreCompressor store_kind = StoreCompressor::Lz4;
  std::unique_ptr<BlockCompressor> compressor;

  struct Worker {
    std::thread thread;
    bool flush = false;    // guarded by mu: write the in-memory segment, then clear
    bool discard = false;  // guarded by mu: drop the in-memory segment, then clear
  };
  std::mutex mu;
  std::condition_variable work_cv;   // workers wait for documents or requests
  std::condition_variable space_cv;  // add_document waits for room in the queue
  std::condition_variable done_cv;   // the program thread waits for workers
  std::deque<Document> queue;        // guarded by mu
  std::size_t busy = 0;              // guarded by mu: documents taken but not yet indexed
  std::size_t idle_workers = 0;      // guarded by mu: workers waiting on work_cv
  bool producer_waiting = false;     // guarded by mu: add_document waits on space_cv
  bool stop = false;                 // guarded by mu
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<SegmentMeta> new_segments;  // guarded by mu: written since the last commit
  std::optional<Error> killed;            // guarded by mu
  bool workers_stopped = false;

  // Commits and merges replace meta.json one at a time.
  std::mutex meta_mu;
  IndexMeta committed;           // guarded by meta_mu
  bool delete_pending = false;   // guarded by meta_mu
  std::set<std::string> merging;  // guarded by meta_mu
  std::vector<std::thread> merge_threads;  // guarded by meta_mu
  std::size_t active_merges = 0;           // guarded by meta_mu: running merge loops
  std::vector<Error> merge_errors;         // guarded by meta_mu
  bool merges_closed = false;              // guarded by meta_mu

  Opstamp opstamp = 0;  // used by the program thread only

  void worker_loop(Worker& w);
  void kill(const Error& e);
  Status check_killed();
  void wait_idle(std::unique_lock<std::mutex>& lock);
  void request_all(bool Worker::*flag);
  void drop_uncommitted();
  // Writes meta.json with `segments`, deletes the files of `removed` segments no longer listed.
  // `pending` are uncommitted segments whose files must stay managed. Requires: meta_mu held.
  Status publish(const std::vector<SegmentMeta>& segments, Opstamp stamp, const std::vector<SegmentMeta>& removed,
                 const std::vector<SegmentMeta>& pending);
  void start_merges();
  void merge_loop();
  void stop_workers();
  void join_merges();
};

void IndexWriter::Impl::kill(const Error& e) {
  std::lock_guard lock(mu);
  if (!killed) {
    killed = Error(ErrorKind::WriterKilled,
                   fmt::format("An index writer was killed. An indexing thread stopped after an error: {}", e.message()));
    log(LogLevel::Error, kTarget, "{}", killed->message());
  }
  space_cv.notify_all();
  done_cv.notify_all();
}

Status IndexWriter::Impl::check_killed() {
  std::lock_guard lock(mu);
  if (killed) return *killed;
  return {};
}

void IndexWriter::Impl::worker_loop(Worker& w) {
  std::unique_ptr<SegmentBuilder> builder;
  std::vector<Document> batch;
  auto finish_builder = [&]() {
    if (!builder) return;
    auto meta = builder->finish();
    if (!meta.ok()) {
      builder->abandon();
      kill(meta.error());
    } else if (meta->max_doc > 0) {
      std::lock_guard lock(mu);
      new_segments.push_back(*meta);
    }
    builder.reset();
  };
  std::unique_lock lock(mu);
  while (true) {
    ++idle_workers;
    work_cv.wait(lock, [&] { return stop || !queue.empty() || w.flush || w.discard; });
    --idle_workers;
    if (w.discard) {
      lock.unlock();
      if (builder) builder->abandon();
      builder.reset();
      lock.lock();
      w.discard = false;
      done_cv.notify_all();
      continue;
    }
    if (!queue.empty()) {
      // A batch per wake-up: one lock round and no hand-off per document.
      const std::size_t n = std::min(queue.size(), kTakeBatch);
      batch.clear();
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      busy += n;
      bool dead = killed.has_value();
      if (producer_waiting) space_cv.notify_one();
      lock.unlock();
      for (const Document& doc : batch) {
        if (dead) break;
        if (!builder) {
          builder = std::make_unique<SegmentBuilder>(dir, index->schema, index->settings, store_kind, compressor.get());
        }
        Status st = builder->add_document(doc);
        if (!st.ok()) {
          builder->abandon();
          builder.reset();
          kill(st.error());
          dead = true;
        } else if (builder->memory_usage() >= share) {
          finish_builder();
        }
      }
      batch.clear();
      lock.lock();
      busy -= n;
      done_cv.notify_all();
      continue;
    }
    if (w.flush) {
      lock.unlock();
      finish_builder();
      lock.lock();
      w.flush = false;
      done_cv.notify_all();
      continue;
    }
    if (stop) break;
  }
  lock.unlock();
  if (builder) builder->abandon();  // stopped without a commit: nothing of it is kept
}

void IndexWriter::Impl::wait_idle(std::unique_lock<std::mutex>& lock) {
  // add_document wakes workers only for whole batches: hand over the rest.
  work_cv.notify_all();
  done_cv.wait(lock, [&] { return queue.empty() && busy == 0; });
}

void IndexWriter::Impl::request_all(bool Worker::*flag) {
  std::unique_lock lock(mu);
  if (workers_stopped) return;
  wait_idle(lock);
  for (auto& w : workers) (*w).*flag = true;
  work_cv.notify_all();
  done_cv.wait(lock, [&] {
    return std::none_of(workers.begin(), workers.end(), [&](const auto& w) { return (*w).*flag; });
  });
}

void IndexWriter::Impl::drop_uncommitted() {
  {
    std::lock_guard lock(mu);
    queue.clear();
    space_cv.notify_all();
  }
  request_all(&Worker::discard);
  std::vector<SegmentMeta> dropped;
  {
    std::lock_guard lock(mu);
    dropped.swap(new_segments);
  }
  for (const auto& s : dropped) remove_segment_files(dir, s.id);
}

Status IndexWriter::Impl::publish(const std::vector<SegmentMeta>& segments, Opstamp stamp,
                                  const std::vector<SegmentMeta>& removed, const std::vector<SegmentMeta>& pending) {
  IndexMeta meta = committed;
  meta.segments = segments;
  meta.opstamp = stamp;
  auto lock = FileLock::acquire(dir / kMetaLockFile, FileLock::Mode::Exclusive);
  if (!lock.ok()) return lock.error();
  std::vector<SegmentMeta> all = segments;
  all.insert(all.end(), pending.begin(), pending.end());
  Status st = write_meta(dir, meta);
  if (!st.ok()) return st;
  committed = std::move(meta);
  for (const auto& s : removed) {
    if (!contains(segments, s.id)) remove_segment_files(dir, s.id);
  }
  st = write_managed(dir, managed_files(all));
  if (!st.ok()) log(LogLevel::Warn, kTarget, "failed to write the list of managed files: {}", st.error().message());
  index->generation.fetch_add(1);
  return {};
}

void IndexWriter::Impl::start_merges() {
  // Requires: meta_mu held.
  if (merges_closed) return;
  std::vector<SegmentMeta> free;
  for (const auto& s : committed.segments) {
    if (merging.count(s.id) == 0) free.push_back(s);
  }
  if (pick_merges(free).empty() || active_merges >= kMaxMergeThreads) return;
  ++active_merges;
  merge_threads.emplace_back([this] {
    merge_loop();
    std::lock_guard lock(meta_mu);
    --active_merges;
  });
}

void IndexWriter::Impl::merge_loop() {
  while (true) {
    std::vector<std::shared_ptr<const internal::SegmentData>> sources;
    std::vector<SegmentMeta> group;
    {
      std::lock_guard lock(meta_mu);
      if (merges_closed) return;
      std::vector<SegmentMeta> free;
      for (const auto& s : committed.segments) {
        if (merging.count(s.id) == 0) free.push_back(s);
      }
      auto groups = pick_merges(free);
      if (groups.empty()) return;
      // Merge in index order, so documents keep their relative order.
      for (const auto& s : committed.segments) {
        if (contains(groups[0], s.id)) group.push_back(s);
      }
      if (group.size() >= 2 * kMinMergeSegments && active_merges < kMaxMergeThreads) group.resize(group.size() / 2);
      for (const auto& s : group) merging.insert(s.id);
      start_merges();  // the other half, when there is a thread for it
    }
    log(LogLevel::Info, kTarget, "merging {} segments", group.size());
    Result<SegmentMeta> merged = Error(ErrorKind::Internal, "no merge");
    {
      Status st;
      for (const auto& s : group) {
        auto d = internal::SegmentData::open(dir, s, index->schema);
        if (!d.ok()) {
          st = d.error();
          break;
        }
        // Opening read the whole segment to check it: drop those pages before the next one, or
        // a merge of many segments would hold them all.
        (*d)->release();
        sources.push_back(std::move(*d));
      }
      merged = st.ok() ? merge_segments(dir, index->schema, index->settings, sources) : Result<SegmentMeta>(st.error());
    }
    std::lock_guard lock(meta_mu);
    for (const auto& s : group) merging.erase(s.id);
    if (!merged.ok()) {
      log(LogLevel::Error, kTarget, "merge failed: {}", merged.error().message());
      merge_errors.push_back(merged.error());
      return;
    }
    bool still = std::all_of(group.begin(), group.end(), [&](const auto& s) { return contains(committed.segments, s.id); });
    if (!still) {
      remove_segment_files(dir, merged->id);
      continue;
    }
    std::vector<SegmentMeta> next;
    bool placed = false;
    for (const auto& s : committed.segments) {
      if (!contains(group, s.id)) {
        next.push_back(s);
      } else if (!placed) {
        next.push_back(*merged);
        placed = true;
      }
    }
    std::vector<SegmentMeta> pending;
    {
      std::lock_guard wlock(mu);
      pending = new_segments;
    }
    Status st = publish(next, committed.opstamp, group, pending);
    if (!st.ok()) {
      remove_segment_files(dir, merged->id);
      merge_errors.push_back(st.error());
      return;
    }
  }
}

void IndexWriter::Impl::stop_workers() {
  {
    std::lock_guard lock(mu);
    if (workers_stopped) return;
    stop = true;
    queue.clear();
    space_cv.notify_all();
  }
  work_cv.notify_all();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  std::lock_guard lock(mu);
  workers_stopped = true;
  for (const auto& s : new_segments) remove_segment_files(dir, s.id);
  new_segments.clear();
}

void IndexWriter::Impl::join_merges() {
  while (true) {
    std::thread t;
    {
      std::lock_guard lock(meta_mu);
      if (merge_threads.empty()) return;
      t = std::move(merge_threads.back());
      merge_threads.pop_back();
    }
    if (t.joinable()) t.join();
  }
}

Result<IndexWriter> Index::writer(std::size_t num_threads, std::size_t memory_budget_bytes) const {
  if (num_threads == 0) return Error(ErrorKind::InvalidArgument, "the number of indexing threads must be at least 1");
  std::size_t share = memory_budget_bytes / num_threads;
  if (share < kMinMemoryArenaPerThread) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("The memory arena in bytes per thread needs to be at least {}.", kMinMemoryArenaPerThread));
  }
  if (share > kMaxMemoryArenaPerThread) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("The memory arena in bytes per thread cannot exceed {}", kMaxMemoryArenaPerThread));
  }
  const auto& dir = impl_->directory.path();
  auto lock = FileLock::try_acquire(dir / kWriterLockFile, FileLock::Mode::Exclusive);
  if (!lock.ok()) {
    if (lock.error().kind() != ErrorKind::LockBusy) return std::move(lock).error();
    return Error(ErrorKind::LockBusy,
                 "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
                 "`IndexWriter` working on this `Directory`, in this process or in a different process.");
  }
  auto compressor = parse_compressor(impl_->settings.docstore_compressor);
  if (!compressor.ok()) return std::move(compressor).error();

  auto w = std::make_unique<IndexWriter::Impl>();
  w->index = impl_;
  w->dir = dir;
  w->writer_lock.emplace(std::move(*lock));
  w->share = share;
  w->store_kind = *compressor;
  if (impl_->settings.docstore_compress_dedicated_thread) w->compressor = std::make_unique<BlockCompressor>();
  {
    auto meta_lock = FileLock::acquire(dir / kMetaLockFile, FileLock::Mode::Exclusive);
    if (!meta_lock.ok()) return std::move(meta_lock).error();
    auto meta = read_meta(dir);
    if (!meta.ok()) return std::move(meta).error();
    w->committed = std::move(*meta);
    // Files of segments that no commit references are leftovers of a crash or an abandoned
    // writer; only the writer-lock holder creates segment files, so they can go.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      std::string stem = entry.path().stem().string();
      std::string ext = entry.path().extension().string();
      bool ours = stem.size() == 32 && std::any_of(std::begin(kSegmentExtensions), std::end(kSegmentExtensions),
                                                   [&](const char* e) { return ext == e; });
      if ((ours && !contains(w->committed.segments, stem)) || ext == ".tmp") {
        std::error_code rm;
        std::filesystem::remove(entry.path(), rm);
      }
    }
    Status st = write_managed(dir, managed_files(w->committed.segments));
    if (!st.ok()) return st.error();
  }
  w->opstamp = w->committed.opstamp;
  for (std::size_t i = 0; i < num_threads; ++i) w->workers.push_back(std::make_unique<IndexWriter::Impl::Worker>());
  for (auto& worker : w->workers) {
    auto* impl = w.get();
    auto* wk = worker.get();
    worker->thread = std::thread([impl, wk] { impl->worker_loop(*wk); });
  }
  return IndexWriter(std::move(w));
}

IndexWriter::IndexWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&&) noexcept = default;

IndexWriter::~IndexWriter() {
  if (!impl_) return;
  impl_->stop_workers();  // discards what was not committed
  impl_->join_merges();
}

Result<Opstamp> IndexWriter::add_document(Document doc) {
  std::unique_lock lock(impl_->mu);
  if (impl_->queue.size() >= kDocumentQueueCapacity) {
    impl_->producer_waiting = true;
    impl_->work_cv.notify_all();
    impl_->space_cv.wait(lock, [&] { return impl_->killed || impl_->queue.size() < kDocumentQueueCapacity; });
    impl_->producer_waiting = false;
  }
  if (impl_->killed) return *impl_->killed;
  if (impl_->workers_stopped) return Error(ErrorKind::InvalidArgument, "the index writer has been stopped");
  impl_->queue.push_back(std::move(doc));
  // Workers are woken for whole batches; wait_idle() hands over what is left.
  if (impl_->idle_workers > 0 && impl_->queue.size() >= kTakeBatch) impl_->work_cv.notify_one();
  return ++impl_->opstamp;
}

Opstamp IndexWriter::delete_all_documents() {
  impl_->drop_uncommitted();
  std::lock_guard lock(impl_->meta_mu);
  impl_->delete_pending = true;
  impl_->opstamp = impl_->committed.opstamp;
  return impl_->opstamp;
}

Result<Opstamp> IndexWriter::commit() {
  Status st = impl_->check_killed();
  if (!st.ok()) return st.error();
  impl_->request_all(&Impl::Worker::flush);
  st = impl_->check_killed();
  if (!st.ok()) return st.error();
  std::lock_guard meta_lock(impl_->meta_mu);
  std::vector<SegmentMeta> segments = impl_->delete_pending ? std::vector<SegmentMeta>{} : impl_->committed.segments;
  std::vector<SegmentMeta> removed = impl_->delete_pending ? impl_->committed.segments : std::vector<SegmentMeta>{};
  std::vector<SegmentMeta> added;
  {
    std::lock_guard lock(impl_->mu);
    added.swap(impl_->new_segments);
  }
  segments.insert(segments.end(), added.begin(), added.end());
  Opstamp stamp = ++impl_->opstamp;
  st = impl_->publish(segments, stamp, removed, {});
  if (!st.ok()) {
    // The commit did not happen: keep the new segments for a retry.
    std::lock_guard lock(impl_->mu);
    impl_->new_segments.insert(impl_->new_segments.begin(), added.begin(), added.end());
    --impl_->opstamp;
    return st.error();
  }
  impl_->delete_pending = false;
  log(LogLevel::Debug, kTarget, "committed opstamp {} with {} segments", stamp, segments.size());
  impl_->start_merges();
  return stamp;
}

Status IndexWriter::rollback() {
  Status st = impl_->check_killed();
  if (!st.ok()) return st;
  impl_->drop_uncommitted();
  std::lock_guard lock(impl_->meta_mu);
  impl_->delete_pending = false;
  impl_->opstamp = impl_->committed.opstamp;
  return {};
}

Opstamp IndexWriter::commit_opstamp() const {
  std::lock_guard lock(impl_->meta_mu);
  return impl_->committed.opstamp;
}

Status IndexWriter::wait_merging_threads() && {
  impl_->stop_workers();
  impl_->join_merges();
  std::vector<Error> errors;
  {
    std::lock_guard lock(impl_->meta_mu);
    errors.swap(impl_->merge_errors);
  }
  impl_.reset();
  if (!errors.empty()) {
    return Error(ErrorKind::Internal, fmt::format("Some merging thread failed {}", errors.front().message()));
  }
  return {};
}

}  // namespace scrivel
