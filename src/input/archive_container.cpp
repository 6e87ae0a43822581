// Archive container: opens a zip or gzip tar export, lists it, finds its wrapping folder and walks its entries.
#include "input/archive_container.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <simdjson.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <variant>

#include "common/log.h"
#include "common/quote.h"

namespace korvane::input {
namespace {

// Reads zip files through libzip and gzip tars through libarchive, and presents both as one walk.
// Creating a wrapper lists the archive once and derives the folder shared by its entries; every
// later walk opens the file again, gives the visitor a getter per regular file, and strips that
// folder from the names. The getter pulls bytes from a zip or tar source living on the walk's
// stack. The source also carries the entry size limit and the optional import budget, which the
// getter enforces while bytes arrive.
constexpr const char* kTarget = "korvane::input::archive_container";
constexpr std::size_t kReadChunk = 256 * 1024;
// Up-front reservation trusts the declared size only this far; past it the buffer grows as
// the bytes really arrive, so a header that lies costs nothing.
constexpr std::uint64_t kMaxTrustedReserve = std::uint64_t{1} << 30;

// The message belongs to the error object, so it is copied out before zip_error_fini releases it.
std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);  // read-only: nothing to write back
  }
};
struct ArchiveCloser {
  void operator()(archive* a) const {
    if (a) archive_read_free(a);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The length test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

// The parts are views into `path`, so the caller's string must outlive them. "./a//b/" gives "a"
// and "b"; ".." is dropped, not resolved, so "a/../b" gives the same two.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound is inclusive: with i equal to the size, substr is still legal and yields an empty
  // part that is dropped. i then becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != "." && part != "..") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view path, std::string_view other) {
  return path_components(path) == path_components(other);
}

// Walks the raw path instead of joining components, so the remainder keeps its own spelling:
// "./export//a/./b" minus "export" is "a/./b". Only whole components match, so "exports/a" does
// not start with "export".
std::optional<std::string> strip_prefix(std::string_view path, std::string_view prefix) {
  auto want = path_components(prefix);
  std::size_t pos = 0;
  std::size_t matched = 0;
  while (matched < want.size()) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) return std::nullopt;
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // Moved on before the dot test, so that a skipped "." or ".." is consumed as well and the loop
    // always advances.
    pos = end;
    if (part == "." || part == "..") continue;
    if (part != want[matched]) return std::nullopt;
    ++matched;
  }
  while (pos < path.size() && path[pos] == '/') ++pos;
  return std::string(path.substr(pos));
}

