// Post database: the object and its plain operations (clearing, size, the write side,
// reading a post or an attachment) and erasing a database directory.
#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quote.h"
#include "db/attachment.h"
#include "db/database_internal.h"
#include "db/insert.h"
#include "indexers/indexer.h"

namespace korvane::db {
namespace fs = std::filesystem;

// Reads and clears posts kept under their URLs in a key-value store, next to an index and
// attachments kept as single files. Operations on posts fetch the keyspace through posts_keyspace,
// so its options are set in one place. A post is shown by decoding its stored record and running
// the indexer's extraction over it again, as load_post does. clear works on the open database,
// while erase_db_dir takes only a path and locks the store itself.
Result<varnel::Keyspace> posts_keyspace(varnel::Database& tables) {
  auto ks = tables.keyspace(kPostsKeyspace, [] {
    varnel::KeyspaceOptions options;
    options.data_block_compression_policy = {varnel::CompressionType::Lz4};
    options.index_block_compression_policy = {varnel::CompressionType::Lz4};
    options.max_memtable_size = 32'000'000;
    // Records are about 2 KB: with 4 KB blocks the block index, which every table keeps in
    // memory, holds a key for every other record and grows with the store. Larger blocks keep it
    // small and compress better; a point read decompresses a few records more.
    options.data_block_size = 16'384;
    // Keys are post URLs that share long prefixes: with a restart every 16 entries the index
    // keeps only what differs from the entry before, about half the bytes in memory.
    options.index_block_restart_interval = 16;
    return options;
  });
  if (!ks) return Error(ks.error().to_string()).context("varnel keyspace");
  return std::move(ks).value();
}

namespace {

// An empty file made durable (file and directory synced) before the step it announces.
Result<void> write_durable_marker(const fs::path& file) {
  {
    // The inner scope closes the stream before the file is opened again for syncing.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Error(fmt::format("could not write {}: {}", quoted(file), io_error_text(errno)));
  }
  // Syncing the file does not make its directory entry durable, so the parent is synced too;
  // otherwise a crash could lose the marker after data is already gone.
  for (const fs::path& p : {file, file.parent_path()}) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return Error(fmt::format("could not sync {}: {}", quoted(p), io_error_text(errno)));
    int rc = ::fsync(fd);
    // Saved at once, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return Error(fmt::format("could not sync {}: {}", quoted(p), io_error_text(err)));
  }
  return ok();
}

}  // namespace

// Derives the post from the stored source data, not from fields kept in the index, so the result
// follows the extraction code as it is now.
Result<IndexedPost> stored_to_indexed(const StoredPost& stored) {
  auto doc = indexers::extract(stored.source_type, stored.data.view());
  if (!doc) return std::move(doc).error().context("indexing storedpost");
  auto post = IndexedPost::from_new_document(std::move(doc).value());
  if (!post) return std::move(post).error().context("storedpost to newdoc to indexedpost");
  return post;
}

