// Compact rendering of the query syntax tree for tests and debugging.
#include <charconv>

#include "queryparser/syntax.h"

namespace scrivel::queryparser {
namespace {

bool needs_escape_in_word(char c) {
  switch (c) {
    case '^': case '`': case ':': case '{': case '}': case '"': case '\'': case '[':
    case ']': case '(': case ')': case '\\': case ' ': case '\t': case '\n':
      return true;
    default:
      return false;
  }
}

void append_word(std::string& out, const std::string& word) {
  for (char c : word) {
    if (needs_escape_in_word(c)) out += '\\';
    out += c;
  }
}

void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void append_bound_text(std::string& out, const std::string& text) {
  bool plain = !text.empty() && text != "*";
  for (char c : text) {
    if (c == ' ' || c == '"' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' ||
        c == '}') {
      plain = false;
    }
  }
  if (plain) {
    out += text;
  } else {
    append_quoted(out, text);
  }
}

void append_leaf(std::string& out, const Leaf& leaf) {
  if (const auto* literal = std::get_if<Literal>(&leaf)) {
    if (literal->field) {
      append_word(out, *literal->field);
      out += ':';
    }
    if (!literal->phrase) {
      append_word(out, literal->text);
      return;
    }
    append_quoted(out, literal->text);
    if (literal->slop) out += '~' + std::to_string(*literal->slop);
    if (literal->prefix) out += '*';
  } else if (const auto* range = std::get_if<Range>(&leaf)) {
    append_word(out, range->field);
    out += ':';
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
    append_word(out, set->field);
    out += ": IN [";
    for (std::size_t i = 0; i < set->terms.size(); ++i) {
      if (i) out += ' ';
      append_quoted(out, set->terms[i]);
    }
    out += ']';
  } else if (std::holds_alternative<All>(leaf)) {
    out += '*';
  } else {
    append_word(out, std::get<Exists>(leaf).field);
    out += ":*";
  }
}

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
    out += '(';
    append_group(out, *std::get<std::unique_ptr<Group>>(clause.body));
    out += ')';
  }
  if (clause.boost) {
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, *clause.boost);
    out += '^';
    out.append(buf, result.ptr);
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
