// The parts of a Bluesky export as users hand them: the repository file (repo.car, or a backup
// tool's <name>.car), and beside it, when the backup tool made it, the DID document <name>.json
// and the folder of images <name>_blobs/<blob CID>. Loose, in a folder, or packed in a zip or
// gzip tar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "input/archive_container.h"

namespace korvane::input {

// A blob larger than this is refused: Bluesky's own limits are far below it.
inline constexpr std::uint64_t kMaxBlobBytes = std::uint64_t{256} << 20;
// A DID document is a few hundred bytes.
inline constexpr std::uint64_t kMaxDidDocumentBytes = std::uint64_t{1} << 20;

// Whether the file at `path` is a CAR file, by its first bytes.
bool is_car_file(const std::filesystem::path& path);

// The handle a DID document names for `did` ("alice.bsky.social" of "at://alice.bsky.social" in
// alsoKnownAs), or nothing: a document of another DID, no such entry, or not a valid handle.
std::optional<std::string> handle_of_did_document(std::string_view json, std::string_view did);

class BlueskyExport {
 public:
  // A CAR file with the siblings sharing its stem, or a folder holding a CAR file among its
  // files (the first by name when there are several). Errors: "the folder {} holds no Bluesky
  // repository (.car) file", the OS's open error.
  static Result<BlueskyExport> from_path(const std::filesystem::path& path);
  // A listed archive holding a CAR file (found by content); nothing when it holds none, so the
  // caller can try another reader. The CAR is read into memory, limited by the archive's
  // entry limit and budget.
  static Result<std::optional<BlueskyExport>> from_archive(const ArchiveWrapper& wrapper);

  BlueskyExport(BlueskyExport&&) noexcept;
  BlueskyExport& operator=(BlueskyExport&&) noexcept;
  ~BlueskyExport();

  // The repository file's bytes; valid as long as this object.
  std::span<const std::uint8_t> car() const;
  // The repository file's name, for messages.
  const std::string& car_name() const { return car_name_; }
  // The DID document's text, when there is one.
  const std::optional<std::string>& did_document() const { return did_document_; }
  // Whether a folder of blobs came with the file.
  bool has_blobs() const { return has_blobs_; }

  // Hands each blob of `wanted` (CID texts) that the blobs folder holds to `found`, with its
  // bytes or the reason it could not be read (a symbolic link, not a regular file, larger
  // than kMaxBlobBytes, a read error). Blobs it does not hold are not named. An error of
  // `found` ends the reading and is returned.
  using BlobFn = std::function<Result<void>(std::string_view cid, Result<std::string> bytes)>;
  Result<void> read_blobs(const std::set<std::string>& wanted, const BlobFn& found) const;

  struct Car;

 private:
  BlueskyExport() = default;
  std::unique_ptr<Car> car_;
  std::string car_name_;
  std::optional<std::string> did_document_;
  bool has_blobs_ = false;
  std::filesystem::path blobs_dir_;             // loose files
  std::optional<ArchiveWrapper> archive_;       // packed
  std::string blobs_prefix_;                    // "<stem>_blobs/" inside the archive
};

}  // namespace korvane::input
