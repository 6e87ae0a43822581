// Query grammar: a hand-written recursive-descent parser from text to syntax tree.
//
// Recursion happens only at parentheses and is cut off at kMaxNesting, so the
// stack stays small for any input. Every loop consumes at least one byte per
// round or stops, so parsing is linear in the text.
#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "queryparser/syntax.h"
#include "queryparser/utf8.h"

namespace scrivel::queryparser {
namespace {

// The twelve characters that end a word.
bool is_word_reserved(char32_t c) {
  switch (c) {
    case '^': case '`': case ':': case '{': case '}': case '"': case '\'':
    case '[': case ']': case '(': case ')': case '\\':
      return true;
    default:
      return false;
  }
}

// The sixteen characters that end a field name (space is handled as
// whitespace, so a tab ends a name too).
bool is_field_special(char32_t c) {
  switch (c) {
    case '+': case '^': case '`': case ':': case '{': case '}': case '"': case '\'':
    case '[': case ']': case '(': case ')': case '!': case '\\': case '*':
      return true;
    default:
      return false;
  }
}

// Characters that end an unquoted range bound.
bool is_bound_stop(char32_t c) {
  switch (c) {
    case '"': case '(': case ')': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters and digits, and every character beyond ASCII that is not a space: the
// characters an apostrophe may stand between inside a word.
bool is_letter_like(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return !is_unicode_space(c) && c != 0x2018 && c != 0x2019 && c != 0x201c && c != 0x201d;
}

// Letters, digits and underscores, not starting with a digit: what a field name looks like.
bool is_field_shaped(std::string_view name) {
  if (name.empty() || is_digit(name[0])) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_')) return false;
  }
  return true;
}

// The characters the last resort of forgiving reading takes as spaces.
bool is_structure(char c) {
  switch (c) {
    case '^': case '`': case '{': case '}': case '"': case '\'': case '[': case ']':
    case '(': case ')': case '\\':
      return true;
    default:
      return false;
  }
}

class Parser {
 public:
  // With `forgiving`, the text is read as people type it; `last_resort` also takes every
  // structural character as a space.
  Parser(std::string_view text, const Forgiving* forgiving, bool last_resort)
      : text_(text), forgiving_(forgiving) {
    if (forgiving_ != nullptr) mark_neutral(last_resort);
  }

  std::variant<Group, SyntaxFailure> run() {
    Group top;
    if (!parse_group(top, /*nested=*/false)) return SyntaxFailure{failure_, fail_at_, fail_field_};
    return top;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char byte() const { return at_end() ? '\0' : text_[pos_]; }
  char byte_at(std::size_t p) const { return p < text_.size() ? text_[p] : '\0'; }

  char32_t code_at(std::size_t p, std::size_t& len) const { return decode_at(text_, p, len); }

  bool space_at(std::size_t p) const {
    if (p >= text_.size()) return false;
    if (!neutral_.empty() && neutral_[p]) return true;
    std::size_t len;
    return is_unicode_space(code_at(p, len));
  }

  void skip_spaces() {
    while (!at_end()) {
      if (!neutral_.empty() && neutral_[pos_]) {
        ++pos_;
        continue;
      }
      std::size_t len;
      if (!is_unicode_space(code_at(pos_, len))) return;
      pos_ += len;
    }
  }

  bool fail(SyntaxFailure::Kind kind = SyntaxFailure::Kind::Grammar) {
    failure_ = kind;
    fail_at_ = static_cast<std::uint32_t>(std::min(pos_, text_.size()));
    return false;
  }

  // The character before byte `p`, if any.
  char32_t code_before(std::size_t p) const {
    if (p == 0) return 0;
    std::size_t start = p - 1;
    while (start > 0 && (static_cast<unsigned char>(text_[start]) & 0xc0) == 0x80) --start;
    std::size_t len;
    return code_at(start, len);
  }

  // An ASCII apostrophe with a letter on each side, as in "don't" or "l'été".
  bool mid_word_apostrophe(std::size_t p) const {
    if (forgiving_ == nullptr || byte_at(p) != '\'' || p + 1 >= text_.size()) return false;
    std::size_t len;
    return is_letter_like(code_before(p)) && is_letter_like(code_at(p + 1, len));
  }

  // The end of the quoted text opened at `p` (the position after its closing quote), or
  // npos when it is never closed. Follows parse_quoted's escapes.
  std::size_t quote_end(std::size_t p) const {
    const char quote = text_[p];
    for (std::size_t q = p + 1; q < text_.size(); ++q) {
      if (text_[q] == '\\' && byte_at(q + 1) == quote) {
        ++q;
      } else if (text_[q] == quote && !mid_word_apostrophe(q)) {
        return q + 1;
      }
    }
    return std::string_view::npos;
  }

  // Quotes and parentheses without a partner read as spaces; with `last_resort`, so does
  // every structural character but an apostrophe inside a word.
  void mark_neutral(bool last_resort) {
    neutral_.assign(text_.size(), false);
    std::vector<std::size_t> open;
    std::size_t p = 0;
    while (p < text_.size()) {
      const char c = text_[p];
      if (last_resort) {
        if (is_structure(c) && !mid_word_apostrophe(p)) neutral_[p] = true;
        ++p;
        continue;
      }
      if (c == '\\') {
        p += 2;
      } else if (c == '"' || (c == '\'' && !mid_word_apostrophe(p))) {
        // An apostrophe after a letter ("dogs' toys") closes nothing it could have opened.
        const std::size_t end = c == '\'' && is_letter_like(code_before(p)) ? std::string_view::npos : quote_end(p);
        if (end == std::string_view::npos) {
          neutral_[p++] = true;
        } else {
          p = end;
        }
      } else if (c == '(') {
        open.push_back(p++);
      } else if (c == ')') {
        if (open.empty()) {
          neutral_[p] = true;
        } else {
          open.pop_back();
        }
        ++p;
      } else {
        ++p;
      }
    }
    for (std::size_t q : open) neutral_[q] = true;
  }

  // Where a clause may end: the end of the text, whitespace or a closing
  // parenthesis.
  bool at_clause_end() const { return at_end() || byte() == ')' || space_at(pos_); }

  // True when an operator keyword starts here: the keyword's letters followed
  // by something that cannot continue a word or make it a field name.
  bool at_keyword(std::string_view keyword) const {
    if (text_.substr(pos_, keyword.size()) != keyword) return false;
    const std::size_t after = pos_ + keyword.size();
    if (after >= text_.size()) return true;
    std::size_t len;
    const char32_t c = code_at(after, len);
    if (c == ':' || c == '\\' || mid_word_apostrophe(after)) return false;
    return is_unicode_space(c) || is_word_reserved(c);
  }

  bool at_any_keyword() const {
    return at_keyword("AND") || at_keyword("OR") || at_keyword("NOT") || at_keyword("IN");
  }

  // query := or_chain (whitespace or_chain)*, ended by the end of the text
  // or, when nested, by a closing parenthesis (left for the caller).
  bool parse_group(Group& out, bool nested) {
    out.joint = Joint::Juxtaposed;
    for (;;) {
      skip_spaces();
      if (at_end()) return nested ? fail() : true;
      if (byte() == ')') return nested ? true : fail();
      Clause clause;
      if (!parse_or(clause)) return false;
      out.clauses.push_back(std::move(clause));
    }
  }

  // A chain of operands joined by `keyword`, each parsed by `operand`.
  template <class Operand>
  bool parse_chain(Clause& out, std::string_view keyword, Joint joint, Operand operand) {
    Clause first;
    if (!(this->*operand)(first)) return false;
    std::vector<Clause> operands;
    for (;;) {
      const std::size_t before = pos_;
      skip_spaces();
      if (!at_keyword(keyword)) {
        pos_ = before;
        break;
      }
      pos_ += keyword.size();
      skip_spaces();
      if (forgiving_ != nullptr && (at_end() || byte() == ')')) {
        // Nothing to join: the keyword is a word of its own.
        pos_ = before;
        break;
      }
      Clause next;
      if (!(this->*operand)(next)) return false;
      if (operands.empty()) operands.push_back(std::move(first));
      operands.push_back(std::move(next));
    }
    if (operands.empty()) {
      out = std::move(first);
    } else {
      auto group = std::make_unique<Group>();
      group->joint = joint;
      group->clauses = std::move(operands);
      out.body = std::move(group);
    }
    return true;
  }

  bool parse_or(Clause& out) { return parse_chain(out, "OR", Joint::Or, &Parser::parse_and); }
  bool parse_and(Clause& out) {
    return parse_chain(out, "AND", Joint::And, &Parser::parse_operand);
  }

  bool parse_operand(Clause& out) {
    if (!at_keyword("NOT")) return parse_clause(out);
    const std::size_t before = pos_;
    pos_ += 3;
    skip_spaces();
    if (forgiving_ != nullptr && (at_end() || byte() == ')')) {
      pos_ = before;
      return parse_clause(out);
    }
    if (!parse_clause(out)) return false;
    out.marker = Marker::Not;  // NOT decides, whatever sign the clause carries
    return true;
  }

  // clause := ('+' | '-')? body ('^' number)?
  bool parse_clause(Clause& out) {
    if (at_end()) return fail();
    if (byte() == '-') {
      out.marker = Marker::Minus;
      ++pos_;
    } else if (byte() == '+' && !at_clause_end_at(pos_ + 1)) {
      // A lone plus sign is a word, not a marker.
      out.marker = Marker::Plus;
      ++pos_;
    }
    // Signs after the first ("--x", "+-x") are the same sign typed twice.
    while (forgiving_ != nullptr && out.marker != Marker::None && (byte() == '-' || byte() == '+')) ++pos_;
    if (forgiving_ != nullptr && out.marker != Marker::None && at_clause_end()) {
      // A sign before nothing: a word without terms, dropped with its clause.
      out.marker = Marker::None;
      Literal nothing;
      nothing.text = "-";
      out.body = Leaf{std::move(nothing)};
      return true;
    }
    if (!parse_body(out)) return false;
    if (byte() == '^' && !space_at(pos_)) {
      ++pos_;
      double boost;
      if (!parse_unsigned_decimal(boost)) return fail();
      out.boost = boost;
    }
    return at_clause_end() ? true : fail();
  }

  bool at_clause_end_at(std::size_t p) const {
    return p >= text_.size() || byte_at(p) == ')' || space_at(p);
  }

  bool parse_body(Clause& out) {
    if (at_end()) return fail();
    const char c = byte();
    if (c == '(') return parse_parenthesised(out);
    if (c == '*' && leaf_ends_at(pos_ + 1)) {
      ++pos_;
      out.body = Leaf{All{}};
      return true;
    }
    const auto start = static_cast<std::uint32_t>(pos_);
    std::string field;
    if (scan_field_name(field)) {
      const Span field_span{start, static_cast<std::uint32_t>(pos_ - 1)};
      if (!parse_field_body(out, std::move(field))) {
        if (forgiving_ != nullptr && failure_ == SyntaxFailure::Kind::Grammar) {
          failure_ = SyntaxFailure::Kind::FieldValue;
          fail_field_ = field_span;
        }
        return false;
      }
      set_spans(out, Span{start, static_cast<std::uint32_t>(pos_)}, field_span);
      return true;
    }
    Literal literal;
    if (!parse_plain_literal(literal)) return false;
    literal.span = Span{start, static_cast<std::uint32_t>(pos_)};
    out.body = Leaf{std::move(literal)};
    return true;
  }

  static void set_spans(Clause& clause, Span span, Span field_span) {
    auto* leaf = std::get_if<Leaf>(&clause.body);
    if (leaf == nullptr) return;
    std::visit(
        [&](auto& node) {
          if constexpr (requires { node.span; }) {
            node.span = span;
            node.field_span = field_span;
          }
        },
        *leaf);
  }

  // True when a leaf may end at `p`: a clause end or the start of a boost.
  bool leaf_ends_at(std::size_t p) const { return at_clause_end_at(p) || byte_at(p) == '^'; }

  bool parse_parenthesised(Clause& out) {
    if (depth_ >= kMaxNesting) return fail(SyntaxFailure::Kind::TooDeep);
    ++depth_;
    ++pos_;
    auto group = std::make_unique<Group>();
    if (!parse_group(*group, /*nested=*/true)) return false;
    ++pos_;  // the closing parenthesis
    --depth_;
    // "(x)" is x; "(x OR y)" is the OR chain itself. A clause with its own
    // marker or boost keeps its parentheses so both survive.
    if (group->clauses.size() == 1 && group->clauses[0].marker == Marker::None &&
        !group->clauses[0].boost) {
      out.body = std::move(group->clauses[0].body);
    } else {
      out.body = std::move(group);
    }
    return true;
  }

  // A field name directly followed by a colon. Consumes both on success and
  // nothing otherwise.
  bool scan_field_name(std::string& name) {
    std::size_t p = pos_;
    std::string scanned;
    while (p < text_.size()) {
      if (!neutral_.empty() && neutral_[p]) break;
      std::size_t len;
      const char32_t c = code_at(p, len);
      if (c == '\\') {
        if (p + 1 >= text_.size()) return false;
        std::size_t escaped_len;
        code_at(p + 1, escaped_len);
        scanned.append(text_.substr(p + 1, escaped_len));
        p += 1 + escaped_len;
        continue;
      }
      if (is_field_special(c) || is_unicode_space(c)) break;
      scanned.append(text_.substr(p, len));
      p += len;
    }
    if (p == pos_ || byte_at(p) != ':') return false;
    if (forgiving_ != nullptr && !forgiving_field(scanned, p + 1)) return false;
    pos_ = p + 1;
    name = std::move(scanned);
    return true;
  }

  // Whether `name` followed by a colon, with the value starting at `after`, is a field when
  // read forgivingly: a known field with a value after it, or an unknown name shaped like a
  // field with a value right after the colon. Anything else is text ("10:30", "re: coffee").
  bool forgiving_field(std::string_view name, std::size_t after) const {
    if (forgiving_->is_field(forgiving_->context, name)) {
      std::size_t q = after;
      while (space_at(q)) {
        std::size_t len;
        code_at(q, len);
        q += neutral_[q] ? 1 : len;
      }
      return q < text_.size() && byte_at(q) != ')';
    }
    return is_field_shaped(name) && after < text_.size() && !space_at(after) && byte_at(after) != ')';
  }

  bool parse_field_body(Clause& out, std::string field) {
    skip_spaces();
    if (at_end()) return fail();
    const char c = byte();
    if (c == '*' && leaf_ends_at(pos_ + 1)) {
      ++pos_;
      Exists exists;
      exists.field = std::move(field);
      out.body = Leaf{std::move(exists)};
      return true;
    }
    if (c == '[' || c == '{') return parse_range(out, std::move(field));
    if (c == '>' || c == '<') return parse_comparison(out, std::move(field));
    if (at_keyword("IN")) return parse_set(out, std::move(field));
    Literal literal;
    if (c == '-') {
      if (!parse_negative_number(literal.text) || !leaf_ends_at(pos_)) return fail();
    } else if (scan_date_time(literal.text)) {
    } else if (!parse_plain_literal(literal)) {
      return false;
    }
    literal.field = std::move(field);
    out.body = Leaf{std::move(literal)};
    return true;
  }

  // A date and time of day written after a field name (2023-07-01T10:00:00Z, with or without
  // fraction and offset): its colons would otherwise end the word. Consumes nothing unless
  // the whole leaf has that shape.
  bool scan_date_time(std::string& out) {
    std::size_t p = pos_;
    while (p < text_.size()) {
      const char c = text_[p];
      if (!(is_digit(c) || c == '-' || c == ':' || c == '.' || c == '+' || c == 'T' || c == 't' ||
            c == 'Z' || c == 'z')) {
        break;
      }
      ++p;
    }
    const std::string_view run = text_.substr(pos_, p - pos_);
    if (run.size() < 19 || !leaf_ends_at(p) || (run[10] != 'T' && run[10] != 't') || run[13] != ':') {
      return false;
    }
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u}) {
      if (!is_digit(run[i])) return false;
    }
    if (run[4] != '-' || run[7] != '-') return false;
    out.assign(run);
    pos_ = p;
    return true;
  }

  // A word or a quoted phrase with its slop or prefix marker.
  bool parse_plain_literal(Literal& out) {
    const char c = byte();
    if ((c == '"' || c == '\'') && !space_at(pos_)) {
      if (!parse_quoted(out.text)) return false;
      out.phrase = true;
      if (byte() == '~') {
        ++pos_;
        if (!is_digit(byte())) return fail();
        out.slop = parse_slop();
      } else if (byte() == '*') {
        ++pos_;
        out.prefix = true;
      }
      return true;
    }
    if (!parse_word(out.text, &out.prefix)) return false;
    if (forgiving_ != nullptr && !out.prefix) take_fuzzy(out);
    return true;
  }

  // "word~1", "word~2" or "word~" (two edits): a word and the edits it may be away from.
  static void take_fuzzy(Literal& out) {
    std::string& text = out.text;
    if (text.size() >= 3 && text[text.size() - 2] == '~' && (text.back() == '1' || text.back() == '2')) {
      out.fuzzy = static_cast<std::uint8_t>(text.back() - '0');
      text.resize(text.size() - 2);
    } else if (text.size() >= 2 && text.back() == '~') {
      out.fuzzy = 2;
      text.pop_back();
    }
  }

  // A run of word characters with backslash escapes; never an operator and
  // never starting with a minus sign. With `prefix`, an unescaped asterisk
  // ending a longer word is taken off and marks the word as a prefix.
  bool parse_word(std::string& out, bool* prefix = nullptr) {
    if (at_end() || byte() == '-' || (forgiving_ == nullptr && at_any_keyword())) return fail();
    const std::size_t start = pos_;
    bool last_is_star = false;
    while (!at_end()) {
      if (!neutral_.empty() && neutral_[pos_]) break;
      std::size_t len;
      const char32_t c = code_at(pos_, len);
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return fail();
        std::size_t escaped_len;
        code_at(pos_ + 1, escaped_len);
        out.append(text_.substr(pos_ + 1, escaped_len));
        pos_ += 1 + escaped_len;
        last_is_star = false;
        continue;
      }
      if (forgiving_ != nullptr && ((c == '\'' && mid_word_apostrophe(pos_)) || c == ':')) {
        // Read as text: the analyser splits the word where the index did.
        out += static_cast<char>(c);
        ++pos_;
        last_is_star = false;
        continue;
      }
      if (space_at(pos_) || is_word_reserved(c)) break;
      out.append(text_.substr(pos_, len));
      pos_ += len;
      last_is_star = c == '*';
    }
    if (pos_ == start) return fail();
    if (prefix != nullptr && last_is_star && out.size() > 1) {
      out.pop_back();
      *prefix = true;
    }
    return true;
  }

