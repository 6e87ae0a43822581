// CIDs: the text form round trip of real ones, the refused kinds, the digest check.
#include "input/atproto/cid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/car_writer.h"

namespace korvane::input::atproto {
namespace {

using ::testing::HasSubstr;

// The span borrows the string's memory, so the string has to stay alive while the span is read.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Cid, TextFormRoundTripsForRecordAndBlobCids) {
  for (const char* text : {"bafyreibbvuvlyhgpw46oktgv7ggfpuivms3y7xsfocxsys2ahdyr4uyola",
                           "bafkreiblkobl6arfg3j7eft3akdhn2hmr2qmzfkefcgu4agnswvssg4a6a"}) {
    SCOPED_TRACE(text);
    auto cid = parse_cid_text(text);
    ASSERT_TRUE(cid.ok()) << cid.error().message();
    EXPECT_EQ(cid->text(), text);
    // The fourth character tells the two kinds apart: bafy for DAG-CBOR records, bafk for raw
    // blobs.
    EXPECT_EQ(cid->codec, text[3] == 'y' ? kCodecDagCbor : kCodecRaw);
    std::size_t pos = 0;
    const std::string binary = cid->bytes();
    auto again = read_cid(bytes_of(binary), pos);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *cid);
    // read_cid moves pos past what it consumed: one byte each for version, codec, hash and digest
    // length, then 32 of digest, 36 together.
    EXPECT_EQ(pos, 36u);
  }
}

TEST(Cid, NamesWhatIsUnsupported) {
  // No block is compared here, so the digest needs the right length but no particular content.
  const std::string digest(32, 'x');
  struct Case {
    std::string bytes;
    const char* message;
  };
  // Each row changes one part of the 36-byte form. A CIDv0 has no version byte and starts at the
  // hash, 0x12 0x20. The length 0x14 is 20 and is refused although 32 bytes follow.
  const Case cases[] = {
      {"\x12\x20" + digest, "CIDv0"},
      {"\x02\x71\x12\x20" + digest, "unknown CID version 2"},
      {"\x01\x70\x12\x20" + digest, "unknown CID codec 0x70"},
      {"\x01\x71\x13\x20" + digest, "unknown CID hash 0x13"},
      {"\x01\x71\x12\x14" + digest, "digest of 20 bytes"},
      {"\x01\x71\x12\x20" + digest.substr(0, 10), "truncated CID digest"},
      {"\x01\x71", "truncated varint"},
      {"", "truncated varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::size_t pos = 0;
    auto cid = read_cid(bytes_of(c.bytes), pos);
    ASSERT_FALSE(cid.ok());
    EXPECT_THAT(cid.error().full(), HasSubstr(c.message));
  }
  // Slash and dot are not in the base32 alphabet, so text shaped like a path is no CID. The Qm
  // form is the text of a CIDv0, refused like its bytes above.
  EXPECT_FALSE(parse_cid_text("bafy/../../etc").ok());
  EXPECT_FALSE(parse_cid_text("Qmabc").ok());
}

TEST(Cid, MatchesOnlyTheBytesItWasMadeOf) {
  const auto cid = testsupport::cid_of("blob bytes", kCodecRaw);
  const std::string same = "blob bytes";
  const std::string other = "blob bytez";
  EXPECT_TRUE(cid.matches(bytes_of(same)));
  EXPECT_FALSE(cid.matches(bytes_of(other)));
  // After the b for base32, six characters carry 30 of the 32 bits in the four leading bytes, so
  // raw SHA-256 CIDs share this start whatever their digest.
  EXPECT_EQ(cid.text().substr(0, 7), "bafkrei");
}

}  // namespace
}  // namespace korvane::input::atproto
