// Crash safety: a writer process killed at a random moment leaves the last commit readable and
// the writer lock free; an index written by one process opens in the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "scrivel/scrivel.h"
#include "support/post_schema.h"
#include "support/temp_dir.h"

namespace scrivel {
namespace {

constexpr int kBatch = 200;

// Runs in the child: commits batch after batch, reporting each committed batch number.
[[noreturn]] void commit_forever(const std::filesystem::path& dir, int report_fd) {
  testing::PostFields f;
  testing::post_schema(&f);
  auto index = Index::open(*Directory::open(dir));
  if (!index.ok()) _exit(2);
  auto w = index->writer(2, 32'000'000);
  if (!w.ok()) _exit(3);
  for (int batch = 1;; ++batch) {
    for (int i = 0; i < kBatch; ++i) {
      int n = batch * kBatch + i;
      if (!w->add_document(testing::post(f, n, "crash test body " + std::to_string(n), n)).ok()) _exit(4);
    }
    if (!w->commit().ok()) _exit(5);
    if (::write(report_fd, &batch, sizeof batch) != sizeof batch) _exit(6);
  }
}

TEST(Crash, KilledWriterLeavesLastCommitAndFreeLock) {
  testing::TempDir dir;
  ASSERT_TRUE(Index::create(*Directory::open(dir.path()), testing::post_schema()).ok());
  std::uint32_t seed = std::random_device()();
  std::cout << "seed " << seed << "\n";
  std::mt19937 rng(seed);
  int rounds = std::getenv("KOR_LONG_TESTS") ? 10 : 2;
  int committed_before = 0;  // batches of earlier rounds
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      commit_forever(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    int last = 0, wanted = 1 + static_cast<int>(rng() % 3);
    while (last < wanted) ASSERT_EQ(::read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    ::usleep(static_cast<useconds_t>(rng() % 40'000));  // somewhere inside the next batch or commit
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    int more;
    while (::read(fds[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more)) last = more;
    ::close(fds[0]);

    auto index = Index::open(*Directory::open(dir.path()));
    ASSERT_TRUE(index.ok()) << index.error().message();
    auto reader = index->reader();
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    std::uint64_t docs = *reader->searcher().search(all_query(), Count());
    // Every reported commit is there; a commit that finished just before the kill may be too.
    std::uint64_t low = static_cast<std::uint64_t>(committed_before + last) * kBatch;
    EXPECT_TRUE(docs == low || docs == low + kBatch) << docs << " documents, " << low << " expected";
    committed_before = static_cast<int>(docs / kBatch);
    // The lock of the dead writer is free, and the new writer can commit.
    auto w = index->writer(1, 16'000'000);
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_TRUE(w->commit().ok());
  }
  // Leftover files of the killed writers were collected when the next writer opened.
  auto index = Index::open(*Directory::open(dir.path()));
  auto reader = index->reader();
  std::size_t segment_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".idx") ++segment_files;
  }
  EXPECT_EQ(segment_files, reader->searcher().segment_readers().size());
}

TEST(Crash, IndexWrittenByOneProcessOpensInTheNext) {
  testing::TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing::PostFields f;
    auto index = Index::create(*Directory::open(dir.path()), testing::post_schema(&f));
    if (!index.ok()) _exit(2);
    auto w = index->writer(1, 16'000'000);
    for (int n = 0; n < 100; ++n) {
      if (!w->add_document(testing::post(f, n, n % 2 ? "odd" : "even", n)).ok()) _exit(3);
    }
    _exit(w->commit().ok() && std::move(*w).wait_merging_threads().ok() ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto index = Index::open(*Directory::open(dir.path()));
  ASSERT_TRUE(index.ok());
  Field body = *index->schema().get_field("body");
  Searcher s = index->reader()->searcher();
  EXPECT_EQ(*s.search(TermQuery{body, std::string("odd")}, Count()), 50u);
  auto top = s.search(TermQuery{body, std::string("even")}, TopDocs::with_limit(1).order_by_u64_field("timeu"));
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(s.doc(top->front().address)->first_text(*index->schema().get_field("url")), "https://example.org/98");
}

}  // namespace
}  // namespace scrivel
