// Micro-benchmarks of the query parser: typical queries of the post database, and longer ones.
#include <benchmark/benchmark.h>

#include <string>

#include "scrivel/query_parser.h"

namespace {

using namespace scrivel;

// Both benchmarks build their parser here, before the timed loop, so the schema work is not part
// of the result. The schema holds each field that kQueries names, such as timef and flags; without
// one of them that query would no longer measure the same parse.
QueryParser post_parser() {
  SchemaBuilder b;
  for (const char* name : {"id", "url", "author"}) b.add_text_field(name, string_options());
  for (const char* name : {"summary", "body"}) b.add_text_field(name, text_options());
  b.add_date_field("time", indexed_options());
  b.add_f64_field("timef", indexed_options());
  b.add_u64_field("timeu", indexed_options().set_fast());
  b.add_u64_field("attachment_count", indexed_options().set_fast());
  for (const char* name : {"attachment_types", "attachments"}) {
    b.add_text_field(name, text_options());
  }
  b.add_u64_field("item_type", indexed_options());
  b.add_u64_field("source_type", indexed_options().set_fast());
  b.add_text_field("privacy", string_options());
  for (const char* name : {"flags", "source"}) b.add_text_field(name, text_options());
  // A word without a field name is looked up in these five fields, so "hello" stands for a clause
  // in each.
  QueryParser parser(std::move(b).build(), AnalyzerRegistry::builtin(),
                     {"id", "url", "body", "attachments", "summary"});
  parser.set_conjunction_by_default();
  return parser;
}

// state.range(0) picks the entry, so DenseRange(0, 3) below has to change with the number of
// queries.
const char* const kQueries[] = {
    "hello world",
    "body:\"good morning\"~1 -author:bot",
    "(cats OR dogs) attachment_count:>0 timef:[20230101 TO 20231231.235959]",
    "time:[2023-01-01T00:00:00Z TO *] privacy: IN [public unlisted] flags:reply",
};

void BM_ParseTypical(benchmark::State& state) {
  const QueryParser parser = post_parser();
  const char* text = kQueries[state.range(0)];
  for (auto _ : state) {
    auto query = parser.parse(text);
    benchmark::DoNotOptimize(query);
  }
  state.SetLabel(text);
}
BENCHMARK(BM_ParseTypical)->DenseRange(0, 3);

// N juxtaposed words: cost should grow linearly.
void BM_ParseWords(benchmark::State& state) {
  const QueryParser parser = post_parser();
  std::string text;
  // For N = 3 the text is "word0 word1 word2 ", with a trailing space.
  for (int i = 0; i < state.range(0); ++i) text += "word" + std::to_string(i) + " ";
  for (auto _ : state) {
    auto query = parser.parse(text);
    benchmark::DoNotOptimize(query);
  }
  // Text length times iterations gives bytes parsed per second, which stays level across sizes if
  // the cost is linear.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWords)->RangeMultiplier(10)->Range(1, 10000);

}  // namespace

BENCHMARK_MAIN();
