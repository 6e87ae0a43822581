// The interface between the archive readers and import dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/document.h"
#include "input/name_set.h"

namespace korvane::input {

// Import progress, a fraction meant to rise from 0 towards 1. Called on the importing thread.
using ProgressFn = std::function<void(float)>;

// Where a reader hands what it finds. DatabaseInserter is adapted to it by file_import; tests
// record into a fake.
class PostSink {
 public:
  virtual ~PostSink() = default;
  virtual Result<void> add_status(db::IndexedPost post) = 0;
  virtual Result<void> add_attachment(db::SourceType source_type, std::string_view name,
                                      std::string_view data) = 0;
};

// What one import counted; logged as its summary.
struct ImportStats {
  std::uint64_t items_read = 0;      // activities, tweets or CSV rows handed to extraction
  std::uint64_t handed_over = 0;     // valid posts handed to the sink
  std::uint64_t not_objects = 0;     // items passed over without a message
  std::uint64_t rejected = 0;        // items the extraction refused
  std::uint64_t media_stored = 0;    // attachment files handed to the sink
  std::uint64_t media_failed = 0;    // media entries that could not be read or stored
  std::uint64_t media_missing = 0;   // media the posts name that the archive does not hold
  std::uint64_t media_unreferenced = 0;  // media files no kept post names: not stored
  // Likes and bookmarks, read from their own files and counted apart from the posts above.
  std::uint64_t likes_read = 0;
  std::uint64_t likes_handed_over = 0;
  std::uint64_t bookmarks_read = 0;
  std::uint64_t bookmarks_handed_over = 0;
  std::uint64_t saved_rejected = 0;  // entries of those files that hold no like or bookmark
  // Why a file of likes or bookmarks was not read to its end; what came before it is kept.
  std::string saved_problem;
  // Further sentences for the summary, each said once: what a source could not import.
  std::vector<std::string> notes;
};

// One archive reader, used once.
class DocIterator {
 public:
  virtual ~DocIterator() = default;
  virtual db::SourceType source_type() const = 0;
  // Reads the whole archive into `sink`. Returns the error that ended the import; whatever
  // was handed to the sink before stays handed.
  virtual Result<void> process(PostSink& sink, const ProgressFn& progress) = 0;
  const ImportStats& stats() const { return stats_; }

 protected:
  // Counts the referenced names that were not stored into stats_.media_missing.
  void count_missing_media() { stats_.media_missing += referenced_media_.count_not_in(stored_media_); }
  ImportStats stats_;
  NameSet referenced_media_;  // attachment names the posts point at
  NameSet stored_media_;      // attachment names handed to the sink
};

}  // namespace korvane::input
