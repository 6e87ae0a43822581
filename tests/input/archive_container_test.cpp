// Archive containers: recognition, listing, prefix detection, walks and damaged input.
#include "input/archive_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <cstring>
#include <fstream>

#include "support/archive_gen.h"
#include "support/temp_dir.h"

namespace korvane::input {
namespace {

using testsupport::Container;
using testsupport::dir_entry;
using testsupport::file_entry;
using testsupport::symlink_entry;
using ::testing::ElementsAre;

// One call of the visitor, kept as plain values. The defaulted equality lets ElementsAre compare
// position, path and data in one step.
struct Visit {
  std::uint32_t position;
  std::string path;
  std::string data;
  bool operator==(const Visit&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Visit. A
// failed match then prints 1:outbox.json={} instead of raw object bytes.
void PrintTo(const Visit& v, std::ostream* os) { *os << v.position << ":" << v.path << "=" << v.data; }

// Opens a decoder of its own on the wrapper and records what for_each hands over, in order. The
// checks are EXPECT, not ASSERT, because ASSERT returns without a value and this function returns
// one; the early return covers the failed case.
std::vector<Visit> walk(const ArchiveWrapper& wrapper) {
  std::vector<Visit> out;
  auto decoder = wrapper.decoder();
  EXPECT_TRUE(decoder.ok());
  if (!decoder.ok()) return out;
  auto walked = decoder->for_each([&](std::uint32_t i, std::string_view path, FileGetter& file) {
    // The path is a view and the getter a reference, both lent for the call, so the name is copied
    // and the data read before the visitor returns.
    out.push_back({i, std::string(path), file.read_bytes()});
    return ok();
  });
  // The truncated gzip test walks through here too, so a cut stream has to end the walk as a
  // success, not as an error.
  EXPECT_TRUE(walked.ok()) << walked.error().full();
  return out;
}

// A prefix of nullopt means the entries share no wrapping folder.
struct PrefixCase {
  std::vector<ListedEntry> entries;
  std::optional<std::string> prefix;
};

TEST(Prefix, Detection) {
  const PrefixCase cases[] = {
      {{{"export/", true}, {"export/outbox.json"}, {"export/media_attachments/a.png"}}, "export"},
      {{{"a.txt"}, {"b.txt"}}, std::nullopt},
      {{{"x/y/a.txt"}, {"x/y/b.txt"}}, "x/y"},
      {{{"a/b/c.txt"}, {"a/d.txt"}}, "a"},
      {{{"a/x.txt"}, {"b/y.txt"}}, std::nullopt},
      {{{"dir/a.txt"}, {"top.txt"}}, std::nullopt},   // a file at the root next to a folder
      {{{"outbox.json"}}, std::nullopt},              // a lone root file wraps nothing
      {{{"tweets.csv"}}, std::nullopt},
      {{{"only/", true}}, "only"},
      {{{"./x/a.txt"}, {"x//b.txt"}}, "x"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, so the row without entries gets a label of its own.
    SCOPED_TRACE(c.entries.empty() ? std::string("(none)") : c.entries.front().name);
    EXPECT_EQ(detect_prefix(c.entries), c.prefix);
  }
}

// An empty result and nullopt mean different things: "" is the prefix folder itself, nullopt is a
// name outside it. "exported/a.txt" begins with the letters of "export", yet its first component
// differs, so it is outside.
TEST(Prefix, StripByComponents) {
  EXPECT_EQ(strip_prefix("export/outbox.json", "export"), "outbox.json");
  EXPECT_EQ(strip_prefix("export/", "export"), "");
  EXPECT_EQ(strip_prefix("x/y/a.txt", "x/y"), "a.txt");
  EXPECT_EQ(strip_prefix("exported/a.txt", "export"), std::nullopt);
  EXPECT_EQ(strip_prefix("other/a.txt", "export"), std::nullopt);
  // A leading "./" does not make a different path, but a real folder in front does.
  EXPECT_TRUE(same_path("./outbox.json", "outbox.json"));
  EXPECT_FALSE(same_path("a/outbox.json", "outbox.json"));
}

TEST(Utf8, Validation) {
  // The sample covers sequences of two, three and four bytes: é, the Japanese characters and the
  // emoji.
  EXPECT_TRUE(is_valid_utf8("café 東京 😀"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

TEST(ArchiveDecoder, RecognisesOnlyExactSuffixes) {
  test::TempDir dir;
  // The match is case-sensitive, and "tar.gz" shows that the bare words without a name and dot
  // before them do not count as the suffix.
  for (const char* name : {"archive.TAR.GZ", "archive.tgz", "archive.tar", "notes.txt", "x.ZIP", "tar.gz"}) {
    SCOPED_TRACE(name);
    auto path = dir.path() / name;
    // The file has to exist, so that the refusal can only come from its name. The temporary stream
    // is closed at the end of this statement, before from_path runs.
    std::ofstream(path) << "whatever";
    auto d = ArchiveDecoder::from_path(path);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "could not detect archive type \"" + path.string() + "\"");
  }
}

TEST(ArchiveDecoder, MissingAndDamagedFilesFail) {
  test::TempDir dir;
  // These names carry accepted suffixes, so they pass recognition and must fail on opening,
  // already in from_path and not later in the walk.
  EXPECT_FALSE(ArchiveDecoder::from_path(dir.path() / "absent.zip").ok());
  EXPECT_FALSE(ArchiveDecoder::from_path(dir.path() / "absent.tar.gz").ok());
  std::ofstream(dir.path() / "fake.zip") << "this is not a zip file at all";
  auto fake = ArchiveWrapper::create(dir.path() / "fake.zip");
  ASSERT_FALSE(fake.ok());
  EXPECT_FALSE(fake.error().message().empty());
}

TEST(ArchiveWrapper, ZipListingRemovesPrefixAndWalkCountsEveryName) {
  test::TempDir dir;
  auto path = dir.path() / "a.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip,
                            {dir_entry("export/"), file_entry("export/outbox.json", "{}"),
                             file_entry("export/media_attachments/a.png", "png"),
                             symlink_entry("export/link", "outbox.json")})
                  .ok());
  auto w = ArchiveWrapper::create(path);
  ASSERT_TRUE(w.ok()) << w.error().full();
  EXPECT_EQ(w->prefix, "export");
  // The list keeps archive order and has one item for each entry, so an index here equals the
  // position given to the visitor. The folder export/ becomes "" once the prefix is stripped, and
  // the link is listed although the walk passes over it.
  EXPECT_THAT(w->files, ElementsAre("", "outbox.json", "media_attachments/a.png", "link"));
  EXPECT_TRUE(w->contains("outbox.json"));
  // Position 0 is the directory: the first visited file has position 1; the link is passed over.
  EXPECT_THAT(walk(*w), ElementsAre(Visit{1, "outbox.json", "{}"}, Visit{2, "media_attachments/a.png", "png"}));
}

TEST(ArchiveWrapper, TarListsDirectoriesAndLinksButWalksOnlyFiles) {
  test::TempDir dir;
  auto path = dir.path() / "a.tar.gz";
  ASSERT_TRUE(write_archive(path, Container::TarGz,
                            {dir_entry("archive/"), file_entry("archive/outbox.json", "{\"a\":1}"),
                             symlink_entry("archive/link", "outbox.json"), file_entry("archive/media_attachments/b.png", "B")})
                  .ok());
  auto w = ArchiveWrapper::create(path);
  ASSERT_TRUE(w.ok()) << w.error().full();
  EXPECT_EQ(w->prefix, "archive");
  EXPECT_EQ(w->files.size(), 4u);
  // The link takes position 2 without being visited, so the positions jump from 1 to 3. Code that
  // joins walk and listing by position depends on this gap.
  EXPECT_THAT(walk(*w), ElementsAre(Visit{1, "outbox.json", "{\"a\":1}"}, Visit{3, "media_attachments/b.png", "B"}));
}

TEST(ArchiveWrapper, TruncatedGzipEndsTheListingQuietlyAndTheWalkWithAWarning) {
  test::TempDir dir;
  auto whole = dir.path() / "whole.tar.gz";
  std::vector<testsupport::ArchiveEntry> entries;
  // A fixed seed starts the generator at the same state in each run, which keeps the cuts below
  // repeatable.
  std::uint64_t rng = 5;
  for (int i = 0; i < 40; ++i) entries.push_back(file_entry(fmt::format("f{}.txt", i), testsupport::generate_text(rng, 2000)));
  ASSERT_TRUE(write_archive(whole, Container::TarGz, entries).ok());
  auto size = std::filesystem::file_size(whole);
  for (double cut : {0.05, 0.5, 0.95}) {
    SCOPED_TRACE(cut);
    auto path = dir.path() / "cut.tar.gz";
    // Each round reuses the same name; without overwrite_existing the second copy would throw
    // because the file is already there.
    std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
    // The product is a double and the cast drops its fraction: a size of 1001 cut at 0.5 gives
    // 500.5 and leaves 500 bytes.
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size * cut));
    auto w = ArchiveWrapper::create(path);
    if (!w.ok()) continue;  // cut before the first entry: the tar reader cannot start, an error
    // Even the cut at 0.95 must lose at least one of the 40 names.
    EXPECT_LT(w->files.size(), entries.size());
    auto visits = walk(*w);
    // The walk may hand over one file more than the listing holds, and no more: with 20 names
    // listed, 21 visits pass and 22 fail.
    EXPECT_LE(visits.size(), w->files.size() + 1);
  }
}

// A zip is listed from the directory at its end, so unlike a cut tar.gz it gives no partial
// listing: create itself has to fail.
TEST(ArchiveWrapper, DamagedZipCentralDirectoryIsAnError) {
  test::TempDir dir;
  auto path = dir.path() / "d.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("outbox.json", std::string(5000, 'x'))}).ok());
  auto size = std::filesystem::file_size(path);
  // Without an archive comment that record is 22 bytes long, so taking 10 away leaves 12 of them.
  std::filesystem::resize_file(path, size - 10);  // cuts into the end-of-central-directory record
  auto w = ArchiveWrapper::create(path);
  EXPECT_FALSE(w.ok());
}

TEST(FileGetter, EntryPastTheLimitIsCutWithAReadError) {
  test::TempDir dir;
  for (auto container : {Container::Zip, Container::TarGz}) {
    SCOPED_TRACE(container == Container::Zip ? "zip" : "tar.gz");
    // The type is chosen by the suffix, so each container needs its own file name.
    auto path = dir.path() / (container == Container::Zip ? "bomb.zip" : "bomb.tar.gz");
    // Compresses to a few kilobytes; the reader must not inflate more than its limit.
    ASSERT_TRUE(write_archive(path, container, {file_entry("zeros.bin", std::string(8 << 20, '\0')),
                                                file_entry("small.txt", "ok")})
                    .ok());
    // The second argument is the limit on one entry's bytes: 1 << 20 is 1048576, an eighth of the
    // 8388608 zeros in the first file.
    auto w = ArchiveWrapper::create(path, 1 << 20);
    ASSERT_TRUE(w.ok());
    std::vector<std::pair<std::size_t, bool>> reads;
    auto d = w->decoder();
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->for_each([&](std::uint32_t, std::string_view, FileGetter& f) {
                   auto bytes = f.read_bytes();
                   // failed() is asked after read_bytes has run, since it reports how that read
                   // ended. The visitor still returns ok(): a read error belongs to the getter and
                   // does not end the walk by itself.
                   reads.emplace_back(bytes.size(), f.failed());
                   return ok();
                 }).ok());
    ASSERT_EQ(reads.size(), 2u);
    // The bytes up to the limit are returned along with the failure, so a caller has to ask
    // failed() to tell a cut entry from a whole one.
    EXPECT_EQ(reads[0], std::make_pair(std::size_t{1} << 20, true));
    // The limit applies to each entry afresh: small.txt reads in full after its neighbour ran into
    // it.
    EXPECT_EQ(reads[1], std::make_pair(std::size_t{2}, false));
  }
}

// Deflated zip entries are inflated whole; a damaged stream must still end as a read error
// with the other entries unharmed, as the streaming read reports it.
TEST(FileGetter, DeflatedZipEntryReadsWholeAndDamageIsAReadError) {
  test::TempDir dir;
  std::uint64_t rng = 5;
  std::string json = "{\"orderedItems\":[";
  while (json.size() < 300'000) json += "{\"content\":\"" + testsupport::generate_text(rng, 12) + "\"},";
  // The loop leaves a comma after its last object, so an empty object closes the array and keeps
  // the JSON valid.
  json += "{}]}";
  auto path = dir.path() / "a.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("outbox.json", json), file_entry("b.txt", "ok")}).ok());

  // Reads the entries of one archive into pairs of data and failure flag. It serves the whole and
  // the damaged file alike, so opening and walking must succeed for both, and damage may show only
  // in the flag.
  auto read_all = [&](const std::filesystem::path& p) {
    std::vector<std::pair<std::string, bool>> reads;
    auto w = ArchiveWrapper::create(p);
    EXPECT_TRUE(w.ok());
    if (!w.ok()) return reads;
    auto d = w->decoder();
    EXPECT_TRUE(d.ok());
    EXPECT_TRUE(d->for_each([&](std::uint32_t, std::string_view, FileGetter& f) {
                   // The 64 does not cap the result: the first entry is expected back with more
                   // than 300000 bytes. The read is a statement of its own because the order in
                   // which call arguments are evaluated is unspecified, and failed() must come
                   // second.
                   auto bytes = f.read_bytes(64);
                   reads.emplace_back(std::move(bytes), f.failed());
                   return ok();
                 }).ok());
    return reads;
  };
  auto reads = read_all(path);
  ASSERT_EQ(reads.size(), 2u);
  // Compared with == inside EXPECT_TRUE, so that a failure prints two sizes instead of two strings
  // of 300000 bytes.
  EXPECT_TRUE(reads[0].first == json) << "inflated " << reads[0].first.size() << " of " << json.size() << " bytes";
  EXPECT_FALSE(reads[0].second);
  EXPECT_EQ(reads[1], std::make_pair(std::string("ok"), false));

  // Flip bytes inside the first entry's compressed data (after its 30-byte local header,
  // name and extra field).
  std::string zip;
  {
    std::ifstream in(path, std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Zip numbers are little-endian: the bytes 0x0B 0x00 give 11. The casts go through unsigned char
  // because a signed char of 0x80 or more would widen to a negative number.
  const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8); };
  // Offsets 26 and 28 of the local header hold the lengths of the name and the extra field, and
  // the first header starts at 0. For outbox.json, 11 bytes long, and no extra field the data
  // begins at 30 + 11 + 0 = 41.
  const std::size_t data = 30 + u16(26) + u16(28);
  // XOR with a non-zero value is sure to change the byte. The last flip lands 200 + 7 * 997 = 7179
  // bytes into the data, so the compressed entry must be longer than that; a shorter JSON would
  // let the flips reach b.txt.
  for (std::size_t k = 0; k < 8; ++k) zip[data + 200 + k * 997] = static_cast<char>(zip[data + 200 + k * 997] ^ 0x5a);
  auto damaged = dir.path() / "damaged.zip";
  {
    // The enclosing block closes the stream, so the bytes are written out before read_all opens
    // the file.
    std::ofstream out(damaged, std::ios::binary);
    out << zip;
  }
  reads = read_all(damaged);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_TRUE(reads[0].second) << "damage went unnoticed";
  EXPECT_NE(reads[0].first, json);
  EXPECT_EQ(reads[1], std::make_pair(std::string("ok"), false));
}

// Sizes in the central directory are the archive's claims: a huge compressed size on a tiny
// entry must not make the reader allocate it.
TEST(FileGetter, LyingCompressedSizeAllocatesNothingLikeIt) {
  test::TempDir dir;
  auto path = dir.path() / "lying.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("outbox.json", std::string(4000, 'a'))}).ok());
  std::string zip;
  {
    std::ifstream in(path, std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The archive has one entry, so the first central directory signature belongs to outbox.json.
  const auto central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // 0xE0000000 is 3758096384 bytes, or 3.5 GiB, and still fits the 32-bit field.
  const std::uint32_t huge = 0xE0000000u;
  // The field sits 20 bytes into the central header, which need not be aligned for a 32-bit write,
  // hence memcpy. It copies host byte order, which agrees with the zip format on little-endian
  // machines.
  std::memcpy(zip.data() + central + 20, &huge, 4);  // the compressed size
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << zip;
  }
  auto w = ArchiveWrapper::create(path);
  // Refusing the archive up front also avoids the allocation, but leaves nothing to measure, so
  // the test is skipped and not failed.
  if (!w.ok()) GTEST_SKIP() << "the zip reader refuses the archive outright: " << w.error().full();
  auto d = w->decoder();
  ASSERT_TRUE(d.ok());
  struct rusage before, after;
  ::getrusage(RUSAGE_SELF, &before);
  ASSERT_TRUE(d->for_each([&](std::uint32_t, std::string_view, FileGetter& f) {
                 (void)f.read_bytes();
                 // What the read returned does not matter here; the test judges memory alone.
                 return ok();
               }).ok());
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak of the process, on Linux in kilobytes, so the difference is how far the
  // reads raised it. The bound is 256 MiB, far below the 3.5 GiB claimed.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes";
}

// One bad byte empties the whole text: "ab" before the 0xff is not kept. The entry is still
// visited, and the next one reads normally.
TEST(FileGetter, TextThatIsNotUtf8ReadsAsEmpty) {
  test::TempDir dir;
  auto path = dir.path() / "t.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("bad.txt", "ab\xff"), file_entry("good.txt", "café")}).ok());
  auto w = ArchiveWrapper::create(path);
  ASSERT_TRUE(w.ok());
  std::vector<std::string> texts;
  auto d = w->decoder();
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->for_each([&](std::uint32_t, std::string_view, FileGetter& f) {
                 texts.push_back(f.read_text());
                 return ok();
               }).ok());
  EXPECT_THAT(texts, ElementsAre("", "café"));
}

TEST(DecoderWithPrefix, VisitorErrorEndsTheWalk) {
  test::TempDir dir;
  auto path = dir.path() / "v.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("a", "1"), file_entry("b", "2"), file_entry("c", "3")}).ok());
  auto w = ArchiveWrapper::create(path);
  ASSERT_TRUE(w.ok());
  auto d = w->decoder();
  ASSERT_TRUE(d.ok());
  int visited = 0;
  // The return type is spelled out because deduction needs one type from both returns, while Error
  // and ok() each have to convert to Result<void>.
  auto result = d->for_each([&](std::uint32_t, std::string_view path, FileGetter&) -> Result<void> {
    ++visited;
    if (path == "b") return Error("stop here");
    return ok();
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "stop here");
  // The walk stops at b, so c is not visited, and the visitor's own error comes back as the result
  // of for_each.
  EXPECT_EQ(visited, 2);
}

}  // namespace
}  // namespace korvane::input
