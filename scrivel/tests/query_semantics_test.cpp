// Parsed queries run on a small index of posts: what each construct of the language matches.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "scrivel/query_parser.h"
#include "scrivel/scrivel.h"
#include "support/temp_dir.h"

namespace scrivel {
namespace {

// Takes query text through the parser and a search to the numbers of the posts found.
// SetUpTestSuite turns the rows of kPosts into documents and commits them to one index, which the
// suite shares through static pointers until TearDownTestSuite deletes it. matches() parses a
// query, searches that index and writes the hits, or the first error, as one string. The Matches
// test compares this string with the one beside each query in kCases, so a changed post can affect
// many rows of that table.
struct Post {
  int n;
  const char* body;
  const char* time;  // RFC 3339, UTC
  std::uint64_t attachment_count;
  const char* author;  // nullptr: the post has no author value
  const char* summary;
  const char* attachments;
  const char* privacy;
};

// Post n has id "n" and url "https://example.org/n".
constexpr Post kPosts[] = {
    {1, "Hello, World!", "2023-03-01T10:00:00Z", 0, "alice", "", "", "public"},
    {2, "hello there", "2022-12-31T23:59:59Z", 2, "bob", "", "", "dm"},
    {3, "world peace", "2023-06-15T08:30:00Z", 1, nullptr, "", "", "unlisted"},
    {4, "good morning everyone", "2024-01-01T00:00:00Z", 0, "alice", "", "", "public"},
    {5, "good sunny morning", "2023-12-31T23:59:58Z", 3, "carol", "", "", "public"},
    {6, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa tea", "2021-05-05T05:05:05Z", 0, "bob", "", "",
     "followers"},
    {7, "nothing to see", "2023-01-01T00:00:00Z", 1, "dave", "hello", "world picture", "public"},
};

struct Civil {
  int year, month, day, hour, minute, second;
};

// Nothing after the seconds is read, so an offset would be ignored: the times in kPosts have to be
// in UTC.
Civil civil_of(const char* rfc3339) {
  Civil c{};
  std::sscanf(rfc3339, "%4d-%2d-%2dT%2d:%2d:%2d", &c.year, &c.month, &c.day, &c.hour, &c.minute,
              &c.second);
  return c;
}

// Years are counted from March, so January and February belong to the year before and a leap day
// comes last. 2023-01-01 gives y 2022, era 5, yoe 22, doy 306 and doe 8341, hence day 19358 and
// 1672531200 seconds.
std::int64_t unix_seconds(const Civil& c) {
  // Days from 1970-01-01 by the usual era arithmetic.
  const int y = c.year - (c.month <= 2);
  // Division truncates toward zero, so this holds for y of 0 or more.
  const int era = y / 400;
  const int yoe = y - era * 400;
  // The month term is 0 for March, 31 for April and 306 for January.
  const int doy = (153 * (c.month + (c.month > 2 ? -3 : 9)) + 2) / 5 + c.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

class QuerySemantics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    SchemaBuilder b;
    const Field id = b.add_text_field("id", string_options());
    // Stored because matches() reads the post number back from the url.
    const Field url = b.add_text_field("url", string_options().set_stored());
    const Field author = b.add_text_field("author", string_options());
    const Field summary = b.add_text_field("summary", text_options());
    const Field body = b.add_text_field("body", text_options());
    const Field time = b.add_date_field("time", indexed_options());
    const Field timef = b.add_f64_field("timef", indexed_options());
    const Field timeu = b.add_u64_field("timeu", indexed_options().set_fast());
    const Field attachment_count = b.add_u64_field("attachment_count", indexed_options().set_fast());
    b.add_text_field("attachment_types", text_options());
    const Field attachments = b.add_text_field("attachments", text_options());
    const Field privacy = b.add_text_field("privacy", string_options());
    auto index = Index::create(*Directory::open(dir_->path()), std::move(b).build());
    ASSERT_TRUE(index.ok()) << index.error().message();
    index_ = new Index(std::move(*index));

    auto writer = index_->writer(1, 16'000'000);
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    for (const Post& p : kPosts) {
      const Civil c = civil_of(p.time);
      const std::uint64_t date = c.year * 10000 + c.month * 100 + c.day;
      const std::uint64_t clock = c.hour * 10000 + c.minute * 100 + c.second;
      Document d;
      d.add_text(id, std::to_string(p.n));
      d.add_text(url, "https://example.org/" + std::to_string(p.n));
      // Post 3 gets no author value, so author:* leaves it out and "-author:* *" finds it alone.
      if (p.author != nullptr) d.add_text(author, p.author);
      d.add_text(summary, p.summary);
      d.add_text(body, p.body);
      d.add_date(time, DateTime::from_unix_seconds(unix_seconds(c)));
      // Date before the decimal point, clock after it: post 5 becomes 20231231.235958, just inside
      // the range that ends at 20231231.235959.
      d.add_f64(timef, static_cast<double>(date) + static_cast<double>(clock) / 1e6);
      // The clock times 1000 fills at most nine digits, so it cannot run into the date and the
      // values sort by time.
      d.add_u64(timeu, date * 1'000'000'000 + clock * 1'000);
      d.add_u64(attachment_count, p.attachment_count);
      d.add_text(attachments, p.attachments);
      d.add_text(privacy, p.privacy);
      ASSERT_TRUE(writer->add_document(std::move(d)).ok());
    }
    ASSERT_TRUE(writer->commit().ok());
  }

