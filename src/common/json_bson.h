// Conversion between JSON values and BSON values.
#pragma once

#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/bson_value.h"
#include "common/error.h"
#include "common/json_writer.h"

namespace korvane {

// The deepest nesting of arrays and objects korvane reads or walks. Real posts nest a handful
// of levels; every conversion and walk below recurses once per level, so a hostile item could
// otherwise exhaust the stack. Outside JSON nested deeper is refused; stored BSON nested deeper
// (from before the bound) has its too-deep containers written as null.
inline constexpr int kMaxNestingDepth = 512;

// JSON to BSON: null, booleans, strings, arrays and objects map one to one (object key order
// kept); every number, integer or not, becomes a double. Fails only for a value nested deeper
// than kMaxNestingDepth.
Result<BsonValue> json_to_bson(const nlohmann::ordered_json& json);

// The same conversion straight from simdjson, without building a JSON tree first. The
// on-demand form reads the value as it goes, so it reports the parser's errors too (the DOM
// form was validated when parsed). Numbers too large for 64 bits still become doubles.
Result<BsonValue> json_to_bson(simdjson::dom::element element);
Result<BsonValue> json_to_bson(simdjson::ondemand::value value);

// Parses one JSON text (a whole document) into BSON.
Result<BsonValue> json_text_to_bson(std::string_view text);

// BSON to JSON: doubles, strings, arrays, documents and booleans map one to one; 32- and
// 64-bit integers become exact integers; a 128-bit decimal becomes its text; every other kind
// (null, datetime, object id, binary, regex, code, timestamp, symbol, undefined, min/max key,
// db pointer) becomes null. A double with an integral value becomes a JSON integer, so it is
// written without ".0" (as JavaScript writes it); a non-finite double stays a float and is
// written as null. Never fails; see kMaxNestingDepth.
nlohmann::ordered_json bson_to_json(BsonView value);

// Writes the value as bson_to_json maps it, straight from the BSON bytes: `out` receives the
// same text that dumping bson_to_json(value) in its layout would give.
void write_bson_json(JsonWriter& out, BsonView value);

// `text` when it is valid UTF-8, else a copy with each invalid byte replaced by U+FFFD. JSON
// writers refuse invalid UTF-8, and texts read from CSV files are not checked on the way in.
std::string valid_utf8(std::string_view text);
// The same without a copy for valid text: `text` itself, or the repaired copy kept in `scratch`.
std::string_view valid_utf8(std::string_view text, std::string& scratch);

// Compact JSON text of a BSON value (no spaces), with the same mapping as bson_to_json and
// numbers written as JavaScript writes them (42, 1.5, 1e+21).
std::string bson_to_json_text(BsonView value);

// A readable form of a value for messages: strings in double quotes, documents and arrays as
// bson_to_json_text writes them, other scalars (dates, ids...) in libbson's relaxed extended
// JSON form; "null" for an absent value.
std::string bson_display(BsonView value);

}  // namespace korvane
