// Tests of the owning BSON value and its view.
#include "common/bson_value.h"

#include <gtest/gtest.h>

#include "common/json_bson.h"

namespace korvane {
namespace {

BsonValue parse(std::string_view json) { return json_text_to_bson(json).value(); }

TEST(BsonView, LookupsReadAbsentAsNull) {
  BsonValue v = parse(R"({"a":{"b":"x"},"n":null,"s":"str","arr":[1]})");
  EXPECT_EQ(v["a"]["b"].string(), "x");
  // Missing keys, keys inside non-documents and keys of arrays are all absent.
  for (BsonView absent : {v["zz"], v["s"]["b"], v["arr"]["0"], v["a"]["b"]["c"], BsonView()["x"]}) {
    EXPECT_FALSE(absent.present());
    EXPECT_TRUE(absent.is_null());
    EXPECT_FALSE(absent.is_string());
  }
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
  for (const auto& [key, value] : v["arr"]) seen.push_back(std::string(key) + "=" + value.display());
  EXPECT_EQ(seen, (std::vector<std::string>{"0=\"x\"", "1=2", "2={\"k\":\"v\"}"}));
  EXPECT_EQ(v["doc"].size(), 2u);
  EXPECT_EQ(v["doc"].begin()->key, "z");
  // Scalars have no elements.
  EXPECT_EQ(v["arr"]["0"].size(), 0u);
  EXPECT_TRUE(BsonValue::from_string("s").view().begin() == BsonView().end());
}

TEST(BsonValue, CopiesOwnTheirBytes) {
  BsonValue outer = parse(R"({"inner":{"k":[1,2]},"s":"text"})");
  BsonValue inner = BsonValue::from_view(outer["inner"]);
  BsonValue text = BsonValue::from_view(outer["s"]);
  outer = BsonValue();
  EXPECT_EQ(inner["k"].size(), 2u);
  EXPECT_EQ(text.view().string(), "text");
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
    bson_t w = BSON_INITIALIZER;
    append(&w);
    std::vector<std::uint8_t> bytes(bson_get_data(&w), bson_get_data(&w) + w.len);
    bson_destroy(&w);
    return BsonValue::from_wrapper_bytes(std::move(bytes));
  };
  EXPECT_EQ(BsonValue::from_view(whole["d"]), BsonValue::from_document(&sub));
  EXPECT_EQ(BsonValue::from_view(whole["a"]), wrapped([&](bson_t* w) { bson_append_array(w, "", 0, &arr); }));
  EXPECT_EQ(BsonValue::from_view(whole.view()), whole);
  EXPECT_EQ(BsonValue::from_view(BsonView::document(bson_get_data(&doc), doc.len)), whole);
  EXPECT_EQ(BsonValue::from_view(whole["a"])["0"].size(), 0u);
  EXPECT_EQ(BsonValue::from_view(whole["d"])["k"].string(), "v");
  bson_destroy(&doc);
  bson_destroy(&sub);
  bson_destroy(&arr);
}

TEST(BsonView, DisplayForMessages) {
  EXPECT_EQ(BsonValue::from_string("a\"b").display(), R"("a\"b")");
  EXPECT_EQ(BsonValue::from_double(3).display(), "3");
  EXPECT_EQ(BsonValue::from_bool(true).display(), "true");
  EXPECT_EQ(BsonValue().display(), "null");
  EXPECT_EQ(parse(R"({"a":[1,"x"]})").display(), R"({"a":[1,"x"]})");
  bson_t doc = BSON_INITIALIZER;
  bson_append_date_time(&doc, "v", -1, 0);
  EXPECT_NE(BsonValue::from_view(BsonValue::from_document(&doc)["v"]).display().find("1970"), std::string::npos);
  bson_destroy(&doc);
}

}  // namespace
}  // namespace korvane
