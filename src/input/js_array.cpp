// The JSON array inside a script file, parsed with simdjson and converted to BSON.
#include "input/js_array.h"

#include <simdjson.h>

#include <cstring>

#include "common/json_bson.h"
#include "common/log.h"

namespace korvane::input {
namespace {
constexpr const char* kTarget = "korvane::input::js_array";
}

void unescape_slashes(std::string& text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/') {
      text[out++] = '/';
      ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

Result<std::vector<BsonValue>> find_js_array(std::string text, JsUnwrap unwrap) {
  std::size_t start = text.find('[');
  if (start == std::string::npos) return Error("couldnt find start of array");
  // Drop the leading assignment in place; the parser reads the padding behind the end, so
  // reserve it rather than copy the text.
  text.erase(0, start);
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto err = parser.parse(text.data(), text.size(), false).get(root);
  if (err) return Error(simdjson::error_message(err));
  std::vector<BsonValue> items;
  simdjson::dom::array array;
  if (root.get_array().get(array)) return items;
  items.reserve(array.size());
  // An element that cannot be converted (nested too deep) becomes null, which the readers pass
  // over: one hostile item must not cost the rest of the archive.
  auto push = [&](simdjson::dom::element e) {
    auto bson = json_to_bson(e);
    if (!bson) {
      KOR_WARN(kTarget, "item #{} skipped: {}", items.size(), bson.error().message());
      items.push_back(BsonValue::null());
      return;
    }
    items.push_back(std::move(bson).value());
  };
  for (simdjson::dom::element el : array) {
    if (unwrap == JsUnwrap::Tweet) {
      simdjson::dom::element inner;
      if (el.type() == simdjson::dom::element_type::OBJECT && !el["tweet"].get(inner)) {
        push(inner);
      } else {
        items.push_back(BsonValue::null());
      }
    } else {
      push(el);
    }
  }
  return items;
}

}  // namespace korvane::input
