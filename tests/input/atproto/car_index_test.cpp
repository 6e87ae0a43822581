// CAR index: blocks found by CID whatever their order, the first of duplicates, and damaged
// sections reported with their place while every block before them stays found.
#include "input/atproto/car_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/car_writer.h"

namespace korvane::input::atproto {
namespace {

using namespace testsupport;
using ::testing::HasSubstr;

// Views the string without copying, so the string must outlive the span. A temporary lasts to the
// end of the full expression, enough for looks_like_car; tests that go on using an index keep the
// file in a named string.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The marker keeps a missing block apart from an empty one and makes a failed comparison readable.
std::string block_text(const CarIndex& index, const Cid& cid) {
  auto b = index.block(cid);
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : "<absent>";
}

const std::string kA = cbor_text("block a");
const std::string kB = cbor_text("block b");

TEST(CarIndex, FindsEveryBlockAndKeepsTheFirstOfDuplicates) {
  // The root names kB although kA comes first in the file, so a root says nothing about the order
  // of sections.
  const std::string file = car_header(cid_of(kB)) + car_section(kA) + car_section(kB) + car_section(kA);
  auto index = CarIndex::read(bytes_of(file));
  ASSERT_TRUE(index.ok()) << index.error().message();
  ASSERT_EQ(index->roots().size(), 1u);
  EXPECT_EQ(index->roots()[0], cid_of(kB));
  EXPECT_EQ(index->block_count(), 2u);
  // Three sections hold two distinct blocks, so the second kA is counted here. A repeat is not
  // damage: damage_count stays 0.
  EXPECT_EQ(index->duplicates(), 1u);
  EXPECT_EQ(block_text(*index, cid_of(kA)), kA);
  EXPECT_EQ(block_text(*index, cid_of(kB)), kB);
  EXPECT_EQ(block_text(*index, cid_of("elsewhere")), "<absent>");
  EXPECT_EQ(index->damage_count(), 0u);
}

TEST(CarIndex, DamagedSectionsAreNamedAndWhatCameBeforeStays) {
  const std::string head = car_header(cid_of(kA)) + car_section(kA);
  // Version 1, codec 0x70, hash 0x12 and a digest length of 0x20, then 32 digest bytes and 4 of
  // data: 40 bytes in all. Only the codec is unknown.
  const std::string lying_cid = std::string("\x01\x70\x12\x20", 4) + std::string(32, 'z') + "data";
  // The tail follows one good section holding kA; b_found tells whether kB can still be looked up
  // after the damage.
  struct Case {
    const char* name;
    std::string tail;
    const char* damage;
    bool b_found;
  };
  // Reading can go on after a fault when the section's own length is right, as with the unknown
  // codec, where kB is found behind it. The lone 0x80 announces a further byte that never comes. A
  // section of 5 bytes holds the four leading CID bytes and one of the 32 digest bytes. Under a
  // mismatched digest the block is withheld although its CID stands in the file.
  const Case cases[] = {
      {"digest mismatch", car_section(cid_of(kB), cbor_text("block B")), "does not match its digest", false},
      {"section longer than the file", varint(1000) + cid_of(kB).bytes() + kB, "declares 1000 bytes, but only", false},
      {"truncated length", "\x80", "truncated varint", false},
      {"endless length", std::string(64, '\xff'), "varint longer than 64 bits", false},
      {"unknown CID kind, then a good block", varint(lying_cid.size()) + lying_cid + car_section(kB),
       "unknown CID codec 0x70", true},
      {"CID cut by its section", varint(5) + cid_of(kB).bytes(), "truncated CID digest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = head + c.tail;
    auto index = CarIndex::read(bytes_of(file));
    // A good header is enough for read to succeed; damage further on is reported by the index and
    // not as an error.
    ASSERT_TRUE(index.ok()) << index.error().message();
    EXPECT_EQ(block_text(*index, cid_of(kA)), kA);
    EXPECT_EQ(index->block(cid_of(kB)).has_value(), c.b_found);
    // A section cut short may leave bytes that read as more broken sections: the first names it.
    ASSERT_GE(index->damage_count(), 1u);
    EXPECT_THAT(index->damage()[0], HasSubstr(c.damage));
    // The damaged section starts right after the good part, so its offset in the file is
    // head.size().
    EXPECT_THAT(index->damage()[0], HasSubstr(std::to_string(head.size())));  // where
  }
}

TEST(CarIndex, RefusesFilesWhoseHeaderIsNoCarHeader) {
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  // The roots are in order here, so the version alone can cause the refusal.
  const std::string version2 = cbor_map({{"roots", cbor_array({cbor_link(cid_of(kA))})}, {"version", cbor_int(2)}});
  const std::string no_roots = cbor_map({{"roots", cbor_array({})}, {"version", cbor_int(1)}});
  // The second row's length claims 500 bytes where one follows. The float is built with an
  // explicit length of 3, since its last byte is zero and would otherwise end the string early.
  const Case cases[] = {
      {"empty", "", "truncated varint"},
      {"zip file", "PK\x03\x04 rest of a zip", "not a CAR file"},
      {"header past the end", varint(500) + "\xa2", "header of 500 bytes"},
      {"version 2", varint(version2.size()) + version2, "unsupported CAR version 2"},
      {"no roots", varint(no_roots.size()) + no_roots, "CAR header has no roots"},
      {"header a float", varint(3) + std::string("\xf9\x3c\x00", 3), "floats are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = CarIndex::read(bytes_of(c.file));
    ASSERT_FALSE(index.ok());
    EXPECT_THAT(index.error().full(), HasSubstr(c.message));
  }
}

// The check must also answer for input of no bytes at all, which is simply not a CAR file.
TEST(CarIndex, RecognisesCarFilesByTheirFirstBytes) {
  EXPECT_TRUE(looks_like_car(bytes_of(car_header(cid_of(kA)))));
  EXPECT_FALSE(looks_like_car(bytes_of("PK\x03\x04")));
  EXPECT_FALSE(looks_like_car(bytes_of("{\"orderedItems\": []}")));
  EXPECT_FALSE(looks_like_car(bytes_of("")));
}

}  // namespace
}  // namespace korvane::input::atproto
