// A JSON text read in chunks and split into the elements of its item list, each handed over as
// a text of its own: the post files of an archive are read without ever being held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane::input {

class JsonItemStream {
 public:
  enum class Mode {
    // The root is an object; the elements of each of its "orderedItems" arrays are the items.
    // Any other root holds no items.
    ObjectItems,
    // A script file: everything before the first "[" is passed over; that array's elements
    // are the items, and only white space may follow it.
    ScriptArray,
  };

  // Gets each item's text (white space around it removed). It may take the string's buffer
  // apart; the stream only appends to it after clearing it.
  using ItemFn = std::function<Result<void>(std::string& item)>;

  // `file` names the text in errors ("outbox.json is cut short ...").
  JsonItemStream(Mode mode, std::string file, std::size_t max_item_bytes, ItemFn on_item);

  // Scans the next bytes. Errors: invalid UTF-8, a character out of place, an item larger
  // than the limit, or the item callback's error; the stream is spent after one.
  Result<void> feed(std::string_view chunk);
  // The end of the text: fails when it is cut short, empty, or holds no array (script mode).
  Result<void> finish();

  // Items handed over so far.
  std::uint64_t items() const { return items_; }
  // Bytes scanned so far.
  std::uint64_t offset() const { return offset_; }

 private:
  enum class State {
    BeforeRoot,      // white space before the root value
    Prefix,          // script mode: bytes before the first "["
    ExpectKey,       // root object: a key, or "}" when `first_` is set
    InKey,           // inside a key of the root object
    ExpectColon,
    ExpectValue,     // a value of the root object
    InSkipped,       // inside a container value that holds no items
    InScalar,        // a number or literal of the root object
    AfterValue,      // "," or "}" in the root object
    ItemStart,       // the next item, or "]" when `first_` is set
    InItem,          // inside an item container
    InItemScalar,    // a number or literal item
    AfterItem,       // "," or "]" after an item
    InScalarRoot,    // a root that is no object or array: kept whole and checked at the end
    Done,            // only white space may follow
  };

  // The offset in `chunk` of the first byte that is not UTF-8, if any.
  std::optional<std::size_t> check_utf8(std::string_view chunk);
  Result<void> scan(std::string_view chunk);
  Result<void> emit_item();
  Error fail(std::string what);
  Error unexpected(char c, std::uint64_t at);

  Mode mode_;
  std::string file_;
  std::size_t max_item_bytes_;
  ItemFn on_item_;

  State state_;
  bool first_ = true;          // ExpectKey / ItemStart: nothing listed yet
  bool in_string_ = false;     // InKey, InSkipped, InItem: inside a string
  bool escaped_ = false;       // the previous string byte was a backslash
  bool items_key_ = false;     // the key just read names the item list
  bool root_is_array_ = false; // ObjectItems: an array root, walked for its end only
  std::uint64_t depth_ = 0;    // InSkipped, InItem: containers open below the current value
  std::string key_;            // the key being read (only its start is kept)
  std::string item_;
  std::string scalar_root_;
  std::string utf8_carry_;     // the start of a character cut by the chunk's end
  std::uint64_t items_ = 0;
  std::uint64_t offset_ = 0;
  bool broken_ = false;
};

}  // namespace korvane::input
