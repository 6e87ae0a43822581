// Streaming a response body from an open file, in chunks of at most 8 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

namespace korvane::web {

// Owns `fd` (closed when the last copy goes, which removes an anonymous file) and yields
// `length` bytes from its start. A read error or an early end of file ends the body with an
// error, so the client sees a broken download rather than a short file.
class FileStream {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024 * 1024;

  FileStream(int fd, std::uint64_t length);

  // The next chunk into `chunk`; false on a read error or early EOF (`error` says which).
  // An empty chunk with true means the stream is done.
  bool next(std::string_view& chunk, std::string& error);

  // Sets the response body to this stream.
  static void attach(httplib::Response& res, std::shared_ptr<FileStream> stream,
                     const std::string& content_type);

 private:
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int fd;
  };
  std::shared_ptr<Fd> fd_;
  std::uint64_t remaining_;
  std::vector<char> buffer_;  // allocated on the first read
};

}  // namespace korvane::web
