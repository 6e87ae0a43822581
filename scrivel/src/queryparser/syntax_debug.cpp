// Rendering of the query syntax tree as query text that parses back to the same tree.
#include <charconv>

#include "queryparser/syntax.h"
#include "queryparser/utf8.h"

namespace scrivel::queryparser {
namespace {

// Appends `text` with a backslash before every character that `special`
// says would end or change it, so that the grammar reads it back unchanged.
template <class Special>
void append_escaped(std::string& out, std::string_view text, Special special) {
  // Steps by whole characters, so a backslash is not put inside a multibyte sequence; decode_at
  // requires the text to be valid UTF-8.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len;
    const char32_t c = decode_at(text, pos, len);
    if (special(c) || is_unicode_space(c)) out += '\\';
    out.append(text.substr(pos, len));
    pos += len;
  }
}

// The ASCII test must come before the cast: U+015E narrowed to a char would become 0x5E, the
// caret, and be escaped by mistake.
bool is_word_reserved(char32_t c) {
  return c < 0x80 && std::string_view("^`:{}\"'[]()\\").find(static_cast<char>(c)) !=
                         std::string_view::npos;
}

// Field names also escape plus, exclamation mark and asterisk anywhere in the name; for words,
// append_word handles a sign or an asterisk by its position.
bool is_field_special(char32_t c) {
  return c < 0x80 && std::string_view("+^`:{}\"'[]()!\\*").find(static_cast<char>(c)) !=
                         std::string_view::npos;
}

// -digits(.digits)?
bool is_negative_number(std::string_view text) {
  // Starts past the first character, whose sign is only checked in the return, so the text must
  // not be empty.
  std::size_t pos = 1, digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++digits;
  // The point is consumed only when something follows it. "-1.5" passes, "-1." stops at the point
  // and fails the length test, and "-1.x" fails because the digit count restarts at 0.
  if (digits > 0 && pos + 1 < text.size() && text[pos] == '.') {
    ++pos;
    digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++digits;
  }
  return text[0] == '-' && digits > 0 && pos == text.size();
}

// A word as the grammar reads it back: keywords, a leading sign (but for a
// negative number after a field name), a lone asterisk and (after a field
// name) a leading comparison get a backslash.
void append_word(std::string& out, const std::string& word, bool after_field) {
  const bool keyword = word == "AND" || word == "OR" || word == "NOT" || word == "IN";
  // An empty word yields a null character, which matches none of the tests below.
  const char first = word.empty() ? '\0' : word[0];
  // With a field before it, "-5" is written bare; without one it becomes "\-5", or it would read
  // as an exclusion of 5.
  const bool sign = first == '+' || (first == '-' && !(after_field && is_negative_number(word)));
  if (keyword || sign || word == "*" || (after_field && (first == '>' || first == '<'))) {
    out += '\\';
  }
  append_escaped(out, word, is_word_reserved);
  // A closing asterisk would read back as the prefix marker.
  if (!word.empty() && word.back() == '*' && word.size() > 1 && out.back() == '*') {
    // The word "a*" comes out as "a\*". When the literal is also a prefix, append_leaf then adds
    // its own bare asterisk after this one.
    out.insert(out.size() - 1, 1, '\\');
  }
}

void append_field(std::string& out, const std::string& field) {
  if (field[0] == '-') out += '\\';  // or it reads as the exclusion marker
  append_escaped(out, field, is_field_special);
  out += ':';
}

void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  // Going byte by byte is enough, because a quote byte cannot occur inside a multibyte UTF-8
  // sequence.
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void append_number(std::string& out, double value) {
  // Fixed notation writes no exponent and so needs a long buffer: the largest double has 309
  // digits and the smallest, 5e-324, takes 326 characters.
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, result.ptr);
}

