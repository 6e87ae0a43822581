// Content identifiers (CIDv1 with a SHA-256 multihash): binary form, text form, digest check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane::input::atproto {

// The codecs a repository uses: DAG-CBOR for the commit, tree nodes and records, raw for blobs.
inline constexpr std::uint64_t kCodecDagCbor = 0x71;
inline constexpr std::uint64_t kCodecRaw = 0x55;
inline constexpr std::uint64_t kHashSha256 = 0x12;

// A CIDv1 whose multihash is a SHA-256 digest: the only kind a repository holds.
struct Cid {
  std::uint64_t codec = 0;
  std::array<std::uint8_t, 32> digest{};

  // The binary form: version 1, codec, multihash code 0x12, length 32, digest.
  std::string bytes() const;
  // "b" + lower-case unpadded base32 of the binary form ("bafyrei...", "bafkrei...").
  std::string text() const;
  // Whether `data` hashes to this CID's digest.
  bool matches(std::span<const std::uint8_t> data) const;

  bool operator==(const Cid&) const = default;
  auto operator<=>(const Cid&) const = default;
};

// Reads a binary CID at `pos`, moving past it. Errors name what is unsupported: a CIDv0 or
// other version, another hash, a digest length other than 32, a codec other than DAG-CBOR or
// raw; or the truncation.
Result<Cid> read_cid(std::span<const std::uint8_t> bytes, std::size_t& pos);

// Parses the text form of such a CID; nothing for anything else.
Result<Cid> parse_cid_text(std::string_view text);

// The SHA-256 of `data`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

}  // namespace korvane::input::atproto
