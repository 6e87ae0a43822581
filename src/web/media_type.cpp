// Media-type parsing after RFC 9110's grammar, loose where browsers are loose.
#include "web/media_type.h"

#include <cctype>
#include <utility>

namespace korvane::web {
namespace {

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Rejecting the empty string is what makes "image/" and "/png" fail in parse_media_type.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// The result is a view into the argument's characters, so it must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the detour through unsigned
  // char for bytes above 0x7f.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Types a browser renders as passive media. No SVG (it carries script), no text or markup.
constexpr std::string_view kInlineTypes[] = {
    "image/jpeg", "image/png",  "image/gif",  "image/webp",      "image/avif",
    "image/bmp",  "video/mp4",  "video/webm", "video/ogg",       "video/quicktime",
    "audio/mpeg", "audio/mp4",  "audio/ogg",  "audio/wav",       "audio/webm",
    "audio/aac",  "audio/flac",
};

// Extension (lower case) to one of kInlineTypes.
constexpr std::pair<std::string_view, std::string_view> kInlineExtensions[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},  {"gif", "image/gif"},
    {"webp", "image/webp"}, {"avif", "image/avif"}, {"bmp", "image/bmp"},  {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},   {"webm", "video/webm"}, {"ogv", "video/ogg"},  {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},   {"ogg", "audio/ogg"},  {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},  {"wav", "audio/wav"},   {"aac", "audio/aac"},  {"flac", "audio/flac"},
};

// The comparison is exact, so the argument must be lower case and without parameters, as
// parse_media_type leaves its essence.
bool is_inline_type(std::string_view essence) {
  for (auto t : kInlineTypes) {
    if (t == essence) return true;
  }
  return false;
}

}  // namespace

// An asked type that is malformed or not in kInlineTypes is no error; the name's extension then
// decides. Asked "text/html" with the name "a.png" still gives image/png, inline.
AttachmentType attachment_type(const std::optional<std::string>& asked, std::string_view name) {
  if (asked) {
    if (auto parsed = parse_media_type(*asked); parsed && is_inline_type(parsed->essence)) {
      return {parsed->essence, true};
    }
  }
  // Only the last path component counts, so the dot in "v1.2/readme" is not taken for the start of
  // an extension.
  auto slash = name.find_last_of('/');
  auto file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = file.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" falls through to the default. In
  // "a.tar.gz" the last dot wins and gives "gz".
  if (dot != std::string_view::npos && dot > 0) {
    std::string ext = lower(file.substr(dot + 1));
    for (const auto& [e, type] : kInlineExtensions) {
      if (e == ext) return {std::string(type), true};
    }
  }
  return {"application/octet-stream", false};
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  // Control characters would let a value break a header line.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
  }
  auto semicolon = text.find(';');
  // Without a semicolon the position is npos, and substr then takes the whole text.
  auto essence = trim(text.substr(0, semicolon));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return std::nullopt;

  // Both fields start as the lower-cased essence; the loop below appends parameters to text alone.
  // "Image/PNG; Q=Ab" ends with essence "image/png" and text "image/png; q=Ab".
  MediaType out{lower(essence), lower(essence)};
  if (semicolon == std::string_view::npos) return out;
  std::string_view rest = text.substr(semicolon + 1);
  while (!rest.empty()) {
    auto next = rest.find(';');
    auto param = trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    // Stray semicolons, as in "image/png;;", are skipped rather than refused.
    if (param.empty()) continue;
    auto eq = param.find('=');
    // The name is not trimmed again at the equals sign, so "q =1" fails because a space is no
    // token character.
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return std::nullopt;
    auto value = param.substr(eq + 1);
    // The size check keeps a single quote character from serving as both the opening and the
    // closing one.
    bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !is_token(value)) return std::nullopt;
    out.text += "; ";
    out.text += lower(param.substr(0, eq));
    out.text += "=";
    // Values keep their case and their quotes, since case may matter in them.
    out.text += value;
  }
  return out;
}

}  // namespace korvane::web
