// Mastodon archive reader: one streaming walk; the outbox is parsed on demand, item by item.
#include "input/mastodon_archive.h"

#include <simdjson.h>

#include "common/json_bson.h"
#include "common/log.h"
#include "common/quote.h"
#include "indexers/activitystreams.h"

namespace korvane::input {
namespace {

constexpr const char* kTarget = "korvane::input::mastodon_archive";
constexpr std::string_view kOutbox = "outbox.json";
constexpr std::string_view kMediaDir = "media_attachments";

bool in_media_dir(std::string_view path) {
  auto comps = path_components(path);
  return !comps.empty() && comps.front() == kMediaDir;
}

Error json_error(simdjson::error_code code) { return Error(simdjson::error_message(code)); }

constexpr std::string_view kItemList = "orderedItems";

simdjson::error_code at_end(simdjson::ondemand::document& doc) {
  if (!doc.is_alive()) return simdjson::TAPE_ERROR;
  // Past the last token the location is out of bounds; anything else is trailing content.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

// Walks every value of the document once; errors surface for text that is not JSON or is cut short.
simdjson::error_code skip_document(simdjson::ondemand::document& doc) {
  std::string_view raw;
  if (auto err = doc.raw_json().get(raw)) return err;
  return at_end(doc);
}

// Counts the item lists and the elements of the last one, in the same walk.
simdjson::error_code count_item_lists(simdjson::ondemand::document& doc, std::size_t& occurrences,
                                      std::size_t& last_items) {
  simdjson::ondemand::object root;
  if (auto err = doc.get_object().get(root)) return err;
  for (auto field : root) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return err;
    if (key != kItemList) continue;  // the value is skipped by the next step
    ++occurrences;
    last_items = 0;
    simdjson::ondemand::value list = field.value();
    simdjson::ondemand::json_type type;
    if (auto err = list.type().get(type)) return err;
    if (type != simdjson::ondemand::json_type::array) continue;
    simdjson::ondemand::array items;
    if (auto err = list.get_array().get(items)) return err;
    for (auto element : items) {
      if (auto err = element.error()) return err;
      ++last_items;
    }
  }
  return at_end(doc);
}

}  // namespace

Result<std::unique_ptr<DocIterator>> MastodonExtractor::open(ArchiveWrapper wrapper) {
  if (!wrapper.contains(kOutbox)) {
    return Error("no outbox.json found, mastodon extractor cannot continue");
  }
  return std::unique_ptr<DocIterator>(new MastodonExtractor(std::move(wrapper)));
}

Result<void> MastodonExtractor::process(PostSink& sink, const ProgressFn& progress) {
  auto walker = wrapper_.decoder();
  if (!walker.ok()) return std::move(walker).error();
  float outbox_fraction = 0.0f;
  const float file_count = static_cast<float>(file_count_ ? file_count_ : 1);
  auto walked = walker->for_each([&](std::uint32_t i, std::string_view path, FileGetter& file) -> Result<void> {
    KOR_TRACE(kTarget, "visiting {}", korvane::quoted(path));
    const float walk_part = static_cast<float>(i) / file_count * 0.5f;
    if (same_path(path, kOutbox)) {
      KOR_DEBUG(kTarget, "loading outbox.json");
      std::string text = file.read_text(simdjson::SIMDJSON_PADDING);
      KOR_DEBUG(kTarget, "importing outbox");
      auto local = [&](float k_over_n) {
        if (progress) progress(walk_part + k_over_n * 0.5f);
      };
      KOR_TRY(import_outbox(sink, local, text));
      outbox_fraction = 1.0f;
      return ok();
    }
    if (in_media_dir(path)) {
      std::string bytes = file.read_bytes();
      if (file.failed()) ++stats_.media_failed;
      KOR_TRY(sink.add_attachment(db::SourceType::activitystreams, path, bytes));
      ++stats_.media_stored;
      stored_media_.emplace(path);
    }
    if (progress) progress(walk_part + outbox_fraction * 0.5f);
    return ok();
  });
  count_missing_media();
  return walked;
}

Result<void> MastodonExtractor::import_outbox(PostSink& sink, const ProgressFn& progress, std::string& text) {
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  // On demand: the outbox is never held as a tree, only its text and one item at a time.
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(text.data(), text.size(), text.capacity()).get(doc)) return json_error(err);

