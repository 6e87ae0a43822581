// Bluesky repository reader: the posts, reposts and likes of a repository export, and the
// images the posts name when a blobs folder came with it.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "input/bluesky_export.h"
#include "input/doc_iterator.h"

namespace korvane::input {

class BlueskyExtractor : public DocIterator {
 public:
  BlueskyExtractor(BlueskyExport source, std::shared_ptr<ImportBudget> budget)
      : source_(std::move(source)), budget_(std::move(budget)) {}

  db::SourceType source_type() const override { return db::SourceType::bluesky; }

  // Reads the repository (errors of its header or commit fail the import, naming the file),
  // then hands over its posts and reposts in key order (items_read, handed_over, rejected),
  // then its likes (likes_read...), then the blobs the posts name, each checked against its
  // CID. A record that cannot be read is logged and counted as rejected; a record or tree node
  // the file lacks is counted and named in the summary's notes, with the records of other
  // collections and the absence of bookmarks from Bluesky exports.
  Result<void> process(PostSink& sink, const ProgressFn& progress) override;

 private:
  BlueskyExport source_;
  std::shared_ptr<ImportBudget> budget_;
};

}  // namespace korvane::input
