// CAR v1 files: the header and an index of every block by CID, each block checked against its
// digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "input/atproto/cid.h"

namespace korvane::input::atproto {

// Whether `bytes` start like a CAR v1 file: a short varint, then a DAG-CBOR map holding "roots"
// and "version". For recognising a file by its content; a cheap look at its first bytes.
bool looks_like_car(std::span<const std::uint8_t> head);

// The blocks of one CAR file, found by CID. Borrows the bytes it indexes: they must outlive it.
class CarIndex {
 public:
  // The header is the whole file's meaning, so its faults fail: "not a CAR file: ...",
  // "unsupported CAR version N", "CAR header has no roots". Faults of the sections do not:
  // a section with an unknown CID kind or a digest that does not match is left out, a section
  // longer than the file or a truncated one ends the index; damage() names each with its byte
  // offset, and every block before stays found. Of duplicate blocks the first is kept.
  static Result<CarIndex> read(std::span<const std::uint8_t> bytes);

  const std::vector<Cid>& roots() const { return roots_; }
  // The bytes of the block named `cid`, nothing when the file does not hold it.
  std::optional<std::span<const std::uint8_t>> block(const Cid& cid) const;
  std::size_t block_count() const { return blocks_.size(); }
  std::size_t duplicates() const { return duplicates_; }
  // What was wrong with the sections, in file order (at most kMaxDamageNotes; damage_count()
  // counts them all).
  const std::vector<std::string>& damage() const { return damage_; }
  std::size_t damage_count() const { return damage_count_; }

  static constexpr std::size_t kMaxDamageNotes = 20;

 private:
  struct CidHash {
    std::size_t operator()(const Cid& cid) const;
  };
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  void note(std::string what);

  std::span<const std::uint8_t> bytes_;
  std::vector<Cid> roots_;
  std::unordered_map<Cid, Span, CidHash> blocks_;
  std::size_t duplicates_ = 0;
  std::vector<std::string> damage_;
  std::size_t damage_count_ = 0;
};

}  // namespace korvane::input::atproto
