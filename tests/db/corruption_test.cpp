// Damaged files: every file kind of the store and the index flipped, truncated and deleted on a
// copy of a database, which is then opened and searched. Each run must end in the right answer
// or a clear error: never a crash, a hang or a silently wrong answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <cctype>

#include "db_test_util.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;

// How one run ended, as the child reports it.
enum Outcome : char {
  kRight = 'R',        // every search gave the expected answer
  kCleanError = 'E',   // open or a search failed with a message, or the page counted unreadable posts
  kSilentWrong = 'W',  // a search answered something else and said nothing
};

struct Query {
  const char* text;
  std::vector<std::string> urls;  // expected, in page order
};

constexpr int kPosts = 60;

std::vector<IndexedPost> sample_posts() {
  std::vector<IndexedPost> posts;
  const char* words[] = {"apple", "banana", "cherry", "damson", "elder"};
  for (int i = 1; i <= kPosts; ++i) {
    const std::string day = fmt::format("2022-{:02}-{:02}T{:02}:00:00Z", 1 + i % 12, 1 + i % 28, i % 24);
    posts.push_back(dbtest::note(i, day, fmt::format("{} post {} {}", words[i % 5], i, words[(i * 3) % 5])));
  }
  return posts;
}

// One search, with its outcome: the urls of the page, an error, or unreadable posts reported.
Outcome run_query(Database& db, const Query& q, std::string& detail) {
  auto found = db.search(q.text, 0, 1000);
  if (!found) {
    detail = found.error().message();
    return detail.empty() ? kSilentWrong : kCleanError;
  }
  const auto urls = dbtest::urls_of(*found);
  if (urls == q.urls && found->total == q.urls.size() && found->unreadable == 0) return kRight;
  // Fewer posts than matches is an answer only when the page says how many could not be read.
  if (found->unreadable > 0 && urls.size() + found->unreadable == found->total) {
    detail = fmt::format("{} unreadable", found->unreadable);
    return kCleanError;
  }
  detail = fmt::format("'{}': {} of {} posts, total {}", q.text, urls.size(), q.urls.size(), found->total);
  return kSilentWrong;
}

// Opens and searches; a search that finds the index damaged is followed by a second start, which
// must rebuild it and then answer right.
Outcome open_and_search(const fs::path& dir, const std::vector<Query>& queries, std::string& detail) {
  Outcome outcome = kRight;
  for (int start = 0; start < 2; ++start) {
    auto opened = Database::open(dir);
    if (!opened) {
      // A store that does not open is repaired, never left as a lockout: the repaired one
      // must open (its answers may miss the posts of damaged blocks).
      detail = opened.error().display();
      if (opened.error().kind() != DatabaseOpenError::Kind::Store) return kCleanError;
      auto repaired = repair_store(dir);
      if (!repaired) {
        detail += "; the repair failed: " + repaired.error().full();
        return kSilentWrong;
      }
      opened = Database::open(dir);
      if (!opened) {
        detail += "; the repaired store does not open: " + opened.error().display();
        return kSilentWrong;
      }
      outcome = kCleanError;
      if (repaired->unreadable_files + repaired->damaged_blocks > 0) {
        // What the repair could not read it reported; the rest must be searchable.
        auto found = opened.value().search("", 0, 1000);
        if (!found) {
          detail += "; the repaired store cannot be searched: " + found.error().message();
          return kSilentWrong;
        }
        return kCleanError;
      }
    }
    Database db = std::move(opened).value();
    bool marked = false;
    for (const auto& q : queries) {
      const Outcome o = run_query(db, q, detail);
      if (o == kSilentWrong) return o;
      if (o == kCleanError) outcome = kCleanError;
      marked = marked || fs::exists(dir / kRebuildMarkerName);
    }
    if (!marked) return outcome;
  }
  // Still damaged after the rebuild the first start asked for.
  detail += " (and again after the rebuild)";
  return kSilentWrong;
}

struct Damage {
  std::string file;  // relative to the database directory
  enum Kind { Delete, Truncate, Flip } kind;
  std::uint64_t at = 0;  // truncation length or flipped byte
};

std::string describe(const Damage& d) {
  switch (d.kind) {
    case Damage::Delete: return "delete " + d.file;
    case Damage::Truncate: return fmt::format("truncate {} to {}", d.file, d.at);
    case Damage::Flip: return fmt::format("flip byte {} of {}", d.at, d.file);
  }
  return {};
}

void apply(const fs::path& dir, const Damage& d) {
  const fs::path file = dir / d.file;
  switch (d.kind) {
    case Damage::Delete:
      fs::remove(file);
      break;
    case Damage::Truncate:
      fs::resize_file(file, d.at);
      break;
    case Damage::Flip: {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(d.at));
      char c = 0;
      f.read(&c, 1);
      c = static_cast<char>(c ^ 0x5a);
      f.seekp(static_cast<std::streamoff>(d.at));
      f.write(&c, 1);
      break;
    }
  }
}

