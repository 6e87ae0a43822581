// A full disk: an import into a database on a small filesystem that fills up fails with a clear
// message, keeps what was stored before readable and the program usable, and completes once
// there is room again. Needs to mount a tmpfs (root); skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include <zip.h>

#include "db/attachment.h"
#include "e2e/harden_support.h"
#include "support/archive_gen.h"
#include "support/temp_dir.h"

namespace korvane::harden {
namespace {

// A tmpfs of the given size on `dir`, unmounted at the end.
class SmallFilesystem {
 public:
  SmallFilesystem(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

testsupport::GeneratedArchive archive(const fs::path& path, std::uint64_t seed, std::uint64_t posts, double media) {
  testsupport::ArchiveSpec plan;
  plan.posts = posts;
  plan.seed = seed;
  plan.media_ratio = media;
  plan.zip_compression_level = 1;
  auto gen = testsupport::generate_archive(plan, path);
  if (!gen.ok()) ADD_FAILURE() << gen.error().full();
  return gen.ok() ? std::move(gen).value() : testsupport::GeneratedArchive{};
}

// The URLs the program finds for the empty query; fails the test if the search itself fails.
std::multiset<std::string> all_urls(const fs::path& db, const fs::path& home) {
  auto r = test::run_process(korvane(db, home, {"search", ""}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(has_error_report(r.err)) << r.err;
  EXPECT_FALSE(has_crash_report(r.err)) << r.err;
  std::multiset<std::string> urls;
  auto lines = json_lines(r.out);
  EXPECT_TRUE(lines.has_value());
  if (lines) {
    for (const auto& l : *lines) urls.insert(l.value("url", std::string()));
  }
  return urls;
}

TEST(FullDisk, ImportThatFillsTheDiskFailsClearlyAndLosesNothing) {
  test::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  SmallFilesystem disk(dir.path() / "disk", "160m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  const fs::path db = dir.path() / "disk" / "db";

  auto before = archive(dir.path() / "before.zip", 1, 200, 0.2);
  // Every media file takes at least a page of the tmpfs: about 12 MB for 3000 of them.
  auto big = archive(dir.path() / "big.zip", 2, 3000, 1.0);
  ASSERT_FALSE(before.urls.empty());
  ASSERT_FALSE(big.urls.empty());

  auto first = test::run_process(korvane(db, home, {"import", before.path.string()}));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  ASSERT_EQ(first.err.find("import failed"), std::string::npos) << first.err;
  ASSERT_EQ(all_urls(db, home).size(), before.urls.size());

  // Fill the disk but for a few megabytes: the store's journal is preallocated, so the room left
  // is what the media files, the index and the journal's growth need.
  const fs::path ballast = dir.path() / "disk" / "ballast";
  {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(ballast.parent_path().c_str(), &vfs), 0);
    std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(free_bytes, 8u << 20);
    std::ofstream out(ballast, std::ios::binary);
    std::string chunk(1 << 20, 'b');
    for (std::uint64_t i = 0; i < (free_bytes >> 20) - 4; ++i) out.write(chunk.data(), chunk.size());
    ASSERT_TRUE(out.good());
  }

  // The import fails with the system's reason; the command itself goes on to its end.
  std::uint64_t kept = 0;  // posts the failures said they kept
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    auto full = test::run_process(korvane(db, home, {"import", big.path.string()}));
    EXPECT_EQ(full.exit_status, 1) << full.err;
    EXPECT_FALSE(has_crash_report(full.err)) << full.err;
    EXPECT_NE(full.err.find("\": import failed: "), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    // It says how many of its posts it kept.
    std::smatch said;
    const std::regex kept_words(
        "; (?:([0-9]+) posts of this archive were stored before it stopped and are kept; importing it again adds "
        "the rest|every post of this archive was stored and is kept \\(([0-9]+) new or updated\\)|nothing of this "
        "archive was stored)");
    ASSERT_TRUE(std::regex_search(full.out, said, kept_words)) << full.out;
    if (said[1].matched || said[2].matched) kept += std::stoull(said[1].matched ? said[1].str() : said[2].str());

    // Still usable: what was stored before is found exactly once. Posts the failed import
    // stored may stay out of the index while the disk is full (indexing needs room); the
    // next start with room repairs that, checked below.
    auto found = all_urls(db, home);
    for (const auto& u : before.urls) EXPECT_EQ(found.count(u), 1u) << u;
    std::set<std::string> unique(found.begin(), found.end());
    EXPECT_EQ(unique.size(), found.size()) << "a post is indexed twice";
  }

  // Room again. The next start holds exactly what the failures said they kept, no more.
  fs::remove(ballast);
  EXPECT_EQ(all_urls(db, home).size(), before.urls.size() + kept);
  // The same import completes and everything is there exactly once.
  auto done = test::run_process(korvane(db, home, {"import", big.path.string()}));
  EXPECT_EQ(done.exit_status, 0) << done.err;
  EXPECT_EQ(done.err.find("import failed"), std::string::npos) << done.err;
  auto found = all_urls(db, home);
  EXPECT_EQ(found.size(), before.urls.size() + big.urls.size());
  for (const auto& u : before.urls) EXPECT_EQ(found.count(u), 1u) << u;
  std::size_t wrong = 0;
  for (const auto& u : big.urls) wrong += found.count(u) != 1;
  EXPECT_EQ(wrong, 0u);
  // No attachment is left cut short by the full disk: each file has its archive entry's size.
  int archive_error = 0;
  zip_t* zip = zip_open(big.path.c_str(), ZIP_RDONLY, &archive_error);
  ASSERT_NE(zip, nullptr);
  std::size_t short_files = 0;
  for (const auto& name : big.media_names) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat(zip, name.c_str(), 0, &st), 0) << name;
    auto file = db / "attachments" / db::attachment_key("activitystreams", name);
    std::error_code ec;
    if (fs::file_size(file, ec) != st.size && ++short_files <= 3) ADD_FAILURE() << name << " stored with the wrong size";
  }
  zip_close(zip);
  EXPECT_EQ(short_files, 0u);
}

}  // namespace
}  // namespace korvane::harden