// Reduces each entry to the directory holding it, then shortens one candidate until it leads all
// of them. "export/a.json" and "export/media/b.jpg" give {export} and {export, media}, so the
// result is "export". A directory directly under the root stands for itself, while a deeper one
// counts by its parent.
std::optional<std::string> detect_prefix(const std::vector<ListedEntry>& entries) {
  // These views point into the names in `entries`; only the joined string at the end is a copy.
  std::vector<std::vector<std::string_view>> dirs;
  dirs.reserve(entries.size());
  for (const auto& e : entries) {
    auto comps = path_components(e.name);
    bool is_dir = e.is_dir || (!e.name.empty() && e.name.back() == '/');
    if (comps.size() >= 2) {
      comps.pop_back();
    } else if (comps.size() == 1 && !is_dir) {
      // A file at the root: the root itself is its directory, so nothing wraps it.
      comps.clear();
    }
    dirs.push_back(std::move(comps));
  }
  // Sorting brings equal directories together for unique, so a folder with thousands of files is
  // compared once. The order has no effect on the result, since a common prefix is the same from
  // any starting point.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::reverse(dirs.begin(), dirs.end());
  if (dirs.empty()) return std::nullopt;
  std::vector<std::string_view> prefix = dirs.front();
  for (std::size_t i = 1; i < dirs.size() && !prefix.empty(); ++i) {
    const auto& d = dirs[i];
    // Cut to the shorter length first: std::equal reads as many elements from `d` as the prefix
    // has, and would run past the end of a shorter one.
    if (prefix.size() > d.size()) prefix.resize(d.size());
    while (!prefix.empty() && !std::equal(prefix.begin(), prefix.end(), d.begin())) {
      prefix.pop_back();
    }
  }
  if (prefix.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (i) out += '/';
    out += prefix[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// FileGetter

struct FileGetter::Source {
  virtual ~Source() = default;
  // Bytes read into buf; 0 at the end; -1 on error with `error` set.
  virtual std::int64_t read(char* buf, std::size_t n, std::string& error) = 0;
  // The size the archive declares, 0 when unknown.
  virtual std::uint64_t declared_size() const = 0;
  // Reads the whole entry into `out` in one go when the source can do that faster and the
  // content checks out; false, with `out` empty and nothing consumed, otherwise.
  virtual bool read_whole(std::string& out, std::size_t extra_capacity) {
    (void)out;
    (void)extra_capacity;
    // A source without a fast path declines here, and the getter falls back to streaming.
    return false;
  }
  std::uint64_t limit = kMaxEntryBytes;
  // Borrowed, not owned; null means that nothing is charged.
  ImportBudget* budget = nullptr;
  // Advanced by read_some alone; read_bytes measures its progress by the length of its output.
  std::uint64_t delivered = 0;  // bytes handed out by read_some
};

// Gives out at most the limit, then tells a complete entry from an oversized one. With a limit of
// 10 and 8 delivered, a request for 4 is cut to 2, and the next call probes for an eleventh byte.
// Ask for at least one byte, since a result of 0 means the end. Once `failed_` is set nothing
// clears it.
Result<std::size_t> FileGetter::read_some(char* buf, std::size_t n) {
  std::string error;
  if (source_.delivered >= source_.limit) {
    // Probe one byte: an entry of exactly the limit is still whole.
    char probe;
    const std::int64_t got = source_.read(&probe, 1, error);
    if (got == 0) return std::size_t{0};
    failed_ = true;
    if (got < 0) return Error(error);
    return Error(fmt::format("entry larger than {} bytes", source_.limit));
  }
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, source_.limit - source_.delivered));
  const std::int64_t got = source_.read(buf, n, error);
  if (got < 0) {
    failed_ = true;
    return Error(error);
  }
  // Counted before the budget is asked, so a refused chunk still moves the position, in step with
  // the source that has already given it up.
  source_.delivered += static_cast<std::uint64_t>(got);
  if (source_.budget != nullptr) {
    if (auto charged = source_.budget->charge_inflated(static_cast<std::uint64_t>(got)); !charged.ok()) {
      failed_ = true;
      return std::move(charged).error();
    }
  }
  return static_cast<std::size_t>(got);
}

std::uint64_t FileGetter::declared_size() const { return source_.declared_size(); }

// Tries the source's one-shot read, then streams. An error, the size limit or a refused budget
// ends the loop with `failed_` set, and the caller gets the bytes gathered so far.
std::string FileGetter::read_bytes(std::size_t extra_capacity) {
  std::string out;
  if (source_.read_whole(out, extra_capacity)) return out;
  // The smallest of three bounds: a declared 5 GiB under a 3 GiB limit reserves only 1 GiB. An
  // unknown size is 0 and reserves just the extra capacity.
  std::uint64_t declared = std::min({source_.declared_size(), source_.limit, kMaxTrustedReserve});
  out.reserve(declared + extra_capacity);
  std::string error;
  for (;;) {
    if (out.size() >= source_.limit) {
      // Probe one byte: an entry of exactly the limit is still whole.
      char probe;
      std::int64_t n = source_.read(&probe, 1, error);
      if (n == 0) break;
      if (n > 0) error = fmt::format("entry larger than {} bytes", source_.limit);
      failed_ = true;
      KOR_WARN(kTarget, "error reading: {}", error);
      break;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, source_.limit - out.size()));
    std::size_t old = out.size();
    // Reads fill the reserved room first; at its end a small read into a buffer of its own
    // finds the end of the entry, so an entry of its declared size is never copied into a
    // doubled buffer (for a 700 MB outbox that copy alone would double the peak memory).
    const std::size_t room = out.capacity() >= old + extra_capacity ? out.capacity() - old - extra_capacity : 0;
    char spill[4096];
    const bool into_room = room > 0;
    if (into_room) {
      want = std::min(want, room);
      // Stays within the capacity, so nothing is reallocated; the string must be this long before
      // the source may write into it.
      out.resize(old + want);
    } else {
      want = std::min(want, sizeof spill);
    }
    std::int64_t n = source_.read(into_room ? out.data() + old : spill, want, error);
    if (n < 0) {
      out.resize(old);
      failed_ = true;
      KOR_WARN(kTarget, "error reading: {}", error);
      break;
    }
    if (source_.budget != nullptr) {
      if (auto charged = source_.budget->charge_inflated(static_cast<std::uint64_t>(n)); !charged.ok()) {
        // Bytes the budget refused are cut off again, so the result holds only what was charged.
        out.resize(old);
        failed_ = true;
        KOR_WARN(kTarget, "error reading: {}", charged.error().message());
        break;
      }
    }
    if (into_room) {
      // Trims the part of the window that the read did not fill. At the end of the entry, n is 0
      // and this restores the old length, which is why the loop tests for the end only afterwards.
      out.resize(old + static_cast<std::size_t>(n));
    } else if (n > 0) {
      // Doubling keeps repeated growth cheap, and the second term covers a small buffer. With 936
      // bytes held, 64 extra, capacity 1000 and 100 new bytes, max(2000, 1100) reserves 2000, and
      // the append does not reallocate.
      out.reserve(std::max(out.capacity() * 2, old + static_cast<std::size_t>(n) + extra_capacity));
      out.append(spill, static_cast<std::size_t>(n));
    }
    if (n == 0) break;
  }
  return out;
}

