// Finding a Bluesky export's parts: the repository file mapped or read, the DID document, the
// blobs read one by one as the posts name them.
#include "input/bluesky_export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/log.h"
#include "common/quote.h"
#include "input/atproto/car_index.h"

namespace korvane::input {
namespace fs = std::filesystem;

namespace {

// Turns a path or a listed archive into one object that holds the repository bytes and later hands
// out blobs on request. Both factories settle the repository file first, because the names of the
// DID document and of the blobs folder are derived from its name. A loose file is memory-mapped;
// an archived one is copied into memory, and the archive is walked again for the parts needed
// later. Whether archive_ is set records which source was used, and read_blobs branches on it. A
// DID document whose text cannot be read is only logged.
constexpr const char* kTarget = "korvane::input::bluesky_export";
constexpr std::size_t kHeadBytes = 64;
constexpr std::size_t kReadChunk = 256 * 1024;
// Message of the error a for_each callback returns to stop the walk early. Callers compare the
// message to tell this stop from a failure, so no real error may use the same text.
const std::string kWalkDone = "walk done";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A CID text names a file: only base32 letters may reach a path.
bool safe_blob_name(std::string_view cid) {
  // Slashes and dots are outside the accepted set, so the name cannot leave the blobs folder:
  // "../x" is refused. Upper case and the digits 0, 1, 8 and 9 are refused too.
  return !cid.empty() && cid.size() <= 128 &&
         std::all_of(cid.begin(), cid.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// A repository file's name without ".car": "alice.bsky.social.car" gives "alice.bsky.social";
// a name without it stays whole (a handle has dots of its own).
std::string stem_of(std::string_view name) {
  // The size test keeps a file named just ".car" from being left with an empty stem.
  if (name.size() > 4 && name.ends_with(".car")) name.remove_suffix(4);
  return std::string(name);
}

bool valid_handle(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.find('.') == std::string_view::npos) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// Reads a regular file that is not a symbolic link, of at most `limit` bytes.
Result<std::string> read_plain_file(const fs::path& path, std::uint64_t limit) {
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, which
  // gets its own message below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Error(fmt::format("{} is a symbolic link", korvane::quoted(path)));
    return Error(fmt::format("cannot open {}: {}", korvane::quoted(path), std::strerror(errno)));
  }
  // fstat asks about the open descriptor, so the type and size checked belong to the very file
  // that is read, even if the path is replaced meanwhile.
  struct stat st {};
  std::string out;
  // A placeholder that each branch below replaces; keeping one result lets every outcome pass the
  // single close.
  Result<std::string> result = Error("");
  if (::fstat(fd, &st) != 0) {
    result = Error(fmt::format("cannot read {}: {}", korvane::quoted(path), std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    result = Error(fmt::format("{} is not a regular file", korvane::quoted(path)));
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    result = Error(fmt::format("{} has {} bytes, more than the {} allowed", korvane::quoted(path), st.st_size, limit));
  } else {
    // The size seen by fstat fixes how much is read: bytes added later are ignored, and a file
    // that has shrunk is reported as cut short.
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both leave the loop here; the length comparison after it
      // turns either into an error.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != out.size()) {
      result = Error(fmt::format("cannot read {}: cut short", korvane::quoted(path)));
    } else {
      result = std::move(out);
    }
  }
  ::close(fd);
  return result;
}

// Reads an archive entry to its end, at most `limit` bytes.
Result<std::string> read_entry(FileGetter& file, std::string head, std::uint64_t limit, std::string_view name) {
  // The caller may already have consumed the entry's first bytes to inspect them, so they are
  // passed in as head and must come first in the result.
  std::string out = std::move(head);
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    auto got = file.read_some(chunk.data(), chunk.size());
    if (!got.ok()) return std::move(got).error().context(fmt::format("reading {}", korvane::quoted(name)));
    if (*got == 0) return out;
    // Tested before appending, so an oversized entry is dropped without being collected whole.
    // With a limit of 1 MiB, four full chunks of 256 KiB just fit and one more byte is an error.
    if (out.size() + *got > limit) {
      return Error(fmt::format("{} is larger than the {} bytes allowed", korvane::quoted(name), limit));
    }
    out.append(chunk.data(), *got);
  }
}

bool looks_like_car_text(std::string_view head) { return atproto::looks_like_car(as_bytes(head)); }

}  // namespace

// The repository file's bytes: mapped when loose, owned when read out of an archive.
struct BlueskyExport::Car {
  std::string owned;
  void* mapped = nullptr;
  std::size_t mapped_size = 0;
  // Unmaps exactly once because the object is owned through a unique_ptr and never copied; a copy
  // would unmap the same range again.
  ~Car() {
    if (mapped != nullptr) ::munmap(mapped, mapped_size);
  }
  std::span<const std::uint8_t> bytes() const {
    if (mapped != nullptr) return {static_cast<const std::uint8_t*>(mapped), mapped_size};
    return as_bytes(owned);
  }
};

// The move operations and the destructor are defined here because unique_ptr needs the complete
// Car type to delete it. A move passes on only the pointer, so spans from car() stay valid under
// the new owner.
BlueskyExport::BlueskyExport(BlueskyExport&&) noexcept = default;
BlueskyExport& BlueskyExport::operator=(BlueskyExport&&) noexcept = default;
BlueskyExport::~BlueskyExport() = default;

// Needs car_ to be set: both factories do so before returning, but a moved-from object has none.
std::span<const std::uint8_t> BlueskyExport::car() const { return car_->bytes(); }

bool is_car_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint8_t head[kHeadBytes];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // An empty file or a failed read, such as that of a directory, counts as no CAR file.
  return n > 0 && atproto::looks_like_car({head, static_cast<std::size_t>(n)});
}

std::optional<std::string> handle_of_did_document(std::string_view json, std::string_view did) {
  // With exceptions switched off, malformed JSON comes back as a discarded value instead of
  // throwing.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_string() || id->get<std::string>() != did) return std::nullopt;
  auto aka = doc.find("alsoKnownAs");
  if (aka == doc.end() || !aka->is_array()) return std::nullopt;
  for (const auto& name : *aka) {
    if (!name.is_string()) continue;
    const std::string& s = name.get_ref<const std::string&>();
    if (s.rfind("at://", 0) == 0 && valid_handle(std::string_view(s).substr(5))) return s.substr(5);
  }
  return std::nullopt;
}

Result<BlueskyExport> BlueskyExport::from_path(const fs::path& path) {
  std::error_code ec;
  fs::path car_path = path;
  // A path that does not exist is no directory either, so it falls through to open, whose error
  // then names the cause.
  if (fs::is_directory(path, ec)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes the choice among several CAR files
    // repeatable.
    std::sort(files.begin(), files.end());
    auto car = std::find_if(files.begin(), files.end(), [](const fs::path& p) { return is_car_file(p); });
    if (car == files.end()) {
      return Error(fmt::format("the folder {} holds no Bluesky repository (.car) file", korvane::quoted(path)));
    }
    car_path = *car;
  }
  const int fd = ::open(car_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("cannot open {}: {}", korvane::quoted(car_path), std::strerror(errno)));
  struct stat st {};
  // Empty files are turned away here because mmap refuses a length of zero.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return Error(fmt::format("{} is not a readable file", korvane::quoted(car_path)));
  }
  BlueskyExport out;
  out.car_ = std::make_unique<Car>();
  // The mapping outlives the descriptor, which can therefore be closed at once.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  // MAP_FAILED is not a null pointer, so it must not reach mapped, where the destructor would try
  // to unmap it.
  if (mapped == MAP_FAILED) return Error(fmt::format("cannot map {}: {}", korvane::quoted(car_path), std::strerror(errno)));
  out.car_->mapped = mapped;
  out.car_->mapped_size = static_cast<std::size_t>(st.st_size);
  out.car_name_ = car_path.filename().string();

