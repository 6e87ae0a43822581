// Bluesky repository reader: walks the record tree twice (the account's own posts first, so
// reposts and quotes of them can carry their text), converts each wanted record to korvane's
// stored form and hands it to the Bluesky indexer.
#include "input/bluesky_repo.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/json_bson.h"
#include "common/log.h"
#include "common/quote.h"
#include "indexers/bluesky.h"
#include "input/atproto/dag_cbor.h"
#include "input/atproto/repository.h"

namespace korvane::input {
namespace {

namespace bsky = indexers::bluesky;
using atproto::CborValue;

// Hands a repository's posts, reposts and likes to the sink and then the images the posts name.
// The first walk builds a sorted table from post key to CID; the second consults it when a repost
// or quote points back at the account, turns each record into JSON, then BSON, then an indexed
// post, and gathers blob names. Blobs are requested together after that walk, so one named by
// several posts is read once. An unreadable record or blob is counted and logged and the work goes
// on, while an error from the sink or the budget ends the running step and is returned.
constexpr const char* kTarget = "korvane::input::bluesky_repo";

// Each three bytes become four letters, and a remainder of one or two bytes becomes two or three:
// "Man" gives "TWFu", "Ma" gives "TWE" and "M" gives "TQ".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned matter: where char is signed, a byte of 0x80 or more would otherwise
    // spread its sign bits over the other two.
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (i + 1 < bytes.size()) out += kAlphabet[(n >> 6) & 63];
  }
  return out;  // unpadded, as the AT Protocol writes bytes
}

// The record in the AT Protocol's JSON form. The decoder bounds the depth far below the JSON
// conversion's.
nlohmann::ordered_json to_json(const CborValue& v) {
  switch (v.kind) {
    case CborValue::Kind::Null: return nullptr;
    case CborValue::Kind::Bool: return v.boolean;
    case CborValue::Kind::Int: return v.integer;
    case CborValue::Kind::Text: return v.text;
    // A braced list of key and value pairs becomes a JSON object, so this is {"$bytes": "..."} and
    // the link below is {"$link": "..."}.
    case CborValue::Kind::Bytes: return {{"$bytes", base64(v.text)}};
    case CborValue::Kind::Link: return {{"$link", v.link.text()}};
    case CborValue::Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : v.items) out.push_back(to_json(item));
      return out;
    }
    case CborValue::Kind::Map: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [key, item] : v.entries) {
        if (!out.contains(key)) out[key] = to_json(item);  // the first of duplicate keys
      }
      return out;
    }
  }
  return nullptr;
}

// The account's own posts, rkey to record CID, in key order as the walk gives them.
using OwnPosts = std::vector<std::pair<std::string, atproto::Cid>>;

// A binary search, so own must already be sorted by rkey. The pointer goes into own and holds only
// while the vector is unchanged; null means the account has no such post here.
const atproto::Cid* find_own(const OwnPosts& own, std::string_view rkey) {
  auto it = std::lower_bound(own.begin(), own.end(), rkey,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  return it != own.end() && it->first == rkey ? &it->second : nullptr;
}

}  // namespace

