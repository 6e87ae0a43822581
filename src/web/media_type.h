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

// How an attachment is served: archive files are outside input on the page's own origin, so
// only image, video and audio types that browsers show without running anything go out as
// themselves; everything else (HTML, SVG, XML, unknown) goes out as a download.
struct AttachmentType {
  std::string content_type;  // an allowed type, or "application/octet-stream"
  bool inline_ok = false;    // false: send with "Content-Disposition: attachment"
};

// The asked type when it is allowed, else the type of the name's extension when that is
// allowed, else a download. `asked` is the page's media_type parameter, nothing when absent.
AttachmentType attachment_type(const std::optional<std::string>& asked, std::string_view name);

}  // namespace korvane::web
