// Media types ("type/subtype; param=value") as found in Content-Type headers and parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::web {

struct MediaType {
  std::string essence;  // "type/subtype", lower case
  std::string text;     // the whole type, essence lower case, parameters as given
};

// Parses a media type; nothing when it is not one (no "/", empty or invalid token characters,
// control characters anywhere).
std::optional<MediaType> parse_media_type(std::string_view text);

}  // namespace korvane::web
