// Mastodon archive reader: outbox.json activities and media_attachments/ files.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "input/doc_iterator.h"
#include "input/solvent.h"

namespace korvane::input {

class MastodonExtractor : public DocIterator {
 public:
  // Fails with "no outbox.json found, mastodon extractor cannot continue" when the listing
  // has no root-level outbox.json.
  static Result<std::unique_ptr<DocIterator>> open(ArchiveWrapper wrapper);

  db::SourceType source_type() const override { return db::SourceType::activitystreams; }

  // One walk over the archive: the outbox's activities and the media files, in archive order.
  // Progress: half follows the walk, half the outbox.
  Result<void> process(PostSink& sink, const ProgressFn& progress) override;

  // Imports the activities of an outbox given as JSON text. `text` must have at least
  // simdjson's padding of spare capacity behind its end. `progress` gets the outbox-local
  // fraction k / n.
  Result<void> import_outbox(PostSink& sink, const ProgressFn& progress, std::string& text);

 private:
  explicit MastodonExtractor(ArchiveWrapper wrapper)
      : wrapper_(std::move(wrapper)), file_count_(static_cast<std::uint32_t>(wrapper_.files.size())) {}
  ArchiveWrapper wrapper_;
  std::uint32_t file_count_;
};

}  // namespace korvane::input
