// Hand-made DAG-CBOR and CAR bytes for reader tests: small, exact, and able to say what real
// exports never do (bad digests, lying lengths, cycles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/atproto/cid.h"

namespace korvane::testsupport {

// The head of a CBOR item: major type and argument, in the shortest form.
inline std::string cbor_head(int major, std::uint64_t n) {
  std::string out;
  const auto m = static_cast<char>(major << 5);
  if (n < 24) {
    out += static_cast<char>(m | static_cast<char>(n));
  } else {
    int width = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffu ? 4 : 8;
    out += static_cast<char>(m | static_cast<char>(24 + (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return out;
}
inline std::string cbor_int(std::int64_t n) {
  return n >= 0 ? cbor_head(0, static_cast<std::uint64_t>(n)) : cbor_head(1, static_cast<std::uint64_t>(-1 - n));
}
inline std::string cbor_text(std::string_view s) { return cbor_head(3, s.size()) + std::string(s); }
inline std::string cbor_bytes(std::string_view s) { return cbor_head(2, s.size()) + std::string(s); }
inline std::string cbor_null() { return "\xf6"; }
inline std::string cbor_bool(bool b) { return b ? "\xf5" : "\xf4"; }
inline std::string cbor_link(const input::atproto::Cid& cid) {
  return cbor_head(6, 42) + cbor_bytes(std::string(1, '\0') + cid.bytes());
}
inline std::string cbor_array(const std::vector<std::string>& items) {
  std::string out = cbor_head(4, items.size());
  for (const auto& i : items) out += i;
  return out;
}
// Entries as given (the reader does not insist on DAG-CBOR's key order).
inline std::string cbor_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = cbor_head(5, entries.size());
  for (const auto& [k, v] : entries) out += cbor_text(k) + v;
  return out;
}

inline input::atproto::Cid cid_of(std::string_view block, std::uint64_t codec = input::atproto::kCodecDagCbor) {
  input::atproto::Cid cid;
  cid.codec = codec;
  cid.digest = input::atproto::sha256({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
  return cid;
}

inline std::string varint(std::uint64_t n) {
  std::string out;
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (n != 0);
  return out;
}

// One CAR section: length, CID, block. `cid` defaults to the block's own.
inline std::string car_section(std::string_view block) {
  const std::string cid = cid_of(block).bytes();
  return varint(cid.size() + block.size()) + cid + std::string(block);
}
inline std::string car_section(const input::atproto::Cid& cid, std::string_view block) {
  const std::string c = cid.bytes();
  return varint(c.size() + block.size()) + c + std::string(block);
}
inline std::string car_header(const input::atproto::Cid& root, std::int64_t version = 1) {
  const std::string header = cbor_map({{"roots", cbor_array({cbor_link(root)})}, {"version", cbor_int(version)}});
  return varint(header.size()) + header;
}

// A small repository: each record under its key, in one tree node, under a version-3 commit.
struct RepoBuilder {
  std::string did = "did:plc:testaccount";
  std::vector<std::pair<std::string, std::string>> records;  // key, DAG-CBOR block; keys sorted
  std::vector<std::string> omitted_blocks;                   // keys whose record block is left out

  std::string node() const {
    std::vector<std::string> entries;
    std::string previous;
    for (const auto& [key, block] : records) {
      std::size_t p = 0;
      while (p < previous.size() && p < key.size() && previous[p] == key[p]) ++p;
      entries.push_back(cbor_map({{"k", cbor_bytes(key.substr(p))},
                                  {"p", cbor_int(static_cast<std::int64_t>(p))},
                                  {"t", cbor_null()},
                                  {"v", cbor_link(cid_of(block))}}));
      previous = key;
    }
    return cbor_map({{"e", cbor_array(entries)}, {"l", cbor_null()}});
  }
  std::string commit() const {
    return cbor_map({{"did", cbor_text(did)},
                     {"rev", cbor_text("3l3bqi2yq6d2k")},
                     {"sig", cbor_bytes("signature")},
                     {"data", cbor_link(cid_of(node()))},
                     {"prev", cbor_null()},
                     {"version", cbor_int(3)}});
  }
  std::string car() const {
    std::string out = car_header(cid_of(commit()));
    for (const auto& [key, block] : records) {
      bool omitted = false;
      for (const auto& o : omitted_blocks) omitted = omitted || o == key;
      if (!omitted) out += car_section(block);
    }
    out += car_section(node());
    out += car_section(commit());
    return out;
  }
};

}  // namespace korvane::testsupport
