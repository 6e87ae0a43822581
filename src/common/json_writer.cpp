// JsonWriter: JSON text written straight to a string, byte for byte as nlohmann's dump() would
// write the same tree.
#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace korvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Escape of an ASCII byte, or nullptr when it is written as it is.
const char* ascii_escape(unsigned char c) {
  static constexpr const char* kControl[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  if (c < 0x20) return kControl[c];
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  return nullptr;
}

// ASCII bytes written as they are: printable, not '"' and not '\\'.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Whether the `need` bytes at `s` (of `left`) complete a sequence: the first in [lo, hi], the
// rest continuation bytes.
bool whole_sequence(const unsigned char* s, std::size_t left, int need, unsigned char lo, unsigned char hi) {
  if (left < static_cast<std::size_t>(need) || s[0] < lo || s[0] > hi) return false;
  for (int k = 1; k < need; ++k) {
    if (s[k] < 0x80 || s[k] > 0xBF) return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Replacement works like nlohmann's: an ill-formed sequence is dropped back to the end of the
  // last whole code point and one U+FFFD written; the byte that broke a started sequence is
  // then read again as the start of a new one.
  std::size_t last_whole = out.size();  // end of the output of the last whole code point
  int need = 0;                         // continuation bytes still expected
  unsigned char lo = 0x80, hi = 0xBF;   // range of the next continuation byte
  auto replace = [&] {
    out.resize(last_whole);
    out += kReplacement;
    last_whole = out.size();
    need = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (need == 0) {
      if (c < 0x80) {
        // Most text is plain ASCII: copy such runs in one go.
        std::size_t end = i;
        while (end < n && kPlainAscii[s[end]]) ++end;
        if (end > i) {
          out.append(text.data() + i, end - i);
          i = end - 1;
        } else {
          out += ascii_escape(c);
        }
        last_whole = out.size();
        continue;
      }
      // The lead bytes of well-formed UTF-8 and the range each allows next: no overlong
      // forms, no surrogates, nothing above U+10FFFF.
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1, lo = 0x80, hi = 0xBF;
      } else if (c == 0xE0) {
        need = 2, lo = 0xA0, hi = 0xBF;
      } else if (c == 0xED) {
        need = 2, lo = 0x80, hi = 0x9F;
      } else if (c >= 0xE1 && c <= 0xEF) {
        need = 2, lo = 0x80, hi = 0xBF;
      } else if (c == 0xF0) {
        need = 3, lo = 0x90, hi = 0xBF;
      } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3, lo = 0x80, hi = 0xBF;
      } else if (c == 0xF4) {
        need = 3, lo = 0x80, hi = 0x8F;
      } else {
        replace();
        continue;
      }
      if (whole_sequence(s + i + 1, n - i - 1, need, lo, hi)) {
        out.append(text.data() + i, static_cast<std::size_t>(need) + 1);
        i += static_cast<std::size_t>(need);
        need = 0;
        last_whole = out.size();
        continue;
      }
      out += static_cast<char>(c);
      continue;
    }
    if (c < lo || c > hi) {
      replace();
      --i;  // this byte may well start a sequence of its own
      continue;
    }
    out += static_cast<char>(c);
    lo = 0x80, hi = 0xBF;
    if (--need == 0) last_whole = out.size();
  }
  if (need != 0) replace();  // cut short at the end
  out += '"';
}

void JsonWriter::newline_and_indent(int depth) {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
}

void JsonWriter::element_prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;  // the top value
  if (has_elements_.back()) out_ += ',';
  has_elements_.back() = true;
  if (indent_ >= 0) newline_and_indent(depth_);
}

void JsonWriter::open(char bracket) {
  element_prefix();
  out_ += bracket;
  has_elements_.push_back(false);
  ++depth_;
}

void JsonWriter::close(char bracket) {
  --depth_;
  const bool had_elements = has_elements_.back();
  has_elements_.pop_back();
  if (had_elements && indent_ >= 0) newline_and_indent(depth_);
  out_ += bracket;
}

void JsonWriter::begin_object() { open('{'); }

void JsonWriter::end_object() { close('}'); }

void JsonWriter::begin_array() { open('['); }

void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  element_prefix();
  append_json_string(out_, name);
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  element_prefix();
  append_json_string(out_, text);
}

void JsonWriter::number(std::uint64_t value) {
  element_prefix();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
}

void JsonWriter::number(std::int64_t value) {
  element_prefix();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
}

void JsonWriter::number(double value) {
  element_prefix();
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  // nlohmann's own formatter (its Grisu2 shortest form and its layout rules): the output has
  // to match the library's bytes, not merely read back as the same double.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void JsonWriter::boolean(bool value) {
  element_prefix();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  element_prefix();
  out_ += "null";
}

}  // namespace korvane
