// Synthetic Bluesky exports: records in key order, the tree built bottom-up by layer, the
// commit last; the header, naming the commit, is written in front of the blocks at the end.
#include "support/bluesky_gen.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/car_writer.h"

namespace korvane::testsupport {
namespace {

using input::atproto::Cid;

// Generates a CAR file of likes, posts, reposts and one profile record, with contents that follow
// from the shape's seed, counts and ratios. Each record goes to a temporary body file as soon as
// it is made; only its key, CID and tree layer stay in memory. Those entries are then sorted, and
// TreeWriter appends the tree's nodes to the same stream and returns the root's CID. The commit
// links that root and the header names the commit, so each stage needs a hash from the one before
// it and the stages cannot be reordered.
constexpr const char* kDid = "did:plc:generatedaccount00000";
constexpr std::string_view kWords[] = {"coffee", "morning", "garden", "train", "rain",   "kettle", "music",
                                       "river",  "window",  "paper",  "light", "market", "bread",  "friends",
                                       "walk",   "winter",  "letter", "bridge", "tea",   "harbour"};

// A TID for a microsecond count: 53 bits of time, 10 of clock id, base32-sortable.
std::string tid(std::uint64_t micros, std::uint64_t clock) {
  static constexpr std::string_view kAlphabet = "234567abcdefghijklmnopqrstuvwxyz";
  // Time fills the high bits, so a later time gives a larger number whatever the clock id, which
  // only separates records of the same microsecond.
  const std::uint64_t n = (micros << 10) | (clock & 1023);
  std::string out(13, '2');
  // Thirteen characters of 5 bits cover 65 bits, so the first one carries only the top 4 of the
  // 64. The alphabet is in ascending ASCII order, which makes string order match numeric order.
  for (int i = 12; i >= 0; --i) out[12 - i] = kAlphabet[(n >> (5 * i)) & 31];
  return out;
}

std::string rfc3339(std::uint64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // Milliseconds are cut, not rounded: 1'700'000'000'000'017 gives 2023-11-14T22:13:20.000Z,
  // although its TID still differs from that of the even second.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000 % 1000);
}

// The tree layer of a key: leading zero bits of its SHA-256, two per layer.
int layer_of(std::string_view key) {
  const auto digest = input::atproto::sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  int zeros = 0;
  for (std::uint8_t b : digest) {
    if (b == 0) {
      zeros += 8;
      continue;
    }
    // The byte is widened to 32 bits, hence the 24 taken off. A digest starting 00 1f has 8 + 3 =
    // 11 zero bits, so layer 5. Zero bytes are handled above because __builtin_clz(0) is
    // undefined.
    zeros += __builtin_clz(b) - 24;
    break;
  }
  return zeros / 2;
}

struct Entry {
  std::string key;
  Cid value;
  int layer;
};

// Writes nodes to a stream it does not own, which must outlive it. The entries must already be
// sorted by key, since subtrees are plain index ranges between the keys of a node.
class TreeWriter {
 public:
  explicit TreeWriter(std::ofstream& out) : out_(out) {}

  // The node holding the keys [from, to) at `layer`, and below it their subtrees; nothing for
  // an empty range below layer 0.
  std::optional<Cid> build(const std::vector<Entry>& entries, std::size_t from, std::size_t to, int layer) {
    if (from >= to) return std::nullopt;
    if (layer < 0) return std::nullopt;
    std::vector<std::size_t> here;
    for (std::size_t i = from; i < to; ++i) {
      if (entries[i].layer == layer) here.push_back(i);
    }
    if (here.empty()) return build(entries, from, to, layer - 1);
    std::string left = cbor_null();
    // Subtrees are built first because a node embeds their CIDs; the recursion has therefore
    // already written them when this node is written.
    if (auto l = build(entries, from, here.front(), layer - 1)) left = cbor_link(*l);
    std::vector<std::string> list;
    std::string previous;
    for (std::size_t k = 0; k < here.size(); ++k) {
      const Entry& e = entries[here[k]];
      const std::size_t next = k + 1 < here.size() ? here[k + 1] : to;
      std::string right = cbor_null();
      if (auto t = build(entries, here[k] + 1, next, layer - 1)) right = cbor_link(*t);
      // Keys are shortened against the previous key in this same node, not the previous one in the
      // tree. After app.bsky.feed.like/3a, the key app.bsky.feed.post/3b is stored as p = 14 and k
      // = "post/3b". The first key has p = 0 and is stored whole.
      std::size_t p = 0;
      while (p < previous.size() && p < e.key.size() && previous[p] == e.key[p]) ++p;
      list.push_back(cbor_map({{"k", cbor_bytes(std::string_view(e.key).substr(p))},
                               {"p", cbor_int(static_cast<std::int64_t>(p))},
                               {"t", right},
                               {"v", cbor_link(e.value)}}));
      previous = e.key;
    }
    const std::string node = cbor_map({{"e", cbor_array(list)}, {"l", left}});
    out_ << car_section(node);
    return cid_of(node);
  }

