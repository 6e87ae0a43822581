// Import queue, statuses and the per-entry import.
#include "state/import_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "state/changelog.h"

namespace korvane::state {
namespace {

namespace fs = std::filesystem;

TEST(ImportStatus, Texts) {
  struct Case {
    ImportStatus status;
    const char* text;
  };
  // Fractions are rounded to whole percent: 0.426 gives 42.6 and so 43%, and 0.999 gives 99.9 and
  // so 100%. An entry can therefore read 100% before it is imported.
  const Case kCases[] = {
      {ImportStatus::queued(), "queued"},
      {ImportStatus::importing(0), "0%"},
      {ImportStatus::importing(0.426f), "43%"},
      {ImportStatus::importing(0.999f), "100%"},
      {ImportStatus::importing(1), "100%"},
      {ImportStatus::imported(), "imported"},
      {ImportStatus::imported("3 items read, 2 imported"), "imported (3 items read, 2 imported)"},
      {ImportStatus::failed("no outbox"), "failed (no outbox)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.status.text(), c.text);
}

TEST(ImportQueue, NextTakesTheFirstQueuedEntryAndCopiesShareTheList) {
  ImportQueue queue;
  EXPECT_EQ(queue.next(), nullptr);
  // The entries are pushed through the copy and read through the original, which works only if
  // both refer to one list.
  ImportQueue copy = queue;
  copy.push("/a.zip", false);
  copy.push("/a.zip", false);  // no duplicate check
  copy.push("/b.zip", true);
  auto entries = queue.entries();
  ASSERT_EQ(entries.size(), 3u);

  EXPECT_EQ(queue.next(), entries[0]);
  // next() does not claim an entry; the change of status is what moves the queue on. Until then,
  // repeated calls return the same entry, as the two calls for entries[2] below show.
  entries[0]->set_status(ImportStatus::importing(0.5f));
  EXPECT_EQ(queue.next(), entries[1]);
  entries[1]->set_status(ImportStatus::failed("x"));
  EXPECT_EQ(queue.next(), entries[2]);
  EXPECT_TRUE(queue.next()->remove_after_import());
  entries[2]->set_status(ImportStatus::imported());
  EXPECT_EQ(queue.next(), nullptr) << "only finished or running entries are left";
  EXPECT_EQ(queue.entries().size(), 3u) << "finished entries stay listed";

  queue.clear();
  EXPECT_TRUE(copy.entries().empty());
  // The local vector still holds the entries after the list was emptied, so an import that is
  // running can go on using its own.
  EXPECT_EQ(entries[0]->status().text(), "50%") << "a held entry outlives the clear";
}

// Records the entry's status text whenever the fake import reports progress.
std::vector<std::string> statuses_for(ImportQueueEntry& entry, const std::vector<float>& steps) {
  // The result has one text more than there are steps: the status on entry to the import, then one
  // after each progress call. The final status is set after the callback returns, so callers check
  // it on the entry itself.
  std::vector<std::string> seen;
  run_entry(entry, [&](const fs::path&, const ProgressFn& progress) -> Result<void> {
    seen.push_back(entry.status().text());
    for (float p : steps) {
      progress(p);
      seen.push_back(entry.status().text());
    }
    return ok();
  });
  return seen;
}

TEST(RunEntry, ThinsProgressToSteps) {
  ImportQueueEntry entry("/x.zip", false);
  auto seen = statuses_for(entry, {0.005f, 0.012f, 0.02f, 0.023f});
  // The texts fit a step of 0.01 measured from the last value shown. 0.005 is too small, 0.012
  // shows 1%, 0.02 is only 0.008 further and changes nothing, and 0.023 is 0.011 past 0.012 and
  // shows 2%.
  EXPECT_EQ(seen, (std::vector<std::string>{"0%", "0%", "1%", "1%", "2%"}));
  EXPECT_EQ(entry.status().text(), "imported");
}

class RunEntryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-run-entry-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The content is not a real archive, which is enough because the tests replace the import with a
  // lambda. A second call with the same name writes the file again.
  fs::path make_file(const char* name) {
    auto path = dir_ / name;
    std::ofstream(path) << "archive";
    return path;
  }
  fs::path dir_;
};

TEST_F(RunEntryFiles, UploadedCopyIsRemovedAfterSuccessAndFailure) {
  // The file is created anew in each round, since the previous round is expected to have removed
  // it.
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    auto path = make_file("upload.zip");
    ImportQueueEntry entry(path.string(), true);
    run_entry(entry, [&](const fs::path& p, const ProgressFn&) -> Result<void> {
      EXPECT_EQ(p, path);
      EXPECT_TRUE(fs::exists(p)) << "removed only after the import";
      if (succeed) return ok();
      return Error("zip: not an archive").context("open archive");
    });
    EXPECT_FALSE(fs::exists(path));
    // The status shows the outer context "open archive" and not the inner zip error.
    EXPECT_EQ(entry.status().text(), succeed ? "imported" : "failed (open archive)");
  }
}

TEST_F(RunEntryFiles, PathTypedByTheUserIsKept) {
  auto path = make_file("mine.zip");
  // With the flag false the file must survive, and a failed import is the case where losing it
  // would hurt the user most.
  ImportQueueEntry entry(path.string(), false);
  run_entry(entry, [](const fs::path&, const ProgressFn&) -> Result<void> { return Error("bad"); });
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(entry.status().text(), "failed (bad)");
}

TEST_F(RunEntryFiles, MissingUploadIsOnlyLogged) {
  // The file never exists and the fake import does not open it, so only the removal afterwards can
  // fail. That must not turn a successful import into a failed one.
  ImportQueueEntry entry((dir_ / "gone.zip").string(), true);
  run_entry(entry, [](const fs::path&, const ProgressFn&) -> Result<void> { return ok(); });
  EXPECT_EQ(entry.status().text(), "imported");
}

TEST(Changelog, RendersToHtmlWithItsStructure) {
  auto md = changelog_markdown();
  // This pins the very top of the changelog, so adding a newer release above v0.17 means updating
  // this text too.
  EXPECT_TRUE(md.starts_with("# Changelog\n\n**Warning: before 1.0, database may be lost after an update.**\n\n"
                             "## v0.17 - 2026-04-11\n"
                             "- (!) this release breaks db compatibility; it will ask you to erase it on start\n"));
  auto html = changelog_html();
  EXPECT_TRUE(html.starts_with("<h1>Changelog</h1>")) << html.substr(0, 40);
  // A heading from much further down shows that the conversion went past the first section.
  EXPECT_NE(html.find("<h2>v0.10 - 2020-12-22</h2>"), std::string::npos);
  EXPECT_NE(html.find("<br />"), std::string::npos) << "the two-space hard break";
  EXPECT_NE(html.find("<code>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace korvane::state
