// Unsigned LEB128 varints, as CAR files and CIDs write their lengths and codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace korvane::input::atproto {

// A 64-bit varint takes at most ten bytes; a longer run of continuation bytes is damage.
inline constexpr std::size_t kMaxVarintBytes = 10;

// Reads the varint at `pos` and moves `pos` past it. Errors: "truncated varint" when the
// bytes end inside it, "varint longer than 64 bits" for an endless or overflowing one.
Result<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos);

}  // namespace korvane::input::atproto
