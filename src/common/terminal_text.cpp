// Escaping of terminal controls.
#include "common/terminal_text.h"

#include <fmt/format.h>

namespace korvane {

// Makes control characters in text visible instead of letting a terminal act on them:
// terminal_safe steps through the text with decode_utf8, one code point at a time, and escapes
// those is_terminal_control picks out.
bool is_terminal_control(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return true;
  // ALM, LRM, RLM, the embeddings and overrides, the isolates.
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Returns 0 for empty or ill-formed input; cp may then hold partial bits, so test the length
// first.
std::size_t decode_utf8(std::string_view text, std::uint32_t& cp) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // Narrowing the second byte's range rejects overlong forms here and surrogates below.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if (i > 1 && (byte(i) & 0xC0) != 0x80) return 0;
    // E2 80 AE gives 0x2, then 0x80, then 0x202E.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return len;
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[0]));
      // Dropping just one byte lets a valid sequence right after it still decode.
      text.remove_prefix(1);
      continue;
    }
    if (cp != '\n' && cp != '\t' && is_terminal_control(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace korvane