  simdjson::ondemand::json_type root_type;
  if (auto err = doc.type().get(root_type)) return json_error(err);
  if (root_type != simdjson::ondemand::json_type::object) {
    if (auto err = skip_document(doc)) return json_error(err);
    KOR_DEBUG(kTarget, "importing outbox.json with 0 entries");
    return ok();
  }
  // Real exports can name "orderedItems" twice (an empty list, then the real one); the last
  // occurrence counts, as in every common JSON reader. The first pass finds it and walks the
  // whole text, so a damaged outbox is refused before any post is handed over.
  std::size_t occurrences = 0, n = 0;
  if (auto err = count_item_lists(doc, occurrences, n)) return json_error(err);
  doc.rewind();
  simdjson::ondemand::array items;
  bool have_items = false;
  if (occurrences > 0) {
    simdjson::ondemand::object root;
    if (auto err = doc.get_object().get(root)) return json_error(err);
    std::size_t seen = 0;
    for (auto field : root) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return json_error(err);
      if (key != kItemList || ++seen < occurrences) continue;
      simdjson::ondemand::value list = field.value();
      simdjson::ondemand::json_type list_type;
      if (auto e = list.type().get(list_type)) return json_error(e);
      if (list_type == simdjson::ondemand::json_type::array) {
        if (auto e = list.get_array().get(items)) return json_error(e);
        have_items = true;
      }
      break;
    }
  }
  KOR_DEBUG(kTarget, "importing outbox.json with {} entries", n);
  if (!have_items) return ok();

  // Each item is parsed apart, from its own copy: a parser keeps every string it unescaped
  // until its document ends, which for the whole outbox would hold as much again as its text.
  simdjson::ondemand::parser item_parser;
  std::string item_text;
  std::uint64_t k = 0;
  const float total = static_cast<float>(n);
  for (auto element : items) {
    simdjson::ondemand::value item;
    if (auto err = element.get(item)) return json_error(err);
    simdjson::ondemand::json_type type;
    if (auto err = item.type().get(type)) return json_error(err);
    if (type != simdjson::ondemand::json_type::object) {
      ++stats_.not_objects;
      continue;  // unconsumed values are skipped by the iterator
    }
    simdjson::ondemand::object whole;
    std::string_view raw;
    if (auto err = item.get_object().get(whole)) return json_error(err);
    if (auto err = whole.raw_json().get(raw)) return json_error(err);
    item_text.reserve(raw.size() + simdjson::SIMDJSON_PADDING);
    item_text.assign(raw);
    simdjson::ondemand::document item_doc;
    simdjson::ondemand::value item_value;
    if (auto err = item_parser.iterate(item_text.data(), item_text.size(), item_text.capacity()).get(item_doc)) {
      return json_error(err);
    }
    if (auto err = item_doc.get_value().get(item_value)) return json_error(err);
    auto bson = json_to_bson(item_value);
    ++stats_.items_read;
    if (!bson.ok()) {
      // The whole text was read once already, so this is the item alone (nested too deep):
      // refuse it and keep the rest of the archive.
      ++stats_.rejected;
      std::string_view id;
      item_doc.rewind();
      if (item_doc["id"].get_string().get(id)) id = "?";  // an item without a text id
      KOR_WARN(kTarget, "failed to read post #{} ({}): {}", k, id, bson.error().message());
      ++k;
      continue;
    }
    auto extracted = indexers::activitystreams::extract_entry(*bson);
    if (!extracted.ok()) {
      ++stats_.rejected;
      KOR_WARN(kTarget, "failed to extract post #{}: {}", k, extracted.error().message());
      KOR_TRACE(kTarget, "row: {}", bson_to_json(*bson).dump(2));
      ++k;
      continue;
    }
    auto post = db::IndexedPost::from_new_document(std::move(*extracted));
    if (!post.ok()) return std::move(post).error();
    // The export names a media file by its URL path: "/media_attachments/..." is stored as
    // "media_attachments/...".
    for (const auto& a : (*bson)["object"]["attachment"]) {
      BsonView url = a.value["url"];
      if (url.is_string() && !url.string().empty()) referenced_media_.emplace(url.string().substr(url.string()[0] == '/'));
    }
    KOR_TRY(sink.add_status(std::move(*post)));
    ++stats_.handed_over;
    if (progress) progress(static_cast<float>(k) / total);
    ++k;
  }
  return ok();
}

}  // namespace korvane::input
