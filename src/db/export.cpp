// Export: the zip of every stored post (JSON lines per source type) and its attachments.
#include "db/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/log.h"
#include "db/attachment.h"
#include "db/database_internal.h"

namespace korvane::db {
namespace {

// libarchive's streaming zip writer, with the names written so far: the zip format cannot
// hold two entries of one name, so a second one is refused like the writer of other tools.
class ZipWriter {
 public:
  explicit ZipWriter(int fd) : archive_(archive_write_new()), time_(std::time(nullptr)) {
    archive_write_set_format_zip(archive_);
    fd_ = fd;
    archive_write_set_bytes_in_last_block(archive_, 1);  // no padding after the zip
    open_status_ = archive_write_open2(archive_, this, nullptr, &ZipWriter::write_cb, nullptr, nullptr);
  }
  ~ZipWriter() { archive_write_free(archive_); }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<void> opened() { return check(open_status_); }

  Result<void> add_directory(const std::string& name) {
    return start(name, AE_IFDIR, 0755, /*deflate=*/false);
  }
  Result<void> start_file(const std::string& name, bool deflate) {
    return start(name, AE_IFREG, 0644, deflate);
  }
  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(archive_, data.data(), data.size());
      if (write_errno_ != 0) return Error(io_error_text(write_errno_));
      if (n < 0) return error();
      if (n == 0) return Error("zip writer accepted no data");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }
  Result<void> finish() {
    KOR_TRY(check(archive_write_close(archive_)));
    return ok();
  }

