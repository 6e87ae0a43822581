// The import route: paths as a text body, or archives uploaded as multipart form data.
#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/quote.h"
#include "install/xdg.h"
#include "web/api.h"
#include "web/media_type.h"
#include "web/text.h"

namespace korvane::web {
namespace {

// A list of paths has no business being larger; beyond this the body counts as unreadable.
constexpr std::size_t kMaxTextBody = 64 << 20;

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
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
    }
    KOR_TRACE(kLogTarget, "enqueuing {} for import", korvane::quoted(std::string_view(path)));
    state.queue.push(std::move(path), false);
  }
  send_text(res, "k");
}

std::filesystem::path uploads_dir() {
  auto config = install::config_dir();
  if (!config) return ".";
  auto dir = *config / "korvane" / "uploads";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) KOR_WARN(kLogTarget, "failed to create directory {}: {}", korvane::quoted(dir), ec.message());
  return dir;
}

// The name to store an uploaded part under: the base name of its file name, else a UUID.
std::string upload_name(const std::string& filename) {
  std::string name = utf8_lossy(filename);
  auto slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return random_uuid();
  }
  return name;
}

// One "file" part being written to the uploads directory as it arrives.
class UploadPart {
 public:
  UploadPart(const std::string& filename, const WebState& state) : state_(state) {
    auto dir = uploads_dir();
    std::string name = upload_name(filename);
    path_ = dir / name;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == EEXIST) {
      // An upload of the same name may still wait in the queue; overwriting it would import
      // this archive twice and lose that one.
      path_ = dir / (random_uuid() + "-" + name);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd_ < 0) {
      KOR_ERROR(kLogTarget, "failed to create file {}: {}", korvane::quoted(path_), std::strerror(errno));
    }
  }

  UploadPart(const UploadPart&) = delete;
  UploadPart& operator=(const UploadPart&) = delete;
  ~UploadPart() { abandon(); }

  void write(const char* data, std::size_t length) {
    if (fd_ < 0) return;
    while (length > 0) {
      ssize_t n = ::write(fd_, data, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        KOR_ERROR(kLogTarget, "failed to save the file {}: {}", korvane::quoted(path_), std::strerror(errno));
        abandon();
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
      KOR_ERROR(kLogTarget, "failed to save the file {}: {}", korvane::quoted(path_), std::strerror(errno));
      ::unlink(path_.c_str());
      return;
    }
    KOR_INFO(kLogTarget, "uploaded {}MB to {}", size_ / 1000000, korvane::quoted(path_));
    KOR_TRACE(kLogTarget, "enqueuing {} for import", korvane::quoted(path_));
    state_.queue.push(path_.string(), true);
  }

  // The body broke off inside this part.
  void broken(std::string_view reason) {
    if (fd_ < 0) return;
    KOR_ERROR(kLogTarget, "failed to save the full file {}: {}", korvane::quoted(path_), reason);
    abandon();
  }

 private:
  // A partial copy is of no use to anyone: remove it.
  void abandon() {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
  }

  const WebState& state_;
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
        // Parts with another name are read past.
        if (header.name == "file") part = std::make_unique<UploadPart>(header.filename, state);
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
    return fail(req, res, 500, "no content type given");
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
  fail(req, res, 500, "unsupported content type " + header);
}

}  // namespace korvane::web
