// Import dispatch: list, choose the reader, feed the inserter, commit once, persist once.
#include "input/import.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/quote.h"
#include "db/database_internal.h"
#include "db/insert.h"
#include "input/bluesky_repo.h"
#include "input/import_marker.h"
#include "input/korvane_export.h"
#include "input/mastodon_archive.h"
#include "input/pipelined_sink.h"
#include "input/twitter_archive.h"

namespace korvane::input {
namespace {

constexpr const char* kTarget = "korvane::input";

// The database inserter behind the readers' sink, counting what became of each item.
class InserterSink : public PostSink {
 public:
  explicit InserterSink(db::DatabaseInserter& inserter) : inserter_(inserter) {}

  Result<void> add_status(db::IndexedPost post) override {
    const db::ItemType type = post.item_type;
    auto outcome = inserter_.add_or_merge(std::move(post));
    if (!outcome) return std::move(outcome).error();
    MergeCounts& counts = type == db::ItemType::like       ? outcomes.likes
                          : type == db::ItemType::bookmark ? outcomes.bookmarks
                                                           : outcomes.posts;
    ++(*outcome == db::InsertOutcome::added     ? counts.added
       : *outcome == db::InsertOutcome::updated ? counts.updated
                                                : counts.unchanged);
    return ok();
  }
  Result<void> add_attachment(db::SourceType source_type, std::string_view name, std::string_view data) override {
    return inserter_.add_attachment(source_type, name, data);
  }

  ImportOutcomes outcomes;

