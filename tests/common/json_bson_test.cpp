// Tests of the JSON to BSON and BSON to JSON conversions.
#include "common/json_bson.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/deep_nesting.h"

namespace korvane {
namespace {

// Takes JSON to BSON and back and checks values, key order, errors and exact text. JSON goes in as
// text, as a nlohmann tree or as a simdjson DOM or on-demand value, and comes out as a tree, as
// text or through a JsonWriter; where several routes should agree, one serves as the reference for
// the others. parse reports a failed conversion to the running test and goes on with a default
// value. single supplies the kinds that JSON cannot express, by building them with libbson.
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
  // The value from from_document is a temporary that ends with this statement, so from_view has to
  // copy the element out of it.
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

  // ordered_json keeps the order of insertion; b goes in before a so that a sorted result would
  // differ.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(bson_to_json_text(json_to_bson(j).value()), R"({"b":1,"a":2})");
}

// The on-demand form writes its bytes itself; the others go through libbson. All must give
// the same bytes, for every kind, nesting, key and length.
TEST(JsonToBson, AllThreeEntryPointsAgree) {
  std::string many = "[";
  // Holds 150 elements, so the index keys that BSON stores for an array grow from one digit to
  // three.
  for (int i = 0; i < 150; ++i) many += std::to_string(i * 7) + (i < 149 ? "," : "]");
  // The doubled backslashes put JSON escapes into the text, which each route must decode to a real
  // newline and NUL, at the end of a string of over 5000 bytes.
  const std::string long_text = "\"" + std::string(5000, 'x') + "\\n\\u0000\u00e9" + "\"";
  const std::string texts[] = {
      R"({"id":"9","n":[1,2.5,-3e2],"u":{"x":null,"é":"ü\n"},"e":[],"o":{}})",
      R"({"a\u0000b":"v\u0000al","":{"":[true,false,null]}})",
      R"([[[[1]]],{"k":[{"z":{}}]},"",0,-0.0,1e308])",
      "{}", "[]", "\"s\"", "3", "null", "true", many, long_text,
      R"({"d":{"d":{"d":{"d":{"d":{"d":{"d":{"d":[1,[2,[3]]]}}}}}}}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    BsonValue from_text = parse(text);
    BsonValue from_tree = json_to_bson(nlohmann::ordered_json::parse(text)).value();
    // The DOM values point into the parser's memory, so the parser has to live until the
    // conversion is done.
    simdjson::dom::parser dom;
    BsonValue from_dom = json_to_bson(dom.parse(text).value()).value();
    EXPECT_EQ(from_text, from_tree);
    EXPECT_EQ(from_text, from_dom);
    if (text[0] != '{' && text[0] != '[') continue;  // on demand, a scalar document is no value
    simdjson::ondemand::parser od;
    // The on-demand parser may read a little past the end of the text, so it needs a padded copy,
    // and that copy has to outlive doc.
    simdjson::padded_string padded(text);
    auto doc = od.iterate(padded);
    auto from_ondemand = json_to_bson(doc.get_value().value());
    ASSERT_TRUE(from_ondemand.ok());
    EXPECT_EQ(from_text, *from_ondemand);
  }
}

TEST(JsonToBson, IntegersBeyond53BitsAreRounded) {
  // A 19-digit identifier as a number loses its last digits; as a string it is kept.
  BsonValue v = parse(R"({"id":1234567890123456789,"id_str":"1234567890123456789","huge":123456789012345678901234567890})");
  // The literal on the right is rounded to the same nearest double, so the comparison is exact.
  EXPECT_EQ(v["id"].float64(), 1234567890123456789.0);
  // Only the shortest digits that lead back to the same double are written, and the rest is filled
  // with zeros: ...6789 becomes ...6800.
  EXPECT_EQ(bson_to_json(v["id"]).dump(), "1234567890123456800");
  EXPECT_EQ(v["id_str"].string(), "1234567890123456789");
  // Thirty digits fit no 64-bit integer; the number is still accepted and rounded to a double.
  ASSERT_TRUE(v["huge"].is_double());
  EXPECT_DOUBLE_EQ(v["huge"].float64(), 1.2345678901234568e29);
}

TEST(JsonToBson, KeyWithNulKeepsItsValue) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j[std::string("a\0b", 3)] = 1;
  BsonValue v = json_to_bson(j).value();
  EXPECT_EQ(v.view().size(), 1u);
  // A BSON key ends at its first NUL, so the NUL is replaced by U+FFFD, the bytes EF BF BD,
  // instead of cutting the key to "a". The literal is in two parts because b would otherwise be
  // read as another hex digit.
  EXPECT_EQ(v["a\xEF\xBF\xBD" "b"].float64(), 1.0);
}

