// Tests of the JSON to BSON and BSON to JSON conversions.
#include "common/json_bson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

BsonValue parse(std::string_view json) {
  auto v = json_text_to_bson(json);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  return v.ok() ? std::move(v).value() : BsonValue();
}

// Builds {"v": <appended value>} and returns the element as a value.
template <class F>
BsonValue single(F&& append) {
  bson_t doc = BSON_INITIALIZER;
  append(&doc);
  BsonValue v = BsonValue::from_view(BsonValue::from_document(&doc)["v"]);
  bson_destroy(&doc);
  return v;
}

TEST(JsonToBson, KindsMapOneToOne) {
  BsonValue v = parse(R"({"n":null,"t":true,"i":42,"f":1.5,"s":"x","a":[1,"two"],"o":{"k":false}})");
  ASSERT_TRUE(v.view().is_document());
  EXPECT_EQ(v["n"].type(), BSON_TYPE_NULL);
  EXPECT_TRUE(v["t"].is_bool() && v["t"].boolean());
  // Every number is a double, integers included.
  ASSERT_TRUE(v["i"].is_double());
  EXPECT_EQ(v["i"].float64(), 42.0);
  EXPECT_EQ(v["f"].float64(), 1.5);
  EXPECT_EQ(v["s"].string(), "x");
  ASSERT_TRUE(v["a"].is_array());
  EXPECT_EQ(v["a"].size(), 2u);
  EXPECT_FALSE(v["o"]["k"].boolean());
}

TEST(JsonToBson, KeyOrderKeptBothWays) {
  BsonValue v = parse(R"({"b":1,"a":{"z":1,"y":2}})");
  std::vector<std::string> keys;
  for (const auto& e : v.view()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(bson_to_json(v).dump(), R"({"b":1,"a":{"z":1,"y":2}})");

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(bson_to_json_text(json_to_bson(j)), R"({"b":1,"a":2})");
}

TEST(JsonToBson, AllThreeEntryPointsAgree) {
  const char* text = R"({"id":"9","n":[1,2.5,-3e2],"u":{"x":null,"é":"ü\n"},"e":[],"o":{}})";
  BsonValue from_text = parse(text);
  BsonValue from_tree = json_to_bson(nlohmann::ordered_json::parse(text));
  simdjson::dom::parser dom;
  BsonValue from_dom = json_to_bson(dom.parse(text, std::strlen(text)).value());
  simdjson::ondemand::parser od;
  simdjson::padded_string padded(std::string_view{text});
  auto doc = od.iterate(padded);
  auto from_ondemand = json_to_bson(doc.get_value().value());
  ASSERT_TRUE(from_ondemand.ok());
  EXPECT_EQ(from_text, from_tree);
  EXPECT_EQ(from_text, from_dom);
  EXPECT_EQ(from_text, *from_ondemand);
}

TEST(JsonToBson, IntegersBeyond53BitsAreRounded) {
  // A 19-digit identifier as a number loses its last digits; as a string it is kept.
  BsonValue v = parse(R"({"id":1234567890123456789,"id_str":"1234567890123456789","huge":123456789012345678901234567890})");
  EXPECT_EQ(v["id"].float64(), 1234567890123456789.0);
  EXPECT_EQ(bson_to_json(v["id"]).dump(), "1234567890123456800");
  EXPECT_EQ(v["id_str"].string(), "1234567890123456789");
  ASSERT_TRUE(v["huge"].is_double());
  EXPECT_DOUBLE_EQ(v["huge"].float64(), 1.2345678901234568e29);
}

TEST(JsonToBson, KeyWithNulKeepsItsValue) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j[std::string("a\0b", 3)] = 1;
  BsonValue v = json_to_bson(j);
  EXPECT_EQ(v.view().size(), 1u);
  EXPECT_EQ(v["a\xEF\xBF\xBD" "b"].float64(), 1.0);
}

TEST(JsonToBson, BadTextIsAnError) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,2", "{} x", R"({"a":tru})", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    auto v = json_text_to_bson(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find("invalid JSON"), std::string::npos);
  }
  // Scalars are values too.
  EXPECT_EQ(parse("\"s\"").view().string(), "s");
  EXPECT_EQ(parse("7").view().float64(), 7.0);
}

