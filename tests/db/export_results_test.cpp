// Export of a search's results: the CSV as Python's csv module reads it, the plain text of
// bodies, the JSON lines, and the zip of only the matches.
#include "db/export_results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/web_repr.h"
#include "db_test_util.h"
#include "input/import.h"
#include "support/subprocess.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using dbtest::json;

// Checks what the matches of a search look like once written as CSV, JSON lines or zip. The small
// tests at both ends pin helpers on fixed strings: markup to plain text, the quoting of a CSV
// field, the format chosen by a file's ending. Between them a fixture opens a database with five
// posts, and its tests export a query's matches into the same temporary directory and read them
// back by other means: Python's csv module, a JSON parser, or an import into a second database.
// The expected rows and counts rest on the posts in SetUp, so a change there reaches several
// tests.
TEST(ExportPlainText, BodiesWithoutMarkupAndWithTheirLinks) {
  struct Case {
    const char* html;
    const char* text;
  };
  // A link's address is added in angle brackets when its text does not show it: "this page" gets
  // one, while "example.com/x…", a hashtag and a mention do not. Entities are decoded in the
  // address too, so &amp; in the href comes out as &. A < that opens no tag, as in 3<4, stays.
  const Case cases[] = {
      {"plain text, unchanged", "plain text, unchanged"},
      {"<p>one</p><p>two<br>three</p>", "one\n\ntwo\nthree"},
      {"<p>a &amp; b &lt;c&gt; &#39;q&#x27; &quot;</p>", "a & b <c> 'q' \""},
      {R"(<p>see <a href="https://example.com/page?a=1&amp;b=2" rel="nofollow">this page</a>!</p>)",
       "see this page <https://example.com/page?a=1&b=2>!"},
      // Mastodon's shortened link shows its address already.
      {R"(<a href="https://example.com/a/very/long/path"><span class="invisible">https://</span><span class="ellipsis">example.com/a/very/</span><span class="invisible">long/path</span></a>)",
       "https://example.com/a/very/long/path"},
      {R"(<a href="https://example.com/x">example.com/x…</a>)", "example.com/x…"},
      {R"(<a href="https://m.example/tags/coffee" class="mention hashtag">#<span>coffee</span></a> <span class="h-card"><a href="https://m.example/@bob" class="u-url mention">@<span>bob</span></a></span>)",
       "#coffee @bob"},
      {"RT <a href=\"https://twitter.com/x/status/1\">https://twitter.com/x/status/1</a>", "RT https://twitter.com/x/status/1"},
      {"a < b and 3<4", "a < b and 3<4"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_plain_text(c.html), c.text) << c.html;
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(csv_field("plain"), "plain");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  // Inner quotes are doubled and the whole field is wrapped, so the two quotes around hi become
  // four, plus one at each end.
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
  // A lone carriage return needs quotes as much as a line feed does, since a reader may take it
  // for the end of a row.
  EXPECT_EQ(csv_field("cr\r"), "\"cr\r\"");
  // The byte 0xFF cannot occur in UTF-8; it is replaced by U+FFFD, whose encoding is EF BF BD, and
  // the field needs no quotes for that.
  EXPECT_EQ(csv_field("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

class ExportResultsTest : public testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(dbtest::open_db(tmp_.path() / "db"));
    // Three posts contain kettle (notes 2 and 3 and the tweet), note 1 contains said, and note 4
    // has neither, so a query that lets it through is noticed. The texts carry what is hard on
    // CSV: quotes, a comma, a line break, an entity, wide characters and joined emoji.
    dbtest::add_posts(*db_, {
        dbtest::note(1, "2022-01-01T00:00:00Z", R"(He said "hi", then left &amp; came back<br>second line)"),
        dbtest::note(2, "2022-01-02T00:00:00Z", "漢字かな交じり文 with kettle, and 🎉👩‍👩‍👧 emoji"),
        dbtest::note(3, "2022-01-03T00:00:00Z", R"(kettle <a href="https://example.com/k">link</a>)",
                     {"/media_attachments/files/3/a.png"}),
        dbtest::make_post(SourceType::twitter,
                          dbtest::tweet("10", "Mon Jan 03 08:00:00 +0000 2022", "kettle tweet", {}, "me")),
        dbtest::note(4, "2022-01-04T00:00:00Z", "not matching"),
    });
  }

  // The CSV as Python's csv module reads it (the file opened as UTF-8 with its BOM removed).
  json python_rows(const fs::path& csv) {
    test::ProcessOptions o;
    // strict=True makes the reader raise an error on malformed CSV instead of guessing, and
    // newline='' leaves line breaks inside quoted fields alone. The rows come back as JSON on
    // standard output.
    o.args = {"/usr/bin/python3", "-c",
              "import csv, json, sys\n"
              "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
              "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
              csv.string()};
    auto r = test::run_process(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // With exceptions turned off, bad output becomes a discarded value that is not an array, so
    // the callers' is_array() check fails and prints the CSV.
    return json::parse(r.out, nullptr, false);
  }

  // Declared before db_ so that it is destroyed after it: the database is closed while its
  // directory is still there.
  test::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(ExportResultsTest, CsvReadsBackInPython) {
  const fs::path csv = tmp_.path() / "out.csv";
  ExportStats stats;
  ASSERT_TRUE(cli_export_results(*db_, {"kettle OR said", std::nullopt}, ResultsFormat::csv, csv, &stats).ok());
  EXPECT_EQ(stats.posts, 4u);
  // rfind with position 0 tests for a prefix: the file has to begin with the byte order mark and,
  // right behind it, the first column's unquoted name.
  EXPECT_EQ(dbtest::read_file(csv).rfind("\xEF\xBB\xBFtime,", 0), 0u);
  const json rows = python_rows(csv);
  ASSERT_TRUE(rows.is_array()) << dbtest::read_file(csv);
  // The header and the four matches.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], json::parse(R"(["time","source","url","author","item_type","privacy","flags","text",
                                     "attachment_count","attachment_descriptions"])"));
  // Newest first.
  EXPECT_EQ(rows[1][0], "2022-01-03T08:00:00+00:00");
  EXPECT_EQ(rows[1][1], "twitter");
  EXPECT_EQ(rows[1][3], "me");
  EXPECT_EQ(rows[1][7], "kettle tweet");
  // Note 3 is from midnight and the tweet from 08:00 of the same day, so the tweet comes first.
  EXPECT_EQ(rows[2][2], "https://example.social/@me/3");
  EXPECT_EQ(rows[2][7], "kettle link <https://example.com/k>");
  // CSV has no types, so the count comes back as text.
  EXPECT_EQ(rows[2][8], "1");
  EXPECT_EQ(rows[2][9], "picture /media_attachments/files/3/a.png");
  EXPECT_EQ(rows[3][7], "漢字かな交じり文 with kettle, and 🎉👩‍👩‍👧 emoji");
  // The br tag became a real line break inside a quoted field, and the quotes doubled in the file
  // read back as single ones.
  EXPECT_EQ(rows[4][7], "He said \"hi\", then left & came back\nsecond line");
  EXPECT_EQ(rows[4][4], "post");
  EXPECT_EQ(rows[4][5], "public");
  EXPECT_EQ(rows[4][8], "0");
}

// A date alone is written without a clock, an unknown time not at all (its value is only a
// placeholder); the unknown one comes after the dated ones.
TEST_F(ExportResultsTest, CsvTimesSayOnlyWhatIsKnown) {
  dbtest::add_posts(*db_, {
      dbtest::make_post(SourceType::twitter, dbtest::tweet("1606438510", "Fri Apr 24 00:00:00 +0000 2009", "teapot of old")),
      dbtest::make_post(SourceType::twitter, json{{"like", {{"tweetId", "20"}, {"fullText", "teapot liked"}}}}),
  });
  const fs::path csv = tmp_.path() / "times.csv";
  // ItemKind::all takes in the like along with the post.
  ASSERT_TRUE(cli_export_results(*db_, {"teapot", ItemKind::all}, ResultsFormat::csv, csv).ok());
  const json rows = python_rows(csv);
  ASSERT_TRUE(rows.is_array()) << dbtest::read_file(csv);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "2009-04-24");
  EXPECT_EQ(rows[1][4], "post");
  EXPECT_EQ(rows[2][0], "");
  EXPECT_EQ(rows[2][4], "like");
}

TEST_F(ExportResultsTest, JsonLinesHoldTheWebRepresentationOfEachMatch) {
  const fs::path out = tmp_.path() / "out.jsonl";
  ASSERT_TRUE(cli_export_results(*db_, {"kettle", std::nullopt, /*oldest_first=*/true}, ResultsFormat::jsonl, out).ok());
  const std::string text = dbtest::read_file(out);
  std::vector<std::string> urls;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Requires a newline behind the last line too. Stopping here also matters for the loop: npos +
    // 1 wraps to 0, and the search would start over from the top.
    ASSERT_NE(end, std::string::npos);
    auto line = json::parse(text.substr(start, end - start), nullptr, false);
    ASSERT_TRUE(line.is_object());
    EXPECT_TRUE(line.contains("source"));
    urls.push_back(line["url"]);
    start = end + 1;
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.social/@me/2", "https://example.social/@me/3",
                                            "https://twitter.com/@me/statuses/10"}));
  // The same line as the search route shows.
  auto found = db_->search("kettle", 0, 10, SearchOrder::Oldest);
  ASSERT_TRUE(found.ok());
  // Compared as text, so the order of keys and the spacing have to agree as well as the values.
  EXPECT_EQ(text.substr(0, text.find('\n')), web_repr_text(found->posts[0]));
}

