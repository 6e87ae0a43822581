// The JSON array inside a script file (the .js files of Twitter archives), as BSON values.
#pragma once

#include <string>
#include <vector>

#include "common/bson_value.h"
#include "common/error.h"

namespace korvane::input {

enum class JsUnwrap {
  None,   // each element as it is
  Tweet,  // each element's "tweet" member; null for an element without one
};

// Parses `text` from its first "[" to its end as one JSON value. An array gives its elements
// (unwrapped as asked); any other value gives an empty list. Errors: "couldnt find start of
// array", or the JSON parser's message (also for anything after the array's end).
Result<std::vector<BsonValue>> find_js_array(std::string text, JsUnwrap unwrap = JsUnwrap::None);

// Every two-character sequence backslash-slash replaced by a slash, in place.
void unescape_slashes(std::string& text);

}  // namespace korvane::input
