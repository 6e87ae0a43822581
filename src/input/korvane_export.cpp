// korvane's own export read back, line by line: memory follows the longest line, not the file.
#include "input/korvane_export.h"

#include <nlohmann/json.hpp>

#include "common/json_bson.h"
#include "common/log.h"
#include "common/quote.h"
#include "db/export.h"
#include "db/stored_post.h"

namespace korvane::input {
namespace {

// Reads an export back in separate walks over one archive: open checks the manifest, then process
// adds up the sizes of the record files, imports their lines and stores media. Import hands each
// line's record to the sink and gathers the file names it mentions in referenced_media_; the media
// walk stores only files found in that set, so the records must be read first. A line that cannot
// be used is counted by refuse and the walk goes on, while errors from the archive, the budget or
// the sink end the import.
constexpr const char* kTarget = "korvane::input::korvane_export";
constexpr std::string_view kLinesSuffix = ".jsonlines";
constexpr std::string_view kAttachmentsDir = "attachments";
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// The share of the progress bar the records take; the media take the rest.
constexpr float kLinesShare = 0.9f;

// The source type name of a top-level "<name>.jsonlines", or nothing for any other path.
std::optional<std::string> lines_type_name(std::string_view path) {
  // Only a single path component counts: "twitter.jsonlines" gives "twitter", while
  // "old/twitter.jsonlines" and a bare ".jsonlines" give nothing.
  auto comps = path_components(path);
  if (comps.size() != 1 || !comps[0].ends_with(kLinesSuffix) || comps[0].size() == kLinesSuffix.size()) {
    return std::nullopt;
  }
  return std::string(comps[0].substr(0, comps[0].size() - kLinesSuffix.size()));
}

// The key under which a media name of a source type is looked up.
std::string media_key(std::string_view type_name, std::string_view name) {
  // The type is part of the key because two source types may use the same media name:
  // "twitter/a.jpg" and "activitystreams/a.jpg" stay apart. import_line and store_media must both
  // build their keys here, or no file would match its record.
  std::string key(type_name);
  key.push_back('/');
  key.append(name);
  return key;
}

// The manifest's format version, or why it is not korvane's.
Result<int> manifest_version(const std::string& text) {
  // With exceptions off, a parse failure comes back as a discarded value, so it has to be tested
  // before anything is looked up.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return Error("it is not a JSON object");
  auto format = json.find("format");
  if (format == json.end() || !format->is_string() || format->get<std::string>() != db::kExportFormat) {
    return Error(fmt::format("its \"format\" is not \"{}\"", db::kExportFormat));
  }
  auto version = json.find("version");
  // The upper bound keeps the cast to int below in range. An unsigned number too large for int64
  // turns negative when read and falls to the lower bound; 1.0 is refused because it is no
  // integer.
  if (version == json.end() || !version->is_number_integer() || version->get<std::int64_t>() < 1 ||
      version->get<std::int64_t>() > 1'000'000) {
    return Error("its \"version\" is not a positive whole number");
  }
  return static_cast<int>(version->get<std::int64_t>());
}

// Returned as an error by a walk's callback to stop the walk early. The caller tells it from a
// real failure by its message alone, so no other error may carry this text.
const std::string kWalkDone = "walk done";

}  // namespace

bool KorvaneExportReader::recognises(const ArchiveWrapper& wrapper) {
  // Only the name is looked at here; whether the manifest's content is korvane's is settled in
  // open.
  if (wrapper.contains(db::kExportManifest)) return true;
  return wrapper.contains("activitystreams.jsonlines") && wrapper.contains("twitter.jsonlines");
}

Result<std::unique_ptr<DocIterator>> KorvaneExportReader::open(ArchiveWrapper wrapper) {
  int version = 0;
  if (wrapper.contains(db::kExportManifest)) {
    auto walker = wrapper.decoder();
    if (!walker.ok()) return std::move(walker).error();
    // Stays unset until the manifest is reached, which keeps a walk that never met it apart from
    // an empty manifest; the latter goes on to manifest_version and is refused there as no JSON
    // object.
    std::optional<std::string> text;
    auto walked = walker->for_each([&](std::uint32_t, std::string_view path, FileGetter& file) -> Result<void> {
      if (!same_path(path, db::kExportManifest)) return ok();
      text.emplace();
      char buf[4096];
      for (;;) {
        auto got = file.read_some(buf, sizeof buf);
        if (!got.ok()) return std::move(got).error();
        if (*got == 0) break;
        // Checked before the append, so the text never grows past the limit; a manifest of exactly
        // kMaxManifestBytes still passes.
        if (text->size() + *got > kMaxManifestBytes) return Error("the manifest is too large");
        text->append(buf, *got);
      }
      return Error(kWalkDone);
    });
    if (!walked.ok() && walked.error().message() != kWalkDone) {
      return std::move(walked).error().context(fmt::format("could not read {}", db::kExportManifest));
    }
    if (!text) return Error(fmt::format("could not read {}", db::kExportManifest));
    auto read = manifest_version(*text);
    if (!read.ok()) {
      return Error(fmt::format("{} is not the manifest of a korvane export: {}", db::kExportManifest,
                               read.error().message()));
    }
    version = *read;
    // A newer version is no reason to stop: each line is judged on its own in import_line.
    if (version > db::kExportVersion) {
      KOR_WARN(kTarget,
               "this export was written by a newer korvane (format version {}; this one reads version {}): "
               "lines it cannot read are refused, the others are imported",
               version, db::kExportVersion);
    }
  }
  KOR_DEBUG(kTarget, "korvane export, format version {}", version);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DocIterator>(new KorvaneExportReader(std::move(wrapper), version));
}

void KorvaneExportReader::refuse(std::string_view file_name, std::uint64_t number, std::string_view why) {
  // A refused line counts as an item read whatever it held, since its item type may not be known.
  ++stats_.items_read;
  ++stats_.rejected;
  if (++refused_ <= kMaxNamedRefusals) {
    KOR_WARN(kTarget, "{} line {} refused: {}", file_name, number, why);
  } else if (refused_ == kMaxNamedRefusals + 1) {
    KOR_WARN(kTarget, "more lines refused; only their number is given at the end");
  }
}

Result<void> KorvaneExportReader::import_line(PostSink& sink, std::string_view file_name, std::string_view type_name,
                                              std::uint64_t number, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return ok();  // a blank line holds nothing
  // Charged before parsing, so a line refused further down uses up budget too. Blank lines have
  // already returned and cost nothing.
  if (wrapper_.budget) KOR_TRY(wrapper_.budget->charge_items(1));
  const auto type = db::source_type_from_name(type_name);
  if (!type) {
    refuse(file_name, number, fmt::format("the source type {} is not one this korvane knows", korvane::quoted(type_name)));
    return ok();
  }
  auto source = json_text_to_bson(line);
  if (!source.ok()) {
    refuse(file_name, number, "not valid JSON: " + source.error().message());
    return ok();
  }
  db::StoredPost stored{*type, std::move(*source)};
  auto post = stored.to_indexed();
  if (!post.ok()) {
    refuse(file_name, number, "not a record this korvane can read: " + post.error().full());
    return ok();
  }
  // The names are taken while the post is still whole, as add_status below moves it away. When the
  // files cannot be listed, the record is imported all the same and adds no names.
  if (auto names = db::list_post_files(*type, post->source.view()); names.ok()) {
    for (const auto& name : *names) referenced_media_.insert(media_key(type_name, name));
  }
  // Copied out before the move, because the counters below still need it.
  const db::ItemType item = post->item_type;
  KOR_TRY(sink.add_status(std::move(*post)));
  if (item == db::ItemType::like) {
    ++stats_.likes_read;
    ++stats_.likes_handed_over;
  } else if (item == db::ItemType::bookmark) {
    ++stats_.bookmarks_read;
    ++stats_.bookmarks_handed_over;
  } else {
    ++stats_.items_read;
    ++stats_.handed_over;
  }
  return ok();
}

Result<void> KorvaneExportReader::read_lines(PostSink& sink, std::string_view path, FileGetter& file,
                                             const ProgressFn& progress) {
  // Dereferenced unchecked: the caller must pass only paths for which lines_type_name gives a
  // name.
  const std::string type_name = *lines_type_name(path);
  const std::string file_name(path_components(path).back());
  KOR_DEBUG(kTarget, "reading {}", korvane::quoted(std::string_view(file_name)));
  std::string pending;  // the line read so far
  bool overlong = false;
  std::uint64_t number = 1;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    auto got = file.read_some(chunk.data(), chunk.size());
    if (!got.ok()) return std::move(got).error().context(fmt::format("could not read {}", file_name));
    bytes_done_ += *got;
    if (*got == 0) break;
    std::string_view rest(chunk.data(), *got);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view part = rest.substr(0, end);
      if (!overlong && pending.size() + part.size() > kMaxLineBytes) {
        overlong = true;
        // Assigning a fresh string lets go of the large buffer, which clear() would keep. The rest
        // of the line is then dropped up to its line break, where it is refused once under its own
        // number.
        pending = std::string();
      }
      if (!overlong) pending.append(part);
      if (end == std::string_view::npos) break;
      if (overlong) {
        refuse(file_name, number, fmt::format("longer than {} bytes", kMaxLineBytes));
      } else {
        KOR_TRY(import_line(sink, file_name, type_name, number, pending));
      }
      pending.clear();
      overlong = false;
      ++number;
      rest.remove_prefix(end + 1);
    }
    if (progress && lines_bytes_ > 0) {
      // The declared sizes may differ from what is really read, so the count is capped to keep the
      // bar within its share: 50 of 200 bytes gives 0.9 * 0.25 = 0.225.
      progress(kLinesShare * static_cast<float>(std::min(bytes_done_, lines_bytes_)) / static_cast<float>(lines_bytes_));
    }
  }
  // A last line without its line break.
  if (overlong) {
    refuse(file_name, number, fmt::format("longer than {} bytes", kMaxLineBytes));
  } else if (!pending.empty()) {
    // A file that ends in a line break leaves pending empty, so no extra line is imported for it.
    KOR_TRY(import_line(sink, file_name, type_name, number, pending));
  }
  return ok();
}