 private:
  db::DatabaseInserter& inserter_;
};

// "4 new, 1 updated, 2 unchanged".
std::string outcome_text(const MergeCounts& counts) {
  return fmt::format("{} new, {} updated, {} unchanged", counts.added, counts.updated, counts.unchanged);
}

// A failed import keeps what it stored: a later import of the same archive merges with it
// and adds the rest. Undoing it instead would need more writes exactly when the disk is full.
// The message says how much was kept, so nothing shows up later unannounced.
Error with_kept_count(Error error, const ImportOutcomes& outcomes, bool stored_whole = false) {
  const std::uint64_t posts = outcomes.posts.added + outcomes.posts.updated;
  const std::uint64_t saved = outcomes.likes.added + outcomes.likes.updated + outcomes.bookmarks.added +
                              outcomes.bookmarks.updated;
  std::string text = error.message();
  if (stored_whole) {
    // Every post was stored; what failed came after (the index, the final sync).
    text += fmt::format("; every post of this archive was stored and is kept ({} new or updated); the index is "
                        "made again from the store at the next start",
                        posts + saved);
  } else if (posts == 0 && saved == 0) {
    text += "; nothing of this archive was stored";
  } else {
    text += fmt::format("; {} posts{} of this archive were stored before it stopped and are kept; importing it "
                        "again adds the rest",
                        posts, saved == 0 ? std::string() : fmt::format(" and {} likes or bookmarks", saved));
  }
  Error out(std::move(text));
  for (const auto& cause : error.causes()) out.caused_by(cause);
  return out;
}

}  // namespace

std::string summary_text(const ImportStats& s, const ImportOutcomes& outcomes) {
  std::string text = fmt::format("{} items read, {}, {} rejected, ", s.items_read, outcome_text(outcomes.posts), s.rejected);
  // Entries that hold no post at all are rare and not the person's concern unless there are some.
  if (s.not_objects > 0) text += fmt::format("{} entries without a post passed over, ", s.not_objects);
  text += fmt::format("{} media files stored, {} media files unreadable, {} referenced media not in the archive",
                      s.media_stored, s.media_failed, s.media_missing);
  if (s.media_unreferenced > 0) {
    text += fmt::format(", {} media files not stored because no imported post names them", s.media_unreferenced);
  }
  // Likes and bookmarks after the posts, only for archives that have them.
  if (s.likes_read > 0) text += fmt::format("; likes: {} read, {}", s.likes_read, outcome_text(outcomes.likes));
  if (s.bookmarks_read > 0) {
    text += fmt::format("; bookmarks: {} read, {}", s.bookmarks_read, outcome_text(outcomes.bookmarks));
  }
  if (s.saved_rejected > 0) text += fmt::format("; {} likes or bookmarks rejected", s.saved_rejected);
  if (!s.saved_problem.empty()) text += "; " + s.saved_problem;
  for (const auto& note : s.notes) text += "; " + note;
  return text;
}

namespace {

Result<void> persist(db::Database& db) {
  auto persisted = db.impl().tables.persist(varnel::PersistMode::SyncAll);
  if (!persisted.ok()) return Error(persisted.error().to_string());
  return ok();
}

}  // namespace

namespace {

// Whether the archive names a tweet file of one of the Twitter layouts.
bool has_twitter_layout(const ArchiveWrapper& wrapper) {
  constexpr std::string_view kTweetFiles[] = {"tweet_index.js", "tweet.js", "tweets.js", "tweets.csv"};
  return std::any_of(wrapper.files.begin(), wrapper.files.end(), [&](const std::string& f) {
    return std::any_of(std::begin(kTweetFiles), std::end(kTweetFiles),
                       [&](std::string_view name) { return f == name || f.ends_with("/" + std::string(name)); });
  });
}

}  // namespace

Result<std::unique_ptr<DocIterator>> open_reader(ArchiveWrapper wrapper) {
  if (KorvaneExportReader::recognises(wrapper)) {
    KOR_DEBUG(kTarget, "archive is a korvane export; to its reader");
    return KorvaneExportReader::open(std::move(wrapper));
  }
  bool has_outbox = std::any_of(wrapper.files.begin(), wrapper.files.end(),
                                [](const std::string& f) { return f == "outbox.json"; });
  if (has_outbox) {
    KOR_DEBUG(kTarget, "archive has outbox.json; to mastodon reader");
    return MastodonExtractor::open(std::move(wrapper));
  }
  if (!has_twitter_layout(wrapper)) {
    // Recognised by content: a repository file anywhere in the archive.
    auto bluesky = BlueskyExport::from_archive(wrapper);
    if (!bluesky.ok()) {
      // A damaged gzip tar fails its walk too: the messages below say more about it.
      if (!wrapper.damage) return std::move(bluesky).error();
      KOR_DEBUG(kTarget, "no repository file before the damage: {}", bluesky.error().message());
    } else if (*bluesky) {
      KOR_DEBUG(kTarget, "archive holds a CAR file; to bluesky reader");
      auto budget = wrapper.budget;
      return std::unique_ptr<DocIterator>(new BlueskyExtractor(std::move(**bluesky), std::move(budget)));
    }
  }
  if (wrapper.path.filename().string().ends_with(".tar.gz")) {
    // Twitter exports come as zip files only.
    if (wrapper.damage) {
      return Error(fmt::format("the .tar.gz archive is damaged or cut short ({}), and no outbox.json was found before "
                               "the damage",
                               *wrapper.damage));
    }
    return Error("the .tar.gz archive holds no outbox.json at its top level: it is no Mastodon export, and Twitter "
                 "exports are read from .zip files only");
  }
  KOR_DEBUG(kTarget, "archive has no outbox.json; to twitter reader");
  return open_twitter(wrapper);
}

Result<std::unique_ptr<DocIterator>> open_path(const std::filesystem::path& path, const ImportLimits& limits) {
  auto budget = std::make_shared<ImportBudget>(limits);
  std::error_code ec;
  // A Bluesky repository file is known by its content, whatever its name; a folder is read as
  // a Bluesky export's (the backup tool's layout).
  if (std::filesystem::is_directory(path, ec) || is_car_file(path)) {
    auto source = BlueskyExport::from_path(path);
    if (!source.ok()) return std::move(source).error();
    KOR_DEBUG(kTarget, "{} is a Bluesky repository; to bluesky reader", korvane::quoted(std::string_view(source->car_name())));
    return std::unique_ptr<DocIterator>(new BlueskyExtractor(std::move(*source), std::move(budget)));
  }
  auto wrapper = ArchiveWrapper::create(path);
  if (!wrapper.ok()) return std::move(wrapper).error();
  wrapper->budget = std::move(budget);
  return open_reader(std::move(*wrapper));
}

Result<void> file_import(db::Database& db, const std::filesystem::path& path, const ProgressFn& progress,
                         std::string* summary, const ImportLimits& limits) {
  KOR_DEBUG(kTarget, "opening archive {}", korvane::quoted(path));
  auto reader = open_path(path, limits);
  if (!reader.ok()) return std::move(reader).error();
  auto inserter = db.inserter();
  if (!inserter.ok()) return with_kept_count(std::move(inserter).error(), {});

  if (auto marked = set_import_marker(db.path()); !marked.ok()) {
    return with_kept_count(std::move(marked).error(), {});
  }
  InserterSink sink(*inserter);
  Result<void> processed = ok();
  {
    // Posts are stored and indexed on a second thread while the reader parses the next ones.
    PipelinedSink pipeline(sink);
    processed = (*reader)->process(pipeline, progress);
    auto stored = pipeline.finish();
    if (processed.ok() && !stored.ok()) processed = std::move(stored);
  }
  std::string text = summary_text((*reader)->stats(), sink.outcomes);
  KOR_INFO(kTarget, "imported {}: {}", korvane::quoted(path), text);
  if (summary != nullptr) *summary = std::move(text);
  // The reader's sets of media names grow with the archive: free them before the commit's merges.
  reader->reset();

  // Copies replaced by better ones are still in the index: it is made again in this commit.
  if (inserter->replaced_any()) {
    if (auto refilled = inserter->refill_index(); !refilled.ok()) {
      // The import marker stays: the next start makes the index again from the store.
      return processed.ok() ? with_kept_count(std::move(refilled).error(), sink.outcomes, true)
                            : with_kept_count(std::move(processed).error(), sink.outcomes);
    }
  }
  // Commit even after a reader failure: records already stored would otherwise stay out of
  // the index for good, since a later import finds them stored. When the commit or the
  // persist fails, the import marker stays and the next start rebuilds the index from the
  // store, which then holds what the message counted.
  auto committed = inserter->commit();
  if (!committed.ok()) {
    return processed.ok() ? with_kept_count(std::move(committed).error(), sink.outcomes, true)
                          : with_kept_count(std::move(processed).error(), sink.outcomes);
  }
  auto persisted = persist(db);
  if (!persisted.ok()) {
    return processed.ok() ? with_kept_count(std::move(persisted).error(), sink.outcomes, true)
                          : with_kept_count(std::move(processed).error(), sink.outcomes);
  }
  KOR_TRY(clear_import_marker(db.path()));
  if (!processed.ok()) return with_kept_count(std::move(processed).error(), sink.outcomes);
  return processed;
}

}  // namespace korvane::input