// Validation is all or nothing: a partial read cut inside a multi-byte character also comes back
// empty. Invalid text does not set `failed_`, so an empty result alone does not show which case
// occurred.
std::string FileGetter::read_text(std::size_t extra_capacity) {
  std::string text = read_bytes(extra_capacity);
  if (!is_valid_utf8(text)) return std::string();
  return text;
}

namespace {

// Borrows everything it points to. The walk that builds it owns the open entry and closes it after
// the visitor returns.
struct ZipSource : FileGetter::Source {
  zip_t* zip;
  zip_uint64_t index;
  // A reference, so the caller's zip_stat_t has to live as long as this source.
  const zip_stat_t& stat;
  zip_file_t* file;
  ZipSource(zip_t* z, zip_uint64_t i, const zip_stat_t& st, zip_file_t* f, std::uint64_t lim, ImportBudget* b)
      : zip(z), index(i), stat(st), file(f) {
    limit = lim;
    budget = b;
  }
  std::int64_t read(char* buf, std::size_t n, std::string& error) override {
    zip_int64_t got = zip_fread(file, buf, n);
    if (got < 0) {
      error = zip_file_strerror(file);
      return -1;
    }
    return got;
  }
  // libzip fills a field only when its bit is set in `valid`; without the bit the size is reported
  // as unknown.
  std::uint64_t declared_size() const override { return (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0; }

  // A deflated entry is inflated whole by libdeflate, about twice as fast as zlib's streaming,
  // then checked against its size and CRC. Anything unusual (another method, encryption, a
  // declared size beyond the limits, sizes that deflate cannot produce from each other, damage)
  // leaves the entry to the streaming read, which reports it as before.
  bool read_whole(std::string& out, std::size_t extra_capacity) override {
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                                     ZIP_STAT_ENCRYPTION_METHOD;
    constexpr std::uint64_t kMaxRatio = 64;  // JSON and media stay far below; lies do not
    // The size checks run before any allocation. 1000 compressed bytes may claim at most 64000
    // inflated ones, and an entry of 800 bytes may occupy at most 800 + 100 + 1024 = 1924
    // compressed.
    if ((stat.valid & kNeeded) != kNeeded || stat.comp_method != ZIP_CM_DEFLATE ||
        stat.encryption_method != ZIP_EM_NONE || stat.size == 0 || stat.size > limit ||
        stat.size > kMaxTrustedReserve || stat.size > stat.comp_size * kMaxRatio ||
        stat.comp_size > stat.size + stat.size / 8 + 1024) {
      return false;
    }
    // Over budget: the streaming read reports it.
    if (budget != nullptr && budget->inflated() + stat.size > budget->limits().inflated_bytes) return false;
    // Opens a second handle on the same entry that yields the raw deflate bytes. `file` is not
    // touched, so after any failure below the streaming read can still start at the first byte.
    zip_file_t* raw = zip_fopen_index(zip, index, ZIP_FL_COMPRESSED);
    if (raw == nullptr) return false;
    // The compressed size is the archive's claim: memory follows the bytes actually there.
    std::string compressed;
    while (compressed.size() < stat.comp_size) {
      const std::size_t old = compressed.size();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(stat.comp_size - old, kReadChunk));
      compressed.resize(old + want);
      const zip_int64_t got = zip_fread(raw, compressed.data() + old, want);
      // Keeps only the bytes that arrived; a negative result counts as none. The break then leaves
      // the buffer short, and the size comparison after the loop rejects it.
      compressed.resize(old + static_cast<std::size_t>(std::max<zip_int64_t>(got, 0)));
      if (got <= 0) break;
    }
    zip_fclose(raw);
    if (compressed.size() != stat.comp_size) return false;
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) return false;
    // Reserving before the resize gets the content and the caller's spare bytes in a single
    // allocation.
    out.reserve(stat.size + extra_capacity);
    out.resize(stat.size);
    // Without an actual-size pointer, anything but exactly stat.size bytes is a failure.
    const bool inflated = libdeflate_deflate_decompress(inflater.get(), compressed.data(), compressed.size(),
                                                        out.data(), out.size(), nullptr) == LIBDEFLATE_SUCCESS;
    // Raw deflate data carries no checksum, so the output is compared with the CRC recorded in the
    // archive.
    if (!inflated || libdeflate_crc32(0, out.data(), out.size()) != stat.crc) {
      // Assigning a new string gives the large buffer back, where clear() would keep it allocated
      // through the streaming read.
      out = std::string();
      return false;
    }
    // The room was tested before inflating, so the outcome is not looked at again.
    if (budget != nullptr) (void)budget->charge_inflated(stat.size);
    return true;
  }
};

