// Varints: values at each width, and the two ways a varint can be broken.
#include "input/atproto/varint.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::input::atproto {
namespace {

// Feeds byte strings to read_varint and checks the result together with the position: moved just
// past the varint on success, still 0 on failure. bytes_of makes a view, not a copy, so the string
// must outlive the span; here the case arrays hold the strings throughout each loop.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Varint, ReadsEachWidthAndStopsAfterIt) {
  struct Case {
    std::string bytes;
    std::uint64_t value;
    std::size_t length;
  };
  // The zero byte needs an explicit length, or the string would be empty. For 300, the low seven
  // bits of 0xac give 44 and the second byte adds 2 * 128.
  const Case cases[] = {
      {std::string("\x00", 1), 0, 1},
      {"\x7f", 127, 1},
      {"\x80\x01", 128, 2},
      {"\xac\x02rest", 300, 2},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", UINT64_MAX, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::size_t pos = 0;
    auto v = read_varint(bytes_of(c.bytes), pos);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(pos, c.length);
  }
}

TEST(Varint, RefusesTruncatedEndlessAndOverflowingOnes) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  // Nine bytes carry 63 bits, so a tenth may add only 1; with 2 the value no longer fits.
  const Case cases[] = {
      {"", "truncated varint"},
      {"\x80", "truncated varint"},
      {"\xff\xff\xff", "truncated varint"},
      {std::string(100000, '\xff'), "varint longer than 64 bits"},  // never ends
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", "varint longer than 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    std::size_t pos = 0;
    auto v = read_varint(bytes_of(c.bytes), pos);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_EQ(pos, 0u);
  }
}

}  // namespace
}  // namespace korvane::input::atproto
