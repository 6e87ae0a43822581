// Tests of JsonWriter: its text against nlohmann's dump of the same tree, for strings (escaping
// and the replacement of invalid UTF-8), numbers and nesting, compact and indented.
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

using json = nlohmann::ordered_json;

std::string dumped(const json& tree, int indent) {
  return tree.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Writes `tree` through the writer, element by element.
void write_tree(JsonWriter& w, const json& tree) {
  // Signed and unsigned integers are separate stored types and go to separate overloads: reading
  // the largest uint64 as int64 would come out as -1.
  switch (tree.type()) {
    case json::value_t::object:
      w.begin_object();
      // ordered_json iterates in insertion order, the same order dump() uses, so the two texts can
      // be compared byte for byte.
      for (const auto& [k, v] : tree.items()) {
        w.key(k);
        write_tree(w, v);
      }
      w.end_object();
      break;
    case json::value_t::array:
      w.begin_array();
      for (const auto& v : tree) write_tree(w, v);
      w.end_array();
      break;
    case json::value_t::string:
      w.string(tree.get_ref<const std::string&>());
      break;
    case json::value_t::number_unsigned:
      w.number(tree.get<std::uint64_t>());
      break;
    case json::value_t::number_integer:
      w.number(tree.get<std::int64_t>());
      break;
    case json::value_t::number_float:
      w.number(tree.get<double>());
      break;
    case json::value_t::boolean:
      w.boolean(tree.get<bool>());
      break;
    default:
      w.null();
  }
}

// No closing call follows write_tree, so the text in `out` has to be complete once the outermost
// value has ended.
std::string written(const json& tree, int indent) {
  std::string out;
  JsonWriter w(out, indent);
  write_tree(w, tree);
  return out;
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Taking each byte as unsigned char keeps 0xff as "ff"; a signed char would be formatted as a
  // negative number.
  for (unsigned char c : bytes) out += fmt::format("{:02x} ", c);
  return out;
}

// Every string of up to four bytes over bytes that sit on the edges of UTF-8's ranges (and the
// characters that need escaping), then long random strings, as string values and as keys.
TEST(JsonWriter, StringsAndKeysMatchTheTreeIncludingInvalidUtf8) {
  const std::vector<unsigned char> edges = {0x00, 0x08, 0x1f, 0x20, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f,
                                            0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                            0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  // `texts` collects every length while `shorter` holds just the strings of the previous length,
  // to be extended by one byte. With 30 edge bytes that gives 1 + 30 + 900 + 27,000 + 810,000 =
  // 837,931 strings.
  std::vector<std::string> texts = {""};
  std::vector<std::string> shorter = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const auto& s : shorter) {
      for (unsigned char c : edges) longer.push_back(s + static_cast<char>(c));
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
    // The move has to come after the insert above, which still copies from `longer`.
    shorter = std::move(longer);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 20'000; ++i) {
    std::string s(rng() % 40, '\0');
    // About a quarter of the bytes are drawn from the edges, so lead and continuation bytes meet
    // more often than in uniform noise. Lengths run from 0 to 39.
    for (auto& c : s) c = static_cast<char>(rng() % 4 == 0 ? edges[rng() % edges.size()] : rng() % 256);
    texts.push_back(s);
  }
  // Well-formed text of every length class, with the escapes between.
  texts.push_back("plain ascii, \"quoted\" \\ back\tslash\n\r\b\f\x01\x1f\x7f é 東京 😀 𝄞");

  int failures = 0;
  for (const auto& text : texts) {
    std::string got;
    append_json_string(got, text);
    const std::string want = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    // The counter goes up on every mismatch, but only the first five are printed, so one broken
    // escape cannot flood the log with hundreds of thousands of messages.
    if (got != want && ++failures <= 5) ADD_FAILURE() << "bytes " << hex(text) << "\n got " << got << "\nwant " << want;
  }
  EXPECT_EQ(failures, 0);

  // The same escaping for keys, in both layouts.
  json obj = json::object();
  // Walks back from the end, so the hand-written text is the first key and random strings follow.
  // A repeated key, such as the empty string, overwrites the earlier value and keeps its place.
  for (std::size_t i = 0; i < 2000; ++i) obj[texts[texts.size() - 1 - i]] = i;
  for (int indent : {-1, 2}) EXPECT_EQ(written(obj, indent), dumped(obj, indent)) << indent;
}

TEST(JsonWriter, NumbersMatchTheTree) {
  // NaN and the infinities have no JSON form and are dumped as null, so the writer's number() must
  // do the same. -0.0 must keep its sign, and 9007199254740993 (2^53 + 1) is not representable and
  // is stored as ...992.
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.1,
                            1.5,
                            20231225.143005,
                            20231225.0,
                            19690720.20174,
                            1e15,
                            1e16,
                            1e17,
                            123456789012345680.0,
                            1e21,
                            1e-4,
                            1e-5,
                            1e-7,
                            1.7976931348623157e308,
                            2.2250738585072014e-308,
                            5e-324,
                            9007199254740993.0,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  json arr = json::array();
  for (double d : doubles) arr.push_back(d);
  std::mt19937_64 rng(11);
  // Random bit patterns spread over every exponent, subnormals included; about 1 in 2048 is a NaN.
  for (int i = 0; i < 50'000; ++i) arr.push_back(std::bit_cast<double>(rng()));
  // Dates as timef holds them: YYYYMMDD.hhmmss.
  for (int i = 0; i < 20'000; ++i) {
    // Date 20231225 with clock 143005 becomes 20231225143005 / 1e6 = 20231225.143005. The integer
    // stays far below 2^53, so only the division rounds. Clock values need not be real times.
    std::uint64_t date = 16780101 + rng() % 5'840'000, clock = rng() % 240'000;
    arr.push_back(static_cast<double>(date * 1'000'000 + clock) / 1e6);
  }
  for (std::int64_t n : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                         std::numeric_limits<std::int64_t>::max()}) {
    arr.push_back(n);
  }
  // Beyond the int64 range, so it is right only through the unsigned overload.
  arr.push_back(std::numeric_limits<std::uint64_t>::max());
  for (int indent : {-1, 2}) EXPECT_EQ(written(arr, indent), dumped(arr, indent)) << indent;
}

json random_tree(std::mt19937& rng, int depth) {
  // From depth 6 on only the five scalar kinds can be drawn, which ends the recursion.
  const int kind = depth >= 6 ? static_cast<int>(rng() % 5) : static_cast<int>(rng() % 7);
  switch (kind) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // Runs from -1073741824 to 3221225471, so both signs and values beyond 32-bit int occur.
    case 2: return static_cast<std::int64_t>(rng()) - (1 << 30);
    case 3: return static_cast<double>(rng()) / 7.0;
    case 4: return std::string(rng() % 4, static_cast<char>('a' + rng() % 26));
    case 5: {
      json arr = json::array();  // empty ones included
      for (unsigned n = rng() % 4; n > 0; --n) arr.push_back(random_tree(rng, depth + 1));
      return arr;
    }
    default: {
      json obj = json::object();
      // Only six keys exist, so a repeat replaces the earlier member and the object may end up
      // with fewer than n.
      for (unsigned n = rng() % 4; n > 0; --n) obj["k" + std::to_string(rng() % 6)] = random_tree(rng, depth + 1);
      return obj;
    }
  }
}

TEST(JsonWriter, NestingMatchesTheTreeInEveryLayout) {
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    const json tree = random_tree(rng, 0);
    for (int indent : {-1, 0, 1, 2, 4}) {
      ASSERT_EQ(written(tree, indent), dumped(tree, indent)) << "indent " << indent << ": " << tree.dump();
    }
  }
  // Literal texts, independent of dump(): empty containers stay on one line even when indenting.
  EXPECT_EQ(written(json::object(), 2), "{}");
  EXPECT_EQ(written(json{{"a", json::array()}, {"b", json::object()}}, 2), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

}  // namespace
}  // namespace korvane