// Reads from whichever entry the shared stream stands on, so it is usable only until the next
// header is read.
struct TarSource : FileGetter::Source {
  archive* ar;
  std::uint64_t size;
  TarSource(archive* a, std::uint64_t s, std::uint64_t lim, ImportBudget* b) : ar(a), size(s) {
    limit = lim;
    budget = b;
  }
  std::int64_t read(char* buf, std::size_t n, std::string& error) override {
    la_ssize_t got = archive_read_data(ar, buf, n);
    if (got < 0) {
      const char* msg = archive_error_string(ar);
      error = msg ? msg : "unknown tar read error";
      return -1;
    }
    return got;
  }
  std::uint64_t declared_size() const override { return size; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ArchiveDecoder

struct ArchiveDecoder::Impl {
  std::filesystem::path path;
  std::uint64_t max_entry_bytes = kMaxEntryBytes;
  ImportBudget* budget = nullptr;
  std::optional<std::string> damage;
  // Set only for Kind::Zip, where one open handle serves both the listing and the walk.
  ZipPtr zip;
  ArchivePtr tar;  // opened lazily: each tar pass needs a fresh stream
  Kind kind = Kind::Zip;

  // Each call returns an independent reader at the start of the file, because a gzip stream is
  // read forward only. Listing and walking therefore cannot disturb each other's position.
  Result<ArchivePtr> open_tar() const {
    ArchivePtr a(archive_read_new());
    if (!a) return Error("could not allocate a tar reader");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
      const char* msg = archive_error_string(a.get());
      return Error(msg ? msg : "could not open tar stream");
    }
    return a;
  }
};

ArchiveDecoder::ArchiveDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArchiveDecoder::ArchiveDecoder(ArchiveDecoder&&) noexcept = default;
ArchiveDecoder& ArchiveDecoder::operator=(ArchiveDecoder&&) noexcept = default;
// The destructor and moves are defined here because the header only declares Impl, and unique_ptr
// needs the complete type to delete it.
ArchiveDecoder::~ArchiveDecoder() = default;

ArchiveDecoder::Kind ArchiveDecoder::kind() const { return impl_->kind; }

const std::optional<std::string>& ArchiveDecoder::damage() const { return impl_->damage; }

// The file name alone selects the reader; the content is not sniffed. The length tests match the
// suffixes, so a file named just ".tar.gz" is accepted too.
Result<ArchiveDecoder> ArchiveDecoder::from_path(const std::filesystem::path& path, std::uint64_t max_entry_bytes,
                                                 ImportBudget* budget) {
  std::string name = path.has_filename() ? path.filename().string() : std::string();
  if (name == "..") name.clear();
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->max_entry_bytes = max_entry_bytes;
  impl->budget = budget;
  if (name.size() > 6 && ends_with(name, ".tar.gz")) {
    // Open once now so a missing or unreadable file fails here, as for zip.
    errno = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
    } else {
      return Error(std::strerror(errno ? errno : EIO));
    }
    struct stat st;
    // fopen in read mode can succeed on a directory, so that case needs its own test.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error(std::strerror(EISDIR));
    impl->kind = Kind::GzipTar;
    return ArchiveDecoder(std::move(impl));
  }
  if (name.size() >= 4 && ends_with(name, ".zip")) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return Error(zip_error_text(err));
    impl->zip.reset(z);
    impl->kind = Kind::Zip;
    return ArchiveDecoder(std::move(impl));
  }
  return Error(fmt::format("could not detect archive type {}", korvane::quoted(path)));
}

