// Uploaded archives: where they wait for their import, under which names, and the clean-up of
// copies left behind by a server that ended before importing them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::web {

// The uploads directory below the configuration directory, created when missing ("." when
// there is no configuration directory).
std::filesystem::path uploads_dir();

// The name an upload is stored under: a random UUID, plus ".zip" or ".tar.gz" when the
// client's name ends so (the import picks the reader by it). Never anything else of the
// client's name, so no length, byte or collision of it can make the save fail.
std::string stored_upload_name(std::string_view client_name);

// The client's name as the queue shows it: its last path component, valid UTF-8, control
// characters replaced, at most kMaxDisplayName bytes; "upload" when nothing is left.
inline constexpr std::size_t kMaxDisplayName = 255;
std::string upload_display_name(std::string_view client_name);

// A shared lock on a waiting upload, held by its queue entry: clean_stale_uploads passes over
// locked files, so a server sharing the directory never loses another one's upload. Removes
// the file when released, imported or not.
class UploadHold {
 public:
  // Locks the file at `path`; nothing when it cannot be opened.
  static std::shared_ptr<UploadHold> lock(const std::filesystem::path& path);
  ~UploadHold();
  UploadHold(const UploadHold&) = delete;
  UploadHold& operator=(const UploadHold&) = delete;

 private:
  UploadHold(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// Removes every file in `dir` that no UploadHold locks: uploads of a server that ended before
// importing them. Returns how many were removed.
std::size_t clean_stale_uploads(const std::filesystem::path& dir);

}  // namespace korvane::web
