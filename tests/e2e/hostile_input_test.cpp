// Hostile input through the whole program: odd bytes in command-line paths and queries, garbage
// on the console, and malformed or malicious HTTP requests against a served instance. Each gets
// a clear answer, nothing crashes, and nothing is written outside the database and uploads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harden_support.h"
#include "support/archive_gen.h"
#include "support/temp_dir.h"

namespace korvane::harden {
namespace {

// A failed generation is recorded but does not stop the test, since a fatal assertion cannot be
// used in a function that returns a value. The caller then gets an empty archive, so it must check
// `urls` or `media_names` before relying on them.
testsupport::GeneratedArchive small_archive(const fs::path& path, std::uint64_t seed, double media_ratio = 0.2) {
  testsupport::ArchiveSpec plan;
  plan.posts = 20;
  plan.seed = seed;
  plan.media_ratio = media_ratio;
  auto gen = testsupport::generate_archive(plan, path);
  if (!gen.ok()) ADD_FAILURE() << gen.error().full();
  return gen.ok() ? std::move(gen).value() : testsupport::GeneratedArchive{};
}

// Every line of standard error is a log line (leading space, level), so no input can forge one.
void expect_only_log_lines(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  // Splitting happens at raw newlines only. If the program logged a path such as "new\nline.zip"
  // unescaped, the tail "line.zip" would become a line of its own and fail the pattern. Empty
  // output passes.
  while (std::getline(lines, line)) {
    EXPECT_TRUE(RE2::PartialMatch(line, R"(^ (ERROR|WARN |INFO |DEBUG|TRACE) )")) << "not a log line: " << line;
  }
}

// A literal with its NUL bytes.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  // N counts the terminator the compiler adds, hence N - 1. For "a\0b" N is 4 and the string holds
  // 3 bytes, where a conversion from a plain pointer would stop after "a".
  return std::string(text, N - 1);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives each test its own directory with a database and a home in it. Runs within one test share
// both, so a later search sees what an earlier import stored.
class HostileInput : public ::testing::Test {
 protected:
  // Only the home is made here; the database path is left for the program's first run to fill.
  void SetUp() override { fs::create_directories(home_); }

  test::ProcessResult run(std::vector<std::string> args) { return test::run_process(korvane(db_, home_, std::move(args))); }

  // Must stay declared before the two paths: members are initialised in declaration order, and
  // both are built from `dir_.path()`.
  test::TempDir dir_;
  fs::path db_ = dir_.path() / "db";
  fs::path home_ = dir_.path() / "home";
};

// Three rounds on one database: imports that must succeed, imports that must fail, then queries.
// The queries therefore run against real posts and not an empty store.
TEST_F(HostileInput, CommandLinePathsAndQueriesWithAnyBytes) {
  // Archives under names a shell or a file manager can produce: each imports.
  const std::vector<std::string> names = {"with space.zip", "quote\"and'apostrophe.zip", "new\nline.zip",
                                          "bad\xff\xfe utf8.zip", "tab\tand\x1b[31mescape.zip", "日本語.zip"};
  std::vector<std::string> urls;
  // Each archive gets its own seed so that their posts differ. The count after the loop compares
  // the hits with the sum of all URLs, which posts shared between archives would upset.
  std::uint64_t seed = 1;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto gen = small_archive(dir_.path() / name, seed++);
    ASSERT_FALSE(gen.urls.empty());
    urls.insert(urls.end(), gen.urls.begin(), gen.urls.end());
    auto r = run({"import", gen.path.string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("import failed"), std::string::npos) << r.err;
    EXPECT_FALSE(has_crash_report(r.err)) << r.err;
    expect_only_log_lines(r.err);
  }
  // The empty query is expected to print one line for each imported post, so this also shows that
  // no import lost any.
  auto all = run({"search", ""});
  ASSERT_EQ(all.exit_status, 0) << all.err;
  auto lines = json_lines(all.out);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), urls.size());

