// The import route: paths as a text body, or archives uploaded as multipart form data.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/quote.h"
#include "web/api.h"
#include "web/media_type.h"
#include "web/text.h"
#include "web/uploads.h"

namespace korvane::web {
namespace {

// A list of paths has no business being larger; beyond this the body counts as unreadable.
constexpr std::size_t kMaxTextBody = 64 << 20;
// Paths one request may queue. A person drops a handful; millions of lines are a mistake or
// an attack, and each would stay in the queue and the status until cleared.
constexpr std::size_t kMaxImportPaths = 1000;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The home directory of `user`, or of the user running korvane when it is empty.
std::optional<std::string> home_of(const std::string& user) {
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                        : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::string(found->pw_dir);
}

// `~/x` and `~user/x` as a shell reads them: a path typed into the page has no shell to expand
// it. An unknown user leaves the path as it was typed.
std::string expand_home(std::string path) {
  if (path.empty() || path[0] != '~') return path;
  auto slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  auto home = home_of(user);
  if (!home) return path;
  return *home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

void import_text(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader, const WebState& state) {
  std::string body;
  bool too_large = false;
  bool read = !has_body(req) || reader([&](const char* data, std::size_t length) {
    if (body.size() + length > kMaxTextBody) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (!read || too_large) return fail(req, res, 400, "could not read the request body");

  // Quotes, backquotes and blanks around a path, and a file:// before it, as a file manager or
  // a shell puts them there.
  static const RE2 kDecoration(R"re(^["'` \r\n]*(?:file://)?|["'` \r\n]+$)re");
  std::string text = utf8_lossy(body);
  std::string_view rest = text;
  std::vector<std::string> paths;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    auto line = trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty()) continue;
    std::string path(line);
    RE2::GlobalReplace(&path, kDecoration, "");
    if (line.find("://") != std::string_view::npos) {
      std::string decoded = percent_decode(path);
      if (is_valid_utf8(decoded)) path = std::move(decoded);
    } else {
      path = expand_home(std::move(path));
    }
    if (paths.size() == kMaxImportPaths) {
      KOR_ERROR(kLogTarget, "{} {}: more than {} paths, none queued", req.method, req.path, kMaxImportPaths);
      res.status = 413;
      res.set_content("too many paths: at most " + std::to_string(kMaxImportPaths) + " per request\n",
                      "text/plain");
      return;
    }
    paths.push_back(std::move(path));
  }
  for (auto& path : paths) {
    KOR_TRACE(kLogTarget, "enqueuing {} for import", korvane::quoted(std::string_view(path)));
    state.queue.push(std::move(path), false);
  }
  send_text(res, "k");
}

// One "file" part being written to the uploads directory as it arrives. Every failure ends in
// the queue as a failed entry under the client's name, so the user sees it where the import
// would have shown.
class UploadPart {
 public:
  UploadPart(const std::string& filename, const WebState& state)
      : state_(state), display_(upload_display_name(filename)) {
    path_ = uploads_dir() / stored_upload_name(filename);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::string reason = std::strerror(errno);
      KOR_ERROR(kLogTarget, "failed to create file {}: {}", korvane::quoted(path_), reason);
      state_.queue.push_failed(display_, "could not save the upload: " + reason);
    }
  }

  UploadPart(const UploadPart&) = delete;
  UploadPart& operator=(const UploadPart&) = delete;
  ~UploadPart() { abandon("the upload was abandoned"); }

  void write(const char* data, std::size_t length) {
    if (fd_ < 0) return;
    while (length > 0) {
      ssize_t n = ::write(fd_, data, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        abandon(std::strerror(errno));
        return;
      }
      data += n;
      length -= static_cast<std::size_t>(n);
      size_ += static_cast<std::uint64_t>(n);
    }
  }

  // The part ended: queue the stored copy for import.
  void finish() {
    if (fd_ < 0) return;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      std::string reason = std::strerror(errno);
      ::unlink(path_.c_str());
      report(reason);
      return;
    }
    auto hold = UploadHold::lock(path_);
    if (!hold) {
      std::string reason = std::strerror(errno);
      ::unlink(path_.c_str());
      report(reason);
      return;
    }
    KOR_INFO(kLogTarget, "uploaded {}MB of {} to {}", size_ / 1000000, korvane::quoted(std::string_view(display_)),
             korvane::quoted(path_));
    state_.queue.push(path_.string(), true, display_, std::move(hold));
  }

  // The body broke off inside this part.
  void broken(std::string_view reason) { abandon(reason); }

 private:
  void report(std::string_view reason) {
    KOR_ERROR(kLogTarget, "failed to save the upload {} as {}: {}", korvane::quoted(std::string_view(display_)),
              korvane::quoted(path_), reason);
    state_.queue.push_failed(display_, "could not save the upload: " + std::string(reason));
  }

  // A partial copy is of no use to anyone: remove it, and say so in the queue.
  void abandon(std::string_view reason) {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
    report(reason);
  }

  const WebState& state_;
  std::string display_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

void import_multipart(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader, const WebState& state) {
  std::unique_ptr<UploadPart> part;
  bool read = reader(
      [&](const httplib::MultipartFormData& header) {
        if (part) part->finish();
        part.reset();
        // Parts with another name are read past. A part whose Content-Disposition could not be
        // read at all (a raw line break in its file name) has no name: keep it as an upload
        // rather than drop the user's file without a word.
        if (header.name == "file" || header.name.empty()) {
          part = std::make_unique<UploadPart>(header.filename, state);
        }
        return true;
      },
      [&](const char* data, std::size_t length) {
        if (part) part->write(data, length);
        return true;
      });
  if (!read) {
    if (part) part->broken("the request body ended early");
    return fail(req, res, res.status >= 400 ? res.status : 400, "could not read the request body");
  }
  if (part) part->finish();
  send_text(res, "k");
}


}  // namespace

void handle_import(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader, const WebState& state) {
  if (!req.has_header("Content-Type")) {
    drain_body(req, reader);
    return fail(req, res, 400, "no content type given: send paths as text/plain or archives as multipart/form-data");
  }
  std::string header = req.get_header_value("Content-Type");
  auto type = parse_media_type(header);
  if (type && type->essence == "text/plain") return import_text(req, res, reader, state);
  // The framework's multipart reader recognises the type by its exact lower-case prefix.
  if (type && type->essence == "multipart/form-data") {
    if (!req.is_multipart_form_data() || !has_body(req)) {
      drain_body(req, reader);
      return fail(req, res, 400, "could not read the request body");
    }
    return import_multipart(req, res, reader, state);
  }
  drain_body(req, reader);
  fail(req, res, 415, "unsupported content type " + header + ": send paths as text/plain or archives as multipart/form-data");
}

}  // namespace korvane::web
