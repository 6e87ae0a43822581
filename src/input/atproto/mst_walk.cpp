// The tree walk: recursive in tree depth (bounded), with a visited set against cycles and
// shared subtrees.
#include "input/atproto/mst_walk.h"

#include <fmt/format.h>

#include <set>

#include "input/atproto/dag_cbor.h"

namespace korvane::input::atproto {
namespace {

// Walks a search tree depth first and hands each rebuilt key and its CID to the visitor. walk_mst
// starts one Walker at the root; node() looks a block up in the CAR index, decodes it and recurses
// into its subtrees. The set of visited nodes and the statistics are shared by the whole walk.
// Damage goes through bad() or problem(), which return to a walk that carries on, while a
// visitor's error travels up and ends it.
constexpr std::size_t kMaxProblems = 20;

class Walker {
 public:
  Walker(const CarIndex& blocks, const MstVisitor& visit, const MstLimits& limits)
      : blocks_(blocks), visit_(visit), limits_(limits) {}

  Result<void> node(const Cid& cid, int depth) {
    if (depth > limits_.max_depth) return bad(cid, fmt::format("deeper than {} levels", limits_.max_depth));
    if (stats_.nodes >= limits_.max_nodes) return bad(cid, fmt::format("more than {} nodes", limits_.max_nodes));
    // Inserted before the lookup, so a second link to a missing node counts as met twice, not as
    // missing again.
    if (!visited_.insert(cid).second) return bad(cid, "met twice");
    auto block = blocks_.block(cid);
    if (!block) {
      ++stats_.missing_nodes;
      problem(fmt::format("tree node {} is not in the file", cid.text()));
      return ok();
    }
    // Counted before decoding: a block that fails to decode adds to both nodes and bad_nodes.
    ++stats_.nodes;
    auto decoded = decode_dag_cbor(*block);
    if (!decoded.ok()) return bad(cid, decoded.error().message());
    const CborValue* left = decoded->find("l");
    const CborValue* entries = decoded->find("e");
    if (!decoded->is_map() || entries == nullptr || !entries->is_array() ||
        (left != nullptr && !left->is_link() && !left->is_null())) {
      return bad(cid, "not a tree node");
    }
    if (entries->items.size() > limits_.max_entries_per_node) {
      return bad(cid, fmt::format("{} entries, more than {}", entries->items.size(), limits_.max_entries_per_node));
    }
    if (left != nullptr && left->is_link()) KOR_TRY(node(left->link, depth + 1));
    // Starts empty in every node, so the first entry must have p = 0; prefixes do not carry over
    // from the parent.
    std::string key;
    for (const auto& entry : entries->items) {
      const CborValue* p = entry.find("p");
      const CborValue* k = entry.find("k");
      const CborValue* v = entry.find("v");
      const CborValue* t = entry.find("t");
      if (p == nullptr || !p->is_int() || k == nullptr || k->kind != CborValue::Kind::Bytes || v == nullptr ||
          !v->is_link() || p->integer < 0 || static_cast<std::uint64_t>(p->integer) > key.size() ||
          p->integer + k->text.size() > limits_.max_key_bytes) {
        // The keys after a broken entry cannot be rebuilt: the rest of the node is lost.
        return bad(cid, "an entry is not a well-formed key and value");
      }
      // After "app/a1", an entry with p = 5 and k = "2" keeps "app/a" and becomes "app/a2".
      key.resize(static_cast<std::size_t>(p->integer));
      key += k->text;
      // The view points into `key`, which the next entry overwrites; a visitor that keeps it must
      // copy it.
      KOR_TRY(visit_(key, v->link));
      if (t != nullptr && t->is_link()) KOR_TRY(node(t->link, depth + 1));
    }
    return ok();
  }

  // Moves the statistics out, so call it once, after the walk.
  MstWalkStats take() { return std::move(stats_); }

 private:
  Result<void> bad(const Cid& cid, std::string_view why) {
    ++stats_.bad_nodes;
    problem(fmt::format("tree node {}: {}", cid.text(), why));
    return ok();
  }
  void problem(std::string text) {
    if (stats_.problems.size() < kMaxProblems) stats_.problems.push_back(std::move(text));
  }

  const CarIndex& blocks_;
  const MstVisitor& visit_;
  const MstLimits& limits_;
  std::set<Cid> visited_;
  MstWalkStats stats_;
};

}  // namespace

Result<MstWalkStats> walk_mst(const CarIndex& blocks, const Cid& root, const MstVisitor& visit,
                              const MstLimits& limits) {
  Walker walker(blocks, visit, limits);
  KOR_TRY(walker.node(root, 1));
  return walker.take();
}

}  // namespace korvane::input::atproto
