// PipelinedSink: hands posts to another sink on a thread of its own, so that a reader parses
// the next posts while the previous ones are stored and indexed.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "input/doc_iterator.h"

namespace korvane::input {

class PipelinedSink : public PostSink {
 public:
  // `inner` is used by one thread at a time: the storing thread, or the caller while the queue
  // is drained (attachments, finish).
  explicit PipelinedSink(PostSink& inner);
  ~PipelinedSink() override;
  PipelinedSink(const PipelinedSink&) = delete;
  PipelinedSink& operator=(const PipelinedSink&) = delete;

  // Queues the post; fails with the storing thread's first error, after which nothing more is
  // stored.
  Result<void> add_status(db::IndexedPost post) override;
  // Waits for the queued posts, then stores the attachment on the calling thread.
  Result<void> add_attachment(db::SourceType source_type, std::string_view name, std::string_view data) override;
  // Waits for the queued posts and stops the thread; returns the first error of the storing.
  Result<void> finish();

 private:
  void run();
  Result<void> drain();

  PostSink& inner_;
  std::mutex mu_;
  std::condition_variable work_cv_;   // the storing thread waits for posts
  std::condition_variable space_cv_;  // callers wait for room, or for the queue to drain
  std::deque<db::IndexedPost> queue_;  // guarded by mu_
  bool busy_ = false;                  // guarded by mu_: the storing thread holds posts
  bool waiting_ = false;               // guarded by mu_: the storing thread waits for posts
  bool stop_ = false;                  // guarded by mu_
  std::optional<Error> failed_;        // guarded by mu_
  std::thread thread_;
};

}  // namespace korvane::input