TEST(BsonToJson, IntegersAreExact) {
  BsonValue i64 = single([](bson_t* d) { bson_append_int64(d, "v", -1, 9007199254740993LL); });
  BsonValue i32 = single([](bson_t* d) { bson_append_int32(d, "v", -1, -7); });
  EXPECT_EQ(bson_to_json(i64).dump(), "9007199254740993");
  EXPECT_EQ(bson_to_json_text(i64), "9007199254740993");
  EXPECT_EQ(bson_to_json(i32).dump(), "-7");
}

TEST(BsonToJson, OtherKindsBecomeNull) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  const BsonValue cases[] = {
      single([](bson_t* d) { bson_append_date_time(d, "v", -1, 1700000000000); }),
      single([&](bson_t* d) { bson_append_oid(d, "v", -1, &oid); }),
      single([](bson_t* d) { bson_append_binary(d, "v", -1, BSON_SUBTYPE_BINARY, (const uint8_t*)"ab", 2); }),
      single([](bson_t* d) { bson_append_regex(d, "v", -1, "a.*", "i"); }),
      single([](bson_t* d) { bson_append_timestamp(d, "v", -1, 1, 2); }),
      single([](bson_t* d) { bson_append_undefined(d, "v", -1); }),
      single([](bson_t* d) { bson_append_minkey(d, "v", -1); }),
      single([](bson_t* d) { bson_append_code(d, "v", -1, "x()"); }),
      single([](bson_t* d) { bson_append_null(d, "v", -1); }),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type());
    EXPECT_TRUE(bson_to_json(c).is_null());
    EXPECT_EQ(bson_to_json_text(c), "null");
  }
}

TEST(BsonToJson, Decimal128IsText) {
  bson_decimal128_t dec;
  bson_decimal128_from_string("12.50", &dec);
  BsonValue v = single([&](bson_t* d) { bson_append_decimal128(d, "v", -1, &dec); });
  EXPECT_EQ(bson_to_json(v), "12.50");
  EXPECT_EQ(bson_to_json_text(v), "\"12.50\"");
}

TEST(BsonToJson, NonFiniteDoublesWriteAsNull) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto j = bson_to_json(BsonValue::from_double(d));
    EXPECT_TRUE(j.is_number_float());
    EXPECT_EQ(j.dump(), "null");
    EXPECT_EQ(bson_to_json_text(BsonValue::from_double(d)), "null");
  }
}

TEST(BsonToJson, NumbersWrittenAsJavaScriptDoes) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {42, "42"},         {1.5, "1.5"},       {-2.5, "-2.5"},         {0.1, "0.1"},
      {-0.0, "0"},        {1e21, "1e+21"},    {1e20, "100000000000000000000"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},     {1.23e-18, "1.23e-18"}, {20231225.143005, "20231225.143005"},
      {123456789.125, "123456789.125"},       {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bson_to_json_text(BsonValue::from_double(c.value)), c.text);
  }
  // The tree form prints integral doubles without ".0" too.
  EXPECT_EQ(bson_to_json(BsonValue::from_double(42)).dump(), "42");
  EXPECT_EQ(bson_to_json(BsonValue::from_double(-3)).dump(), "-3");
  EXPECT_EQ(bson_to_json(BsonValue::from_double(1.5)).dump(), "1.5");
}

TEST(BsonToJson, StringsAreEscaped) {
  BsonValue v = parse(R"({"k\"ey":"a\"b\\c\n\t\u0001é"})");
  EXPECT_EQ(bson_to_json_text(v), R"({"k\"ey":"a\"b\\c\n\t\u0001é"})");
  EXPECT_EQ(bson_to_json(v).dump(), R"({"k\"ey":"a\"b\\c\n\t\u0001é"})");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(ValidUtf8, ReplacesOnlyBrokenBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"é ü 日本 😀", "é ü 日本 😀"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"cut \xe2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(valid_utf8(in), out);
  // Converted values can always be written, whatever bytes a CSV row brought.
  BsonValue broken = BsonValue::from_string("x\xff");
  EXPECT_EQ(bson_to_json(broken).dump(), "\"x\xEF\xBF\xBD\"");
  EXPECT_EQ(bson_to_json_text(broken), "\"x\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace korvane
