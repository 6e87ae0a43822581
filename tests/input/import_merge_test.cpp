// Real archives imported over each other: a poorer copy never wins, a richer or newer one does,
// and the same archive again changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/web_repr.h"
#include "input/import.h"
#include "support/archive_gen.h"
#include "support/temp_dir.h"
#include "../db/db_test_util.h"

namespace korvane::input {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kFixtures = KOR_FIXTURES_DIR;

std::string import_into(db::Database& db, const fs::path& archive) {
  std::string summary;
  auto imported = file_import(db, archive, nullptr, &summary);
  EXPECT_TRUE(imported.ok()) << archive << ": " << (imported.ok() ? "" : imported.error().full());
  return summary;
}

// Every item as the web shows it, sorted.
std::vector<std::string> shown(db::Database& db) {
  auto found = db.search("", 0, 1'000'000, db::SearchOrder::Newest, db::ItemKind::all);
  EXPECT_TRUE(found.ok());
  std::vector<std::string> out;
  if (!found.ok()) return out;
  for (const auto& post : found->posts) out.push_back(db::web_repr_text(post));
  std::sort(out.begin(), out.end());
  return out;
}

std::uint32_t total(db::Database& db, const std::string& query) {
  auto found = db.search(query, 0, 1);
  EXPECT_TRUE(found.ok()) << query;
  return found.ok() ? found->total : 0;
}

class ImportMergeTest : public ::testing::Test {
 protected:
  db::Database open(const std::string& name) { return dbtest::open_db(tmp_.path() / name); }
  test::TempDir tmp_;
};

// The CSV export and the full (grailbird) export of one account, in either order, end as the
// full export alone: every row is replaced by its tweet, or kept out when it comes second.
TEST_F(ImportMergeTest, CsvAndFullTwitterArchiveInEitherOrderKeepTheFullOne) {
  const fs::path csv = kFixtures / "twitter-06b-csv.zip";
  const fs::path full = kFixtures / "twitter-06b-grailbird.zip";
  std::vector<std::string> full_alone;
  {
    db::Database db = open("full");
    import_into(db, full);
    full_alone = shown(db);
  }
  ASSERT_EQ(full_alone.size(), 14068u);
  {
    db::Database db = open("csv-then-full");
    EXPECT_THAT(import_into(db, csv), HasSubstr("14068 items read, 14068 new, 0 updated, 0 unchanged"));
    EXPECT_THAT(import_into(db, full), HasSubstr("14068 items read, 0 new, 14068 updated, 0 unchanged"));
    EXPECT_EQ(total(db, "author:06b"), 14068u);
    EXPECT_EQ(shown(db), full_alone);
    // Once more: nothing changes.
    EXPECT_THAT(import_into(db, full), HasSubstr("14068 items read, 0 new, 0 updated, 14068 unchanged"));
  }
  {
    db::Database db = open("full-then-csv");
    import_into(db, full);
    EXPECT_THAT(import_into(db, csv), HasSubstr("14068 items read, 0 new, 0 updated, 14068 unchanged"));
    EXPECT_EQ(shown(db), full_alone);
  }
}

// The Mastodon export, then a newer one of the same account in which one post was edited,
// then the older one again: the edit is kept, everything else unchanged.
TEST_F(ImportMergeTest, NewerMastodonExportWithAnEditReplacesThatPostOnly) {
  const fs::path older = kFixtures / "mastodon-dealingwith.zip";
  const fs::path newer = tmp_.path() / "mastodon-dealingwith-newer.zip";
  // The newer export: the same entries, with the first note of the outbox edited.
  std::vector<testsupport::ArchiveEntry> entries;
  std::string edited_url;
  {
    int err = 0;
    zip_t* zip = zip_open(older.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(zip, nullptr);
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(zip, i, 0, &st);
      std::string name = st.name;
      if (name.ends_with("/")) continue;
      std::string data(st.size, '\0');
      zip_file_t* file = zip_fopen_index(zip, i, 0);
      ASSERT_EQ(zip_fread(file, data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(file);
      if (name.ends_with("outbox.json")) {
        auto outbox = nlohmann::ordered_json::parse(data);
        for (auto& item : outbox["orderedItems"]) {
          if (item["type"] != "Create" || !item["object"].is_object()) continue;
          item["object"]["content"] = "<p>edited afterwards: zanzibarquux</p>";
          item["object"]["updated"] = "2030-01-01T00:00:00Z";
          edited_url = item["object"]["url"];
          break;
        }
        data = outbox.dump();
      }
      entries.push_back(testsupport::file_entry(name, std::move(data)));
    }
    zip_close(zip);
  }
  ASSERT_FALSE(edited_url.empty());
  ASSERT_TRUE(testsupport::write_archive(newer, testsupport::Container::Zip, entries).ok());

  db::Database db = open("db");
  const std::string first = import_into(db, older);
  const auto before = shown(db);
  EXPECT_EQ(total(db, "zanzibarquux"), 0u);
  const std::string second = import_into(db, newer);
  EXPECT_THAT(second, HasSubstr(" 0 new, 1 updated, "));
  EXPECT_THAT(second, HasSubstr("likes: 1115 read, 0 new, 0 updated, 1115 unchanged"));
  auto found = db.search("zanzibarquux", 0, 5);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->total, 1u);
  EXPECT_EQ(found->posts[0].url, edited_url);
  EXPECT_EQ(shown(db).size(), before.size());
  // The older export again: the edit stays.
  EXPECT_THAT(import_into(db, older), HasSubstr(" 0 new, 0 updated, "));
  EXPECT_EQ(total(db, "zanzibarquux"), 1u);
}

}  // namespace
}  // namespace korvane::input
