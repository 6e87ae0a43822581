// A child process writes and persists; it is killed at random moments and the store reopened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "support/test_dir.h"

namespace varnel {
namespace {

std::string key_for(std::uint64_t i) { return "https://example.social/p/" + std::to_string(1'000'000 + i); }
std::string value_for(std::uint64_t i) {
  std::string v = "{\"n\":" + std::to_string(i) + ",\"text\":\"";
  // Some values are long enough for the journal to compress them.
  std::size_t len = (i % 13 == 0) ? 6000 : 300 + i % 500;
  while (v.size() < len) v += static_cast<char>('a' + (i + v.size()) % 23);
  return v + "\"}";
}

KeyspaceOptions crash_options() {
  KeyspaceOptions o;
  o.max_memtable_size = 256 * 1024;  // many flushes and compactions while being killed
  o.leveled_target_size = 256 * 1024;
  o.leveled_l0_threshold = 3;
  return o;
}

// Writes numbered entries from `start`, persisting every few; reports each persisted count.
[[noreturn]] void child(const std::string& path, std::uint64_t start, int fd, unsigned seed) {
  auto db = Database::open(Config(path));
  if (!db.ok()) _exit(3);
  auto ks = db->keyspace("posts", crash_options);
  if (!ks.ok()) _exit(4);
  std::mt19937 rng(seed);
  // Tell the parent the store is open; killing it is only interesting from here on.
  if (write(fd, &start, sizeof start) != sizeof start) _exit(7);
  for (std::uint64_t i = start;; ++i) {
    if (!ks->insert(key_for(i), value_for(i)).ok()) _exit(5);
    if (rng() % 8 == 0) {
      if (!db->persist(PersistMode::SyncAll).ok()) _exit(6);
      std::uint64_t done = i + 1;
      if (write(fd, &done, sizeof done) != sizeof done) _exit(7);
    }
  }
}

TEST(Crash, KilledWriterLosesNothingPersistedAndLeavesNothingHalfWritten) {
  test::TempDir dir;
  const int rounds = test::long_tests() ? 100 : 4;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::printf("crash test seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uint64_t acknowledged = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    // What is in the store now is where the child starts.
    std::uint64_t start = 0;
    {
      auto db = test::open_ok(Config(dir.path()));
      auto ks = test::keyspace_ok(db, "posts", crash_options());
      auto it = ks.iter();
      for (; it.valid(); it.next(), ++start) {
        ASSERT_EQ(it.key(), key_for(start));
        ASSERT_EQ(it.value(), value_for(start));
      }
      ASSERT_TRUE(it.status().ok()) << it.status().error().to_string();
      ASSERT_GE(start, acknowledged);
      for (std::uint64_t i = 0; i < start; i += 101)
        ASSERT_EQ(ks.get(key_for(i)).value(), value_for(i));
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(dir.path(), start, fds[1], rng());
    }
    close(fds[1]);
    std::uint64_t ready;
    ASSERT_EQ(read(fds[0], &ready, sizeof ready), static_cast<ssize_t>(sizeof ready));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    std::uint64_t done;
    while (read(fds[0], &done, sizeof done) == sizeof done) acknowledged = std::max(acknowledged, done);
    close(fds[0]);
  }
  // The final check of the loop's head, once more.
  auto db = test::open_ok(Config(dir.path()));
  auto ks = test::keyspace_ok(db, "posts", crash_options());
  std::uint64_t n = 0;
  for (auto it = ks.iter(); it.valid(); it.next(), ++n) ASSERT_EQ(it.key(), key_for(n));
  EXPECT_GE(n, acknowledged);
  std::printf("crash test: %d rounds, %llu entries, %llu acknowledged\n", rounds,
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(acknowledged));
}

}  // namespace
}  // namespace varnel