  // Paths that do not exist or are no archive: logged on one line each, and the command fails.
  const std::vector<std::string> bad_paths = {"", "/", "/nonexistent/new\nline\xff.zip", "\x01\x02\x7f",
                                              "/etc/passwd", "/dev/null", std::string(4000, 'a') + ".zip"};
  // The trace keeps 40 bytes so that the 4000-character name does not flood a failure message.
  for (const auto& path : bad_paths) {
    SCOPED_TRACE(path.substr(0, 40));
    auto r = run({"import", path});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find(": import failed: "), std::string::npos) << r.err;
    EXPECT_FALSE(has_crash_report(r.err)) << r.err;
    // The report: one line on standard output with the path quoted, one error line at the end.
    EXPECT_EQ(r.out.rfind("failed \"", 0), 0u) << r.out;
    // Exactly one newline also proves the quoting: the path with "\n" in it, printed raw, would
    // give two.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const std::string error_line = "Error: the archive could not be imported\n";
    // Guards the subtraction below: with output shorter than the error line the unsigned
    // difference would wrap and `substr` would throw.
    ASSERT_GE(r.err.size(), error_line.size());
    EXPECT_EQ(r.err.substr(r.err.size() - error_line.size()), error_line);
    // The closing error line has no leading space or level, so it is cut off before the rest is
    // held to the log format.
    expect_only_log_lines(r.err.substr(0, r.err.size() - error_line.size()));
  }
  // This path was among the failed imports above; a failed import must not remove its source.
  EXPECT_TRUE(fs::exists("/etc/passwd"));

  // Covers invalid UTF-8, control bytes, unclosed quotes and ranges, deep nesting and sheer
  // length. Each query travels as one command-line argument, and Linux caps a single argument at
  // 128 KiB, so the longest here, 100000 bytes, still reaches the program.
  const std::vector<std::string> queries = {
      "\xff\xfe", "caf\xc3", "a\x01\x02\x1b[2J", "((((((((", std::string(5000, '('),
      "\"unbalanced", "body:", "timef:[x TO", "\\", "*", "-", "url:\"\xff\"", std::string(100000, 'a'),
      [] {
        // Builds "word0 OR word1 OR ... word4999 OR end", about 59 KB. The final "end" gives the
        // last OR a right-hand side, so the query is large but well formed.
        std::string s;
        for (int i = 0; i < 5000; ++i) s += "word" + std::to_string(i) + " OR ";
        return s + "end";
      }(),
      "new\nline query", "x -(-(-(-y)))", "author:* AND body:*", "timef:[99999999 TO 0]"};
  for (const auto& q : queries) {
    SCOPED_TRACE(q.substr(0, 40));
    auto r = run({"search", q});
    // A query that does not parse fails the command; any other is a search, with or without hits.
    const bool refused = r.err.find("Error: search failed: ") != std::string::npos;
    // The exit status has to agree with the message: a failure without the error text, or the
    // error text with status 0, both fail here.
    EXPECT_EQ(r.exit_status, refused ? 1 : 0) << r.err.substr(0, 2000);
    EXPECT_FALSE(has_crash_report(r.err)) << r.err.substr(0, 4000);
    EXPECT_TRUE(json_lines(r.out).has_value()) << r.out.substr(0, 2000);
    // The error ends the output and holds no raw control bytes, whatever bytes the query held
    // (it may take several lines: the query with a caret under the place, then a hint).
    std::string logs = r.err;
    if (refused) {
      // `refused` was set by finding this same text, so `rfind` cannot miss. It takes the last
      // occurrence, which leaves any earlier mention in the part checked as logs.
      auto at = logs.rfind("Error: search failed: ");
      const std::string error = logs.substr(at);
      EXPECT_TRUE(std::none_of(error.begin(), error.end(), [](char c) {
        // Without the cast, a byte such as 0xff is negative where char is signed and would count
        // as below 0x20. As 255 it passes: only control bytes are banned, not bytes above 0x7f.
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && c != '\n') || b == 0x7f;
      })) << error.substr(0, 200);
      logs.erase(at);
    }
    expect_only_log_lines(logs);
  }
}