Result<void> KorvaneExportReader::store_media(PostSink& sink, std::string_view path, FileGetter& file) {
  auto comps = path_components(path);
  // Anything not at least two levels below attachments, the record files included, is passed over
  // without being counted as unreferenced.
  if (comps.size() < 3 || comps[0] != kAttachmentsDir) return ok();
  const std::string type_name(comps[1]);
  auto name = strip_prefix(path, fmt::format("{}/{}", kAttachmentsDir, type_name));
  const auto type = db::source_type_from_name(type_name);
  // The type is tested before it is dereferenced below: a directory named after an unknown source
  // type only adds to the unreferenced count.
  if (!name || name->empty() || !type || !referenced_media_.contains(media_key(type_name, *name))) {
    ++stats_.media_unreferenced;
    return ok();
  }
  KOR_TRY(store_archive_media(wrapper_, sink, stats_, *type, *name, file));
  // Reached only when storing did not fail, so a file that ended the import is not marked as
  // stored.
  stored_media_.insert(media_key(type_name, *name));
  return ok();
}

Result<void> KorvaneExportReader::process(PostSink& sink, const ProgressFn& progress) {
  {
    // The records first, so that the media walk knows which files they name.
    auto walker = wrapper_.decoder();
    if (!walker.ok()) return std::move(walker).error();
    // The sizes of all record files are summed before any is read, because read_lines measures its
    // progress against the total and not against one file.
    KOR_TRY(walker->for_each([&](std::uint32_t, std::string_view path, FileGetter& file) -> Result<void> {
      if (lines_type_name(path)) lines_bytes_ += file.declared_size();
      return ok();
    }));
    auto lines_walker = wrapper_.decoder();
    if (!lines_walker.ok()) return std::move(lines_walker).error();
    KOR_TRY(lines_walker->for_each([&](std::uint32_t, std::string_view path, FileGetter& file) -> Result<void> {
      if (!lines_type_name(path)) return ok();
      return read_lines(sink, path, file, progress);
    }));
  }
  if (progress) progress(kLinesShare);
  // When no record names a file, the media walk is skipped altogether.
  if (!referenced_media_.empty()) {
    auto walker = wrapper_.decoder();
    if (!walker.ok()) return std::move(walker).error();
    // At least 1, so that the division below is never by zero.
    const float count = static_cast<float>(std::max<std::size_t>(wrapper_.files.size(), 1));
    KOR_TRY(walker->for_each([&](std::uint32_t i, std::string_view path, FileGetter& file) -> Result<void> {
      KOR_TRY(store_media(sink, path, file));
      // The media fill the last tenth: file 50 of 100 gives 0.9 + 0.1 * 0.5 = 0.95.
      if (progress) progress(kLinesShare + (1.0f - kLinesShare) * std::min(1.0f, static_cast<float>(i) / count));
      return ok();
    }));
  }
  count_missing_media();
  if (refused_ > 0) {
    KOR_WARN(kTarget, "{} lines of the export were refused{}", refused_,
             refused_ > kMaxNamedRefusals ? fmt::format(" (the first {} are named above)", kMaxNamedRefusals) : "");
  }
  if (progress) progress(1.0f);
  return ok();
}

}  // namespace korvane::input