// For a zip this only reads names already in memory, while a tar has to be decompressed to its
// end. Damage in a tar is recorded and the call still succeeds with the shorter list.
Result<std::vector<ListedEntry>> ArchiveDecoder::list() {
  std::vector<ListedEntry> out;
  if (impl_->kind == Kind::Zip) {
    zip_int64_t n = zip_get_num_entries(impl_->zip.get(), 0);
    out.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
    for (zip_int64_t i = 0; i < n; ++i) {
      // With flags 0 libzip guesses the name's encoding and converts it to UTF-8, so the validity
      // check of the tar branch is not repeated here.
      const char* name = zip_get_name(impl_->zip.get(), static_cast<zip_uint64_t>(i), 0);
      if (!name) continue;
      std::string s(name);
      bool dir = !s.empty() && s.back() == '/';
      out.push_back({std::move(s), dir});
    }
    return out;
  }
  auto a = impl_->open_tar();
  if (!a.ok()) return std::move(a).error();
  archive_entry* entry = nullptr;
  // The retry count covers the whole listing, not a run of consecutive failures, so a stream that
  // keeps asking for retries cannot loop forever.
  for (int retries = 0; retries < 16;) {
    int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_FATAL) {
      // Damage ends the list; what was listed before it can still be read.
      const char* msg = archive_error_string(a->get());
      impl_->damage = msg ? msg : "unknown damage";
      break;
    }
    if (r == ARCHIVE_RETRY) {
      ++retries;
      continue;
    }
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    if (name && is_valid_utf8(name)) {
      out.push_back({name, archive_entry_filetype(entry) == AE_IFDIR});
    }
    // Skipping still decompresses the content, so damage inside an entry shows up here, after its
    // name has been listed.
    if (archive_read_data_skip(a->get()) == ARCHIVE_FATAL) {
      const char* msg = archive_error_string(a->get());
      impl_->damage = msg ? msg : "unknown damage";
      break;
    }
  }
  return out;
}

// Visits regular files and hands each one its position in the archive. Entries passed over use up
// a position as well, so the numbers seen by the visitor rise but may have gaps.
Result<void> ArchiveDecoder::for_each_raw(const RawVisitor& visitor) {
  if (impl_->kind == Kind::Zip) {
    zip_t* z = impl_->zip.get();
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      auto idx = static_cast<zip_uint64_t>(i);
      const char* cname = zip_get_name(z, idx, 0);
      if (!cname) continue;
      std::string name(cname);
      if (!name.empty() && name.back() == '/') continue;
      zip_uint8_t opsys = 0;
      zip_uint32_t attr = 0;
      // For entries made on Unix, the upper 16 bits of the attributes hold the file mode:
      // 0xA1FF0000 shifted by 16 is 0xA1FF, a symbolic link. Other systems use these bits
      // differently, hence the test of `opsys`.
      if (zip_file_get_external_attributes(z, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
          S_ISLNK(attr >> 16)) {
        continue;
      }
      zip_stat_t st;
      zip_stat_init(&st);
      // After a failed stat the structure is reset, leaving no valid bits. The size then counts as
      // unknown and the one-shot read declines.
      if (zip_stat_index(z, idx, 0, &st) != 0) zip_stat_init(&st);
      zip_file_t* f = zip_fopen_index(z, idx, 0);
      if (!f) continue;  // unsupported method, encryption, damage: passed over
      // Closes the entry on every way out, including an early return on a visitor error. It is
      // declared before the source and the getter, so it is destroyed after them.
      struct FileCloser {
        zip_file_t* f;
        ~FileCloser() { zip_fclose(f); }
      } closer{f};
      ZipSource source(z, idx, st, f, impl_->max_entry_bytes, impl_->budget);
      FileGetter getter(source);
      KOR_TRY(visitor(static_cast<std::uint32_t>(i), name, getter));
    }
    return ok();
  }

  auto a = impl_->open_tar();
  if (!a.ok()) return std::move(a).error();
  archive_entry* entry = nullptr;
  std::uint32_t position = 0;
  for (int retries = 0;; ++position) {
    // The visitor need not read its entry to the end: libarchive skips whatever is left when asked
    // for the next header.
    int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_FATAL || r == ARCHIVE_RETRY) {
      const char* msg = archive_error_string(a->get());
      KOR_WARN(kTarget, "failed to read archive entry {}", msg ? msg : "unknown error");
      // A fatal error leaves the stream unusable; only a retry may go on, a bounded number of times.
      if (r == ARCHIVE_FATAL || ++retries > 16) break;
      continue;
    }
    // A hard link names content stored under another entry, so it is passed over along with
    // directories, symbolic links and devices.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    if (!name || !is_valid_utf8(name)) {
      KOR_WARN(kTarget, "failed to read archive entry path {}",
               name ? "path is not valid UTF-8" : "path missing");
      continue;
    }
    std::string path(name);
    // A missing size becomes 0, meaning unknown. A negative one is raised to 0 below, since the
    // cast to unsigned would turn it into an enormous number.
    std::int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    TarSource source(a->get(), static_cast<std::uint64_t>(std::max<std::int64_t>(declared, 0)),
                     impl_->max_entry_bytes, impl_->budget);
    FileGetter getter(source);
    KOR_TRY(visitor(position, path, getter));
  }
  // A stream that breaks midway also ends here: the entries already visited stand, and the damage
  // appears only in the log.
  return ok();
}