  // Text between double or single quotes; a backslash before the enclosing
  // quote stands for the quote, any other backslash is kept.
  bool parse_quoted(std::string& out) {
    const char quote = byte();
    ++pos_;
    while (!at_end()) {
      const char c = byte();
      if (c == '\\' && byte_at(pos_ + 1) == quote) {
        out += quote;
        pos_ += 2;
      } else if (c == quote) {
        ++pos_;
        return true;
      } else {
        out += c;
        ++pos_;
      }
    }
    return fail();
  }

  // Digits after a tilde; more than fits 32 bits means "any distance".
  std::uint32_t parse_slop() {
    std::uint64_t value = 0;
    while (is_digit(byte())) {
      value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(byte() - '0'),
                                      std::numeric_limits<std::uint32_t>::max());
      ++pos_;
    }
    return static_cast<std::uint32_t>(value);
  }

  // digits ('.' digits)?
  bool parse_unsigned_decimal(double& value) {
    const std::size_t start = pos_;
    while (is_digit(byte())) ++pos_;
    if (pos_ == start) return false;
    if (byte() == '.' && is_digit(byte_at(pos_ + 1))) {
      ++pos_;
      while (is_digit(byte())) ++pos_;
    }
    const auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    (void)ptr;
    if (ec != std::errc()) value = std::numeric_limits<double>::max();
    return true;
  }

