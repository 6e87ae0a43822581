// Mastodon archive reader: one streaming walk; the outbox is split into items as it is inflated
// and each item parsed on its own, so memory follows the largest item, not the outbox.
#include "input/mastodon_archive.h"

#include <simdjson.h>

#include "common/json_bson.h"
#include "common/log.h"
#include "common/quote.h"
#include "indexers/activitystreams.h"
#include "input/json_stream.h"

namespace korvane::input {
namespace {

constexpr const char* kTarget = "korvane::input::mastodon_archive";
constexpr std::string_view kOutbox = "outbox.json";
constexpr std::string_view kLikes = "likes.json";
constexpr std::string_view kBookmarks = "bookmarks.json";
// An address is a URL: a longer item in those files is none.
constexpr std::size_t kMaxAddressBytes = 64 * 1024;
constexpr std::string_view kMediaDir = "media_attachments";
constexpr std::string_view kMediaSegment = "media_attachments/";
constexpr std::size_t kReadChunk = 256 * 1024;

bool in_media_dir(std::string_view path) {
  auto comps = path_components(path);
  return !comps.empty() && comps.front() == kMediaDir;
}

// The part of a media name from its first "media_attachments/" segment after the first, if any:
// some instances name media "/<instance>/media_attachments/..." while the archive holds
// "media_attachments/...".
std::optional<std::string_view> unprefixed(std::string_view name) {
  for (std::size_t at = name.find(kMediaSegment, 1); at != std::string_view::npos;
       at = name.find(kMediaSegment, at + 1)) {
    if (name[at - 1] == '/') return name.substr(at);
  }
  return std::nullopt;
}

Error item_error(std::uint64_t k, simdjson::error_code err) {
  return Error(fmt::format("outbox.json item {} is not valid JSON: {}", k + 1, simdjson::error_message(err)));
}

// Ends a walk early once nothing more is needed from it.
const std::string kWalkDone = "walk done";

}  // namespace

Result<std::unique_ptr<DocIterator>> MastodonExtractor::open(ArchiveWrapper wrapper) {
  if (!wrapper.contains(kOutbox)) {
    return Error("no outbox.json found, mastodon extractor cannot continue");
  }
  return std::unique_ptr<DocIterator>(new MastodonExtractor(std::move(wrapper)));
}

bool MastodonExtractor::wanted(std::string_view path) const {
  return outbox_read_ && (referenced_media_.contains(path) || unprefixed_media_.contains(path));
}

Result<void> MastodonExtractor::store_media(PostSink& sink, std::string_view path, FileGetter& file) {
  if (!wanted(path)) {
    ++stats_.media_unreferenced;
    return ok();
  }
  KOR_TRY(store_archive_media(wrapper_, sink, stats_, db::SourceType::activitystreams, path, file));
  stored_media_.insert(path);
  return ok();
}

Result<void> MastodonExtractor::process(PostSink& sink, const ProgressFn& progress) {
  auto walker = wrapper_.decoder();
  if (!walker.ok()) return std::move(walker).error();
  float outbox_fraction = 0.0f;
  const float file_count = static_cast<float>(file_count_ ? file_count_ : 1);
  auto walked = walker->for_each([&](std::uint32_t i, std::string_view path, FileGetter& file) -> Result<void> {
    KOR_TRACE(kTarget, "visiting {}", korvane::quoted(path));
    const float walk_part = static_cast<float>(i) / file_count * 0.5f;
    if (same_path(path, kOutbox) && !outbox_read_) {
      KOR_DEBUG(kTarget, "importing outbox");
      auto local = [&](float k_over_n) {
        if (progress) progress(walk_part + k_over_n * 0.5f);
      };
      KOR_TRY(read_outbox(sink, file, local));
      outbox_read_ = true;
      outbox_fraction = 1.0f;
      return ok();
    }
    if (same_path(path, kLikes) || same_path(path, kBookmarks)) {
      const bool likes = same_path(path, kLikes);
      KOR_TRY(read_saved(file, likes ? kLikes : kBookmarks, likes ? likes_ : bookmarks_));
      if (progress) progress(walk_part + outbox_fraction * 0.5f);
      return ok();
    }
    if (in_media_dir(path)) {
      if (outbox_read_) {
        KOR_TRY(store_media(sink, path, file));
      } else {
        deferred_media_.emplace_back(path);  // its post is not known yet
      }
    }
    if (progress) progress(walk_part + outbox_fraction * 0.5f);
    return ok();
  });
  if (walked.ok() && !deferred_media_.empty()) {
    // The media that came before the outbox: a second walk fetches those a post names.
    std::set<std::string> pending;
    for (auto& name : deferred_media_) {
      if (wanted(name)) {
        pending.insert(std::move(name));
      } else {
        ++stats_.media_unreferenced;
      }
    }
    deferred_media_.clear();
    if (!pending.empty()) {
      KOR_DEBUG(kTarget, "second walk for {} media files listed before the outbox", pending.size());
      auto again = wrapper_.decoder();
      if (!again.ok()) return std::move(again).error();
      walked = again->for_each([&](std::uint32_t, std::string_view path, FileGetter& file) -> Result<void> {
        auto it = pending.find(std::string(path));
        if (it == pending.end()) return ok();
        pending.erase(it);
        KOR_TRY(store_media(sink, path, file));
        if (pending.empty()) return Error(kWalkDone);
        return ok();
      });
      if (!walked.ok() && walked.error().message() == kWalkDone) walked = ok();
    }
  }
  count_missing_media();
  if (walked.ok()) walked = hand_over_saved(sink);
  return walked;
}

Result<void> MastodonExtractor::read_saved(FileGetter& file, std::string_view name, std::vector<std::string>& addresses) {
  // Read once: an archive that lists the file twice holds the same likes.
  if (!addresses.empty()) return ok();
  simdjson::dom::parser parser;
  std::uint64_t& read = name == kLikes ? stats_.likes_read : stats_.bookmarks_read;
  JsonItemStream stream(JsonItemStream::Mode::ObjectItems, std::string(name), kMaxAddressBytes,
                        [&](std::string& text) -> Result<void> {
                          if (wrapper_.budget) KOR_TRY(wrapper_.budget->charge_items(1));
                          ++read;
                          text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
                          std::string_view address;
                          if (parser.parse(text.data(), text.size(), false).get_string().get(address) ||
                              address.empty()) {
                            ++stats_.saved_rejected;
                            return ok();
                          }
                          addresses.emplace_back(address);
                          return ok();
                        });
  std::string chunk(kReadChunk, '\0');
  Result<void> done = ok();
  for (;;) {
    auto got = file.read_some(chunk.data(), chunk.size());
    if (!got.ok()) {
      done = std::move(got).error();
      break;
    }
    if (*got == 0) {
      done = stream.finish();
      break;
    }
    done = stream.feed(std::string_view(chunk.data(), *got));
    if (!done.ok()) break;
  }
  if (done.ok()) return ok();
  if (wrapper_.budget) {
    if (auto over = wrapper_.budget->exceeded()) return std::move(*over);
  }
  // The posts matter more than the likes: the import goes on with those read so far.
  Error error = std::move(done).error().context(
      fmt::format("{} could not be read to its end: {} addresses were kept", name, addresses.size()));
  KOR_WARN(kTarget, "{}", error.full());
  if (stats_.saved_problem.empty()) stats_.saved_problem = error.message();
  return ok();
}

Result<void> MastodonExtractor::hand_over_saved(PostSink& sink) {
  for (const db::ItemType type : {db::ItemType::like, db::ItemType::bookmark}) {
    auto& addresses = type == db::ItemType::like ? likes_ : bookmarks_;
    for (const auto& address : addresses) {
      auto extracted = indexers::activitystreams::extract_saved(
          indexers::activitystreams::saved_record(type, address).view());
      if (!extracted.ok()) {
        ++stats_.saved_rejected;
        KOR_WARN(kTarget, "failed to read {} {}: {}", db::item_type_name(type), address, extracted.error().message());
        continue;
      }
      auto saved = db::IndexedPost::from_new_document(std::move(*extracted));
      if (!saved.ok()) return std::move(saved).error();
      KOR_TRY(sink.add_status(std::move(*saved)));
      ++(type == db::ItemType::like ? stats_.likes_handed_over : stats_.bookmarks_handed_over);
    }
    addresses.clear();
  }
  return ok();
}

Result<void> MastodonExtractor::read_outbox(PostSink& sink, FileGetter& file, const ProgressFn& progress) {
  // One parser for every item: it keeps its buffers, sized for the largest item so far.
  ItemParsers parsers;
  bool item_failed = false;
  JsonItemStream stream(JsonItemStream::Mode::ObjectItems, std::string(kOutbox), kMaxItemBytes,
                        [&](std::string& text) -> Result<void> {
                          auto parsed = parse_item(parsers, text);
                          Result<void> done = ok();
                          if (!parsed.ok()) {
                            done = std::move(parsed).error();
                          } else if (parsed->has_value()) {
                            done = import_item(sink, std::move(**parsed));
                          }
                          item_failed = !done.ok();
                          return done;
                        });
  const std::uint64_t declared = file.declared_size();
  std::string chunk(kReadChunk, '\0');
  // Says how far the import got when the outbox fails part-way: what came before stays.
  auto stopped = [&](Error error) {
    if (stream.items() == 0) return error;
    return std::move(error).context(fmt::format(
        "outbox.json could not be read to its end: its first {} items were read, the rest of the file is skipped",
        stream.items() - (item_failed ? 1 : 0)));
  };
  for (;;) {
    auto got = file.read_some(chunk.data(), chunk.size());
    if (!got.ok()) {
      if (wrapper_.budget) {
        if (auto over = wrapper_.budget->exceeded()) return stopped(std::move(*over));
      }
      return stopped(std::move(got).error().context("outbox.json could not be read"));
    }
    if (*got == 0) break;
    if (auto fed = stream.feed(std::string_view(chunk.data(), *got)); !fed.ok()) return stopped(std::move(fed).error());
    if (progress && declared > 0) {
      progress(std::min(0.999f, static_cast<float>(stream.offset()) / static_cast<float>(declared)));
    }
  }
  if (auto finished = stream.finish(); !finished.ok()) return stopped(std::move(finished).error());
  KOR_DEBUG(kTarget, "imported outbox.json with {} entries", stream.items());
  return ok();
}

Result<std::optional<BsonValue>> MastodonExtractor::parse_item(ItemParsers& parsers, std::string& text) {
  const std::uint64_t k = item_index_++;
  if (wrapper_.budget) KOR_TRY(wrapper_.budget->charge_items(1));
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  if (text.empty() || text.front() != '{') {
    // Strings, numbers and the like are passed over, once checked.
    if (auto err = parsers.dom.parse(text.data(), text.size(), false).error()) return item_error(k, err);
    ++stats_.not_objects;
    return std::optional<BsonValue>();
  }
  simdjson::ondemand::document doc;
  simdjson::ondemand::value value;
  if (auto err = parsers.on_demand.iterate(text.data(), text.size(), text.capacity()).get(doc)) return item_error(k, err);
  if (auto err = doc.get_value().get(value)) return item_error(k, err);
  auto bson = json_to_bson(value);
  if (!bson.ok()) {
    // Text that is no JSON ends the reading (the scanner found the item's end, but what follows
    // it is no more trustworthy); a well-formed item the store cannot hold (nested too deep,
    // for one) is refused alone.
    auto checked = parsers.dom.parse(text.data(), text.size(), false).error();
    if (checked != simdjson::SUCCESS && checked != simdjson::DEPTH_ERROR) return item_error(k, checked);
    ++stats_.rejected;
    std::string_view id;
    doc.rewind();
    if (doc["id"].get_string().get(id)) id = "?";  // an item without a text id
    KOR_WARN(kTarget, "failed to read post #{} ({}): {}", k, id, bson.error().message());
    return std::optional<BsonValue>();
  }
  return std::optional<BsonValue>(std::move(*bson));
}

Result<void> MastodonExtractor::import_item(PostSink& sink, BsonValue bson) {
  const std::uint64_t k = item_index_ - 1;
  ++stats_.items_read;
  auto extracted = indexers::activitystreams::extract_entry(bson);
  if (!extracted.ok()) {
    ++stats_.rejected;
    KOR_WARN(kTarget, "failed to extract post #{}: {}", k, extracted.error().message());
    return ok();
  }
  auto post = db::IndexedPost::from_new_document(std::move(*extracted));
  if (!post.ok()) return std::move(post).error();
  // The export names a media file by its URL path: "/media_attachments/..." is stored as
  // "media_attachments/...".
  for (const auto& a : bson["object"]["attachment"]) {
    BsonView url = a.value["url"];
    if (!url.is_string() || url.string().empty()) continue;
    const std::string_view name = url.string().substr(url.string()[0] == '/');
    referenced_media_.insert(name);
    if (auto rest = unprefixed(name)) unprefixed_media_.insert(*rest);
  }
  KOR_TRY(sink.add_status(std::move(*post)));
  ++stats_.handed_over;
  return ok();
}

}  // namespace korvane::input