// Feeds all the garbage to one console session and ends with an ordinary search. Finding that post
// in the output shows that no earlier line ended or wedged the console.
TEST_F(HostileInput, ConsoleSurvivesGarbageLines) {
  auto gen = small_archive(dir_.path() / "a.zip", 7);
  ASSERT_FALSE(gen.urls.empty());
  // This run has exited before the server below opens the same database.
  ASSERT_EQ(run({"import", gen.path.string()}).exit_status, 0);

  std::string input;
  input += std::string(1 << 20, 'x') + "\n";                     // one long line
  input += "search " + std::string(200000, 'q') + "\n";         // a long query
  input += bytes("\x01\x02\x03\x1b[2J\x7f\n");          // control bytes
  // Without `bytes` the literal would end at "search a", losing its newline and running into the
  // next line of input.
  input += bytes("search a\0b\n");                     // a NUL inside
  input += "\xff\xfe\xfd\n";                                     // invalid UTF-8
  input += "search \xff\xfe\n";
  input += "import \xff\n";
  input += "import  \n";
  input += "--db-path /tmp/elsewhere search x\n";
  input += "\r\n\r\n\t\n";
  input += "search " + gen.urls[3] + "\n";                       // still works after all that
  test::ChildProcess child(korvane(db_, home_, {"serve", "--listen", "127.0.0.1:0"}));
  // The input is over 1 MiB, far more than a pipe usually holds, so writing it can block until the
  // program reads. A separate thread lets `wait` run meanwhile. It uses `input` and `child` by
  // reference, so both must outlive it.
  std::thread writer([&] {
    child.write_stdin(input);
    child.write_stdin("quit\n");
    child.close_stdin();
  });
  auto r = child.wait(300s);
  // Joined before any check: destroying a thread that is still joinable would terminate the whole
  // test program.
  writer.join();
  EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 4000);
  EXPECT_FALSE(has_crash_report(r.err)) << r.err.substr(0, 4000);
  // The console writes text: the post's link on a line of its own.
  EXPECT_NE(r.out.find("\n" + gen.urls[3] + "\n"), std::string::npos) << "the search after the garbage";
  EXPECT_FALSE(fs::exists("/tmp/elsewhere")) << "a console line must not choose another database";
}

// A raw request line and headers with the right Host, then `rest` (more headers and a body).
std::string request(const Served& s, const std::string& line, const std::string& rest = "\r\n") {
  // The default `rest` is the blank line that ends the headers. A caller that passes its own must
  // include that blank line, or the server would go on waiting for headers.
  return line + "\r\nHost: " + s.host() + "\r\nConnection: close\r\n" + rest;
}