  const fs::path dir = car_path.parent_path();
  // stem() drops only the last extension: "alice.bsky.social.car" leads to
  // "alice.bsky.social.json" and "alice.bsky.social_blobs".
  const std::string stem = car_path.stem().string();
  const fs::path document = dir / (stem + ".json");
  // symlink_status does not follow links, so even a dangling link counts as present and
  // read_plain_file gets to say why it is refused.
  if (fs::exists(fs::symlink_status(document, ec))) {
    auto text = read_plain_file(document, kMaxDidDocumentBytes);
    if (text.ok()) {
      out.did_document_ = std::move(*text);
    } else {
      KOR_WARN(kTarget, "the DID document is not read: {}", text.error().message());
    }
  }
  const fs::path blobs = dir / (stem + "_blobs");
  // A symbolic link to a folder is not accepted as the blobs folder.
  if (fs::is_directory(fs::symlink_status(blobs, ec))) {
    out.has_blobs_ = true;
    out.blobs_dir_ = blobs;
  }
  return out;
}

// Has three outcomes: an export, an empty optional when no entry looks like a CAR, or an error
// when walking or reading fails.
Result<std::optional<BlueskyExport>> BlueskyExport::from_archive(const ArchiveWrapper& wrapper) {
  auto walker = wrapper.decoder();
  if (!walker.ok()) return std::move(walker).error();
  std::optional<std::string> car_bytes;
  std::string car_name;
  auto walked = walker->for_each([&](std::uint32_t, std::string_view path, FileGetter& file) -> Result<void> {
    // Blob files and JSON are never the repository.
    if (path.find("_blobs/") != std::string_view::npos || path.ends_with(".json")) return ok();
    std::string head(kHeadBytes, '\0');
    std::size_t filled = 0;
    // read_some may give fewer bytes than asked for, so the head is filled in a loop; an entry
    // shorter than 64 bytes leaves a shorter head.
    while (filled < head.size()) {
      auto got = file.read_some(head.data() + filled, head.size() - filled);
      if (!got.ok() || *got == 0) break;
      filled += *got;
    }
    head.resize(filled);
    if (!looks_like_car_text(head)) return ok();
    auto all = read_entry(file, std::move(head), wrapper.max_entry_bytes, path);
    if (!all.ok()) return std::move(all).error();
    car_bytes = std::move(*all);
    car_name = std::string(path);
    return Error(kWalkDone);
  });
  if (!walked.ok() && walked.error().message() != kWalkDone) return std::move(walked).error();
  if (!car_bytes) return std::optional<BlueskyExport>();

  BlueskyExport out;
  out.car_ = std::make_unique<Car>();
  out.car_->owned = std::move(*car_bytes);
  out.car_name_ = car_name;
  // The entry's folder stays in the stem, so siblings are sought beside it: "backup/alice.car"
  // gives "backup/alice.json" and "backup/alice_blobs/".
  const std::string stem = stem_of(car_name);
  const std::string document = stem + ".json";
  if (wrapper.contains(document)) {
    // The first walk stopped at the CAR and the document may lie before it, so a fresh decoder
    // starts over. The listing is consulted first to spare this walk when there is no document.
    auto again = wrapper.decoder();
    if (!again.ok()) return std::move(again).error();
    auto read = again->for_each([&](std::uint32_t, std::string_view path, FileGetter& file) -> Result<void> {
      if (!same_path(path, document)) return ok();
      auto text = read_entry(file, {}, kMaxDidDocumentBytes, path);
      if (text.ok()) {
        out.did_document_ = std::move(*text);
      } else {
        KOR_WARN(kTarget, "the DID document is not read: {}", text.error().message());
      }
      return Error(kWalkDone);
    });
    if (!read.ok() && read.error().message() != kWalkDone) return std::move(read).error();
  }
  out.blobs_prefix_ = stem + "_blobs/";
  // Answered from the listing, without decoding. The slash at the end of the prefix keeps
  // "alice_blobs2/x" from matching "alice_blobs/".
  out.has_blobs_ = std::any_of(wrapper.files.begin(), wrapper.files.end(),
                               [&](const std::string& f) { return f.rfind(out.blobs_prefix_, 0) == 0; });
  // Kept so that read_blobs can open a new decoder after this call has returned.
  out.archive_ = wrapper;
  return std::optional<BlueskyExport>(std::move(out));
}

