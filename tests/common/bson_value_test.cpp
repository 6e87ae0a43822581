// Tests of the owning BSON value and its view.
#include "common/bson_value.h"

#include <gtest/gtest.h>

#include "common/json_bson.h"

namespace korvane {
namespace {

// Exercises BsonValue, which owns its bytes, and BsonView, which reads bytes held elsewhere.
// Lookups and walks run over documents made from JSON, over ones built with libbson and over
// damaged bytes; copies are then compared with their source and read after it is gone. parse takes
// the value without checking the result, so it is meant for valid JSON.
BsonValue parse(std::string_view json) { return json_text_to_bson(json).value(); }

// A failed lookup gives an absent view that can itself be looked into, so a chain such as
// v["a"]["b"]["c"] needs no check between its steps.
TEST(BsonView, LookupsReadAbsentAsNull) {
  BsonValue v = parse(R"({"a":{"b":"x"},"n":null,"s":"str","arr":[1]})");
  EXPECT_EQ(v["a"]["b"].string(), "x");
  // Missing keys, keys inside non-documents and keys of arrays are all absent.
  for (BsonView absent : {v["zz"], v["s"]["b"], v["arr"]["0"], v["a"]["b"]["c"], BsonView()["x"]}) {
    EXPECT_FALSE(absent.present());
    EXPECT_TRUE(absent.is_null());
    EXPECT_FALSE(absent.is_string());
  }
  // A stored null also reads as null, so only present() or has() tells it from a missing key.
  EXPECT_TRUE(v["n"].present());
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_TRUE(v.view().has("n"));
  EXPECT_FALSE(v.view().has("zz"));
  EXPECT_FALSE(v["s"].has("s"));
  // A key is matched whole, never by prefix.
  EXPECT_FALSE(v.view().has(std::string_view("a\0", 2)));
  EXPECT_FALSE(parse(R"({"ab":1})").view().has("a"));
}

TEST(BsonView, IteratesInStoredOrder) {
  BsonValue v = parse(R"({"arr":["x",2,{"k":"v"}],"doc":{"z":1,"y":2}})");
  std::vector<std::string> seen;
  // Array elements carry their index as key, which a walk shows as 0, 1 and 2, although looking up
  // "0" in an array by name finds nothing.
  for (const auto& [key, value] : v["arr"]) seen.push_back(std::string(key) + "=" + bson_display(value));
  EXPECT_EQ(seen, (std::vector<std::string>{"0=\"x\"", "1=2", "2={\"k\":\"v\"}"}));
  EXPECT_EQ(v["doc"].size(), 2u);
  // z comes before y because that is how they were stored; nothing sorts the keys.
  EXPECT_EQ(v["doc"].begin()->key, "z");
  // Scalars have no elements.
  EXPECT_EQ(v["arr"]["0"].size(), 0u);
  EXPECT_TRUE(BsonValue::from_string("s").view().begin() == BsonView().end());
}

// Lookups and walks read the common kinds straight from the bytes and leave other kinds and
// damage to libbson: either way the same elements and values come out.
TEST(BsonView, OtherKindsAndDamageAreLeftToLibbson) {
  bson_t doc = BSON_INITIALIZER;
  const std::uint8_t blob[3] = {1, 2, 3};
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  bson_t sub;
  // With the binary element in front, the lookups of the later keys have to get past a less common
  // kind first; without it they meet only common ones.
  for (bool exotic_first : {true, false}) {
    bson_reinit(&doc);
    if (exotic_first) bson_append_binary(&doc, "bin", 3, BSON_SUBTYPE_BINARY, blob, 3);
    bson_append_utf8(&doc, "s", 1, "after", 5);
    bson_append_int32(&doc, "i32", 3, 7);
    bson_append_int64(&doc, "i64", 3, -9);
    bson_append_bool(&doc, "b", 1, true);
    bson_append_double(&doc, "f", 1, 2.5);
    bson_append_oid(&doc, "oid", 3, &oid);
    // sub writes into doc's own buffer, so doc must not be appended to until the matching end
    // call, and sub needs no bson_destroy.
    bson_append_document_begin(&doc, "d", 1, &sub);
    bson_append_utf8(&sub, "k", 1, "v", 1);
    bson_append_document_end(&doc, &sub);
    bson_append_utf8(&doc, "t", 1, "tail", 4);
    SCOPED_TRACE(exotic_first ? "binary first" : "common kinds first");
    BsonValue v = BsonValue::from_document(&doc);
    EXPECT_EQ(v["s"].string(), "after");
    EXPECT_EQ(v["i32"].int32(), 7);
    EXPECT_EQ(v["i64"].int64(), -9);
    EXPECT_TRUE(v["b"].boolean());
    EXPECT_EQ(v["f"].float64(), 2.5);
    EXPECT_EQ(v["oid"].type(), BSON_TYPE_OID);
    EXPECT_EQ(v["d"]["k"].string(), "v");
    EXPECT_EQ(v["t"].string(), "tail");
    EXPECT_FALSE(v["missing"].present());
    std::string keys;
    for (const auto& e : v.view()) keys += std::string(e.key) + ",";
    EXPECT_EQ(keys, exotic_first ? "bin,s,i32,i64,b,f,oid,d,t," : "s,i32,i64,b,f,oid,d,t,");
  }

  // A string length running past the document: nothing from there on is read.
  bson_reinit(&doc);
  bson_append_utf8(&doc, "a", 1, "x", 1);
  bson_append_utf8(&doc, "b", 1, "y", 1);
  bson_append_utf8(&doc, "c", 1, "z", 1);
  std::vector<std::uint8_t> bytes(bson_get_data(&doc), bson_get_data(&doc) + doc.len);
  // The document length takes 4 bytes. Element "a" takes 1 for its type, 2 for its key, 4 for its
  // string length and 2 for "x" with its NUL, so "b" starts at 13. Its type and key take 3 more,
  // which gives 16, the low byte of a little-endian length. It changes from 2 to 127, while the
  // whole document has 32 bytes.
  bytes[4 + 1 + 2 + 4 + 2 + 1 + 2] = 0x7f;  // the length of "b"'s string
  BsonView damaged = BsonView::document(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(damaged["a"].string(), "x");
  EXPECT_FALSE(damaged["c"].present());
  std::size_t n = 0;
  for (auto it = damaged.begin(); it != damaged.end(); ++it) ++n;
  // The walk may or may not hand out "b", but it has to end and must not get as far as "c".
  EXPECT_LE(n, 2u);
  bson_destroy(&doc);
}

TEST(BsonValue, CopiesOwnTheirBytes) {
  BsonValue outer = parse(R"({"inner":{"k":[1,2]},"s":"text"})");
  BsonValue inner = BsonValue::from_view(outer["inner"]);
  BsonValue text = BsonValue::from_view(outer["s"]);
  // Replacing outer gives up the bytes that inner and text were made from, so a copy that still
  // pointed into them would fail below.
  outer = BsonValue();
  EXPECT_EQ(inner["k"].size(), 2u);
  EXPECT_EQ(text.view().string(), "text");
  // An absent view has no bytes to copy and becomes a null value.
  EXPECT_EQ(BsonValue::from_view(BsonView()), BsonValue::null());
  EXPECT_TRUE(BsonValue().view().is_null());
  EXPECT_EQ(BsonValue::from_string("a"), BsonValue::from_string("a"));
  EXPECT_FALSE(BsonValue::from_string("a") == BsonValue::from_string("b"));
  EXPECT_EQ(BsonValue::from_int64(5).view().int64(), 5);
}

TEST(BsonValue, CopiedDocumentsAndArraysKeepLibbsonsLayout) {
  bson_t doc = BSON_INITIALIZER, sub = BSON_INITIALIZER, arr = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&sub, "k", "v");
  BSON_APPEND_INT32(&arr, "0", 1);
  bson_append_document(&doc, "d", -1, &sub);
  bson_append_array(&doc, "a", -1, &arr);
  bson_append_document(&doc, "empty", -1, &arr);
  const BsonValue whole = BsonValue::from_document(&doc);
  // The wrapper {"": value} as libbson itself appends it.
  auto wrapped = [](auto append) {
    // The value gets an empty key of length 0, and the bytes are copied out before bson_destroy
    // frees them.
    bson_t w = BSON_INITIALIZER;
    append(&w);
    std::vector<std::uint8_t> bytes(bson_get_data(&w), bson_get_data(&w) + w.len);
    bson_destroy(&w);
    return BsonValue::from_wrapper_bytes(std::move(bytes));
  };
  EXPECT_EQ(BsonValue::from_view(whole["d"]), BsonValue::from_document(&sub));
  // BSON lays out an array like a document and tells them apart only by the element's type byte,
  // so the expected array is built inside a wrapper that has one.
  EXPECT_EQ(BsonValue::from_view(whole["a"]), wrapped([&](bson_t* w) { bson_append_array(w, "", 0, &arr); }));
  EXPECT_EQ(BsonValue::from_view(whole.view()), whole);
  // The same document seen through a view straight onto libbson's buffer must copy to the same
  // value.
  EXPECT_EQ(BsonValue::from_view(BsonView::document(bson_get_data(&doc), doc.len)), whole);
  EXPECT_EQ(BsonValue::from_view(whole["a"])["0"].size(), 0u);
  EXPECT_EQ(BsonValue::from_view(whole["d"])["k"].string(), "v");
  bson_destroy(&doc);
  bson_destroy(&sub);
  bson_destroy(&arr);
}

}  // namespace
}  // namespace korvane