// Frames each part with "--" and the boundary, and closes with "--" on both sides, such as
// "--XyZzY--". Dispositions go in unescaped, so newlines and NUL bytes in a filename reach the
// server as they are.
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [disposition, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: application/zip\r\n\r\n" +
            data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Records the state outside the database first, then sends the bad requests, the hostile uploads
// and the text paths to one server, and compares at the end. As the server is shared, a request
// that brought it down would also fail the cases after it.
TEST_F(HostileInput, HttpRequestsGetClearAnswersAndWriteNothingOutside) {
  auto gen = small_archive(dir_.path() / "a.zip", 11, 1.0);
  ASSERT_FALSE(gen.media_names.empty());
  ASSERT_EQ(run({"import", gen.path.string()}).exit_status, 0);
  // `korvane` unsets XDG_CONFIG_HOME, so the default `.config` under the home applies.
  const fs::path uploads = home_ / ".config/korvane/uploads";
  struct stat passwd_before {};
  ASSERT_EQ(::stat("/etc/passwd", &passwd_before), 0);
  const std::string passwd_text = read_file("/etc/passwd");

  Served s(db_, home_);
  ASSERT_NE(s.port(), 0) << s.start_log();
  // Listed after start-up, which may create the XDG directories.
  auto before = file_listing(dir_.path(), {db_, uploads});

  // No answer counts as status 0, so even a range from 200 rejects a dropped connection. An upper
  // bound of 499 rejects server errors.
  struct Case {
    std::string name;
    std::string raw;
    int low, high;  // accepted status range
  };
  const std::string big(100000, 'a');
  const std::string b = "XyZzY";
  const std::string mp = "Content-Type: multipart/form-data; boundary=" + b + "\r\n";
  // States the true body length, so the framing is right and only the content is malformed. Cases
  // about a wrong length write their own header.
  auto with_body = [](const std::string& headers, const std::string& body) {
    return headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::vector<Case> cases = {
      {"oversized header", request(s, "GET /status HTTP/1.1", "X-Big: " + big + "\r\n\r\n"), 400, 499},
      {"oversized request line", request(s, "GET /" + big + " HTTP/1.1"), 400, 499},
      {"many headers", request(s, "GET /status HTTP/1.1", [] {
         std::string h;
         for (int i = 0; i < 5000; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
         return h + "\r\n";
       }()), 200, 499},
      {"no HTTP version", "GET /status\r\n\r\n", 400, 499},
      {"garbage request line", bytes("\x01\x02\xff \x00 /\r\n\r\n"), 400, 499},
      {"unknown method", request(s, "BREW /status HTTP/1.1"), 400, 499},
      {"PATCH", request(s, "PATCH /search?q=a HTTP/1.1"), 400, 499},
      {"GET on a POST route", request(s, "GET /import HTTP/1.1"), 405, 405},
      {"DELETE on the page", request(s, "DELETE / HTTP/1.1"), 405, 405},
      {"bad escape", request(s, "POST /search?q=%zz HTTP/1.1", "Content-Length: 0\r\n\r\n"), 200, 400},
      {"cut escape", request(s, "POST /search?q=abc% HTTP/1.1", "Content-Length: 0\r\n\r\n"), 200, 400},
      {"escape to invalid UTF-8", request(s, "POST /search?q=%ff%fe HTTP/1.1", "Content-Length: 0\r\n\r\n"), 200, 400},
      {"escaped NUL", request(s, "POST /count?q=a%00b HTTP/1.1", "Content-Length: 0\r\n\r\n"), 200, 400},
      {"huge max", request(s, "POST /search?q=&max=18446744073709551615&offset=18446744073709551615 HTTP/1.1",
                           "Content-Length: 0\r\n\r\n"), 200, 400},
      // The framework reads an unparsable length as 0: an empty list of paths, nothing queued.
      {"bad content length", request(s, "POST /import HTTP/1.1", "Content-Type: text/plain\r\nContent-Length: x\r\n\r\n"),
       200, 499},
      {"content length beyond the body", request(s, "POST /import HTTP/1.1",
                                                 "Content-Type: text/plain\r\nContent-Length: 99999999999\r\n\r\n/x"),
       400, 499},
      {"bad chunk", request(s, "POST /import HTTP/1.1",
                            "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
       400, 499},
      {"multipart without boundary",
       request(s, "POST /import HTTP/1.1", with_body("Content-Type: multipart/form-data\r\n", "--x\r\n\r\n--x--\r\n")),
       400, 499},
      {"multipart body without the boundary",
       request(s, "POST /import HTTP/1.1", with_body(mp, "no boundary in here at all\r\n")), 400, 499},
      {"multipart part without headers' end",
       request(s, "POST /import HTTP/1.1",
               with_body(mp, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.zip\"\r\n")),
       400, 499},
      {"multipart cut in a part",
       request(s, "POST /import HTTP/1.1",
               with_body(mp, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.zip\"\r\n\r\n"
                             "PK\x03\x04 partial data and no end")),
       400, 499},
      {"multipart huge boundary",
       request(s, "POST /import HTTP/1.1",
               with_body("Content-Type: multipart/form-data; boundary=" + std::string(5000, 'b') + "\r\n", "x")),
       400, 499},
      {"attachment dot dot", request(s, "GET /attachment/activitystreams/../../../../../../etc/passwd HTTP/1.1"), 200,
       499},
      {"attachment encoded dot dot",
       request(s, "GET /attachment/activitystreams/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1"), 200, 499},
      {"attachment encoded slashes",
       request(s, "GET /attachment/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd?media_type=text/plain HTTP/1.1"), 200, 499},
      {"attachment of the metadata",
       request(s, "GET /attachment/twitter/..%2f..%2fkorvane.json HTTP/1.1"), 200, 499},
      {"attachment NUL", request(s, "GET /attachment/twitter/a%00b HTTP/1.1"), 200, 499},
      {"attachment bad media type", request(s, "GET /attachment/activitystreams/" + gen.media_names[0] +
                                               "?media_type=%0d%0aSet-Cookie:%20x=y HTTP/1.1"),
       200, 499},
      {"static dot dot", request(s, "GET /../../../../etc/passwd HTTP/1.1"), 400, 599},
      {"static encoded dot dot", request(s, "GET /static/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1"), 400, 599},
      {"NUL in a header", request(s, "GET /status HTTP/1.1", bytes("X-A: a\0b\r\n\r\n")), 200, 499},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = raw_http(s.port(), c.raw);
    int code = status_of(answer);
    EXPECT_GE(code, c.low) << answer.substr(0, 400);
    EXPECT_LE(code, c.high) << answer.substr(0, 400);
    EXPECT_EQ(answer.find("root:x:0:0"), std::string::npos) << "a file outside the database was served";
    EXPECT_EQ(answer.find("\"db_version\""), std::string::npos) << "a file of the database was served";
    // The media type case carries %0d%0a, which decodes to a line break. Copied raw into the
    // Content-Type header, it would start a new header line.
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << "a header was injected";
    if (code == 200 && answer.find("Content-Type: text/javascript") != std::string::npos) {
      const auto head_end = answer.find("\r\n\r\n");
      auto body = answer.substr(head_end + 4);
      if (answer.substr(0, head_end).find("Transfer-Encoding: chunked") != std::string::npos) {
        // Search answers are streamed in chunks: join their data.
        std::string joined;
        std::size_t at = 0;
        // Each chunk is a hexadecimal size, CRLF, the data, CRLF. For "5\r\nhello\r\n0\r\n\r\n"
        // the size line ends at 1, the data starts at 3, and `at` moves to 1 + 2 + 5 + 2 = 10,
        // where size 0 ends the loop.
        while (at < body.size()) {
          const auto line_end = body.find("\r\n", at);
          if (line_end == std::string::npos) break;
          const auto size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
          if (size == 0) break;
          joined += body.substr(line_end + 2, size);
          at = line_end + 2 + size + 2;
        }
        body = joined;
      }
      EXPECT_FALSE(nlohmann::json::parse(body, nullptr, false).is_discarded()) << body.substr(0, 400);
    }
  }
  // A real attachment is still served.
  auto media = s.client().Get("/attachment/activitystreams/" + gen.media_names[0]);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->status, 200);
  EXPECT_GT(media->body.size(), 0u);
  EXPECT_FALSE(media->body.starts_with("error: "));

  // Uploads under hostile names land in the uploads directory; their imports fail (they are no
  // archives) and the copies are removed. Paths sent as text are opened where they are, and
  // never removed.
  const std::vector<std::string> names = {"../../x",          "/etc/passwd", "..",           "",
                                          "a\nb.zip",         "..\\..\\y",   "%2e%2e%2fz",   bytes("n\0ul.zip"),
                                          "\xff\xfe.zip",     "con",         std::string(300, 'L') + ".zip"};
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& n : names) {
    parts.push_back({"form-data; name=\"file\"; filename=\"" + n + "\"", "not an archive"});
  }
  // The extended filename form is percent-encoded; this one decodes to "../../star".
  parts.push_back({"form-data; name=\"file\"; filename*=UTF-8''..%2F..%2Fstar", "not an archive"});
  auto up = raw_http(s.port(), request(s, "POST /import HTTP/1.1", with_body(mp, multipart(b, parts))));
  EXPECT_EQ(status_of(up), 200) << up;
  auto text = s.client().Post("/import", "/etc/passwd\n../../../../etc/passwd\nfile:///etc/passwd\n", "text/plain");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->body, "k");
  // Imports go on after the request is answered, so the statuses and the uploads directory mean
  // something only once the queue is idle.
  auto status = s.wait_for_queue();
  ASSERT_TRUE(status.is_object());
  EXPECT_GE(status["import_queue"].size(), 3u);
  for (const auto& e : status["import_queue"]) {
    EXPECT_TRUE(e["status"].get<std::string>().starts_with("failed (")) << e;
    auto path = e["path"].get<std::string>();
    // Picks out the upload named "/etc/passwd" from the text paths to the real file. Its parent
    // must be the uploads directory itself: a copy at uploads/etc/passwd would fail.
    if (path.find("passwd") != std::string::npos && path.find("uploads") != std::string::npos) {
      EXPECT_EQ(fs::path(path).parent_path(), uploads) << path;
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(uploads)) left.push_back(e.path().string());
  // The message is evaluated only when the check fails, so `front` is not called on an empty list.
  EXPECT_TRUE(left.empty()) << left.size() << " uploaded copies left, e.g. " << left.front();

  // The server still answers, and still finds what it holds.
  auto alive = s.status();
  ASSERT_TRUE(alive.is_object());
  EXPECT_EQ(alive["version"], "0.17.0");
  auto page = s.post_json("/search?q=");
  ASSERT_TRUE(page.is_object());
  // The total still equals the one imported archive, so none of the uploads added a post.
  EXPECT_EQ(page["total"], gen.urls.size());

  auto after = file_listing(dir_.path(), {db_, uploads});
  EXPECT_EQ(before, after) << "a file appeared or changed outside the database and uploads directories";
  struct stat passwd_after {};
  ASSERT_EQ(::stat("/etc/passwd", &passwd_after), 0);
  EXPECT_EQ(passwd_after.st_mtime, passwd_before.st_mtime);
  EXPECT_EQ(read_file("/etc/passwd"), passwd_text);
  // From the uploads directory, "../../x" leads to exactly this path.
  EXPECT_FALSE(fs::exists(home_ / ".config/x"));
  EXPECT_FALSE(fs::exists(home_ / "x"));

  // Checked last because standard error is complete only after the exit, and leak reports are
  // normally written at that point.
  auto finished = s.finish();
  EXPECT_EQ(finished.exit_status, 0);
  EXPECT_FALSE(has_crash_report(finished.err)) << finished.err.substr(0, 4000);
}

}  // namespace
}  // namespace korvane::harden
