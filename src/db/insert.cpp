// DatabaseInserter: records into the store, documents into the index, attachments as files.
#include "db/insert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quote.h"
#include "db/attachment.h"
#include "db/database_internal.h"
#include "db/insert_merge.h"
#include "indexers/twitter.h"

namespace korvane::db {
namespace fs = std::filesystem;

namespace {

// Writes posts to two places, the keyspace and the full-text index, and attachments to a
// directory. A post's record goes into the keyspace first and its document into the index second,
// tied together by the post's url. add_or_merge looks for a stored copy and either hands a new
// post to add_status_if_new or rewrites the record alone, which leaves the index behind until
// refill_index makes it again. Index additions take effect at commit, which uses up the writer and
// so has to be the last call.
constexpr std::size_t kWriterBudget = 32'000'000;

// The length is in bytes, and a key of exactly kMaxKeyLength still passes.
bool valid_key(std::string_view key) {
  return !key.empty() && key.size() <= varnel::Keyspace::kMaxKeyLength;
}

// An error means the lookup itself failed; callers stop on it rather than take the post for a new
// one.
Result<bool> is_stored(const varnel::Keyspace& posts, std::string_view key) {
  // A key the store cannot hold cannot be present either.
  if (!valid_key(key)) return false;
  auto found = posts.contains_key(key);
  if (!found) {
    return std::move(Error("varnel contains_key failed :/").caused_by(found.error().to_string()));
  }
  return *found;
}

// The file is truncated on opening, so a failure partway leaves a shorter file behind. The next
// add_attachment with the same data sees the different size and writes it again.
Result<void> write_file(const fs::path& path, std::string_view name, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(fmt::format("couldnt create attachment {}: {}", name, io_error_text(errno)));
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked: with 10 bytes and 4 taken, the next round starts at
  // offset 4 with 6 left. Empty data skips the loop and leaves an empty file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal came before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can change errno, so the cause of the failed write is kept first.
      int err = errno;
      ::close(fd);
      return Error(fmt::format("couldnt write attachment {}: {}", name, io_error_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only on close, so a failure here counts as a
  // failed write.
  if (::close(fd) != 0) {
    return Error(fmt::format("couldnt write attachment {}: {}", name, io_error_text(errno)));
  }
  return ok();
}

// The encoder drops an element that would take the document past BSON's size limit.
bool has_data_element(std::string_view record) {
  // The document is a view over the record's bytes, with nothing copied and nothing to free. Bytes
  // that do not parse as BSON give false, just like a missing element.
  bson_t doc;
  bson_iter_t iter;
  return bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(record.data()),
                          record.size()) &&
         bson_iter_init_find(&iter, &doc, "data");
}

}  // namespace

DatabaseInserter::DatabaseInserter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DatabaseInserter::DatabaseInserter(DatabaseInserter&&) noexcept = default;
DatabaseInserter& DatabaseInserter::operator=(DatabaseInserter&&) noexcept = default;
DatabaseInserter::~DatabaseInserter() = default;

Result<DatabaseInserter> DatabaseInserter::create(Database& db) {
  const std::size_t threads = indexing_threads();
  // Decimal megabytes: 32'000'000 / 1'000'000 is logged as 32MB.
  KOR_DEBUG(kInsertTarget, "opening db indexer with {} threads and {}MB", threads,
            kWriterBudget / 1'000'000);
  auto writer = db.impl().index.writer(threads, kWriterBudget);
  if (!writer) return Error("scrivel error: " + writer.error().message());
  auto posts = posts_keyspace(db.impl().tables);
  if (!posts) return std::move(posts).error();
  return DatabaseInserter(std::make_unique<Impl>(
      Impl{std::move(writer).value(), std::move(posts).value(), db.attachments_dir()}));
}

// Drops the bool of add_status_if_new, so a duplicate and a post with an unstorable key both count
// as success here.
Result<void> DatabaseInserter::add_status(IndexedPost post) {
  auto added = add_status_if_new(std::move(post));
  if (!added) return std::move(added).error();
  return ok();
}

// Both addresses are looked up before anything is written: the record goes under url alone, and an
// earlier copy may sit under what is alt_url here. The post is taken by value because its texts
// move into the index document at the end.
Result<bool> DatabaseInserter::add_status_if_new(IndexedPost post) {
  auto stored = is_stored(impl_->posts, post.url);
  if (!stored) return std::move(stored).error();
  if (*stored) return false;
  if (post.alt_url) {
    auto alt_stored = is_stored(impl_->posts, *post.alt_url);
    if (!alt_stored) return std::move(alt_stored).error();
    if (*alt_stored) return false;
  }

  KOR_TRACE(kInsertTarget, "adding doc {} to varnel storage", post.id);
  std::string record = StoredPost{post.source_type, post.source}.encode();
  // Checked before the insert, so a record that lost its data never replaces or joins the stored
  // ones.
  if (!has_data_element(record)) return Error("failed to serialize stored post as bson");
  if (auto inserted = impl_->posts.insert(post.url, record); !inserted) {
    // A key the store cannot hold concerns this post alone; anything else (a full disk, a
    // failing store) every post after it. Either way the post is not indexed: an index entry
    // without its record names a post that cannot be shown.
    if (inserted.error().kind() == varnel::ErrorKind::InvalidKey) {
      KOR_ERROR(kInsertTarget, "post {} passed over, its key cannot be stored: {}", post.id,
                inserted.error().to_string());
      return false;
    }
    return std::move(Error("failed to store a post").caused_by(inserted.error().to_string()));
  }

  KOR_TRACE(kInsertTarget, "adding doc {} to scrivel index", post.id);
  std::string id = post.id;  // the document takes the post's texts
  // The record is stored by now, so a failed index add is only logged and the post still counts as
  // added.
  if (auto added = impl_->writer.add_document(std::move(post).to_scrivel_doc()); !added) {
    KOR_ERROR(kInsertTarget, "failed to add doc to scrivel {}: {}", id, added.error().message());
  }
  return true;
}

// Walks all keys of the store once and keeps the result for later calls. The inserter owns the
// set, so the returned pointer must not be used after the inserter is gone.
Result<const TweetKeys*> DatabaseInserter::tweet_keys() {
  if (tweet_keys_) return tweet_keys_.get();
  KOR_DEBUG(kInsertTarget, "reading the keys of stored tweets");
  auto keys = std::make_unique<TweetKeys>();
  auto it = impl_->posts.iter();
  for (; it.valid(); it.next()) keys->add(it.key());
  // The loop can also end on a read error. The set is kept only after this check, or a partial one
  // would pass for the whole store from then on.
  if (!it.status().ok()) {
    return std::move(Error("failed to read the stored keys").caused_by(it.status().error().to_string()));
  }
  tweet_keys_ = std::move(keys);
  return tweet_keys_.get();
}

// Looks for a stored copy under url, then alt_url, then by tweet id through tweet_keys. Without
// one the post takes the path of add_status_if_new; with one, incoming_is_better decides, and a
// winning post rewrites the record but adds nothing to the index.
Result<InsertOutcome> DatabaseInserter::add_or_merge(IndexedPost post) {
  std::optional<std::string> stored_key;
  // url comes first, so when both keys are stored, the copy under url is the one compared.
  for (const std::string* key : {&post.url, post.alt_url ? &*post.alt_url : nullptr}) {
    if (key == nullptr) continue;
    auto stored = is_stored(impl_->posts, *key);
    if (!stored) return std::move(stored).error();
    if (*stored) {
      stored_key = *key;
      break;
    }
  }
  // Other item types from twitter are matched by their exact keys only.
  const bool own_tweet = post.source_type == SourceType::twitter &&
                         (post.item_type == ItemType::post || post.item_type == ItemType::boost);
  if (!stored_key && own_tweet) {
    // A row or a layout without the author: the tweet may be stored under its author's name.
    auto parts = parse_tweet_key(post.url);
    if (parts && parts->screen_name == indexers::twitter::kDefaultScreenName) {
      auto keys = tweet_keys();
      if (!keys) return std::move(keys).error();
      // If id 123 is stored under a named author, this returns that author's full key, so the two
      // copies meet although their urls differ.
      stored_key = (*keys)->find(parts->id);
    }
  }
  if (!stored_key) {
    // Has to come before the post is moved away. When the set has not been read yet nothing is
    // lost, as tweet_keys will read this key from the store.
    if (own_tweet && tweet_keys_) tweet_keys_->add(post.url);
    auto added = add_status_if_new(std::move(post));
    if (!added) return std::move(added).error();
    return *added ? InsertOutcome::added : InsertOutcome::unchanged;
  }

  auto bytes = impl_->posts.get(*stored_key);
  if (!bytes) return std::move(Error("varnel get failed").caused_by(bytes.error().to_string()));
  // A missing record is turned into an error, so that one gone, one that does not decode and one
  // that does not convert all end in the same branch below.
  auto stored = *bytes ? StoredPost::decode(**bytes) : Result<StoredPost>(Error("the record is gone"));
  auto stored_post = stored ? stored_to_indexed(*stored) : Result<IndexedPost>(std::move(stored).error());
  if (!stored_post) {
    KOR_WARN(kInsertTarget, "the stored copy of {} cannot be read and stays as it is: {}", *stored_key,
             stored_post.error().full());
    return InsertOutcome::unchanged;
  }
  if (!incoming_is_better(*stored_post, post)) return InsertOutcome::unchanged;

  KOR_TRACE(kInsertTarget, "replacing {} by the better copy {}", *stored_key, post.url);
  std::string record = StoredPost{post.source_type, post.source}.encode();
  if (!has_data_element(record)) return Error("failed to serialize stored post as bson");
  // The stored copy may have been found by alt_url or tweet id, and is_stored answers false for an
  // unstorable url, so this is the first place where such a url shows. Unlike in
  // add_status_if_new, it is an error here.
  if (!valid_key(post.url)) return Error(fmt::format("the key of {} is too long to store", post.id));
  if (auto inserted = impl_->posts.insert(post.url, record); !inserted) {
    return std::move(Error("failed to replace a stored post").caused_by(inserted.error().to_string()));
  }
  // With equal keys the insert has already overwritten the old record, and a remove would delete
  // the new one.
  if (*stored_key != post.url) {
    if (auto removed = impl_->posts.remove(*stored_key); !removed) {
      return std::move(Error("failed to remove the replaced copy").caused_by(removed.error().to_string()));
    }
  }
  replaced_ = true;
  return InsertOutcome::updated;
}

// The delete also drops documents added earlier through this writer; their records are already in
// the store, so they come back with the rest. Call it before commit, which spends the writer.
Result<void> DatabaseInserter::refill_index() {
  KOR_INFO(kInsertTarget, "stored posts were replaced by better copies: the index is made again from the store");
  impl_->writer.delete_all_documents();
  bool store_failed = false;
  auto report = add_stored_posts(impl_->posts, impl_->writer, {}, store_failed);
  if (!report) return std::move(report).error();
  return ok();
}

// Views the bytes as chars without copying them; the other overload does the work.
Result<void> DatabaseInserter::add_attachment(SourceType source_type, std::string_view name,
                                              std::span<const std::byte> data) {
  return add_attachment(
      source_type, name,
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Only sizes are compared, not contents: a file of 2048 bytes stays when 2048 bytes come in and is
// rewritten when 2049 do.
Result<void> DatabaseInserter::add_attachment(SourceType source_type, std::string_view name,
                                              std::string_view data) {
  const auto code = static_cast<std::uint32_t>(source_type);
  const fs::path path = impl_->attachments_dir / attachment_key(attachment_source_name(code), name);
  if (data.empty()) KOR_WARN(kInsertTarget, "saving 0B empty attachement {}", name);

  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    const auto existing = static_cast<std::uint64_t>(st.st_size);
    // An empty file never counts as present, so it is written again even when the new data is
    // empty too.
    if (existing != 0 && existing == data.size()) {
      KOR_TRACE(kInsertTarget, "{} present, same size ({}), skipping.", quoted(path), data.size());
      return ok();
    }
    KOR_TRACE(kInsertTarget, "{} present, diff size (saved {} != new {}), replacing.", quoted(path),
              existing, data.size());
  } else if (errno == ENOENT) {
    KOR_TRACE(kInsertTarget, "{} not found", quoted(path));
  } else {
    // Not final: the write is still tried, and its own error is the one returned.
    KOR_TRACE(kInsertTarget, "{} failed to check: {}", quoted(path), io_error_text(errno));
  }

  KOR_TRY(write_file(path, name, data));
  KOR_TRACE(kInsertTarget, "saved {} bytes as {}", data.size(), quoted(path));
  return ok();
}

Result<void> DatabaseInserter::commit() {
  // The store writes the records of this batch to a table while the index commits; otherwise
  // closing the store would write them after it, on the waiting thread.
  impl_->posts.rotate_memtable();
  KOR_TRACE(kInsertTarget, "committing index");
  if (auto committed = impl_->writer.commit(); !committed) {
    return Error("failed to commit: " + committed.error().message());
  }
  KOR_TRACE(kInsertTarget, "waiting for merging threads to finish...");
  // The call consumes the writer, so this inserter can add or commit nothing more, even when the
  // wait fails after a successful commit.
  if (auto waited = std::move(impl_->writer).wait_merging_threads(); !waited) {
    return Error("failed to wait for merging threads: " + waited.error().message());
  }
  return ok();
}

}  // namespace korvane::db
