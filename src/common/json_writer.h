// JsonWriter: JSON text written straight to a string, byte for byte as nlohmann's dump() would
// write the same tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Appends one JSON value to a string, element by element, in the layout of
// nlohmann::ordered_json::dump(indent, ' ', false, error_handler_t::replace): compact
// ({"a":1,"b":[]}) for indent < 0, else one element per line with `indent` spaces per level,
// ": " after keys and "{}" / "[]" for empty containers. Strings are escaped the same way and
// invalid UTF-8 in them is replaced by U+FFFD the same way. Numbers are printed as the tree
// prints them: integers in decimal, doubles as nlohmann's shortest round-trip form ("1.0",
// "1e-05"), non-finite doubles as null.
//
// Requires: calls nest properly (a key before each member of an object, nothing after the top
// value is complete); the writer does not check. Not thread-safe; `out` must outlive it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, int indent = -1) : out_(out), indent_(indent) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the current object.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();

  std::string& out() { return out_; }

 private:
  // Separator and line break before a value or key that opens a new element.
  void element_prefix();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent(int depth);

  std::string& out_;
  const int indent_;
  int depth_ = 0;
  bool after_key_ = false;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_elements_;
};

// Appends `text` as a JSON string literal with nlohmann's escaping and its U+FFFD replacement
// of invalid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace korvane