// ---------------------------------------------------------------------------------------------
// DecoderWithPrefix, ArchiveWrapper

Result<void> DecoderWithPrefix::for_each(const Visitor& visitor) {
  // The stripped name is a temporary string, so a visitor that wants to keep the path must copy
  // it. A name outside the prefix is passed on unchanged.
  return decoder_.for_each_raw([&](std::uint32_t position, std::string_view name, FileGetter& file) {
    if (prefix_) {
      if (auto rest = strip_prefix(name, *prefix_)) return visitor(position, *rest, file);
    }
    return visitor(position, name, file);
  });
}

// The decoder is local, so the archive is closed on return. No budget is given to it, and `budget`
// stays unset in the result until the caller assigns one.
Result<ArchiveWrapper> ArchiveWrapper::create(const std::filesystem::path& path, std::uint64_t max_entry_bytes) {
  KOR_TRACE(kTarget, "listing files");
  auto decoder = ArchiveDecoder::from_path(path, max_entry_bytes);
  if (!decoder.ok()) return std::move(decoder).error();
  auto listed = decoder->list();
  if (!listed.ok()) return std::move(listed).error();
  KOR_TRACE(kTarget, "found {} files", listed->size());
  auto prefix = detect_prefix(*listed);
  KOR_DEBUG(kTarget, "detected prefix {}", prefix ? fmt::format("Some({})", korvane::quoted(std::string_view(*prefix))) : "None");
  ArchiveWrapper w;
  w.path = path;
  w.prefix = prefix;
  w.max_entry_bytes = max_entry_bytes;
  // Copied after list(), which is what fills it in, and before the decoder goes away.
  w.damage = decoder->damage();
  w.files.reserve(listed->size());
  // Names may be moved out now because the prefix is a string of its own. Directory entries stay
  // in the list, and the wrapping folder itself becomes an empty name.
  for (auto& e : *listed) {
    if (prefix) {
      if (auto rest = strip_prefix(e.name, *prefix)) {
        w.files.push_back(std::move(*rest));
        continue;
      }
    }
    w.files.push_back(std::move(e.name));
  }
  return w;
}

// The decoder receives a plain pointer to the budget, so the budget must stay alive until the walk
// is over.
Result<DecoderWithPrefix> ArchiveWrapper::decoder() const {
  auto d = ArchiveDecoder::from_path(path, max_entry_bytes, budget.get());
  if (!d.ok()) return std::move(d).error();
  return DecoderWithPrefix(std::move(*d), prefix);
}

// A linear scan that splits both paths for each file, so it is better called for a few names than
// inside a loop over entries.
bool ArchiveWrapper::contains(std::string_view name) const {
  return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return same_path(f, name); });
}

Result<void> store_archive_media(const ArchiveWrapper& wrapper, PostSink& sink, ImportStats& stats,
                                 db::SourceType type, std::string_view name, FileGetter& file) {
  std::string bytes = file.read_bytes();
  if (wrapper.budget) {
    // read_bytes turns a refused budget into a partial result, so the budget is asked directly
    // here. Otherwise an exhausted import would pass for one damaged file and carry on.
    if (auto over = wrapper.budget->exceeded()) return std::move(*over);
    KOR_TRY(wrapper.budget->charge_attachment(bytes.size()));
  }
  // A partial file raises both counters: failed here, and stored once the sink has accepted it.
  if (file.failed()) ++stats.media_failed;
  KOR_TRY(sink.add_attachment(type, name, bytes));
  ++stats.media_stored;
  return ok();
}

}  // namespace korvane::input
