// The item splitter: a byte-level scanner that follows strings and nesting, not a parser. Each
// item is checked by the JSON parser its consumer runs; the scanner checks the rest of the text.
#include "input/json_stream.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>

namespace korvane::input {
namespace {

// Compared with the key's raw bytes, escapes undecoded, so only the plainly written name matches.
constexpr std::string_view kItemList = "orderedItems";
// A root that is neither object nor array is read whole; none of any use is larger.
constexpr std::size_t kMaxScalarRoot = 1 << 20;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that change the scanner's state: inside a string and outside one.
struct Tables {
  std::array<bool, 256> in_string{};
  std::array<bool, 256> outside{};
  constexpr Tables() {
    in_string[static_cast<unsigned char>('"')] = true;
    in_string[static_cast<unsigned char>('\\')] = true;
    for (char c : {'"', '{', '}', '[', ']'}) outside[static_cast<unsigned char>(c)] = true;
  }
};
constexpr Tables kTables;

// The length of the UTF-8 sequence a lead byte starts; 1 for a byte no sequence starts with
// (the validator then refuses it).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The offset of the first byte that is not part of valid UTF-8 (strict: no overlong forms,
// surrogates or code points past U+10FFFF); the text's size when it is all valid.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Narrowing the second byte's range rejects overlong forms (after 0xE0 and 0xF0), surrogates
      // (after 0xED) and code points past U+10FFFF (after 0xF4): ED A0 80 would be U+D800 and
      // stops here.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence running past the end counts as invalid, so callers must first hold back a cut
    // character, as check_utf8 does.
    if (i + len > text.size()) return i;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < lo || second > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return text.size();
}

std::string printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

}  // namespace

JsonItemStream::JsonItemStream(Mode mode, std::string file, std::size_t max_item_bytes, ItemFn on_item)
    : mode_(mode),
      file_(std::move(file)),
      max_item_bytes_(max_item_bytes),
      on_item_(std::move(on_item)),
      state_(mode == Mode::ScriptArray ? State::Prefix : State::BeforeRoot) {}

// Marks the stream broken for good: later calls to feed and finish return an error at once.
Error JsonItemStream::fail(std::string what) {
  broken_ = true;
  return Error(fmt::format("{} {}", file_, what));
}

Error JsonItemStream::unexpected(char c, std::uint64_t at) {
  return fail(fmt::format("is not valid JSON: unexpected {} at byte {}", printable(c), at));
}

