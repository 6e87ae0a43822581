// Archive containers: zip and gzip tar files, their listing, common prefix and entry walk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "input/budget.h"
#include "input/doc_iterator.h"

namespace korvane::input {

// An entry whose content grows past this is cut there with a read error: a zip bomb or a
// lying header must not take the process's memory. Large enough for any real outbox.
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{3} << 30;

bool is_valid_utf8(std::string_view text);

// The normal components of an archive path: segments between '/', without "", "." and "..".
std::vector<std::string_view> path_components(std::string_view path);

// Whether `path` equals `other` component by component ("./outbox.json" equals "outbox.json").
bool same_path(std::string_view path, std::string_view other);

// `path` without the leading components of `prefix`, or nullopt when it does not start with
// them. "export/" minus "export" is "".
std::optional<std::string> strip_prefix(std::string_view path, std::string_view prefix);

// One listed entry: its name and whether the archive marks it as a directory.
struct ListedEntry {
  std::string name;
  bool is_dir = false;
};

// The one directory that wraps every entry, if any. A lone file at the root does not count
// as a wrapping directory.
std::optional<std::string> detect_prefix(const std::vector<ListedEntry>& entries);

// The content of one visited entry. Valid only inside the visitor call that received it;
// read it at most once. Reads never fail: a read error is logged at warn as
// "error reading: {}" and what was read before it is returned.
class FileGetter {
 public:
  struct Source;
  explicit FileGetter(Source& source) : source_(source) {}

  // The whole content. `extra_capacity` bytes of spare capacity are reserved behind it (room
  // for a JSON parser's padding without a copy).
  std::string read_bytes(std::size_t extra_capacity = 0);
  // The whole content as text; text that is not valid UTF-8 reads as empty.
  std::string read_text(std::size_t extra_capacity = 0);
  // Reads the next bytes of the content into `buf`, at most `n`; 0 at its end. Unlike the
  // whole reads, a read error, an entry past the size limit or an exhausted import budget is
  // returned.
  Result<std::size_t> read_some(char* buf, std::size_t n);
  // Whether the last read hit an error (the content returned is then partial).
  bool failed() const { return failed_; }
  // The size the archive declares for the entry, 0 when unknown: a claim, good for progress only.
  std::uint64_t declared_size() const;

 private:
  Source& source_;
  bool failed_ = false;
};

// An open archive. Zip: central directory read. Gzip tar: nothing read yet.
class ArchiveDecoder {
 public:
  enum class Kind { Zip, GzipTar };

  // Recognises the container by the file name (".zip", ".tar.gz", case-sensitive).
  // Errors: "could not detect archive type {:?}", the OS's open error, the zip reader's error.
  // Every byte inflated is charged to `budget` when one is given.
  static Result<ArchiveDecoder> from_path(const std::filesystem::path& path,
                                          std::uint64_t max_entry_bytes = kMaxEntryBytes,
                                          ImportBudget* budget = nullptr);

  ArchiveDecoder(ArchiveDecoder&&) noexcept;
  ArchiveDecoder& operator=(ArchiveDecoder&&) noexcept;
  ~ArchiveDecoder();

  Kind kind() const;

  // Every entry in archive order. Zip: from the central directory. Tar: decompresses the whole
  // stream; a damaged stream ends the list early, and damage() then says what was wrong.
  Result<std::vector<ListedEntry>> list();
  // The damage that ended the last tar listing early, if any.
  const std::optional<std::string>& damage() const;

  // Position, entry name (raw, prefix not removed) and content of each regular file entry.
  using RawVisitor = std::function<Result<void>(std::uint32_t, std::string_view, FileGetter&)>;
  Result<void> for_each_raw(const RawVisitor& visitor);

  struct Impl;

 private:
  explicit ArchiveDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One walk over an archive with the wrapper's prefix removed from every visited name.
class DecoderWithPrefix {
 public:
  using Visitor = std::function<Result<void>(std::uint32_t position, std::string_view path,
                                             FileGetter& file)>;

  DecoderWithPrefix(ArchiveDecoder decoder, std::optional<std::string> prefix)
      : decoder_(std::move(decoder)), prefix_(std::move(prefix)) {}

  // Visits every regular file entry in archive order; directories and symbolic links are
  // passed over, as are zip entries that cannot be opened. The first visitor error ends the
  // walk and is returned.
  Result<void> for_each(const Visitor& visitor);

 private:
  ArchiveDecoder decoder_;
  std::optional<std::string> prefix_;
};

// A listed archive: its path, entry names (prefix removed) and the common prefix.
struct ArchiveWrapper {
  std::filesystem::path path;
  std::vector<std::string> files;
  std::optional<std::string> prefix;
  std::uint64_t max_entry_bytes = kMaxEntryBytes;
  // Gzip tar only: the damage that cut the listing short, if any.
  std::optional<std::string> damage;
  // Charged with what the readers inflate; none when unset.
  std::shared_ptr<ImportBudget> budget;

  // Lists the archive and closes it again.
  static Result<ArchiveWrapper> create(const std::filesystem::path& path,
                                       std::uint64_t max_entry_bytes = kMaxEntryBytes);

  // Reopens the archive for one walk from its start.
  Result<DecoderWithPrefix> decoder() const;

  bool contains(std::string_view name) const;
};

// Reads `file` whole and hands it to `sink` as the attachment `name` of `type`, charged to the
// archive's budget and counted in `stats` (a failed read stores what was read and is counted).
Result<void> store_archive_media(const ArchiveWrapper& wrapper, PostSink& sink, ImportStats& stats,
                                 db::SourceType type, std::string_view name, FileGetter& file);

}  // namespace korvane::input