 private:
  std::ofstream& out_;
};

}  // namespace

Result<BlueskyGenerated> write_bluesky_export(const std::filesystem::path& path, const BlueskyExportShape& shape) {
  BlueskyGenerated made;
  const std::filesystem::path body_path = path.string() + ".body";
  std::ofstream body(body_path, std::ios::binary | std::ios::trunc);
  if (!body) return Error(fmt::format("cannot write {}", body_path.string()));
  // All random choices draw from this one generator, so an added, removed or moved draw changes
  // everything generated after it for the same seed.
  std::mt19937_64 rng(shape.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };

  // Keys sort by collection, then by TID, which sorts by time: one pass per collection.
  std::vector<Entry> entries;
  const std::uint64_t start = 1'700'000'000'000'000ull;  // November 2023
  const std::uint64_t step = 3'600'000'000ull / 4;        // four posts an hour
  // The product is truncated: 100 posts at 0.29 give 28, as the double falls just under 29. Likes
  // and reposts are exact counts, while replies and images are decided post by post.
  const auto reposts = static_cast<std::uint64_t>(static_cast<double>(shape.posts) * shape.repost_ratio);
  const auto likes = static_cast<std::uint64_t>(static_cast<double>(shape.posts) * shape.like_ratio);
  // Appends the block at once and keeps only what the tree needs. The CID is taken over the bare
  // block, without the framing that car_section adds.
  auto add = [&](const std::string& collection, const std::string& rkey, const std::string& block) {
    body << car_section(block);
    const std::string key = collection + "/" + rkey;
    entries.push_back({key, cid_of(block), layer_of(key)});
  };
  // Subjects lie before the generated timeline, one millisecond further back for each i, under 500
  // rotating accounts: i = 501 names friend0001, 501 ms before start.
  auto other_post = [&](std::uint64_t i) {
    return cbor_map({{"cid", cbor_text("bafyreigeneratedsubject")},
                     {"uri", cbor_text(fmt::format("at://did:plc:friend{:04}/app.bsky.feed.post/{}", i % 500,
                                                   tid(start - i * 1000, 7)))}});
  };
  for (std::uint64_t i = 0; i < likes; ++i) {
    const std::uint64_t t = start + i * step * 2;
    add("app.bsky.feed.like", tid(t, 1),
        cbor_map({{"$type", cbor_text("app.bsky.feed.like")}, {"subject", other_post(i)},
                  {"createdAt", cbor_text(rfc3339(t))}}));
    ++made.likes;
  }
  for (std::uint64_t i = 0; i < shape.posts; ++i) {
    const std::uint64_t t = start + i * step;
    std::string text;
    const int n = 5 + static_cast<int>(rng() % 30);
    for (int w = 0; w < n; ++w) text += (w ? " " : "") + word();
    std::vector<std::pair<std::string, std::string>> members = {{"$type", cbor_text("app.bsky.feed.post")}};
    if (i % 7 == 0) {
      // A link facet whose shown text is shortened, as the app writes it.
      const std::string shown = " example.com/" + word() + "...";
      // The offset skips the leading space of the shown text, so the facet covers only the link.
      // With 20 bytes of text and " example.com/tea...", byteStart is 21 and byteEnd 39, the size
      // after the append.
      const auto start_byte = static_cast<std::int64_t>(text.size() + 1);
      text += shown;
      members.emplace_back(
          "facets",
          cbor_array({cbor_map({{"index", cbor_map({{"byteEnd", cbor_int(static_cast<std::int64_t>(text.size()))},
                                                    {"byteStart", cbor_int(start_byte)}})},
                                {"features", cbor_array({cbor_map({{"$type", cbor_text("app.bsky.richtext.facet#link")},
                                                                   {"uri", cbor_text("https://example.com/long/" +
                                                                                     std::to_string(i))}})})}})}));
    }
    members.emplace_back("text", cbor_text(text));
    members.emplace_back("langs", cbor_array({cbor_text("en")}));
    // The number is drawn whatever the ratio, so changing reply_ratio leaves the random words as
    // they were. An image draws an extra word for its alt text, so changing image_ratio shifts the
    // text of later posts.
    if (chance(rng) < shape.reply_ratio) {
      members.emplace_back("reply", cbor_map({{"root", other_post(i)}, {"parent", other_post(i)}}));
      ++made.replies;
    }
    if (chance(rng) < shape.image_ratio) {
      // These bytes serve only to derive the blob's CID and size; they are not written to the
      // export.
      const std::string image_bytes = fmt::format("generated image {}", i);
      const Cid blob = cid_of(image_bytes, input::atproto::kCodecRaw);
      members.emplace_back(
          "embed",
          cbor_map({{"$type", cbor_text("app.bsky.embed.images")},
                    {"images", cbor_array({cbor_map(
                                   {{"alt", cbor_text("a " + word())},
                                    {"image", cbor_map({{"$type", cbor_text("blob")},
                                                        {"ref", cbor_link(blob)},
                                                        {"mimeType", cbor_text("image/jpeg")},
                                                        {"size", cbor_int(static_cast<std::int64_t>(image_bytes.size()))}})}})})}}));
      ++made.images;
    }
    members.emplace_back("createdAt", cbor_text(rfc3339(t)));
    add("app.bsky.feed.post", tid(t, 2), cbor_map(members));
    ++made.posts;
  }
  for (std::uint64_t i = 0; i < reposts; ++i) {
    const std::uint64_t t = start + i * step * 3 + 17;
    add("app.bsky.feed.repost", tid(t, 3),
        cbor_map({{"$type", cbor_text("app.bsky.feed.repost")}, {"subject", other_post(i)},
                  {"createdAt", cbor_text(rfc3339(t))}}));
    ++made.reposts;
  }
  // Written last but sorted first, as "actor" precedes "feed". It also keeps the tree from being
  // empty when the shape asks for no posts.
  add("app.bsky.actor.profile", "self", cbor_map({{"displayName", cbor_text("Generated")}}));
  // Only the index is reordered; the blocks stay in the file in the order they were written.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  // Building must start at the highest layer present, because a key above the starting layer would
  // match no level and be left out.
  int top = 0;
  for (const auto& e : entries) top = std::max(top, e.layer);
  TreeWriter tree(body);
  auto root = tree.build(entries, 0, entries.size(), top);
  if (!root) return Error("no records");
  // The revision's time is one step past the last post's.
  const std::string commit = cbor_map({{"did", cbor_text(kDid)},
                                       {"rev", cbor_text(tid(start + shape.posts * step, 0))},
                                       {"sig", cbor_bytes(std::string(64, 's'))},
                                       {"data", cbor_link(*root)},
                                       {"prev", cbor_null()},
                                       {"version", cbor_int(3)}});
  body << car_section(commit);
  body.close();
  // Stream errors persist, so this one check after closing covers every earlier write to the body.
  // Closing also flushes the data before the file is reopened for reading.
  if (!body) return Error(fmt::format("cannot write {}", body_path.string()));

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << car_header(cid_of(commit));
  std::ifstream in(body_path, std::ios::binary);
  out << in.rdbuf();
  out.close();
  std::error_code ec;
  std::filesystem::remove(body_path, ec);
  // Checked after the removal, so the body file is deleted even when writing the final file
  // failed.
  if (!out) return Error(fmt::format("cannot write {}", path.string()));
  made.bytes = std::filesystem::file_size(path, ec);
  return made;
}

}  // namespace korvane::testsupport
