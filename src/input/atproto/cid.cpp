// Content identifiers: the binary reader, base32 text form and the SHA-256 check.
#include "input/atproto/cid.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstring>

#include "input/atproto/varint.h"

namespace korvane::input::atproto {
namespace {

// Converts a CID between its binary form, its base32 text and the Cid struct, and tests data
// against its digest. Both parsers end in read_cid: parse_cid_text turns digits back into bytes
// and hands them on, so text and binary input meet the same checks. Going out, text() encodes what
// bytes() lays out. The two directions share this alphabet, where a character's index is its 5-bit
// value.
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::string Cid::bytes() const {
  std::string out;
  out += '\x01';
  out += static_cast<char>(codec);  // both codecs fit in one varint byte
  out += static_cast<char>(kHashSha256);
  out += static_cast<char>(32);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

std::string Cid::text() const {
  const std::string raw = bytes();
  std::string out = "b";
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    // Spent bits are not cleared; they drift off the top of the 32-bit buffer. At most 12 bits are
    // pending here, so none still needed is lost.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The 36 bytes are 288 bits: 57 digits leave 3 bits, shifted up by 2 to fill the 58th.
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

bool Cid::matches(std::span<const std::uint8_t> data) const { return sha256(data) == digest; }

// On failure `pos` may already have moved past the fields that were read, so it is no place to
// resume from.
Result<Cid> read_cid(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  // A CIDv0 has no version field and opens with the hash code itself; without this test it would
  // be reported as version 18.
  if (pos < bytes.size() && bytes[pos] == 0x12) return Error("CIDv0 is not used in repositories");
  auto version = read_varint(bytes, pos);
  if (!version.ok()) return std::move(version).error().context("CID version");
  if (*version != 1) return Error(fmt::format("unknown CID version {}", *version));
  auto codec = read_varint(bytes, pos);
  if (!codec.ok()) return std::move(codec).error().context("CID codec");
  if (*codec != kCodecDagCbor && *codec != kCodecRaw) return Error(fmt::format("unknown CID codec 0x{:x}", *codec));
  auto hash = read_varint(bytes, pos);
  if (!hash.ok()) return std::move(hash).error().context("CID hash");
  if (*hash != kHashSha256) return Error(fmt::format("unknown CID hash 0x{:x}", *hash));
  auto length = read_varint(bytes, pos);
  if (!length.ok()) return std::move(length).error().context("CID digest length");
  if (*length != 32) return Error(fmt::format("SHA-256 CID with a digest of {} bytes", *length));
  if (bytes.size() - pos < 32) return Error("truncated CID digest");
  Cid cid;
  cid.codec = *codec;
  std::memcpy(cid.digest.data(), bytes.data() + pos, 32);
  pos += 32;
  return cid;
}

Result<Cid> parse_cid_text(std::string_view text) {
  if (text.size() < 2 || text[0] != 'b') return Error("not a base32 CID");
  std::string raw;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text.substr(1)) {
    const auto at = kBase32.find(c);
    if (at == std::string_view::npos) return Error("not a base32 CID");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    // One test per digit is enough: at most 7 bits wait, so five more make 12, a single byte.
    if (bits >= 8) {
      raw += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  std::size_t pos = 0;
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  auto cid = read_cid(view, pos);
  if (!cid.ok()) return cid;
  if (pos != raw.size()) return Error("bytes after the CID");
  return cid;
}

}  // namespace korvane::input::atproto
