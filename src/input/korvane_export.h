// korvane's own export read back: the stored records of each <source type>.jsonlines file,
// then the media below attachments/<source type>/ that those records name (db/export.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "input/doc_iterator.h"
#include "input/archive_container.h"

namespace korvane::input {

class KorvaneExportReader : public DocIterator {
 public:
  // Whether the listing is korvane's export: its manifest at the top, or, for exports written
  // before the manifest, the activitystreams.jsonlines and twitter.jsonlines every one held.
  static bool recognises(const ArchiveWrapper& wrapper);

  // Fails when the manifest is there but is not korvane's (another program's file of that name).
  static Result<std::unique_ptr<DocIterator>> open(ArchiveWrapper wrapper);

  // An export holds several source types; each line is read by the type of its file.
  db::SourceType source_type() const override { return db::SourceType::activitystreams; }

  // Two walks: the .jsonlines files line by line (a line that cannot be read is refused with a
  // warning naming its file and line number, and the rest imports), then the media files the
  // records name. An export written by a newer korvane is read as far as this one can.
  Result<void> process(PostSink& sink, const ProgressFn& progress) override;

  // A line longer than this is refused: no stored record comes near it.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
  // Refused lines named one by one; past this, only counted.
  static constexpr std::uint64_t kMaxNamedRefusals = 100;

 private:
  explicit KorvaneExportReader(ArchiveWrapper wrapper, int version)
      : wrapper_(std::move(wrapper)), version_(version) {}
  Result<void> read_lines(PostSink& sink, std::string_view path, FileGetter& file, const ProgressFn& progress);
  Result<void> import_line(PostSink& sink, std::string_view file_name, std::string_view type_name,
                           std::uint64_t number, std::string_view line);
  void refuse(std::string_view file_name, std::uint64_t number, std::string_view why);
  Result<void> store_media(PostSink& sink, std::string_view path, FileGetter& file);

  ArchiveWrapper wrapper_;
  int version_;  // the manifest's format version; 0 without one
  std::uint64_t refused_ = 0;
  std::uint64_t lines_bytes_ = 0;  // declared bytes of all .jsonlines files, for progress
  std::uint64_t bytes_done_ = 0;
};

}  // namespace korvane::input
