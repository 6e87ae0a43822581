// Internal keys: the user key followed by an 8-byte trailer (sequence number << 8 | value type).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/coding.h"

namespace varnel {

// Packs a user key, its sequence number and its value type into one byte string, and orders such
// strings. The type takes the trailer's low byte and the sequence number the upper 56 bits, so
// comparing trailers as plain integers ranks the versions of one user key by age. The accessors
// rely on the trailer being the last 8 bytes.
enum class ValueType : std::uint8_t { Value = 0, Tombstone = 1, WeakTombstone = 2 };

constexpr std::uint64_t kMaxSeqno = (std::uint64_t{1} << 56) - 1;

// `seq` must not exceed kMaxSeqno, or the shift drops its top bits. Seq 5 with Tombstone packs to
// 5 * 256 + 1 = 1281.
inline std::uint64_t pack_trailer(std::uint64_t seq, ValueType t) {
  return (seq << 8) | static_cast<std::uint8_t>(t);
}
inline void append_internal_key(std::string& out, std::string_view user_key, std::uint64_t seq,
                                ValueType t) {
  out.append(user_key);
  put_u64(out, pack_trailer(seq, t));
}
inline std::string_view user_key_of(std::string_view ikey) { return ikey.substr(0, ikey.size() - 8); }
inline std::uint64_t trailer_of(std::string_view ikey) { return get_u64(ikey.data() + ikey.size() - 8); }
inline std::uint64_t seqno_of(std::string_view ikey) { return trailer_of(ikey) >> 8; }
inline ValueType type_of(std::string_view ikey) {
  return static_cast<ValueType>(trailer_of(ikey) & 0xff);
}

// Unsigned bytewise order of user keys.
inline int compare_user(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // data() of an empty view may be null, which memcmp must not be given.
  int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// User key ascending, then newest (highest trailer) first.
inline int compare_internal(std::string_view a, std::string_view b) {
  int r = compare_user(user_key_of(a), user_key_of(b));
  if (r != 0) return r;
  std::uint64_t ta = trailer_of(a), tb = trailer_of(b);
  return ta > tb ? -1 : (ta < tb ? 1 : 0);
}

}  // namespace varnel
