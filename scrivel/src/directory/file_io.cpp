// File access of the engine: POSIX calls behind small RAII types.
#include "directory/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

namespace scrivel {

// Wraps POSIX files, mappings and locks in types that own their descriptor or mapping, and turns
// failed calls into Error values that carry the path and the errno text. FileWriter collects small
// appends in a buffer while hashing them, and its data is on disk only once finish() has
// succeeded. atomic_write builds on it: it fills a temporary file, finishes it, renames it over
// the target and syncs the directory, in that order.
Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::Io, fmt::format("{} {:?}: {}", what, path.string(), std::strerror(err)));
}

namespace {
constexpr std::size_t kWriteBuffer = 1 << 16;
// The page cache keeps a write's pages as one large folio, and a fault on a mapping of the file
// maps the whole folio: writes of at most this size keep a reader that walks many files at
// once (a final merge reads a hundred segments side by side) from holding much of each.
constexpr std::size_t kMaxWrite = 1 << 14;

Status write_all(int fd, const char* p, std::size_t n, const std::filesystem::path& path) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken; the cap
    // applies to each call, not to the whole of n.
    ssize_t w = ::write(fd, p, std::min(n, kMaxWrite));
    if (w < 0) {
      if (errno == EINTR) continue;
      return io_error("failed to write", path, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}
}  // namespace

Result<std::unique_ptr<FileWriter>> FileWriter::create(const std::filesystem::path& path) {
  // O_EXCL makes this fail on an existing file, so a writer never appends to or overwrites old
  // content; atomic_write removes its leftover first for this reason.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return io_error("failed to create", path, errno);
  return std::unique_ptr<FileWriter>(new FileWriter(path, fd));
}

FileWriter::FileWriter(std::filesystem::path path, int fd)
    : path_(std::move(path)), fd_(fd), hash_(XXH3_createState(), [](void* st) { XXH3_freeState(static_cast<XXH3_state_t*>(st)); }) {
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(hash_.get()));
}

// Taking the digest leaves the state unchanged, so appending may go on afterwards. Bytes still in
// buf_ are included, because append hashes them before they are buffered.
std::uint64_t FileWriter::checksum() const { return XXH3_64bits_digest(static_cast<XXH3_state_t*>(hash_.get())); }

// Closes without flushing: what is still in buf_ is dropped unless finish() ran before.
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::flush_buffer() {
  if (buf_.empty()) return {};
  Status st = write_all(fd_, buf_.data(), buf_.size(), path_);
  buf_.clear();
  return st;
}

Status FileWriter::append(std::string_view data) {
  if (fd_ < 0) return Error(ErrorKind::Io, fmt::format("write to closed file {:?}", path_.string()));
  size_ += data.size();
  XXH3_64bits_update(static_cast<XXH3_state_t*>(hash_.get()), data.data(), data.size());
  // With 60'000 bytes buffered, 6'000 more would pass 65'536, so the 60'000 are written first and
  // the 6'000 then start a new buffer. Flushing first also keeps the order when a large piece
  // bypasses the buffer.
  if (buf_.size() + data.size() > kWriteBuffer) {
    Status st = flush_buffer();
    if (!st.ok()) return st;
    if (data.size() >= kWriteBuffer) return write_all(fd_, data.data(), data.size(), path_);
  }
  buf_.append(data);
  return {};
}

Status FileWriter::finish() {
  Status st = flush_buffer();
  if (!st.ok()) return st;
  if (::fdatasync(fd_) != 0) return io_error("failed to sync", path_, errno);
  int fd = fd_;
  // Cleared before the close, so that the destructor cannot close the same number again and a
  // later append reports a closed file.
  fd_ = -1;
  if (::close(fd) != 0) return io_error("failed to close", path_, errno);
  return {};
}

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error("failed to open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return io_error("failed to stat", path, err);
  }
  std::shared_ptr<MappedFile> f(new MappedFile());
  f->size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file opens with a null data_ and size 0, which
  // release() and the destructor check for.
  if (f->size_ > 0) {
    void* p = ::mmap(nullptr, f->size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return io_error("failed to map", path, err);
    }
    f->data_ = static_cast<const std::uint8_t*>(p);
  }
  ::close(fd);
  // The mapping does not depend on the descriptor, so it stays usable after the close above.
  return std::shared_ptr<const MappedFile>(std::move(f));
}

void MappedFile::release() const {
  // Advice only: a mapping that cannot drop its pages keeps them, which is no fault.
  if (data_ != nullptr) (void)::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A missing file gets its own kind, so that callers can tell it from a real read failure.
    if (err == ENOENT) return Error(ErrorKind::DoesNotExist, fmt::format("file does not exist: {:?}", path.string()));
    return io_error("failed to open", path, err);
  }
  std::string out;
  char buf[1 << 14];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error("failed to read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error("failed to open directory", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return io_error("failed to sync directory", dir, err);
  return {};
}

// A reader of path sees either the old content or the new, never a part: the temporary file is
// synced before the rename, so the new name cannot reach disk ahead of its data. If a step up to
// the rename fails, the temporary file is removed and the old content stays.
Status atomic_write(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);  // a leftover of a crash
  auto w = FileWriter::create(tmp);
  if (!w.ok()) return w.error();
  Status st = (*w)->append(data);
  if (st.ok()) st = (*w)->finish();
  if (!st.ok()) {
    std::filesystem::remove(tmp, ec);
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::filesystem::remove(tmp, ec);
    return io_error("failed to replace", path, err);
  }
  // The rename itself is durable only after this sync; an error here is returned although path
  // already has the new content.
  return fsync_dir(path.parent_path());
}

namespace {
// FileLock's constructor from a descriptor is private, so the two static methods pass it in as
// make; their lambdas have access to it.
Result<FileLock> lock_impl(const std::filesystem::path& path, FileLock::Mode mode, bool wait,
                           FileLock (*make)(int)) {
  // The lock file is created when missing, and releasing the lock leaves it in place.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return io_error("failed to open lock file", path, errno);
  int op = (mode == FileLock::Mode::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    int err = errno;
    // A signal can interrupt the wait, which is no refusal, so the call is repeated.
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error(ErrorKind::LockBusy, fmt::format("lock busy: {:?}", path.string()));
    return io_error("failed to lock", path, err);
  }
  return make(fd);
}
}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, Mode mode) {
  return lock_impl(path, mode, true, [](int fd) { return FileLock(fd); });
}

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path, Mode mode) {
  return lock_impl(path, mode, false, [](int fd) { return FileLock(fd); });
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far is released before the other is taken over; o is left with -1, so its
    // destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

}  // namespace scrivel