// The kind of a file: its path with segment ids and numbers blanked, so that the campaign
// damages every kind without repeating itself over files of the same kind.
std::string kind_of(const std::string& rel) {
  std::string kind;
  for (std::size_t i = 0; i < rel.size();) {
    std::size_t run = i;
    while (run < rel.size() && std::isxdigit(static_cast<unsigned char>(rel[run]))) ++run;
    const bool digits = std::all_of(rel.begin() + static_cast<std::ptrdiff_t>(i), rel.begin() + static_cast<std::ptrdiff_t>(run),
                                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (run - i == 32) {
      kind += "<id>";
    } else if (run > i && digits) {
      kind += "<n>";
    } else {
      kind.append(rel, i, std::max<std::size_t>(run - i, 1));
      i += std::max<std::size_t>(run - i, 1);
      continue;
    }
    i = run;
  }
  return kind;
}

struct Tally {
  int runs = 0, clean_errors = 0, right = 0, crashes = 0, hangs = 0, silent_wrong = 0;
};

// Runs one damage in a child process, so that a crash or a hang is counted, not fatal.
void run_case(const fs::path& source, const Damage& damage, const std::vector<Query>& queries, Tally& tally,
              std::vector<std::string>& failures) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  fs::copy(source, dir, fs::copy_options::recursive);
  apply(dir, damage);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::cout << std::flush;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    log::set_filter("off");  // the outcome says enough; a damaged file logs at every read
    std::string detail;
    const char outcome = open_and_search(dir, queries, detail);
    std::string message = std::string(1, outcome) + detail;
    (void)!::write(fds[1], message.data(), message.size());
    ::close(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string message;
  // Generous: a run takes well under a second; only a loop that never ends reaches this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool hung = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hung = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    message.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (hung) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ++tally.runs;
  const std::string what = describe(damage);
  if (hung) {
    ++tally.hangs;
    failures.push_back("hang: " + what);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
    ++tally.crashes;
    failures.push_back(fmt::format("crash (status {}): {}", status, what));
  } else if (message[0] == kRight) {
    ++tally.right;
  } else if (message[0] == kCleanError) {
    ++tally.clean_errors;
  } else {
    ++tally.silent_wrong;
    failures.push_back("silent wrong answer: " + what + ": " + message.substr(1));
  }
}

TEST(Corruption, EveryFileKindFlippedTruncatedAndDeleted) {
  const bool long_run = std::getenv("KOR_LONG_TESTS") != nullptr;
  test::TempDir tmp;
  const fs::path source = tmp.path() / "source";
  std::vector<Query> queries = {{"", {}}, {"banana", {}}, {"cherry -banana", {}}};
  {
    auto db = dbtest::open_db(source);
    auto posts = sample_posts();
    dbtest::add_posts(db, {posts.begin(), posts.begin() + kPosts / 2});
    dbtest::add_posts(db, {posts.begin() + kPosts / 2, posts.end()});
    for (auto& q : queries) {
      auto found = db.search(q.text, 0, 1000);
      ASSERT_TRUE(found.ok()) << found.error().full();
      q.urls = dbtest::urls_of(*found);
      ASSERT_FALSE(q.urls.empty()) << q.text;
    }
  }

  // One file of each kind (the largest, which has the most to damage), with the length of its
  // content: journals are preallocated with zeros, and damage there is no damage.
  std::map<std::string, std::pair<std::string, std::uint64_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), source).string();
    const std::string bytes = dbtest::read_file(entry.path());
    const std::uint64_t content = bytes.find_last_not_of('\0') == std::string::npos ? 0 : bytes.find_last_not_of('\0') + 1;
    auto& chosen = files[kind_of(rel)];
    if (chosen.first.empty() || content > chosen.second) chosen = {rel, content};
  }

  const std::uint64_t seed = long_run ? std::random_device{}() : 18;
  std::cout << "corruption campaign seed: " << seed << "\n";
  std::mt19937_64 rng(seed);
  const int flips = long_run ? 64 : 3;
  std::vector<Damage> damages;
  for (const auto& [kind, file] : files) {
    const auto& [rel, size] = file;  // size: the content's length
    damages.push_back({rel, Damage::Delete});
    if (size == 0) continue;
    for (std::uint64_t len : {std::uint64_t{0}, size / 2, size - 1}) damages.push_back({rel, Damage::Truncate, len});
    damages.push_back({rel, Damage::Flip, 0});
    damages.push_back({rel, Damage::Flip, size - 1});
    for (int i = 0; i < flips; ++i) damages.push_back({rel, Damage::Flip, rng() % size});
    if (long_run) {
      for (int i = 0; i < 16; ++i) damages.push_back({rel, Damage::Truncate, rng() % size});
    }
  }

  Tally tally;
  std::vector<std::string> failures;
  for (const auto& damage : damages) run_case(source, damage, queries, tally, failures);

  for (const auto& [kind, file] : files) std::cout << "  " << kind << ": " << file.second << " bytes of content\n";
  std::cout << fmt::format(
                   "corruption campaign: {} file kinds, {} runs: {} clean errors, {} right answers, {} crashes, "
                   "{} hangs, {} silent wrong answers\n",
                   files.size(), tally.runs, tally.clean_errors, tally.right, tally.crashes, tally.hangs,
                   tally.silent_wrong);
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(tally.crashes + tally.hangs + tally.silent_wrong, 0);
  EXPECT_EQ(tally.runs, static_cast<int>(damages.size()));
}

}  // namespace
}  // namespace korvane::db
