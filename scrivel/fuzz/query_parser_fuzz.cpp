// Fuzz target for the query parser: any bytes give a query or a clean error.
//
// Beyond not crashing, hanging or leaking, it checks two properties: error
// texts are valid UTF-8 (they reach JSON answers), and the syntax tree
// renders as query text that parses back to the same tree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "queryparser/syntax.h"
#include "queryparser/utf8.h"
#include "scrivel/query_parser.h"

namespace {

namespace qp = scrivel::queryparser;

// The post database's fields, and a few that lead to the rarer errors.
scrivel::QueryParser make_parser() {
  using namespace scrivel;
  SchemaBuilder b;
  for (const char* name : {"id", "url", "author", "privacy"}) b.add_text_field(name, string_options());
  for (const char* name : {"summary", "body", "attachment_types", "attachments", "flags", "source"}) {
    b.add_text_field(name, text_options());
  }
  b.add_date_field("time", indexed_options());
  b.add_f64_field("timef", indexed_options());
  for (const char* name : {"timeu", "attachment_count", "item_type", "source_type"}) {
    b.add_u64_field(name, indexed_options().set_fast());
  }
  b.add_u64_field("unindexed", NumericOptions{});
  b.add_text_field("nopos", TextOptions{TextIndexing{"default", IndexRecordOption::WithFreqs}});
  b.add_text_field("badtok", TextOptions{TextIndexing{"nosuch", IndexRecordOption::Basic}});
  QueryParser parser(std::move(b).build(), AnalyzerRegistry::builtin(),
                     {"id", "url", "body", "attachments", "summary"});
  parser.set_conjunction_by_default();
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const scrivel::QueryParser parser = make_parser();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto result = parser.parse(text);
  if (!result.ok()) {
    const std::string& message = result.error().message();
    if (message.empty() || !qp::is_valid_utf8(message)) __builtin_trap();
  }

  auto tree = qp::parse_syntax(text);
  if (const auto* group = std::get_if<qp::Group>(&tree)) {
    const std::string rendered = qp::to_debug_string(*group);
    auto again = qp::parse_syntax(rendered);
    if (const auto* failure = std::get_if<qp::SyntaxFailure>(&again)) {
      // AND and OR chains gain parentheses when rendered, which may pass the limit.
      if (failure->kind != qp::SyntaxFailure::Kind::TooDeep) __builtin_trap();
    } else if (qp::to_debug_string(std::get<qp::Group>(again)) != rendered) {
      __builtin_trap();
    }
  }
  return 0;
}