// Meant for a URL that came from the index: a miss here means that index and store disagree, and
// the message says so.
Result<IndexedPost> load_post(Database& db, std::string_view url) {
  auto stored = db.get_post_by_url(url);
  if (!stored) {
    return std::move(stored).error().context(
        fmt::format("failed to retrieve post {} (present in index)", url));
  }
  auto post = stored_to_indexed(*stored);
  if (!post) return std::move(post).error().context("storedpost to indexedpost");
  return post;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it, and the header only declares that type. A moved-from Database has a null
// impl_ and may only be assigned to or destroyed.
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

const fs::path& Database::path() const { return impl_->path; }
const fs::path& Database::attachments_dir() const { return impl_->attachments_dir; }
const Meta& Database::meta() const { return impl_->meta; }

Result<void> Database::clear() {
  KOR_DEBUG(kDbTarget, "clearing database...");
  // Must come before the first deletion. The early returns below leave the marker in place, so the
  // next open finishes the clear.
  KOR_TRY(write_durable_marker(impl_->path / kClearMarkerName));
  auto posts = posts_keyspace(impl_->tables);
  if (!posts) return std::move(posts).error();
  if (auto cleared = posts->clear(); !cleared) return Error(cleared.error().to_string());

  KOR_DEBUG(kDbTarget, "clearing index...");
  KOR_TRY(delete_all_documents(impl_->index));

  KOR_DEBUG(kDbTarget, "clearing attachments...");
  std::error_code ec;
  if (fs::is_directory(impl_->attachments_dir, ec)) {
    fs::remove_all(impl_->attachments_dir, ec);
    if (ec) KOR_WARN(kDbTarget, "failed to delete attachment dir: {}", io_error_text(ec));
  }
  fs::remove(impl_->path / kClearMarkerName, ec);
  KOR_INFO(kDbTarget, "data cleared.");
  return ok();
}

Result<std::uint64_t> Database::get_size() const {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(impl_->path, fs::directory_options::none, ec);
  if (ec) return Error(io_error_text(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error(io_error_text(ec));
    // Links are not followed: symlink_status and lstat both look at the link itself, so it adds
    // its own size and not its target's.
    auto status = it->symlink_status(ec);
    if (ec) return Error(io_error_text(ec));
    if (status.type() == fs::file_type::directory) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return Error(io_error_text(errno));
    total += static_cast<std::uint64_t>(st.st_size);
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop without
  // reaching the check inside. Without this one, a partial total would be returned as the size.
  if (ec) return Error(io_error_text(ec));
  return total;
}

Result<DatabaseInserter> Database::inserter() {
  std::error_code ec;
  if (!fs::is_directory(impl_->attachments_dir, ec)) {
    fs::create_directories(impl_->attachments_dir, ec);
    // Logged but not returned, so having an inserter does not prove that the directory exists.
    if (ec) KOR_WARN(kDbTarget, "failed to create attachment dir: {}", io_error_text(ec));
  }
  return DatabaseInserter::create(*this);
}

Result<StoredPost> Database::get_post_by_url(std::string_view url) {
  auto posts = posts_keyspace(impl_->tables);
  if (!posts) return std::move(posts).error();
  auto value = posts->get(url);
  if (!value) return Error(value.error().to_string()).context("error fetching post from varnel");
  // The outer result reports a failing store, the inner optional a missing key; each gets its own
  // message.
  if (!value->has_value()) return Error("no post found by id in varnel");
  auto stored = StoredPost::decode(**value);
  if (!stored) return std::move(stored).error().context("deserializing storedpost from varnel");
  return stored;
}

Result<std::string> Database::get_attachment(std::string_view source_type,
                                             std::string_view name) const {
  // The key is a single path component of hexadecimal digits, so slashes or dots in `name` do not
  // shape the path.
  const fs::path file = impl_->attachments_dir / attachment_key(source_type, name);
  KOR_TRACE(kDbTarget, "  = {}", quoted(file));
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(fmt::format("couldnt open attachment {}: {}", name, io_error_text(errno)));
  // The extra parentheses keep this from being parsed as a function declaration. The whole file is
  // read into memory; an empty file gives an empty string, not an error.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error(io_error_text(errno));
  return data;
}

Result<fs::path> erase_db_dir(const fs::path& path) {
  KOR_INFO(kDbTarget, "erasing database...");
  std::error_code ec;
  fs::path moved;
  if (fs::exists(path, ec)) {
    // Held until the directory is moved: no korvane may be writing into it meanwhile.
    std::unique_ptr<varnel::FileLock> lock;
    // Without a "tables" directory there is no store to lock, and the directory is moved without
    // one.
    if (fs::is_directory(path / "tables", ec)) {
      auto locked = varnel::default_file_system()->lock((path / "tables" / "lock").string());
      if (!locked) {
        // A lock held elsewhere gets a message the user can act on; other failures keep the
        // store's own text.
        if (locked.error().kind() == varnel::ErrorKind::Locked) {
          return Error("another korvane is using this database; stop it first");
        }
        return Error(locked.error().to_string()).context("locking the database");
      }
      lock = std::move(locked).value();
    }
    // A trailing slash leaves the last component empty: "/data/db/" is cut to "/data/db", so that
    // the new name is "/data/db.erased-100" and not a path inside the directory being moved.
    fs::path base = path;
    while (base.has_parent_path() && base.filename().empty()) base = base.parent_path();
    std::string stamp = fmt::format("{}.erased-{}", base.filename().string(),
                                    std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch()).count());
    moved = base.parent_path() / stamp;
    // A second erase within the same second finds the name taken and goes on to "db.erased-100.1",
    // then ".2".
    for (int n = 1; fs::exists(moved, ec) && n < 10'000; ++n) moved = base.parent_path() / fmt::format("{}.{}", stamp, n);
    // The target has the same parent, so this is a rename and no data is copied. The lock is
    // released at the end of this block, after the move.
    fs::rename(base, moved, ec);
    if (ec) return Error(fmt::format("could not move {} aside: {}", quoted(path), io_error_text(ec)));
    KOR_WARN(kDbTarget, "moved the old database to {}", quoted(moved));
  }
  // Also reached when nothing was there to move; `moved` is then still empty, which tells the
  // caller so.
  fs::create_directories(path, ec);
  if (ec) return Error(io_error_text(ec));
  return moved;
}

}  // namespace korvane::db