// Returns the offset in `chunk` where invalid text starts, or nothing when the chunk is valid so
// far. The bytes of a character cut at the end stay in utf8_carry_, at most three of them, and are
// judged with the next chunk; the scanner has already seen them by then.
std::optional<std::size_t> JsonItemStream::check_utf8(std::string_view chunk) {
  std::size_t skip = 0;
  if (!utf8_carry_.empty()) {
    // The character the previous chunk cut: it starts before this chunk.
    const std::size_t need = sequence_length(static_cast<unsigned char>(utf8_carry_[0])) - utf8_carry_.size();
    // With a carry of E2 82 the lead byte asks for three bytes, so need is 1. A chunk shorter than
    // need is swallowed whole and the character goes on waiting.
    skip = std::min(need, chunk.size());
    utf8_carry_.append(chunk.substr(0, skip));
    if (skip < need) return std::nullopt;
    // The bad character began in an earlier chunk, so nothing of this one is scanned and the error
    // names this chunk's start.
    if (first_invalid_utf8(utf8_carry_) != utf8_carry_.size()) return 0;
    utf8_carry_.clear();
  }
  std::string_view rest = chunk.substr(skip);
  // A character cut by the chunk's end waits for the next chunk.
  std::size_t end = rest.size();
  for (std::size_t back = 1; back <= 4 && back <= rest.size(); ++back) {
    const auto c = static_cast<unsigned char>(rest[rest.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // For a chunk ending in 61 E2 82 the lead is found at back 2 and wants 3 bytes, so both bytes
    // are held back. A complete character leaves end at the chunk's size.
    if (c >= 0xC0 && sequence_length(c) > back) end = rest.size() - back;
    break;
  }
  if (!simdjson::validate_utf8(rest.data(), end)) return skip + first_invalid_utf8(rest.substr(0, end));
  utf8_carry_.assign(rest.substr(end));
  return std::nullopt;
}

Result<void> JsonItemStream::feed(std::string_view chunk) {
  if (broken_) return Error(fmt::format("{} could not be read", file_));
  // Up to a byte that is not UTF-8 the text is scanned as usual: the items before it count.
  const auto bad = check_utf8(chunk);
  auto scanned = scan(bad ? chunk.substr(0, *bad) : chunk);
  if (scanned.ok() && bad) scanned = fail(fmt::format("is not valid UTF-8 at byte {}", offset_ + *bad));
  // Advanced only after the scan, because error positions add an index in the current chunk to the
  // bytes of earlier chunks.
  offset_ += chunk.size();
  // Needed for errors that did not go through fail(), such as one returned by on_item_.
  if (!scanned.ok()) broken_ = true;
  return scanned;
}

// Counts the item before handing it over, so items_ includes one whose callback fails. The
// callback gets item_ itself; clearing it afterwards gives the next item an empty buffer.
Result<void> JsonItemStream::emit_item() {
  ++items_;
  auto handed = on_item_(item_);
  item_.clear();
  return handed;
}

// A state machine over bytes: `break` out of the switch consumes the byte through the ++i at the
// bottom, while `continue` looks at the same byte again in the new state. Inner loops pass the
// insides of nested values and items. Returning ok at the end of a chunk leaves the state in
// members, so a chunk may end anywhere, even inside a key or an escape.
Result<void> JsonItemStream::scan(std::string_view chunk) {
  const char* p = chunk.data();
  const std::size_t n = chunk.size();
  std::size_t i = 0;
  auto at = [&] { return offset_ + i; };
  while (i < n) {
    const char c = p[i];
    switch (state_) {
      case State::BeforeRoot:
        if (is_space(c)) break;
        if (c == '{') {
          state_ = State::ExpectKey;
          first_ = true;
        } else if (c == '[') {
          // An array root has no item list in this mode: it is skipped to its closing bracket and
          // yields no items.
          root_is_array_ = true;
          depth_ = 1;
          in_string_ = false;
          state_ = State::InSkipped;
        } else {
          state_ = State::InScalarRoot;
          continue;
        }
        break;

      case State::Prefix:
        if (c == '[') {
          state_ = State::ItemStart;
          first_ = true;
        }
        break;

      case State::ExpectKey:
        if (is_space(c)) break;
        if (c == '"') {
          key_.clear();
          escaped_ = false;
          state_ = State::InKey;
        } else if (c == '}' && first_) {
          state_ = State::Done;
        } else {
          return unexpected(c, at());
        }
        break;

      case State::InKey:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          items_key_ = key_ == kItemList;
          state_ = State::ExpectColon;
          break;
        }
        // Keeps at most 13 bytes, one more than the 12 of orderedItems: enough for a longer key to
        // compare unequal without storing all of it.
        if (key_.size() <= kItemList.size()) key_ += c;
        break;

      case State::ExpectColon:
        if (is_space(c)) break;
        if (c != ':') return unexpected(c, at());
        state_ = State::ExpectValue;
        break;

      case State::ExpectValue:
        if (is_space(c)) break;
        // Only keys of the root object get here, since nested values are skipped whole; an
        // orderedItems deeper down is not split into items.
        if (c == '[' && items_key_) {
          state_ = State::ItemStart;
          first_ = true;
        } else if (c == '{' || c == '[') {
          depth_ = 1;
          in_string_ = false;
          state_ = State::InSkipped;
        } else if (c == '"') {
          // Depth 0 with in_string_ set marks a bare string: its closing quote ends the value,
          // whereas a quote inside an object or array does not.
          depth_ = 0;
          in_string_ = true;
          escaped_ = false;
          state_ = State::InSkipped;
        } else if (c == '}' || c == ']' || c == ',' || c == ':') {
          return unexpected(c, at());
        } else {
          state_ = State::InScalar;
        }
        break;

      case State::InSkipped: {
        // Runs of ordinary bytes are passed in one go.
        while (i < n) {
          const char d = p[i];
          if (in_string_) {
            if (escaped_) {
              escaped_ = false;
            } else if (d == '\\') {
              escaped_ = true;
            } else if (d == '"') {
              in_string_ = false;
              if (depth_ == 0) break;
            }
          } else if (kTables.outside[static_cast<unsigned char>(d)]) {
            if (d == '"') {
              in_string_ = true;
            } else if (d == '{' || d == '[') {
              ++depth_;
            } else if (--depth_ == 0) {
              break;
            }
          }
          ++i;
        }
        if (i == n) return ok();
        state_ = root_is_array_ ? State::Done : State::AfterValue;
        break;
      }

      case State::InScalar:
        if (c == ',' || c == '}' || is_space(c)) {
          state_ = State::AfterValue;
          continue;
        }
        if (c == '{' || c == '[' || c == ']' || c == '"' || c == ':') return unexpected(c, at());
        break;

      case State::AfterValue:
        if (is_space(c)) break;
        if (c == ',') {
          state_ = State::ExpectKey;
          first_ = false;
        } else if (c == '}') {
          state_ = State::Done;
        } else {
          return unexpected(c, at());
        }
        break;

      case State::ItemStart:
        if (is_space(c)) break;
        // first_ tells an empty list from a trailing comma: [] ends the list, [1,] is refused
        // below.
        if (c == ']' && first_) {
          state_ = mode_ == Mode::ScriptArray ? State::Done : State::AfterValue;
          break;
        }
        if (c == ']' || c == ',' || c == '}' || c == ':') return unexpected(c, at());
        item_.clear();
        if (c == '{' || c == '[' || c == '"') {
          depth_ = c == '"' ? 0 : 1;
          in_string_ = c == '"';
          escaped_ = false;
          item_ += c;
          state_ = State::InItem;
        } else {
          state_ = State::InItemScalar;
          continue;
        }
        break;

      case State::InItem: {
        const std::size_t start = i;
        bool done = false;
        while (i < n) {
          const char d = p[i];
          if (in_string_) {
            if (escaped_) {
              escaped_ = false;
            } else if (kTables.in_string[static_cast<unsigned char>(d)]) {
              if (d == '\\') {
                escaped_ = true;
              } else {
                in_string_ = false;
                if (depth_ == 0) {
                  done = true;
                  break;
                }
              }
            }
          } else if (kTables.outside[static_cast<unsigned char>(d)]) {
            if (d == '"') {
              in_string_ = true;
            } else if (d == '{' || d == '[') {
              ++depth_;
            } else if (--depth_ == 0) {
              done = true;
              break;
            }
          }
          ++i;
        }
        // The opening byte was added in ItemStart. For {"a":1} at the start of a chunk, start is 1
        // and i stops at 6 on the brace, so 6 bytes join the first. An unfinished item takes the
        // bytes up to the chunk's end.
        item_.append(p + start, (done ? i + 1 : i) - start);
        // Tested after each chunk's share and before the item is handed over, so an oversized item
        // never reaches the callback.
        if (item_.size() > max_item_bytes_) {
          return fail(fmt::format("holds an item larger than {} bytes (item {}, near byte {})", max_item_bytes_,
                                  items_ + 1, at()));
        }
        if (!done) return ok();
        KOR_TRY(emit_item());
        state_ = State::AfterItem;
        break;
      }

      case State::InItemScalar:
        // Only a separator or the closing bracket ends a bare item, so a 12 cut between chunks is
        // not handed over as 1. AfterItem then looks at that byte again.
        if (c == ',' || c == ']' || is_space(c)) {
          KOR_TRY(emit_item());
          state_ = State::AfterItem;
          continue;
        }
        if (c == '{' || c == '[' || c == '}' || c == '"' || c == ':') return unexpected(c, at());
        item_ += c;
        if (item_.size() > max_item_bytes_) {
          return fail(fmt::format("holds an item larger than {} bytes (item {})", max_item_bytes_, items_ + 1));
        }
        break;

      case State::AfterItem:
        if (is_space(c)) break;
        if (c == ',') {
          state_ = State::ItemStart;
          first_ = false;
        } else if (c == ']') {
          // A script must end with its array, whereas the root object may go on with further keys
          // after its list.
          state_ = mode_ == Mode::ScriptArray ? State::Done : State::AfterValue;
        } else {
          return unexpected(c, at());
        }
        break;

      case State::InScalarRoot:
        if (scalar_root_.size() >= kMaxScalarRoot) return fail("is not valid JSON: its root value is too long");
        scalar_root_ += c;
        break;

      case State::Done:
        // Only whitespace may follow, so a semicolon after a script's array is an error too.
        if (!is_space(c)) {
          return fail(fmt::format("is not valid JSON: unexpected {} after its end, at byte {}", printable(c), at()));
        }
        break;
    }
    ++i;
  }
  return ok();
}

Result<void> JsonItemStream::finish() {
  if (broken_) return Error(fmt::format("{} could not be read", file_));
  if (!utf8_carry_.empty()) return fail(fmt::format("is not valid UTF-8: it ends inside a character"));
  switch (state_) {
    case State::Done:
      return ok();
    case State::BeforeRoot:
      return fail("is empty");
    case State::Prefix:
      return fail("holds no array: couldnt find start of array");
    case State::InScalarRoot: {
      // A lone number, string or literal: valid JSON holding no items.
      simdjson::padded_string text(scalar_root_);
      simdjson::dom::parser parser;
      if (auto err = parser.parse(text).error()) {
        return fail(fmt::format("is not valid JSON: {}", simdjson::error_message(err)));
      }
      return ok();
    }
    case State::InItem:
    case State::InItemScalar:
      // The unfinished item is not in items_ yet, hence the + 1. A bare scalar counts as
      // unfinished too, since its list was never closed.
      return fail(fmt::format("is cut short inside item {} (after {} bytes)", items_ + 1, offset_));
    default:
      // Reached when the text stops between tokens, in a key or in a skipped value; items handed
      // over earlier are not taken back.
      return fail(fmt::format("is cut short (after {} bytes)", offset_));
  }
}

}  // namespace korvane::input
