// Search: query parsing, ranked pages, stored posts and attachments.
#include "db/search.h"

#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "common/log.h"
#include "db/database_internal.h"
#include "db/highlight.h"
#include "db/lookup.h"
#include "db/schema.h"
#include "db/search_word_forms.h"
#include "db/time_order.h"

namespace korvane::db {

namespace {

// The languages of the index's posts, and English, which a query's words are stemmed in.
std::vector<std::string> index_languages(const Result<scrivel::Searcher>& searcher) {
  std::vector<std::string> languages{"en"};
  if (!searcher) return languages;
  auto terms = searcher->term_frequencies(field::lang);
  if (!terms) return languages;
  for (auto& term : *terms) {
    if (term.term != "en") languages.push_back(std::move(term.term));
  }
  return languages;
}

// The terms a fuzzy word ("cofee~1") stands for at most, the most frequent.
constexpr std::size_t kFuzzyTerms = 64;

// Searches with this many matches or more get no "did you mean".
constexpr std::uint64_t kSuggestBelow = 100;

// The score weight of a word's other forms: below the word as written, which also matches its
// own stem and so ranks first.
constexpr float kWordFormsWeight = 0.5f;

}  // namespace

Result<scrivel::Query> Database::parse_query(std::string_view query) const {
  if (query.empty()) return scrivel::all_query();
  std::vector<std::uint32_t> origin;
  const std::string text = rewrite_query(query, &origin);
  const Result<scrivel::Searcher> snapshot = current_searcher(*impl_);
  scrivel::QueryParser parser(impl_->index.schema(), impl_->index.analyzers(),
                              {"id", "url", "body", "attachments", "summary", "liked"});
  parser.set_conjunction_by_default();
  parser.set_sigil_field('#', "tag");
  parser.set_sigil_field('@', "mention");
  parser.set_forgiving();
  parser.set_date_words_field("time");
  parser.set_word_forms({{"summary", "summary_stem"}, {"body", "body_stem"}, {"attachments", "attachments_stem"}},
                        [languages = index_languages(snapshot)](std::string_view term) {
                          return stem_forms(term, languages);
                        },
                        kWordFormsWeight);
  if (snapshot) {
    parser.set_similar_terms([&snapshot](scrivel::Field field, std::string_view term, std::uint32_t edits) {
      std::vector<std::string> out;
      auto near = snapshot->similar_terms(field, term, edits, /*same_start=*/false, kFuzzyTerms);
      if (near) {
        for (auto& t : *near) out.push_back(std::move(t.term));
      }
      return out;
    });
  }
  scrivel::QueryProblem problem;
  auto parsed = parser.parse(text, &problem);
  if (!parsed) {
    // Back to the offsets of what the user typed.
    problem.from = origin[std::min<std::size_t>(problem.from, origin.size() - 1)];
    problem.to = std::max(problem.from, origin[std::min<std::size_t>(problem.to, origin.size() - 1)]);
    return Error(query_error_text(query, problem, parsed.error().message()));
  }
  return std::move(parsed).value();
}

namespace {

// Whether some part of the query asks for values of `field`. An excluded clause does not ask:
// `-item_type:boost` still means the user's own posts without the boosts.
bool asks_for_field(const scrivel::Query& query, scrivel::Field field) {
  return std::visit(
      [&](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, scrivel::BooleanQuery>) {
          for (const auto& clause : node.clauses) {
            if (clause.occur != scrivel::Occur::MustNot && asks_for_field(clause.query, field)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, scrivel::BoostQuery>) {
          return asks_for_field(node.query, field);
        } else if constexpr (requires { node.field; }) {
          return node.field == field;
        } else {
          return false;
        }
      },
      query.node().v);
}

std::vector<scrivel::Value> item_type_values(ItemKind kind) {
  auto code = [](ItemType t) { return scrivel::Value(static_cast<std::uint64_t>(t)); };
  switch (kind) {
    case ItemKind::posts: return {code(ItemType::post), code(ItemType::boost)};
    case ItemKind::likes: return {code(ItemType::like)};
    case ItemKind::bookmarks: return {code(ItemType::bookmark)};
    case ItemKind::all: break;
  }
  return {};
}

// Whether every document of the snapshot is of the given item types: a filter on them then
// keeps everything, and leaving it out spares the query a pass over nearly every document.
// Each document holds one item type, so the counts of its values add up.
bool holds_only(const scrivel::Searcher& snapshot, const std::vector<scrivel::Value>& types) {
  std::uint64_t covered = 0;
  for (const auto& type : types) {
    auto n = snapshot.search(scrivel::TermQuery{field::item_type, type}, scrivel::Count());
    if (!n) return false;  // the filtered query reports the index's trouble
    covered += *n;
  }
  return covered == snapshot.num_docs();
}

}  // namespace

Result<scrivel::Query> Database::parse_query(std::string_view query_text, std::optional<ItemKind> kind,
                                             const scrivel::Searcher* snapshot) const {
  auto query = parse_query(query_text);
  if (!query) return query;
  // Naming the liked field asks for likes and bookmarks, which alone have it.
  if (!kind) {
    kind = asks_for_field(*query, field::item_type) || names_field(query_text, "liked") ? ItemKind::all
                                                                                       : ItemKind::posts;
  }
  if (*kind == ItemKind::all) return query;
  if (snapshot != nullptr && holds_only(*snapshot, item_type_values(*kind))) return query;
  // The filter only narrows the matches: a boost of 0 keeps it out of relevance scores.
  scrivel::Query filter = scrivel::BoostQuery{scrivel::SetQuery{field::item_type, item_type_values(*kind)}, 0.0f};
  return scrivel::Query(scrivel::BooleanQuery{
      {{scrivel::Occur::Must, std::move(query).value()}, {scrivel::Occur::Must, std::move(filter)}}});
}

Result<SearchResult> Database::search(std::string_view query_text, std::uint64_t offset,
                                      std::uint64_t limit, bool by_attachments, bool ascending) {
  if (by_attachments) {
    return search(query_text, offset, limit,
                  ascending ? SearchOrder::FewestAttachments : SearchOrder::MostAttachments);
  }
  return search(query_text, offset, limit, ascending ? SearchOrder::Oldest : SearchOrder::Newest);
}

Result<SearchResult> Database::search(std::string_view query_text, std::uint64_t offset,
                                      std::uint64_t limit, SearchOrder order, std::optional<ItemKind> kind) {
  // Without terms there is no relevance: such a page comes newest first.
  if (order == SearchOrder::Relevance && query_text.empty()) order = SearchOrder::Newest;
  const bool by_attachments =
      order == SearchOrder::MostAttachments || order == SearchOrder::FewestAttachments;
  const bool ascending = order == SearchOrder::Oldest || order == SearchOrder::FewestAttachments;
  auto opened = current_searcher(*impl_);
  if (!opened) return std::move(opened).error();
  const scrivel::Searcher searcher = std::move(opened).value();
  auto query = parse_query(query_text, kind, &searcher);
  if (!query) return std::move(query).error();

  auto top = scrivel::TopDocs::with_limit(limit);
  top.and_offset(offset);
  if (order == SearchOrder::Relevance) {
    top.order_by_relevance();
  } else if (!by_attachments) {
    order_by_time(top, ascending, searcher);
  } else if (!ascending) {
    top.order_by_u64_field("attachment_count", scrivel::Order::Desc);
  } else {
    // Counts above the ceiling all score 0 and keep index order: not a plain ascending sort.
    top.custom_score([](const scrivel::SegmentReader& segment)
                         -> scrivel::Result<scrivel::TopDocs::SegmentScorer> {
      auto column = segment.fast_u64("attachment_count");
      if (!column) return std::move(column).error();
      return scrivel::TopDocs::SegmentScorer(
          [column = std::move(column).value()](scrivel::DocId doc) {
            return rank_score(0, column.first_or_zero(doc), true, true);
          });
    });
  }
  // The page and the total in one call; a query that fails, fails the page first, as before.
  auto found = searcher.search_with_count(*query, top);
  if (!found) return index_read_error(*impl_, found.error(), "failed to query");
  const std::uint64_t total = found->count;

  std::vector<scrivel::Document> docs;
  docs.reserve(found->docs.size());
  for (const auto& hit : found->docs) {
    auto doc = searcher.doc(hit.address);
    if (!doc) return index_read_error(*impl_, doc.error(), "failed to get doc");
    docs.push_back(std::move(doc).value());
  }

  const auto url_field = searcher.schema().get_field("url");
  std::optional<Highlighter> highlighter;
  if (!query_text.empty()) highlighter.emplace(*query, searcher.schema(), impl_->index.analyzers());
  SearchResult result;
  result.total = static_cast<std::uint32_t>(total);
  for (const auto& doc : docs) {
    auto url = url_field ? doc.first_text(*url_field) : std::nullopt;
    if (!url) {
      KOR_ERROR(kDbTarget, "index url field not available as str");
      ++result.unreadable;
      continue;
    }
    auto post = load_post(*this, *url);
    if (!post) {
      // One unreadable post must not hide the rest of the page; the count tells the caller.
      KOR_ERROR(kDbTarget, "error retrieving post {} from storage: {}", *url, post.error().full());
      ++result.unreadable;
      continue;
    }
    result.highlights.push_back(highlighter ? highlighter->highlight(*post) : Highlights{});
    result.posts.push_back(std::move(post).value());
  }
  // One term lookup per post: the page marks posts that open a conversation.
  auto replies = reply_counts(*this, result.posts);
  if (!replies) return std::move(replies).error();
  result.replies = std::move(replies).value();
  // A word that finds far fewer posts than a near one leaves few matches: pages with many
  // spare the dictionary walks.
  if (offset == 0 && !query_text.empty() && total < kSuggestBelow) {
    result.did_you_mean = did_you_mean(searcher, query_text);
  }
  if (result.unreadable > 0) {
    KOR_WARN(kDbTarget, "{} matching posts could not be read from the store", result.unreadable);
  }
  return result;
}

}  // namespace korvane::db