  static void TearDownTestSuite() {
    // The index goes first, as its files lie in the temporary directory. After a failed setup
    // index_ may still be null, which delete accepts.
    delete index_;
    delete dir_;
  }

  // The ids of the matching posts, ascending, or the parser's error.
  static std::string matches(std::string_view text) {
    QueryParser parser(index_->schema(), index_->analyzers(),
                       {"id", "url", "body", "attachments", "summary"});
    // Words with no operator between them must all match; without this, "hello world" would not be
    // limited to posts 1 and 7.
    parser.set_conjunction_by_default();
    auto query = parser.parse(text);
    // Each stage has its own prefix, so a failure anywhere shows up as a mismatch that names the
    // stage.
    if (!query.ok()) return "error: " + query.error().message();
    auto reader = index_->reader();
    if (!reader.ok()) return "reader: " + reader.error().message();
    const Searcher searcher = reader->searcher();
    // The limit is far above the seven posts, so no hit is cut off. The order by timeu does not
    // reach the result, as the set below sorts by number.
    auto hits = searcher.search(*query, TopDocs::with_limit(100).order_by_u64_field("timeu"));
    if (!hits.ok()) return "search: " + hits.error().message();
    std::set<int> ids;
    for (const ScoredDoc& hit : *hits) {
      auto doc = searcher.doc(hit.address);
      if (!doc.ok()) return "doc: " + doc.error().message();
      const auto url = doc->first_text(index_->schema().get_field("url").value());
      ids.insert(std::stoi(std::string(url.value().substr(url->rfind('/') + 1))));
    }
    std::string out;
    for (int n : ids) out += (out.empty() ? "" : " ") + std::to_string(n);
    return out;
  }

  static testing::TempDir* dir_;
  static Index* index_;
};

testing::TempDir* QuerySemantics::dir_ = nullptr;
Index* QuerySemantics::index_ = nullptr;

struct SemanticCase {
  const char* text;
  // Must equal the whole string from matches(): ascending numbers with one space between, empty
  // for no hit.
  const char* ids;  // or the error
};

// Several rows sit on a boundary. 01:00 at +01:00 is midnight UTC, the exact time of post 7, so
// "<" leaves it out and finds 2 and 6. Curly braces exclude both ends, which drops 7 and 4, while
// the square bracket keeps 7. In "hello AND world OR peace" the AND binds tighter: 1 and 7 have
// both words, 3 has peace.
constexpr SemanticCase kCases[] = {
    // Both words, each in any default field (post 7 has them in summary and attachments).
    {"hello world", "1 7"},
    {"hello OR world", "1 2 3 7"},
    {"hello AND world OR peace", "1 3 7"},
    {"world -hello", "3"},
    {"-hello", "error: Invalid query: Only excluding terms given"},
    {"NOT hello *", "3 4 5 6"},
    // Phrases: adjacent and in order; slop allows words between.
    {"body:\"good morning\"", "4"},
    {"body:\"good morning\"~1", "4 5"},
    {"body:\"morning good\"", ""},
    {"body:\"good mor\"*", "4"},
    {"\"hello world\"", "1"},
    // The url is one raw term: a quoted address finds exactly its post.
    {"\"https://example.org/3\"", "3"},
    {"url:\"https://example.org/3\"", "3"},
    {"3", "3"},
    // Numbers, dates and ranges.
    {"attachment_count:>0", "2 3 5 7"},
    {"attachment_count:[1 TO 2]", "2 3 7"},
    {"attachment_count:{1 TO 3}", "2"},
    {"attachment_count:<=0", "1 4 6"},
    {"attachment_count:2", "2"},
    {"attachment_count:abc", "error: Expected a valid integer: 'invalid digit found in string'"},
    {"timef:[20230101 TO 20231231.235959]", "1 3 5 7"},
    {"timef:>=20240101", "4"},
    {"time:[2023-01-01T00:00:00Z TO *]", "1 3 4 5 7"},
    {"time:{2023-01-01T00:00:00Z TO 2024-01-01T00:00:00Z}", "1 3 5"},
    {"time:<2023-01-01T01:00:00+01:00", "2 6"},
    {"time:\"2023-06-15T08:30:00Z\"", "3"},
    {"time:yesterday", "error: The date field has an invalid format"},
    // Text ranges compare analysed terms in byte order.
    {"body:[p TO q]", "3"},
    {"author:[a TO bob]", "1 2 4 6"},
    // Sets, existence, everything.
    {"privacy: IN [dm unlisted]", "2 3"},
    {"attachment_count: IN [0 3]", "1 4 5 6"},
    {"author:*", "1 2 4 5 6 7"},
    {"-author:* *", "3"},
    {"*", "1 2 3 4 5 6 7"},
    // Boosts are kept but change no result.
    {"hello^2 world", "1 7"},
    {"(peace OR there)^0.5 -hello", "3"},
    // A word of 40 letters or more makes no term in the prose fields.
    {"body:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa tea", "6"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""},
    {"nosuchfield:x", "error: Field does not exist: 'nosuchfield'"},
};

TEST_F(QuerySemantics, Matches) {
  for (const auto& c : kCases) {
    // Names the query in a failure; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(matches(c.text), c.ids);
  }
}

}  // namespace
}  // namespace scrivel
