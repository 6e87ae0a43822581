// Small text helpers of the web service: UTF-8 checks and repair, percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::web {

bool is_valid_utf8(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is. Plus signs stay.
std::string percent_decode(std::string_view text);

}  // namespace korvane::web
