// Upload names, locks and the clean-up of stale uploads.
#include "web/uploads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/quote.h"
#include "install/xdg.h"
#include "web/text.h"

namespace korvane::web {
namespace {

constexpr const char* kTarget = "korvane::web";

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

std::filesystem::path uploads_dir() {
  auto config = install::config_dir();
  if (!config) return ".";
  auto dir = *config / "korvane" / "uploads";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) KOR_WARN(kTarget, "failed to create directory {}: {}", korvane::quoted(dir), ec.message());
  return dir;
}

std::string stored_upload_name(std::string_view client_name) {
  std::string name = random_uuid();
  if (client_name.ends_with(".tar.gz")) {
    name += ".tar.gz";
  } else if (client_name.ends_with(".zip")) {
    name += ".zip";
  }
  return name;
}

std::string upload_display_name(std::string_view client_name) {
  auto slash = client_name.find_last_of("/\\");
  if (slash != std::string_view::npos) client_name.remove_prefix(slash + 1);
  std::string name = utf8_lossy(client_name);
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // A line break or escape in a name would forge lines in the log and the status.
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  if (out.size() > kMaxDisplayName) {
    std::size_t cut = kMaxDisplayName;
    // Cut before a continuation byte's lead, so the text stays valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  if (out.empty() || out == "." || out == "..") return "upload";
  return out;
}

std::shared_ptr<UploadHold> UploadHold::lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<UploadHold>(new UploadHold(path, fd));
}

UploadHold::~UploadHold() {
  // An import removes its copy itself; a queue cleared before the import leaves it to us.
  if (::unlink(path_.c_str()) == 0) KOR_DEBUG(kTarget, "removed upload {}", korvane::quoted(path_));
  ::close(fd_);
}

std::size_t clean_stale_uploads(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Locked: another server's upload still waits for its import.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlink(it->path().c_str()) == 0) {
        ++removed;
        KOR_INFO(kTarget, "removed stale upload {}", korvane::quoted(it->path()));
      } else {
        KOR_WARN(kTarget, "failed to remove stale upload {}: {}", korvane::quoted(it->path()), std::strerror(errno));
      }
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace korvane::web
