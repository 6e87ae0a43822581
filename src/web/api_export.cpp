// The export route: the archive is written to an anonymous file, then streamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "db/database.h"
#include "db/export.h"
#include "db/export_results.h"
#include "web/api.h"
#include "web/file_stream.h"
#include "web/query_string.h"

namespace korvane::web {
namespace {

// A temporary file with no name, removed by the system when it is closed. Returns -1 and sets
// errno on failure.
int anonymous_temp_file() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string name = (dir / "korvane-export-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::string archive_time() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d--%H-%M-%S", &utc);
  return text;
}

}  // namespace

void handle_export(const httplib::Request& req, httplib::Response& res, const WebState& state) {
  // With a query, only its matches (q, kind and sort as the search route takes them), in the
  // format asked for; without, everything as the restorable zip.
  std::optional<db::ResultsQuery> query;
  db::ResultsFormat format = db::ResultsFormat::zip;
  // "unreadable" alone keeps the whole export; any search parameter asks for the results.
  if (req.has_param("q") || req.has_param("format") || req.has_param("kind") || req.has_param("sort")) {
    auto qse = count_qse(req.params);
    const bool one_format = req.params.count("format") <= 1 && req.params.count("sort") <= 1;
    auto format_name = single_param(req, "format");
    auto sort = single_param(req, "sort");
    auto named = format_name ? db::results_format_from_name(*format_name) : db::ResultsFormat::zip;
    if (!qse || !one_format || !named) return fail(req, res, 400, "bad query string");
    format = *named;
    query = db::ResultsQuery{std::move(qse->q), qse->kind, sort == "time_asc"};
  }
  KOR_DEBUG(kLogTarget, "preparing export archive...");
  int fd = anonymous_temp_file();
  if (fd < 0) {
    return fail(req, res, 500, std::string("could not open a temporary file: ") + std::strerror(errno));
  }
  // Closes the file on the early returns; the stream takes it over at the end.
  std::unique_ptr<int, void (*)(int*)> owner(&fd, [](int* f) { ::close(*f); });
  Result<void> written;
  db::ExportStats stats;
  {
    std::scoped_lock lock(state.database->mutex, state.database->read_mutex);
    written = query ? db::export_results(state.database->db, *query, format, fd, &stats)
                    : db::export_archive(state.database->db, fd, &stats);
  }
  if (!written) return fail(req, res, 500, "error building archive: " + written.error().message());
  // An export without some posts is given only to a client that asks for one: a download that
  // silently lacks part of a history would be taken for all of it.
  if (stats.unreadable > 0 && single_param(req, "unreadable") != "keep") {
    auto error = db::unreadable_export_error(stats);
    KOR_ERROR(kLogTarget, "{} {}: {}", req.method, req.path, error.message());
    res.status = 500;
    res.set_content(error.message() + "\n", "text/plain");
    return;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    KOR_WARN(kLogTarget, "failed to seek back to export archive start: {}", std::strerror(errno));
  }
  struct stat st {};
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  KOR_DEBUG(kLogTarget, "export tmp file ready ({} MB)", size / 1000000);
  res.status = 200;
  res.set_header(db::kExportCountsHeader, db::export_counts_text(stats));
  const std::string name = query ? "korvane-results-" : "korvane-archive-";
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + archive_time() + "." +
                                            std::string(db::results_format_name(format)) + "\"");
  if (size == 0) {
    // JSON lines of a search without matches: an empty body, which a stream of no length would
    // never send.
    res.set_content("", std::string(db::results_media_type(format)));
    return;
  }
  owner.release();
  auto stream = std::make_shared<FileStream>(fd, size);
  FileStream::attach(res, std::move(stream), std::string(db::results_media_type(format)));
}

}  // namespace korvane::web
