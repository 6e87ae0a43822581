// UTF-8 decoding and the few character classes the query grammar needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace scrivel::queryparser {

// Decodes the scalar value starting at `pos` and stores its byte length in
// `len`. Requires: `text` is valid UTF-8 and pos < text.size().
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF, no truncated sequences).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed byte replaced by U+FFFD, for error messages.
std::string sanitize_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace scrivel::queryparser