TEST_F(ExportResultsTest, ZipOfTheMatchesRestoresOnlyThem) {
  const fs::path zip = tmp_.path() / "out.zip";
  ExportStats stats;
  // In a query the name mastodon selects the activitystreams posts, which leaves two of the three
  // kettle matches and drops the tweet.
  ASSERT_TRUE(cli_export_results(*db_, {"kettle source_type:mastodon", std::nullopt}, ResultsFormat::zip, zip, &stats).ok());
  EXPECT_EQ(stats.posts, 2u);
  // A new database of its own, so whatever is found in it came out of the zip.
  Database restored = dbtest::open_db(tmp_.path() / "restored");
  ASSERT_TRUE(input::file_import(restored, zip, nullptr).ok());
  // The empty query with ItemKind::all lists the whole database, which would show a post that
  // should not have been exported.
  auto all = restored.search("", 0, 10, SearchOrder::Newest, ItemKind::all);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(dbtest::urls_of(*all), (std::vector<std::string>{"https://example.social/@me/3", "https://example.social/@me/2"}));
}

TEST(ResultsFormat, ByTheFilesEnding) {
  // Upper and lower case are the same here, but the ending has to match whole: .json is not taken
  // for .jsonl, and a name without an ending gives no format.
  EXPECT_EQ(results_format_of("a/b.CSV"), ResultsFormat::csv);
  EXPECT_EQ(results_format_of("b.jsonl"), ResultsFormat::jsonl);
  EXPECT_EQ(results_format_of("b.zip"), ResultsFormat::zip);
  EXPECT_EQ(results_format_of("b.json"), std::nullopt);
  EXPECT_EQ(results_format_of("b"), std::nullopt);
}

}  // namespace
}  // namespace korvane::db
