// A zip archive opened by entry name, from a file or from bytes in memory.
#include "input/zip_file.h"

#include <zip.h>

#include <algorithm>

#include <fmt/format.h>

namespace korvane::input {
namespace {

// Gives read access to a zip's entries through libzip. Both factories fill an Impl with the
// handle, the size limit and the optional budget; the constructor then lists the entry names once,
// so a position in that list is the index the reading methods take. read() gathers an entry in one
// string and stream() passes it on piece by piece. Both measure the bytes that really come out,
// not the declared size, against the limit and the budget.
std::string zip_error_text(zip_error_t* err) { return zip_error_strerror(err); }

}  // namespace

// Held through a pointer, so moving a ZipFile leaves `bytes` at the same address, which the libzip
// source of an in-memory zip keeps pointing to.
struct ZipFile::Impl {
  zip_t* zip = nullptr;
  std::string bytes;  // backing store of an in-memory zip; must outlive `zip`
  std::uint64_t max_entry_bytes = kMaxEntryBytes;
  ImportBudget* budget = nullptr;
  ~Impl() {
    // Runs before the members are destroyed, so `bytes` still exists while libzip lets go of it.
    if (zip) zip_discard(zip);
  }
};

ZipFile::ZipFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  zip_int64_t n = zip_get_num_entries(impl_->zip, 0);
  names_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(impl_->zip, static_cast<zip_uint64_t>(i), 0);
    // An entry without a readable name still takes a slot; skipping it would shift the later names
    // away from their zip indexes.
    names_.emplace_back(name ? name : "");
  }
}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
ZipFile::ZipFile(ZipFile&&) noexcept = default;
ZipFile& ZipFile::operator=(ZipFile&&) noexcept = default;
ZipFile::~ZipFile() = default;

Result<ZipFile> ZipFile::open(const std::filesystem::path& path, std::uint64_t max_entry_bytes,
                              ImportBudget* budget) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return Error(text);
  }
  auto impl = std::make_unique<Impl>();
  impl->zip = z;
  impl->max_entry_bytes = max_entry_bytes;
  impl->budget = budget;
  return ZipFile(std::move(impl));
}

Result<ZipFile> ZipFile::from_bytes(std::string bytes, std::uint64_t max_entry_bytes, ImportBudget* budget) {
  auto impl = std::make_unique<Impl>();
  impl->budget = budget;
  // The bytes must be in their final place before the source is created: with a 0 as its third
  // argument libzip neither copies nor frees the buffer.
  impl->bytes = std::move(bytes);
  impl->max_entry_bytes = max_entry_bytes;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return Error(text);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    // Only a successful open takes over the source; after a failure it still belongs to this
    // function.
    zip_source_free(src);
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return Error(text);
  }
  zip_error_fini(&err);
  impl->zip = z;
  return ZipFile(std::move(impl));
}

std::optional<std::uint64_t> ZipFile::locate(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

Result<std::string> ZipFile::read(std::uint64_t index, std::size_t extra_capacity) const {
  zip_stat_t st;
  zip_stat_init(&st);
  std::uint64_t declared = 0;
  if (zip_stat_index(impl_->zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared = st.size;
  zip_file_t* f = zip_fopen_index(impl_->zip, index, 0);
  if (!f) return Error(zip_strerror(impl_->zip));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  const std::uint64_t limit = impl_->max_entry_bytes;
  std::string out;
  // Trust the declared size only for a bounded reservation: it may lie.
  out.reserve(std::min<std::uint64_t>({declared, limit, std::uint64_t{1} << 30}) + extra_capacity);
  constexpr std::size_t kChunk = 256 * 1024;
  for (;;) {
    std::size_t old = out.size();
    // Keeps room for a full chunk plus `extra_capacity` behind the content, so the caller can
    // append that much without a reallocation. Doubling limits the copying: with 1 MiB reserved
    // and filled, the next round asks for 2 MiB.
    if (out.capacity() < old + kChunk + extra_capacity) {
      out.reserve(std::max(out.capacity() * 2, old + kChunk + extra_capacity));
    }
    out.resize(old + kChunk);
    zip_int64_t n = zip_fread(f, out.data() + old, kChunk);
    if (n < 0) return Error(zip_file_strerror(f));
    // Cuts off the part of the chunk that was not filled; at the end of the entry, where n is 0,
    // that is the whole chunk.
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    // An entry of exactly `limit` bytes passes. The test follows the append, so `out` can exceed
    // the limit by at most one chunk.
    if (out.size() > limit) return Error(fmt::format("entry larger than {} bytes", limit));
    if (impl_->budget != nullptr) KOR_TRY(impl_->budget->charge_inflated(static_cast<std::uint64_t>(n)));
  }
  return out;
}

std::uint64_t ZipFile::declared_size(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) return st.size;
  return 0;
}

Result<void> ZipFile::stream(std::uint64_t index, const std::function<Result<void>(std::string_view)>& chunk) const {
  zip_file_t* f = zip_fopen_index(impl_->zip, index, 0);
  if (!f) return Error(zip_strerror(impl_->zip));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  const std::uint64_t limit = impl_->max_entry_bytes;
  constexpr std::size_t kChunk = 256 * 1024;
  std::string buffer(kChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f, buffer.data(), kChunk);
    if (n < 0) return Error(zip_file_strerror(f));
    if (n == 0) return ok();
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return Error(fmt::format("entry larger than {} bytes", limit));
    if (impl_->budget != nullptr) KOR_TRY(impl_->budget->charge_inflated(static_cast<std::uint64_t>(n)));
    // The view points into the one reused buffer and holds only until the next read. The limit and
    // the budget are checked first, so a chunk that breaks either is not handed over, though
    // earlier ones already were.
    KOR_TRY(chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

}  // namespace korvane::input