TEST(JsonToBson, BadTextIsAnError) {
  // Besides cut and misspelled JSON the list has empty text, text after a complete value and a
  // string that is not UTF-8; the message must name invalid JSON for each.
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

TEST(JsonToBson, NestingIsBoundedInEveryEntryPoint) {
  // The first two values sit on either side of the bound, and the large ones are deep enough to
  // endanger the stack if a conversion recursed without a limit.
  for (int levels : {kMaxNestingDepth, kMaxNestingDepth + 1, 10'000, 100'000}) {
    SCOPED_TRACE(levels);
    const std::string text = test::nested_json_arrays(levels);
    const bool fits = levels <= kMaxNestingDepth;
    auto check = [&](const Result<BsonValue>& converted, const char* entry) {
      SCOPED_TRACE(entry);
      // A failed ASSERT leaves only this lambda, so the remaining entry points are still checked.
      ASSERT_EQ(converted.ok(), fits);
      if (!fits) {
        EXPECT_EQ(converted.error().message(), "nested deeper than 512 levels of arrays and objects");
      }
    };
    check(json_to_bson(nlohmann::ordered_json::parse(text)), "tree");
    simdjson::dom::parser dom;
    // By default the DOM parser refuses more than 1024 levels, which would hide the conversion's
    // own check at 10'000, so its depth is raised to fit the text. allocate returns an error code,
    // and success is zero.
    ASSERT_FALSE(dom.allocate(text.size(), static_cast<std::size_t>(levels) + 1));
    check(json_to_bson(dom.parse(text).value()), "dom");
    simdjson::ondemand::parser ondemand;
    simdjson::padded_string padded(text);
    auto doc = ondemand.iterate(padded);
    check(json_to_bson(doc.get_value().value()), "on demand");
    // The whole-text entry point refuses too, with the parser's own depth message or ours.
    EXPECT_EQ(json_text_to_bson(text).ok(), fits);
  }
}

TEST(BsonToJson, StoredValuesNestedTooDeepAreWrittenBoundedAsNull) {
  // Records stored before the bound may nest deeper: every writer stops at the bound.
  const BsonValue deep = BsonValue::from_wrapper_bytes([] {
    // 04 is the BSON type byte for an array, stored here under the empty key that a wrapper uses.
    const std::string bytes = test::bson_document_of('\x04', "", test::nested_bson_arrays(100'000));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }());
  // The bound's number of arrays is opened, the next one is replaced by null, and the same number
  // is closed, so the output is still valid JSON.
  const std::string bounded =
      std::string(kMaxNestingDepth, '[') + "null" + std::string(kMaxNestingDepth, ']');
  EXPECT_EQ(bson_to_json_text(deep), bounded);
  EXPECT_EQ(bson_to_json(deep).dump(), bounded);
  std::string written;
  JsonWriter writer(written);
  write_bson_json(writer, deep);
  EXPECT_EQ(written, bounded);
  EXPECT_EQ(bson_display(deep), bounded);
  const std::string bytes = test::bson_document_of('\x04', "", test::nested_bson_arrays(100'000));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  EXPECT_EQ(check_bson_nesting(data, bytes.size(), kMaxNestingDepth), BsonNesting::TooDeep);
  // This bound leaves room for the 100'000 arrays and the document around them, so the same bytes
  // now pass.
  EXPECT_EQ(check_bson_nesting(data, bytes.size(), 100'001), BsonNesting::Ok);
  // With one byte less the length stored in the document no longer fits the size given, which must
  // be reported as damage and not as depth.
  EXPECT_EQ(check_bson_nesting(data, bytes.size() - 1, 100'001), BsonNesting::Damaged);
}

TEST(BsonToJson, IntegersAreExact) {
  // This is 2 to the power of 53 plus 1, the first whole number a double cannot hold; on a way
  // through a double it would come out ending in 992.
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
    // Both outputs are checked because the tree and the direct text are separate routes and must
    // agree on what has no JSON form.
    EXPECT_TRUE(bson_to_json(c).is_null());
    EXPECT_EQ(bson_to_json_text(c), "null");
  }
}

TEST(BsonToJson, Decimal128IsText) {
  bson_decimal128_t dec;
  bson_decimal128_from_string("12.50", &dec);
  BsonValue v = single([&](bson_t* d) { bson_append_decimal128(d, "v", -1, &dec); });
  // Kept as a string, the decimal holds on to its last zero; as a JSON number it would be open to
  // rounding and would lose it.
  EXPECT_EQ(bson_to_json(v), "12.50");
  EXPECT_EQ(bson_to_json_text(v), "\"12.50\"");
}

TEST(BsonToJson, NonFiniteDoublesWriteAsNull) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto j = bson_to_json(BsonValue::from_double(d));
    // The tree still holds a float here; it turns into null only when written, because JSON has no
    // form for NaN or infinity.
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
  // Whole numbers are written out in full up to 1e20 and get an exponent with a plus sign from
  // 1e21; small ones switch between 1e-6 and 1e-7. Minus zero loses its sign.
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
  // These go through the tree's own dump, so the conversion to a tree must already have dealt with
  // whole doubles.
  EXPECT_EQ(bson_to_json(BsonValue::from_double(-3)).dump(), "-3");
  EXPECT_EQ(bson_to_json(BsonValue::from_double(1.5)).dump(), "1.5");
}

// write_bson_json must give the text of the tree, in both layouts, for every kind of value.
TEST(WriteBsonJson, SameTextAsTheTree) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  bson_decimal128_t dec;
  bson_decimal128_from_string("-1.5E+3", &dec);
  // Many of these sit at edges where a whole double stops fitting an integer: 2 to the power of 53
  // and the next double, 2 to the power of 64, and minus 2 to the power of 63 with the next double
  // below it. 5e-324 and 1.79...e308 are the smallest and largest positive doubles.
  const double doubles[] = {0.0, -0.0, 42.0, -3.0, 1.5, 0.1, 1e20, 1e21, -1e21, 9007199254740992.0,
                            9007199254740994.0, 18446744073709551616.0, -9223372036854775808.0,
                            -9223372036854777856.0, 1234567890123456800.0, 1e-7, 5e-324,
                            1.7976931348623157e308, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 20231225.143005};
  bson_t doc = BSON_INITIALIZER;
  // libbson accepts a repeated key, while ordered_json holds each key once, so the writer has to
  // leave out the same repeats as the tree.
  for (double d : doubles) bson_append_double(&doc, "d", -1, d);  // duplicate keys too
  bson_append_int32(&doc, "i32", -1, std::numeric_limits<std::int32_t>::min());
  bson_append_int64(&doc, "i64", -1, std::numeric_limits<std::int64_t>::min());
  bson_append_int64(&doc, "i64max", -1, std::numeric_limits<std::int64_t>::max());
  bson_append_bool(&doc, "t", -1, true);
  bson_append_null(&doc, "n", -1);
  bson_append_date_time(&doc, "date", -1, 1700000000000);
  bson_append_oid(&doc, "oid", -1, &oid);
  bson_append_binary(&doc, "bin", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("ab"), 2);
  bson_append_regex(&doc, "re", -1, "a.*", "i");
  bson_append_timestamp(&doc, "ts", -1, 1, 2);
  bson_append_decimal128(&doc, "dec", -1, &dec);
  bson_append_code(&doc, "code", -1, "x()");
  bson_append_minkey(&doc, "min", -1);
  bson_append_maxkey(&doc, "max", -1);
  bson_append_undefined(&doc, "undef", -1);
  const std::string texts[] = {"", "ctl \x01\x1f\x7f\b\f\n\r\t\"\\", std::string("nul\0in", 6),
                               "😀 𝄞 東京 é", "bad \xff\xc3", "cut \xf0\x9f\x98", "surrogate \xed\xa0\x80",
                               "overlong \xc0\xaf \xe0\x80\x80", "too high \xf4\x90\x80\x80"};
  for (const auto& t : texts) {
    // The length is passed because -1 would make libbson stop at the NUL inside one of the texts.
    bson_append_utf8(&doc, "s", -1, t.data(), static_cast<int>(t.size()));
    // As a key, too: two different broken keys may repair to the same one, and the first wins.
    EXPECT_TRUE(bson_append_utf8(&doc, t.data(), static_cast<int>(std::strlen(t.c_str())), "k", 1));
  }
  // The two keys differ as bytes but both repair to x and U+FFFD, so a check for repeats on the
  // raw bytes would write the member twice.
  EXPECT_TRUE(bson_append_utf8(&doc, "x\xfe", -1, "first", -1));
  EXPECT_TRUE(bson_append_utf8(&doc, "x\xff", -1, "second", -1));
  // Many keys, with repeats far apart.
  for (int i = 0; i < 300; ++i) bson_append_int32(&doc, fmt::format("k{}", i % 170).c_str(), -1, i);
  bson_t empty_doc = BSON_INITIALIZER, arr = BSON_INITIALIZER, nested = BSON_INITIALIZER;
  bson_append_document(&doc, "empty_doc", -1, &empty_doc);
  // An empty array has the same bytes as an empty document, so one source serves for both.
  bson_append_array(&doc, "empty_arr", -1, &empty_doc);
  // Array keys have to be the indexes as text; this stores 0.5, 1.5 and 2.5 under "0" to "2".
  for (int i = 0; i < 3; ++i) bson_append_double(&arr, std::to_string(i).c_str(), -1, i + 0.5);
  bson_append_document(&arr, "3", -1, &doc);  // a copy of everything so far, one level down
  bson_append_array(&nested, "arr", -1, &arr);
  bson_append_document(&doc, "nested", -1, &nested);
  BsonValue deep = BsonValue::from_document(&empty_doc);
  // Each round wraps the value so far into {"x":null,"d":...}, starting from {}, which gives 60
  // levels for the indented layout. append_to copies the old value into level before deep is
  // replaced.
  for (int i = 0; i < 60; ++i) {
    bson_t level = BSON_INITIALIZER;
    bson_append_null(&level, "x", -1);
    deep.view().append_to(&level, "d");
    deep = BsonValue::from_document(&level);
    bson_destroy(&level);
  }
  const BsonValue whole = BsonValue::from_document(&doc);
  const BsonValue row = BsonValue::from_string("a row \xff of a CSV file");
  const BsonValue seven = BsonValue::from_double(7);
  // The views borrow from the values above and from the buffers of doc and arr, so none of these
  // may change or be destroyed until the loop is over.
  const std::vector<BsonView> cases = {whole.view(),
                                       whole["nested"],
                                       BsonView::document(bson_get_data(&doc), doc.len),
                                       BsonView::document(bson_get_data(&arr), arr.len, true),
                                       deep.view(),
                                       BsonView(),
                                       row.view(),
                                       seven.view()};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // -1 gives everything on one line, and 2 breaks lines and indents by two blanks.
    for (int indent : {-1, 2}) {
      std::string text;
      JsonWriter out(text, indent);
      write_bson_json(out, cases[i]);
      // With the replace handler dump writes U+FFFD for broken UTF-8; its default handler would
      // throw on such text.
      EXPECT_EQ(text, bson_to_json(cases[i]).dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
          << "case " << i << ", indent " << indent;
    }
  }
  bson_destroy(&doc);
  bson_destroy(&empty_doc);
  bson_destroy(&arr);
  bson_destroy(&nested);
}

TEST(BsonToJson, StringsAreEscaped) {
  BsonValue v = parse(R"({"k\"ey":"a\"b\\c\n\t\u0001é"})");
  EXPECT_EQ(bson_to_json_text(v), R"({"k\"ey":"a\"b\\c\n\t\u0001é"})");
  EXPECT_EQ(bson_to_json(v).dump(), R"({"k\"ey":"a\"b\\c\n\t\u0001é"})");
}

// Escapes are found wherever they sit in a long text, inside or after its 16-byte chunks;
// the tree's dump is the reference.
TEST(BsonToJson, EscapesAtEveryPositionOfLongTexts) {
  // The last three need no escape, so they show that a byte just past the escaped ones, or one
  // above ASCII, is not caught by mistake.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "é", "\xe2\x82\xac"};
  // The lengths lie just below, at and above one chunk, with longer texts that end in a partial
  // chunk.
  for (std::size_t len : {15u, 16u, 17u, 31u, 40u, 70u}) {
    for (const auto& special : specials) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string text(len, 'a');
        // One byte makes way for the whole special, so the text can grow: length 16 with é becomes
        // 17 bytes, and 19 after the append below.
        text.replace(at, 1, special);
        text += special;  // one more at the very end
        BsonValue v = BsonValue::from_string(text);
        ASSERT_EQ(bson_to_json_text(v), bson_to_json(v).dump()) << "length " << len << ", at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(ValidUtf8, ReplacesOnlyBrokenBytes) {
  // Good text, a NUL included, comes back unchanged. A character cut after two of its three bytes
  // gives two replacement characters, one for each byte left over.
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
  // dump uses its strict default here and would throw on a bad byte, so this also shows that the
  // text was repaired when the tree was made.
  EXPECT_EQ(bson_to_json(broken).dump(), "\"x\xEF\xBF\xBD\"");
  EXPECT_EQ(bson_to_json_text(broken), "\"x\xEF\xBF\xBD\"");
}

TEST(BsonDisplay, ReadableFormForMessages) {
  EXPECT_EQ(bson_display(BsonValue::from_string("a\"b")), R"("a\"b")");
  EXPECT_EQ(bson_display(BsonValue::from_double(3)), "3");
  EXPECT_EQ(bson_display(BsonValue::from_bool(true)), "true");
  EXPECT_EQ(bson_display(BsonValue()), "null");
  EXPECT_EQ(bson_display(parse(R"({"a":[1,"x"]})")), R"({"a":[1,"x"]})");
  bson_t doc = BSON_INITIALIZER;
  bson_append_date_time(&doc, "v", -1, 0);
  // A date becomes null in JSON but stays readable in a message; 0 milliseconds is the start of
  // Unix time, so the year 1970 must appear.
  EXPECT_NE(bson_display(BsonValue::from_view(BsonValue::from_document(&doc)["v"])).find("1970"), std::string::npos);
  bson_destroy(&doc);
}

}  // namespace
}  // namespace korvane