Result<void> BlueskyExport::read_blobs(const std::set<std::string>& wanted, const BlobFn& found) const {
  if (!has_blobs_ || wanted.empty()) return ok();
  if (!archive_) {
    for (const auto& cid : wanted) {
      if (!safe_blob_name(cid)) continue;
      const fs::path path = blobs_dir_ / cid;
      std::error_code ec;
      const auto status = fs::symlink_status(path, ec);
      // A blob that is not there is skipped without calling found; the caller learns of it only by
      // its absence.
      if (!fs::exists(status)) continue;
      // A failed read travels to found as a value, so one bad blob does not stop the others; only
      // an error returned by found does.
      KOR_TRY(found(cid, read_plain_file(path, kMaxBlobBytes)));
    }
    return ok();
  }
  auto walker = archive_->decoder();
  if (!walker.ok()) return std::move(walker).error();
  // Counts down the blobs still to be met, so the walk can end without decoding the rest of the
  // archive: with three wanted, the third hit stops it.
  std::size_t left = wanted.size();
  auto walked = walker->for_each([&](std::uint32_t, std::string_view path, FileGetter& file) -> Result<void> {
    if (!path.starts_with(blobs_prefix_)) return ok();
    const std::string name(path.substr(blobs_prefix_.size()));
    if (wanted.count(name) == 0) return ok();
    KOR_TRY(found(name, read_entry(file, {}, kMaxBlobBytes, path)));
    return --left == 0 ? Error(kWalkDone) : ok();
  });
  if (!walked.ok() && walked.error().message() == kWalkDone) return ok();
  return walked;
}

}  // namespace korvane::input
