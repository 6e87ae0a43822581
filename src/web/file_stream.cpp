// File-backed response bodies.
#include "web/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace korvane::web {

FileStream::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

FileStream::FileStream(int fd, std::uint64_t length)
    : fd_(std::make_shared<Fd>(fd)), remaining_(length) {}

bool FileStream::next(std::string_view& chunk, std::string& error) {
  // Cleared first so that a finished stream and both failure paths leave no view of an earlier
  // chunk.
  chunk = {};
  if (remaining_ == 0) return true;
  if (buffer_.empty()) buffer_.resize(kBufferSize);
  // The minimum is taken in 64 bits before narrowing, so a large remainder cannot be truncated.
  // With 20 MiB left and full reads, the calls ask for 8, 8 and then 4 MiB.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kBufferSize));
  ssize_t n;
  do {
    n = ::read(fd_->fd, buffer_.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = std::strerror(errno);
    KOR_DEBUG("korvane::web", "file read error: {}", error);
    return false;
  }
  if (n == 0) {
    error = "file read found EOF before expected length";
    KOR_DEBUG("korvane::web", "file read found EOF before expected length");
    return false;
  }
  // A short read is no error: only the bytes that arrived are subtracted, and the next call goes
  // on from the descriptor's own file offset.
  remaining_ -= static_cast<std::uint64_t>(n);
  chunk = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
  return true;
}

void FileStream::attach(httplib::Response& res, std::shared_ptr<FileStream> stream,
                        const std::string& content_type) {
  // This becomes the declared body length, so it has to be taken before any next() call lowers the
  // count.
  std::uint64_t length = stream->remaining_;
  res.set_content_provider(
      static_cast<std::size_t>(length), content_type,
      [stream](std::size_t, std::size_t, httplib::DataSink& sink) {
        std::string_view chunk;
        std::string error;
        if (!stream->next(chunk, error)) return false;
        if (chunk.empty()) return true;
        return sink.write(chunk.data(), chunk.size());
      },
      [stream](bool) { stream->fd_.reset(); });
}

}  // namespace korvane::web