  // '-' digits ('.' digits)?
  bool parse_negative_number(std::string& out) {
    if (byte() != '-' || !is_digit(byte_at(pos_ + 1))) return false;
    const std::size_t start = pos_;
    ++pos_;
    while (is_digit(byte())) ++pos_;
    if (byte() == '.' && is_digit(byte_at(pos_ + 1))) {
      ++pos_;
      while (is_digit(byte())) ++pos_;
    }
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // A range bound: a double-quoted text or a run of characters other than
  // whitespace, double quotes, parentheses, brackets and braces.
  bool parse_bound(std::string& out, bool& quoted) {
    quoted = byte() == '"';
    if (quoted) return parse_quoted(out);
    const std::size_t start = pos_;
    while (!at_end()) {
      std::size_t len;
      const char32_t c = code_at(pos_, len);
      if (space_at(pos_) || is_bound_stop(c)) break;
      pos_ += len;
    }
    if (pos_ == start) return fail();
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // The bracket that decides a bound's kind comes after the bound itself.
  static void close_bound(Bound& bound, bool quoted, bool inclusive) {
    if (!quoted && bound.text == "*") {
      bound.text.clear();
      bound.kind = BoundKind::Unbounded;
    } else {
      bound.kind = inclusive ? BoundKind::Inclusive : BoundKind::Exclusive;
    }
  }

  // '[' or '{', bound, TO, bound, ']' or '}'.
  bool parse_range(Clause& out, std::string field) {
    Range range;
    range.field = std::move(field);
    const bool lower_inclusive = byte() == '[';
    ++pos_;
    skip_spaces();
    bool lower_quoted, upper_quoted;
    if (!parse_bound(range.lower.text, lower_quoted)) return false;
    if (!space_at(pos_)) return fail();
    skip_spaces();
    if (text_.substr(pos_, 2) != "TO" || !space_at(pos_ + 2)) return fail();
    pos_ += 2;
    skip_spaces();
    if (!parse_bound(range.upper.text, upper_quoted)) return false;
    skip_spaces();
    if (byte() != ']' && byte() != '}') return fail();
    const bool upper_inclusive = byte() == ']';
    ++pos_;
    close_bound(range.lower, lower_quoted, lower_inclusive);
    close_bound(range.upper, upper_quoted, upper_inclusive);
    out.body = Leaf{std::move(range)};
    return true;
  }

  // '>', '>=', '<' or '<=' and one bound.
  bool parse_comparison(Clause& out, std::string field) {
    Range range;
    range.field = std::move(field);
    const bool greater = byte() == '>';
    ++pos_;
    const bool inclusive = byte() == '=';
    if (inclusive) ++pos_;
    skip_spaces();
    if (at_end()) return fail();
    Bound& bound = greater ? range.lower : range.upper;
    bool quoted;
    if (!parse_bound(bound.text, quoted)) return false;
    close_bound(bound, quoted, inclusive);
    out.body = Leaf{std::move(range)};
    return true;
  }

  // IN '[' term* ']', terms separated by whitespace.
  bool parse_set(Clause& out, std::string field) {
    pos_ += 2;
    skip_spaces();
    if (byte() != '[') return fail();
    ++pos_;
    Set set;
    set.field = std::move(field);
    for (;;) {
      skip_spaces();
      if (at_end()) return fail();
      if (byte() == ']') break;
      std::string term;
      const char c = byte();
      if (c == '"' || c == '\'') {
        if (!parse_quoted(term)) return false;
      } else if (c == '-') {
        if (!parse_negative_number(term)) return fail();
      } else if (!parse_word(term)) {
        return false;
      }
      if (byte() != ']' && !space_at(pos_)) return fail();
      set.terms.push_back(std::move(term));
    }
    ++pos_;
    out.body = Leaf{std::move(set)};
    return true;
  }

  std::string_view text_;
  const Forgiving* forgiving_;
  std::vector<bool> neutral_;  // bytes read as spaces; empty unless forgiving
  std::size_t pos_ = 0;
  int depth_ = 0;
  SyntaxFailure::Kind failure_ = SyntaxFailure::Kind::Grammar;
  std::uint32_t fail_at_ = 0;
  Span fail_field_;
};

}  // namespace

std::variant<Group, SyntaxFailure> parse_syntax(std::string_view text, const Forgiving* forgiving) {
  if (!is_valid_utf8(text)) return SyntaxFailure{SyntaxFailure::Kind::InvalidUtf8, 0, {}};
  auto parsed = Parser(text, forgiving, /*last_resort=*/false).run();
  if (forgiving == nullptr) return parsed;
  const auto* failure = std::get_if<SyntaxFailure>(&parsed);
  if (failure == nullptr || failure->kind != SyntaxFailure::Kind::Grammar) return parsed;
  // Structure that still does not fit (a boost without a number, a quote inside a word): read
  // every structural character as a space. Only field values can fail then.
  auto plain = Parser(text, forgiving, /*last_resort=*/true).run();
  if (std::holds_alternative<Group>(plain)) return plain;
  if (std::get<SyntaxFailure>(plain).kind == SyntaxFailure::Kind::FieldValue) return plain;
  return parsed;
}

}  // namespace scrivel::queryparser
