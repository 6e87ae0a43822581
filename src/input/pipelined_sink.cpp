// PipelinedSink: a bounded queue between a reader and the storing thread.
#include "input/pipelined_sink.h"

#include <vector>

namespace korvane::input {
namespace {

// Enough to smooth out uneven posts; small enough that queued posts cost little memory.
constexpr std::size_t kQueueCapacity = 256;
// The storing thread is woken for this many posts at once, not for each.
constexpr std::size_t kWakeBatch = 32;

}  // namespace

// thread_ is the last member declared, so the mutex, queue and flags exist before run() uses them.
PipelinedSink::PipelinedSink(PostSink& inner) : inner_(inner), thread_([this] { run(); }) {}

PipelinedSink::~PipelinedSink() { (void)finish(); }

void PipelinedSink::run() {
  std::vector<db::IndexedPost> batch;
  std::unique_lock lock(mu_);
  while (true) {
    waiting_ = true;
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    waiting_ = false;
    // A stop request alone does not end the loop: posts still queued are taken first.
    if (queue_.empty()) return;
    batch.clear();
    while (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Set before the lock is released, since the queue is already empty while inner_ is still
    // being used; drain() relies on this.
    busy_ = true;
    // After a failure, batches are still taken but dropped, so drain() cannot wait forever on a
    // full queue.
    bool failed = failed_.has_value();
    lock.unlock();
    space_cv_.notify_all();
    std::optional<Error> error;
    for (auto& post : batch) {
      if (failed) break;
      if (auto added = inner_.add_status(std::move(post)); !added.ok()) {
        error = added.error();
        failed = true;
      }
    }
    batch.clear();
    lock.lock();
    busy_ = false;
    if (error && !failed_) failed_ = std::move(error);
    space_cv_.notify_all();
  }
}

Result<void> PipelinedSink::add_status(db::IndexedPost post) {
  std::unique_lock lock(mu_);
  if (queue_.size() >= kQueueCapacity) {
    work_cv_.notify_one();
    space_cv_.wait(lock, [&] { return failed_ || queue_.size() < kQueueCapacity; });
  }
  if (failed_) return *failed_;
  queue_.push_back(std::move(post));
  // Up to 31 posts may sit here while the thread sleeps; drain() and finish() wake it for such a
  // remainder.
  if (waiting_ && queue_.size() >= kWakeBatch) work_cv_.notify_one();
  return ok();
}

Result<void> PipelinedSink::drain() {
  std::unique_lock lock(mu_);
  work_cv_.notify_one();
  space_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  if (failed_) return *failed_;
  return ok();
}

Result<void> PipelinedSink::add_attachment(db::SourceType source_type, std::string_view name,
                                           std::string_view data) {
  // Once drained, the storing thread leaves inner_ alone, so this thread may call it without
  // holding the lock.
  KOR_TRY(drain());
  return inner_.add_attachment(source_type, name, data);
}

Result<void> PipelinedSink::finish() {
  // A repeated call, such as the destructor's after an explicit finish(), skips the join and
  // returns the same result.
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
  }
  std::lock_guard lock(mu_);
  if (failed_) return *failed_;
  return ok();
}

}  // namespace korvane::input
