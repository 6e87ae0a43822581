// Unsigned LEB128 varints.
#include "input/atproto/varint.h"

namespace korvane::input::atproto {

Result<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (pos + i >= bytes.size()) return Error("truncated varint");
    const std::uint8_t b = bytes[pos + i];
    // The tenth byte may hold only the 64th bit.
    if (i == kMaxVarintBytes - 1 && b > 1) break;
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      pos += i + 1;
      return value;
    }
  }
  return Error("varint longer than 64 bits");
}

}  // namespace korvane::input::atproto
