// IndexWriter: adds documents on indexing threads, commits atomically, merges in background.
#pragma once

#include <cstddef>
#include <memory>

#include "scrivel/document.h"
#include "scrivel/error.h"

namespace scrivel {

inline constexpr std::size_t kMinMemoryArenaPerThread = 15'000'000;
inline constexpr std::size_t kMaxMemoryArenaPerThread = 4'293'967'294;
// Documents waiting for an indexing thread; add_document blocks while it is full. Enough to
// keep the indexing threads fed across uneven documents: every queued document holds its texts.
inline constexpr std::size_t kDocumentQueueCapacity = 1'000;

// Move-only. Used by one program thread at a time. Releasing it without commit() discards
// everything added since the last commit and waits for running merges.
// After an indexing thread failed, operations fail with "An index writer was killed. ...".
class IndexWriter {
 public:
  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  ~IndexWriter();

  // Queues the document; it becomes visible to readers at the next commit.
  Result<Opstamp> add_document(Document doc);
  // Drops every document from the writer's view; readers see it after the next commit.
  Opstamp delete_all_documents();
  // Waits for the queue to drain and every indexing thread to write its segment, then makes
  // the new segment list the committed state, atomically and durably.
  Result<Opstamp> commit();
  // Discards everything since the last commit.
  Status rollback();
  // Stops the indexing threads and blocks until every running merge has finished.
  Status wait_merging_threads() &&;
  Opstamp commit_opstamp() const;

  struct Impl;
  explicit IndexWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace scrivel
