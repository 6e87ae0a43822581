// The page and the embedded static files.
#include <re2/re2.h>

#include <algorithm>

#include "common/log.h"
#include "state/changelog.h"
#include "web/api.h"
#include "web/security_headers.h"
#include "web/static_files.h"

namespace korvane::web {
namespace {

// RE2 reads backslashes in a rewrite as group references; the replacement goes in as it is.
std::string literal_rewrite(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> render_page() {
  auto index = StaticFiles::get("index.html");
  if (!index) return std::nullopt;
  std::string page(index->view());
  RE2 version_marker(R"(\{\{VERSION\}\})");
  RE2 changelog_marker(R"(\{\{CHANGELOG\}\})");
  RE2::GlobalReplace(&page, version_marker, literal_rewrite(state::kVersion));
  RE2::GlobalReplace(&page, changelog_marker, literal_rewrite(state::changelog_html()));
  return page;
}

void handle_page(const httplib::Request& req, httplib::Response& res) {
  auto page = render_page();
  if (!page) return fail(req, res, 500, "file not found");
  res.status = 200;
  res.set_header("Content-Security-Policy", page_policy(*page));
  res.set_content(*page, "text/html");
}

void handle_static(const httplib::Request& req, httplib::Response& res) {
  // The raw target, not the decoded path: names are found only as the table writes them.
  std::string_view path = req.target;
  path = path.substr(0, path.find('?'));
  if (path.starts_with("/static/")) path.remove_prefix(8);
  if (path.starts_with("/")) path.remove_prefix(1);
  KOR_DEBUG(kLogTarget, "serving static file {}", path);
  auto entry = StaticFiles::get(path);
  if (!entry) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  res.status = 200;
  // Straight from the embedded bytes: no copy of a multi-megabyte font per request.
  const char* data = reinterpret_cast<const char*>(entry->data.data());
  res.set_content_provider(entry->data.size(), std::string(guess_mime(path)),
                           [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             constexpr std::size_t kChunk = 1 << 20;
                             return sink.write(data + offset, std::min(length, kChunk));
                           });
}

}  // namespace korvane::web