 private:
  Result<void> start(const std::string& name, unsigned type, int perm, bool deflate) {
    if (!names_.insert(name).second) return Error(fmt::format("Duplicate filename: {}", name));
    KOR_TRY(check(deflate ? archive_write_zip_set_compression_deflate(archive_)
                          : archive_write_zip_set_compression_store(archive_)));
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, perm);
    archive_entry_set_mtime(entry, time_, 0);
    // No size is set for files: their data is streamed and its length written after it.
    int status = archive_write_header(archive_, entry);
    archive_entry_free(entry);
    return check(status);
  }
  // Failed writes are remembered rather than reported to libarchive: a fatal archive state
  // would keep it from releasing its compressor when freed.
  static la_ssize_t write_cb(archive*, void* self, const void* buf, size_t len) {
    auto* zip = static_cast<ZipWriter*>(self);
    if (zip->write_errno_ != 0) return static_cast<la_ssize_t>(len);
    const char* p = static_cast<const char*>(buf);
    size_t left = len;
    while (left > 0) {
      ssize_t n = ::write(zip->fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        zip->write_errno_ = errno;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return static_cast<la_ssize_t>(len);
  }
  Result<void> check(int status) {
    if (write_errno_ != 0) return Error(io_error_text(write_errno_));
    if (status == ARCHIVE_OK || status == ARCHIVE_WARN) return ok();
    return error();
  }
  Error error() {
    const char* text = archive_error_string(archive_);
    int errnum = archive_errno(archive_);
    if (text != nullptr) return Error(text);
    if (errnum != 0) return Error(io_error_text(errnum));
    return Error("zip writer failed");
  }

  archive* archive_;
  std::time_t time_;
  int open_status_ = ARCHIVE_OK;
  int fd_ = -1;
  int write_errno_ = 0;
  std::set<std::string> names_;
};

// Reports an export's progress: records first, by count, then media files, by count. The
// records take most of it: reading and compressing them is most of an export's work.
class ExportMeter {
 public:
  ExportMeter(const ExportProgress& progress, std::uint64_t records) : progress_(progress), records_(records) {}

  void record_done() {
    if (++records_done_ % kEvery == 0) report(kRecordsShare * fraction(records_done_, records_));
  }
  void media_total(std::uint64_t media) { media_ = media; }
  void media_done() {
    if (++media_done_ % kEvery == 0) report(kRecordsShare + (1 - kRecordsShare) * fraction(media_done_, media_));
  }
  void finished() { report(1); }

 private:
  static constexpr std::uint64_t kEvery = 256;
  static constexpr float kRecordsShare = 0.9f;
  static float fraction(std::uint64_t done, std::uint64_t total) {
    return total == 0 ? 1.0f : std::min(1.0f, static_cast<float>(done) / static_cast<float>(total));
  }
  void report(float p) {
    if (progress_ && p > last_) {
      last_ = p;
      progress_(p);
    }
  }
  const ExportProgress& progress_;
  std::uint64_t records_;
  std::uint64_t records_done_ = 0;
  std::uint64_t media_ = 0;
  std::uint64_t media_done_ = 0;
  float last_ = 0;
};

Result<std::vector<std::string>> export_type(ZipWriter& zip, Database& db, SourceType type, ExportStats& stats,
                                             const ExportFilter* only, ExportMeter& meter) {
  std::vector<std::string> names;
  InspectContext context{type, [&zip](std::string_view line) { return zip.write(line); }, &names,
                         [&stats, &meter](ItemType item_type) {
                           ++(item_type == ItemType::like       ? stats.likes
                              : item_type == ItemType::bookmark ? stats.bookmarks
                                                                : stats.posts);
                           meter.record_done();
                         },
                         &stats.unreadable};
  KOR_TRY(inspect_matches(db, context, only));
  return names;
}

std::string manifest_text(const ExportFilter* only) {
  std::string text;
  JsonWriter out(text);
  out.begin_object();
  out.key("format");
  out.string(kExportFormat);
  out.key("version");
  out.number(std::int64_t{kExportVersion});
  out.key("sources");
  out.begin_array();
  for (SourceType type : kExportedSourceTypes) out.string(source_type_name(type));
  out.end_array();
  if (only != nullptr) {
    // Said for people reading the export; the import does not need it.
    out.key("query");
    out.string(only->query);
    if (only->kind) {
      out.key("kind");
      out.string(item_kind_name(*only->kind));
    }
  }
  out.end_object();
  text.push_back('\n');
  return text;
}

}  // namespace

Result<void> export_archive(Database& db, int fd, ExportStats* stats_out, const ExportFilter* only,
                            const ExportProgress& progress) {
  ExportStats stats;
  std::uint64_t records = 0;
  if (progress) {
    auto counted = count_matches(db, only);
    if (!counted) return std::move(counted).error();
    records = *counted;
  }
  ExportMeter meter(progress, records);
  const std::string base = kExportBase;
  ZipWriter zip(fd);
  KOR_TRY(zip.opened());
  KOR_TRY(zip.add_directory(base + "/"));
  KOR_TRY(zip.start_file(fmt::format("{}/{}", base, kExportManifest), /*deflate=*/false));
  KOR_TRY(zip.write(manifest_text(only)));

  std::unordered_map<std::string, std::vector<std::string>> attachments;
  for (SourceType type : kExportedSourceTypes) {
    const std::string name(source_type_name(type));
    KOR_DEBUG(kExportTarget, "starting {}.jsonlines", name);
    KOR_TRY(zip.start_file(fmt::format("{}/{}.jsonlines", base, name), /*deflate=*/true));
    auto names = export_type(zip, db, type, stats, only, meter);
    if (!names) return std::move(names).error();
    attachments[name] = std::move(names).value();
  }

  std::uint64_t media = 0;
  for (const auto& entry : attachments) media += entry.second.size();
  meter.media_total(media);
  KOR_TRY(zip.add_directory(base + "/attachments/"));
  KOR_DEBUG(kExportTarget, "archiving attachments");
  for (const auto& [type, names] : attachments) {
    const std::string dir = fmt::format("{}/attachments/{}/", base, type);
    KOR_TRY(zip.add_directory(dir));
    KOR_TRACE(kExportTarget, "exporting {} attachments for {}", names.size(), type);
    for (const auto& name : names) {
      const std::string path = dir + name;
      KOR_TRACE(kExportTarget, "archiving {}", path);
      // The entry keeps the name the post gives, even when the file is stored under another.
      auto found = find_attachment(db, type, name);
      meter.media_done();
      if (!found) {
        // Media named by a post but never part of its archive: the export goes on without it,
        // and counts it rather than naming each one (an export can miss thousands).
        KOR_DEBUG(kExportTarget, "failed to get attachment {}: {}", path, found.error().message());
        ++stats.media_missing;
        continue;
      }
      KOR_TRY(zip.start_file(path, /*deflate=*/false));
      KOR_TRY(zip.write(*found));
      ++stats.media_written;
    }
  }
  KOR_TRY(zip.finish());
  meter.finished();
  KOR_DEBUG(kExportTarget, "exported {} posts, {} media files, {} media files missing, {} unreadable", stats.posts,
            stats.media_written, stats.media_missing, stats.unreadable);
  if (stats_out != nullptr) *stats_out = stats;
  return ok();
}

std::string export_counts_text(const ExportStats& stats) {
  std::string text = fmt::format("posts={} likes={} bookmarks={} media={} missing={}", stats.posts, stats.likes,
                                 stats.bookmarks, stats.media_written, stats.media_missing);
  if (stats.unreadable > 0) text += fmt::format(" unreadable={}", stats.unreadable);
  return text;
}

Error unreadable_export_error(const ExportStats& stats) {
  return Error(fmt::format("{} stored posts could not be read, so nothing was exported; "
                           "korvane export --keep-unreadable PATH exports the {} others",
                           stats.unreadable, stats.posts + stats.likes + stats.bookmarks));
}

Result<void> write_file_whole(const std::filesystem::path& path,
                              const std::function<Result<void>(int fd)>& write) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Renaming over a device or a pipe would replace it, not write to it.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return Error(io_error_text(errno));
    auto written = write(fd);
    if (::close(fd) != 0 && written.ok()) return Error(io_error_text(errno));
    return written;
  }
  // A hidden name beside the target: the rename stays on one file system.
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::random_device random;
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = dir / fmt::format(".{}.{:08x}.partial", path.filename().string(), random());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Error(io_error_text(errno));
  }
  if (fd < 0) return Error(io_error_text(EEXIST));
  auto written = write(fd);
  // Written through before it takes the name: a crash never leaves the name on a short file.
  if (written.ok() && ::fsync(fd) != 0) written = Error(io_error_text(errno));
  if (::close(fd) != 0 && written.ok()) written = Error(io_error_text(errno));
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) written = Error(io_error_text(errno));
  if (!written.ok()) ::unlink(temporary.c_str());
  return written;
}

Result<void> cli_export(Database& db, const std::filesystem::path& path, ExportStats* stats, bool keep_unreadable,
                        const ExportProgress& progress) {
  ExportStats counted;
  auto exported = write_file_whole(path, [&](int fd) -> Result<void> {
    KOR_TRY(export_archive(db, fd, &counted, nullptr, progress));
    if (counted.unreadable > 0 && !keep_unreadable) return unreadable_export_error(counted);
    return ok();
  });
  if (stats != nullptr) *stats = counted;
  return exported;
}

}  // namespace korvane::db