// An error from opening the repository or from either walk returns at once, before the summary
// notes are written. Posts already given to the sink stay there.
Result<void> BlueskyExtractor::process(PostSink& sink, const ProgressFn& progress) {
  auto opened = atproto::Repository::open(source_.car());
  if (!opened.ok()) {
    return std::move(opened).error().context(
        fmt::format("{} is not a readable Bluesky repository", korvane::quoted(std::string_view(source_.car_name()))));
  }
  const atproto::Repository& repo = *opened;
  const std::string& did = repo.commit().did;
  std::optional<std::string> handle;
  // Without a usable handle the import continues; the handle field is then left out of each stored
  // document.
  if (source_.did_document()) {
    handle = handle_of_did_document(*source_.did_document(), did);
    if (!handle) KOR_WARN(kTarget, "the DID document names no handle of {}; posts are addressed by the DID", did);
  }
  for (const auto& damage : repo.blocks().damage()) KOR_WARN(kTarget, "{}: {}", source_.car_name(), damage);
  KOR_DEBUG(kTarget, "repository of {} (commit version {}), {} blocks, {} duplicates", did, repo.commit().version,
            repo.blocks().block_count(), repo.blocks().duplicates());

  // First walk: the own posts, by key, and how many records there are.
  OwnPosts own;
  // Counts records of every collection, because the second walk's progress also advances on the
  // ones it skips.
  std::uint64_t total = 0;
  const std::string post_prefix = std::string(bsky::kPostCollection);
  auto first = repo.for_each_record([&](const atproto::RepoRecord& r) -> Result<void> {
    ++total;
    if (r.collection == bsky::kPostCollection) own.emplace_back(std::string(r.rkey), r.cid);
    return ok();
  });
  if (!first.ok()) return std::move(first).error();
  // The key order of the tree is the order of rkeys within one collection.
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The text of one of the account's own posts, when the file holds it.
  auto own_text = [&](std::string_view uri) -> std::string {
    auto at = bsky::parse_at_uri(uri);
    if (!at || at->authority != did || at->collection != bsky::kPostCollection) return {};
    const atproto::Cid* cid = find_own(own, at->rkey);
    if (cid == nullptr) return {};
    auto block = repo.blocks().block(*cid);
    if (!block) return {};
    auto decoded = atproto::decode_dag_cbor(*block);
    return decoded.ok() ? std::string(decoded->text_of("text")) : std::string();
  };

  std::uint64_t visited = 0, other_records = 0, missing_records = 0;
  std::set<std::string> wanted_blobs;
  auto second = repo.for_each_record([&](const atproto::RepoRecord& r) -> Result<void> {
    ++visited;
    // Records take the first nine tenths of the bar and the rest is left for the blobs: record 50
    // of 200 reports 0.225.
    if (progress && total > 0) progress(0.9f * static_cast<float>(visited) / static_cast<float>(total));
    const bool like = r.collection == bsky::kLikeCollection;
    if (r.collection != bsky::kPostCollection && r.collection != bsky::kRepostCollection && !like) {
      ++other_records;
      return ok();
    }
    // Charged before the record is looked at, so missing and unreadable ones count against the
    // limit too, while records of other collections cost nothing. A null budget means no limit is
    // applied.
    if (budget_) KOR_TRY(budget_->charge_items(1));
    const std::string key = fmt::format("{}/{}", r.collection, r.rkey);
    if (!r.block) {
      ++missing_records;
      KOR_WARN(kTarget, "record {} ({}) is not in the file", key, r.cid.text());
      return ok();
    }
    // Likes have counters of their own; posts and reposts share the other set. The same split is
    // used for rejected and handed-over records below.
    ++(like ? stats_.likes_read : stats_.items_read);
    auto decoded = atproto::decode_dag_cbor(*r.block);
    if (!decoded.ok() || !decoded->is_map()) {
      // One unreadable record must not cost the user the rest of the repository.
      ++(like ? stats_.saved_rejected : stats_.rejected);
      KOR_WARN(kTarget, "failed to read record {}: {}", key,
               decoded.ok() ? std::string("not a map") : decoded.error().message());
      return ok();
    }
    // The URI is built on the DID even when a handle is known, so it does not change when the
    // account takes another handle.
    nlohmann::ordered_json source = {{"uri", fmt::format("at://{}/{}", did, key)}, {"cid", r.cid.text()}};
    if (handle) source["handle"] = *handle;
    if (r.collection == bsky::kRepostCollection) {
      if (const CborValue* subject = decoded->find("subject")) {
        if (auto text = own_text(subject->text_of("uri")); !text.empty()) source["subject_text"] = text;
      }
    } else if (r.collection == bsky::kPostCollection) {
      if (const CborValue* embed = decoded->find("embed")) {
        const CborValue* record = embed->find("record");
        // A plain quote holds the reference in embed.record, whereas a quote with media wraps it
        // once more as embed.record.record. Stepping down when the inner one exists lets both end
        // at the map with the uri.
        if (record != nullptr && record->find("record") != nullptr) record = record->find("record");
        if (record != nullptr) {
          if (auto text = own_text(record->text_of("uri")); !text.empty()) source["quoted_text"] = text;
        }
      }
    }
    // Added after the lookups, so the decoded record itself stays as it was and the looked-up
    // texts sit beside it, not inside it.
    source["record"] = to_json(*decoded);
    auto bson = json_to_bson(source);
    // Each step passes on the error of the one before, so the single check below covers
    // conversion, indexing and validation.
    auto extracted = bson.ok() ? bsky::bsky_indexer(*bson) : Result<db::NewDocument>(std::move(bson).error());
    auto post = extracted.ok() ? db::IndexedPost::from_new_document(std::move(*extracted))
                               : Result<db::IndexedPost>(std::move(extracted).error());
    if (!post.ok()) {
      ++(like ? stats_.saved_rejected : stats_.rejected);
      KOR_WARN(kTarget, "failed to extract record {}: {}", key, post.error().message());
      return ok();
    }
    if (r.collection == bsky::kPostCollection) {
      // Has to run before the post is moved into the sink, since it reads the post's own source.
      for (const auto& blob : bsky::media_blobs(post->source["record"])) {
        // Only a well-formed CID may name a file of the blobs folder.
        auto cid = atproto::parse_cid_text(blob.cid);
        if (!cid.ok()) {
          KOR_WARN(kTarget, "record {} names a blob by no valid CID: {}", key, blob.cid);
          continue;
        }
        // Two sets with different uses: referenced_media_ is compared with the stored names at the
        // end, and wanted_blobs is the request to read_blobs.
        referenced_media_.insert(blob.cid);
        wanted_blobs.insert(blob.cid);
      }
    }
    KOR_TRY(sink.add_status(std::move(*post)));
    ++(like ? stats_.likes_handed_over : stats_.handed_over);
    return ok();
  });
  if (!second.ok()) return std::move(second).error();

  // The callback returns ok for a blob that is unreadable or does not match, so that the remaining
  // ones are still read.
  auto blobs_read = source_.read_blobs(wanted_blobs, [&](std::string_view cid, Result<std::string> bytes) -> Result<void> {
    if (!bytes.ok()) {
      ++stats_.media_failed;
      KOR_WARN(kTarget, "blob {} is not read: {}", cid, bytes.error().message());
      return ok();
    }
    auto parsed = atproto::parse_cid_text(cid);
    // The bytes are checked against the hash in the CID, so a damaged or swapped file is not
    // stored under a name that promises other content.
    if (!parsed.ok() || !parsed->matches(std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()))) {
      ++stats_.media_failed;
      KOR_WARN(kTarget, "blob {} does not match its CID: not stored", cid);
      return ok();
    }
    // Charged only once the bytes have matched, and before they are written, so the blob that
    // crosses the limit does not reach the sink.
    if (budget_) KOR_TRY(budget_->charge_attachment(bytes->size()));
    KOR_TRY(sink.add_attachment(db::SourceType::bluesky, cid, *bytes));
    ++stats_.media_stored;
    stored_media_.insert(cid);
    return ok();
  });
  // Has to follow the blob reading, which fills stored_media_; earlier, every referenced image
  // would count as missing.
  count_missing_media();
  if (progress) progress(1.0f);

  const auto& tree = *second;
  if (other_records > 0) stats_.notes.push_back(fmt::format("{} records of other kinds not imported", other_records));
  // Damage to the tree is kept apart from rejected records: a missing node can hide any number of
  // records, which cannot be counted one by one.
  if (tree.missing_nodes + missing_records + tree.bad_nodes > 0) {
    stats_.notes.push_back(fmt::format("missing from the file: {} tree nodes and {} records; {} tree nodes unreadable",
                                       tree.missing_nodes, missing_records, tree.bad_nodes));
    for (const auto& problem : tree.problems) KOR_WARN(kTarget, "{}", problem);
  }
  // The test also guards front(), which must not be called on an empty list.
  if (repo.blocks().damage_count() > 0) {
    stats_.notes.push_back(fmt::format("{} damaged sections in the file (first: {})", repo.blocks().damage_count(),
                                       repo.blocks().damage().front()));
  }
  stats_.notes.push_back("bookmarks are private on Bluesky and not in its export");
  // Returned last, so that an error while reading blobs still leaves the missing count and the
  // notes filled in.
  return blobs_read;
}

}  // namespace korvane::input