void append_bound_text(std::string& out, const std::string& text) {
  // An empty bound would vanish from the text and a bare asterisk stands for an unbounded side, so
  // both are quoted.
  bool plain = !text.empty() && text != "*";
  for (std::size_t pos = 0; pos < text.size() && plain;) {
    std::size_t len;
    const char32_t c = decode_at(text, pos, len);
    // Spaces, quotes and brackets could be taken for the end of the bound or of the range, so one
    // of them is enough to quote the whole text.
    plain = !is_unicode_space(c) && std::u32string_view(U"\"()[]{}").find(c) == std::u32string_view::npos;
    pos += len;
  }
  if (plain) {
    out += text;
  } else {
    append_quoted(out, text);
  }
}

void append_leaf(std::string& out, const Leaf& leaf) {
  if (const auto* literal = std::get_if<Literal>(&leaf)) {
    if (literal->field) append_field(out, *literal->field);
    // Words and phrases escape differently: a word relies on backslashes, a phrase on its quotes.
    // Slop belongs to phrases, hence the early return.
    if (!literal->phrase) {
      append_word(out, literal->text, literal->field.has_value());
      if (literal->prefix) out += '*';
      return;
    }
    append_quoted(out, literal->text);
    if (literal->slop) out += '~' + std::to_string(*literal->slop);
    if (literal->prefix) out += '*';
  } else if (const auto* range = std::get_if<Range>(&leaf)) {
    append_field(out, range->field);
    // An unbounded side takes the curly bracket, as it is not inclusive: no lower bound and an
    // inclusive upper bound of 5 give "{* TO 5]".
    out += range->lower.kind == BoundKind::Inclusive ? '[' : '{';
    if (range->lower.kind == BoundKind::Unbounded) {
      out += '*';
    } else {
      append_bound_text(out, range->lower.text);
    }
    out += " TO ";
    if (range->upper.kind == BoundKind::Unbounded) {
      out += '*';
    } else {
      append_bound_text(out, range->upper.text);
    }
    out += range->upper.kind == BoundKind::Inclusive ? ']' : '}';
  } else if (const auto* set = std::get_if<Set>(&leaf)) {
    append_field(out, set->field);
    out += " IN [";
    for (std::size_t i = 0; i < set->terms.size(); ++i) {
      if (i) out += ' ';
      // append_word would write nothing for an empty term and the set would lose it, so it is
      // written as a pair of quotes.
      if (set->terms[i].empty()) {
        out += "\"\"";
      } else {
        // Terms follow the rules of a word after a field name: "-5" stays bare, while a leading
        // comparison sign is escaped.
        append_word(out, set->terms[i], /*after_field=*/true);
      }
    }
    out += ']';
  } else if (std::holds_alternative<All>(leaf)) {
    out += '*';
  } else {
    // Exists is what remains of the Leaf alternatives; a new alternative without its own branch
    // above would make std::get throw here.
    append_field(out, std::get<Exists>(leaf).field);
    out += '*';
  }
}

// Declared ahead because append_clause and append_group call each other, one level of recursion
// per nested group.
void append_group(std::string& out, const Group& group);

void append_clause(std::string& out, const Clause& clause) {
  switch (clause.marker) {
    case Marker::None: break;
    case Marker::Plus: out += '+'; break;
    case Marker::Minus: out += '-'; break;
    case Marker::Not: out += "NOT "; break;
  }
  if (const auto* leaf = std::get_if<Leaf>(&clause.body)) {
    append_leaf(out, *leaf);
  } else {
    // The parentheses keep the joint of the inner group apart from the outer one, as in "(a AND b)
    // OR c". The group pointer must not be null.
    out += '(';
    append_group(out, *std::get<std::unique_ptr<Group>>(clause.body));
    out += ')';
  }
  // The boost comes after the closing parenthesis, so it applies to the whole group and not to its
  // last clause.
  if (clause.boost) {
    out += '^';
    append_number(out, *clause.boost);
  }
}

void append_group(std::string& out, const Group& group) {
  const char* separator = group.joint == Joint::And  ? " AND "
                          : group.joint == Joint::Or ? " OR "
                                                     : " ";
  for (std::size_t i = 0; i < group.clauses.size(); ++i) {
    if (i) out += separator;
    append_clause(out, group.clauses[i]);
  }
}

}  // namespace

std::string to_debug_string(const Group& group) {
  std::string out;
  append_group(out, group);
  return out;
}

}  // namespace scrivel::queryparser
