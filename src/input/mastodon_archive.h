// Mastodon archive reader: outbox.json activities and media_attachments/ files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <optional>
#include <set>

#include <simdjson.h>

#include "common/bson_value.h"
#include "common/error.h"
#include "input/doc_iterator.h"
#include "input/archive_container.h"

namespace korvane::input {

class MastodonExtractor : public DocIterator {
 public:
  // Fails with "no outbox.json found, mastodon extractor cannot continue" when the listing
  // has no root-level outbox.json.
  static Result<std::unique_ptr<DocIterator>> open(ArchiveWrapper wrapper);

  db::SourceType source_type() const override { return db::SourceType::activitystreams; }

  // One walk over the archive: the outbox is read in chunks and its activities handed over one
  // by one as they are read. A media file is stored only when a post handed over names it; the
  // files that come before the outbox are fetched in a second walk once it is read. Progress:
  // half follows the walk, half the outbox. The addresses of likes.json and bookmarks.json are
  // collected on the way and handed over at the end as likes and bookmarks (see
  // activitystreams::saved_record); one whose address holds no time has an unknown time. A
  // file of them that cannot be read to its end keeps the addresses before the fault and does
  // not fail the import (stats().saved_problem says why).
  Result<void> process(PostSink& sink, const ProgressFn& progress) override;

  // An item of the outbox larger than this ends the import: no real activity comes near it.
  static constexpr std::size_t kMaxItemBytes = std::size_t{64} << 20;

 private:
  explicit MastodonExtractor(ArchiveWrapper wrapper)
      : wrapper_(std::move(wrapper)), file_count_(static_cast<std::uint32_t>(wrapper_.files.size())) {}
  Result<void> read_outbox(PostSink& sink, FileGetter& file, const ProgressFn& progress);
  // The item's value when it is an object the store can hold; nothing for an item passed over.
  struct ItemParsers {
    simdjson::ondemand::parser on_demand;  // objects, read as they are converted
    simdjson::dom::parser dom;             // anything else, only checked
  };
  Result<std::optional<BsonValue>> parse_item(ItemParsers& parsers, std::string& text);
  Result<void> import_item(PostSink& sink, BsonValue item);
  Result<void> store_media(PostSink& sink, std::string_view path, FileGetter& file);
  bool wanted(std::string_view path) const;
  // Collects the addresses of a likes.json or bookmarks.json.
  Result<void> read_saved(FileGetter& file, std::string_view name, std::vector<std::string>& addresses);
  Result<void> hand_over_saved(PostSink& sink);

  ArchiveWrapper wrapper_;
  std::uint32_t file_count_;
  std::uint64_t item_index_ = 0;  // items of the outbox read so far
  bool outbox_read_ = false;
  std::vector<std::string> deferred_media_;  // media files met before the outbox
  NameSet unprefixed_media_;                 // referenced names' forms without an instance
  std::vector<std::string> likes_;           // addresses of likes.json, in its order
  std::vector<std::string> bookmarks_;       // addresses of bookmarks.json
};

}  // namespace korvane::input
