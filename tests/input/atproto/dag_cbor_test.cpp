// DAG-CBOR: the accepted subset read exactly, and each refusal with its place, including
// hostile shapes (deep nesting, lying counts) that must cost neither stack nor memory.
#include "input/atproto/dag_cbor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/car_writer.h"

namespace korvane::input::atproto {
namespace {

using namespace testsupport;
using ::testing::HasSubstr;
using namespace std::string_literals;

// No copy is made: the span is valid only as long as the string it was given.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DagCbor, ReadsEveryKindOfTheSubset) {
  const Cid link = cid_of("target");
  // The key "text" comes twice, first and last, so the lookup below shows which one wins. The raw
  // bytes need an explicit length because they begin with a zero.
  const std::string bytes = cbor_map({{"text", cbor_text("héllo")},
                                      {"n", cbor_int(-7)},
                                      {"big", cbor_int(INT64_MAX)},
                                      {"raw", cbor_bytes(std::string("\x00\xff", 2))},
                                      {"yes", cbor_bool(true)},
                                      {"none", cbor_null()},
                                      {"list", cbor_array({cbor_int(1), cbor_text("two")})},
                                      {"link", cbor_link(link)},
                                      {"text", cbor_text("second of a duplicate key")}});
  auto v = decode_dag_cbor(bytes_of(bytes));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->text_of("text"), "héllo");  // the first of duplicate keys
  EXPECT_EQ(v->find("n")->integer, -7);
  // The largest value an int64 can hold is still accepted; the next test refuses a larger one.
  EXPECT_EQ(v->find("big")->integer, INT64_MAX);
  EXPECT_EQ(v->find("raw")->kind, CborValue::Kind::Bytes);
  // Byte strings share the text field with real text and need not be valid UTF-8, so the kind has
  // to be checked before the field is used as text.
  EXPECT_EQ(v->find("raw")->text, std::string("\x00\xff", 2));
  EXPECT_TRUE(v->find("yes")->boolean);
  EXPECT_TRUE(v->find("none")->is_null());
  ASSERT_EQ(v->find("list")->items.size(), 2u);
  EXPECT_EQ(v->find("list")->items[1].text, "two");
  ASSERT_TRUE(v->find("link")->is_link());
  EXPECT_EQ(v->find("link")->link, link);
  // A missing key gives a null pointer, whereas a key holding CBOR null gives a value whose
  // is_null() is true. Callers have to check the pointer first.
  EXPECT_EQ(v->find("absent"), nullptr);
}

TEST(DagCbor, RefusesWhatDagCborForbidsAndSaysWhere) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // 0x81 opens an array of one item, so this is 100000 arrays inside each other around the integer
  // 0. A reader recursing without a bound would spend a stack frame on each.
  const std::string deep = std::string(100000, '\x81') + '\x00';
  // The s suffix keeps zero bytes that would end a plain literal, and "abc" stands apart so that
  // its letters do not join the hex escape before it. The double is reported at byte 1 because the
  // array head takes byte 0. In the billion rows 0x3B9ACA00 is 1000000000, a count that must be
  // refused against the few bytes left before room is made for it. The 0xf7 byte carries 23 in its
  // low five bits, and 0x1c carries 28.
  const Case cases[] = {
      {"half float", "\xf9\x3c\x00"s, "floats are not allowed"},
      {"double", cbor_array({"\xfb\x3f\xf0\x00\x00\x00\x00\x00\x00"s}), "CBOR at byte 1: floats are not allowed"},
      {"other tag", "\xc1\x00"s, "tag 1 is not allowed"},
      {"indefinite array", "\x9f\x01\xff", "indefinite length is not allowed"},
      {"indefinite map", "\xbf\xff", "indefinite length is not allowed"},
      {"indefinite text", "\x7f\xff", "indefinite length is not allowed"},
      {"undefined", "\xf7", "simple value 23 is not allowed"},
      {"integer key", "\xa1\x01\x02", "map key is not text"},
      {"deep nesting", deep, "nested deeper than 64 levels"},
      {"billion-entry map", "\xba\x3b\x9a\xca\x00\x61\x61\x01"s, "map of 1000000000 entries longer than the block"},
      {"billion-item array", "\x9a\x3b\x9a\xca\x00\x01"s, "array of 1000000000 items longer than the block"},
      {"text past the end", "\x7a\x00\x01\x00\x00" "abc"s, "string of 65536 bytes longer than the block"},
      {"truncated map", cbor_head(5, 1) + cbor_text("a"), "truncated value"},
      {"truncated argument", "\x19\x01", "truncated value"},
      {"reserved info", "\x1c", "reserved additional information 28"},
      {"not UTF-8", cbor_text("\xc3\x28"), "text is not valid UTF-8"},
      {"overlong UTF-8", cbor_text("\xc0\xaf"), "text is not valid UTF-8"},
      {"integer past int64", "\x1b\xff\xff\xff\xff\xff\xff\xff\xff", "integer out of 64-bit range"},
      {"link without 0x00", cbor_head(6, 42) + cbor_bytes(cid_of("x").bytes()), "link is not a byte string"},
      {"link of unknown kind", cbor_head(6, 42) + cbor_bytes(std::string("\x00\x01\x70\x12\x20", 5) + std::string(32, 'a')),
       "unknown CID codec 0x70"},
      {"trailing bytes", cbor_int(1) + cbor_int(2), "1 bytes after the value"},
      {"empty", "", "truncated value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decode_dag_cbor(bytes_of(c.bytes));
    ASSERT_FALSE(v.ok());
    EXPECT_THAT(v.error().message(), HasSubstr(c.message));
    // The place is part of each message, even for empty input.
    EXPECT_THAT(v.error().message(), HasSubstr("CBOR at byte "));
  }
}

TEST(DagCbor, BoundsTheItemsOfOneValue) {
  std::vector<std::string> many(2000, cbor_int(1));
  const std::string bytes = cbor_array(many);
  CborLimits limits;
  // Half of the 2000 items in the array, so the bound is passed midway.
  limits.max_items = 1000;
  auto v = decode_dag_cbor(bytes_of(bytes), limits);
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error().message(), HasSubstr("more than 1000 items"));
  // The same bytes decode under the default limits, which proves that the refusal came from
  // max_items and not from the data.
  EXPECT_TRUE(decode_dag_cbor(bytes_of(bytes)).ok());
}

TEST(DagCbor, PrefixDecodingLeavesWhatFollows) {
  const std::string bytes = cbor_text("ab") + "tail";
  std::size_t pos = 0;
  auto v = decode_dag_cbor_prefix(bytes_of(bytes), pos);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->text, "ab");
  // One head byte and two letters make 3, so pos points at "tail". decode_dag_cbor would refuse
  // the same input for its trailing bytes; this variant lets a caller read on from pos.
  EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace korvane::input::atproto
