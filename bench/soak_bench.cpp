// Soak of the web service: the built program serving while concurrent clients search, count,
// poll the status, fetch attachments and exports, and an admin client queues imports, clears
// the queue and clears the database. Every answer is checked for its status and form; the
// server's memory (VmRSS, VmHWM) is sampled throughout. Exits non-zero on any bad answer or
// when the final contents are not what the admin client imported.
//
//   soak_bench [--seconds=30] [--clients=8] [--posts=4000] [--archives=6] [--clear-every=60]
//              [--binary=PATH]   (default: ../src/korvane beside this program)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/archive_gen.h"
#include "support/temp_dir.h"

// Generates test archives, starts the server as a child process on a port the system picks, and
// loads it over HTTP from several threads at once. One admin thread does the writing, so the set
// of archives it keeps says what the database should hold at the end, while reader threads send
// random requests until the same deadline. Readers and admin pass their answers through check and
// record the outcome in one shared Stats, and a sampler thread reads the server's memory about
// once a second. The main thread joins readers and admin before it compares the totals, then stops
// the sampler, closes the server's console and prints the tables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Defaults for a run; seconds and clear_every are in seconds, and posts is the count for each
// archive, not the sum over them.
struct Options {
  int seconds = 30;
  int clients = 8;
  std::uint64_t posts = 4000;
  int archives = 6;
  int clear_every = 60;
  std::string binary;
};

Options parse(int argc, char** argv) {
  Options o;
  // The default is resolved from the directory part of argv[0], so build/bench/soak_bench gives
  // build/src/korvane. Started without a directory, the path becomes ../src/korvane relative to
  // the working directory.
  o.binary = (fs::path(argv[0]).parent_path() / ".." / "src" / "korvane").lexically_normal().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the text after "--name=", or null when the argument is another option. The pointer
    // goes into argv rather than into the local copy a, so it stays valid after this iteration.
    auto value = [&](const char* name) -> const char* {
      std::string prefix = std::string("--") + name + "=";
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (auto v = value("seconds")) o.seconds = std::atoi(v);
    else if (auto v = value("clients")) o.clients = std::atoi(v);
    else if (auto v = value("posts")) o.posts = std::strtoull(v, nullptr, 10);
    else if (auto v = value("archives")) o.archives = std::atoi(v);
    else if (auto v = value("clear-every")) o.clear_every = std::atoi(v);
    else if (auto v = value("binary")) o.binary = v;
    else if (a == "--seconds" && i + 1 < argc) o.seconds = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

// The server: console on a pipe kept open, both output streams into a log file.
struct Server {
  pid_t pid = -1;
  int console = -1;
  // Stays 0 until the log shows the port; main takes 0 to mean that the server did not start.
  int port = 0;
};

// Spawns the server and polls its log every 100 ms, for at most 300 s, until the line with its
// address appears. A failed spawn sets pid to -1, which skips the wait and returns port 0.
Server start_server(const Options& o, const fs::path& dir) {
  Server s;
  int in[2];
  // Close-on-exec keeps the child from inheriting the write end. If it held a copy, closing ours
  // at the end of the run would never give it end of input. The dup2 onto descriptor 0 below
  // clears the flag for the child's copy of the read end.
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  auto log = (dir / "server.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // Output and error are opened separately, so each has its own file offset; O_APPEND keeps them
  // from overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Port 0 lets the system choose a free port, so the real one has to be read back from the log.
  std::vector<std::string> args = {o.binary, "--db-path", (dir / "db").string(), "serve", "--listen", "127.0.0.1:0"};
  // This is the child's whole environment; nothing is inherited from the shell that runs the
  // bench.
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "KOR_LOG=info", "PATH=/nonexistent"};
  // These hold pointers into the strings of args and env, so both vectors must be complete before
  // the pointers are taken and must outlive the spawn call.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  s.console = in[1];
  auto deadline = Clock::now() + 300s;
  const std::string needle = "serving on http://127.0.0.1:";
  while (s.pid > 0 && s.port == 0 && Clock::now() < deadline) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    auto text = ss.str();
    auto at = text.find(needle);
    if (at != std::string::npos) s.port = std::atoi(text.c_str() + at + needle.size());
    else std::this_thread::sleep_for(100ms);
  }
  return s;
}

// VmRSS and VmHWM of a process in kB.
std::pair<long, long> memory_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

// Shared by the admin and reader threads. The mutex guards the writes in record; main reads the
// maps without it, after those threads are joined.
struct Stats {
  std::mutex mu;
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::uint64_t> bad;
  std::vector<std::string> examples;

  void record(const std::string& kind, double millis, bool ok, const std::string& why) {
    std::lock_guard lock(mu);
    ms[kind].push_back(millis);
    if (!ok) {
      ++bad[kind];
      // Only the first ten reasons are kept, over all kinds together, while bad goes on counting.
      if (examples.size() < 10) examples.push_back(kind + ": " + why);
    }
  }
};

// Picks the nearest rank from a sorted copy, so the caller's samples keep their order. With 10
// samples, p 0.5 gives index 4.5 + 0.5 = 5 and p 0.99 gives 9.41, cut to 9, the largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Each thread makes its own client and reuses its connection. The long read timeout keeps a slow
// answer under load from being counted as no answer before ten minutes have passed.
httplib::Client client_for(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(600, 0);
  c.set_connection_timeout(10, 0);
  c.set_keep_alive(true);
  return c;
}

// Checks one answer: the status code, and the body's form for its kind.
std::string check(const httplib::Result& res, const std::string& kind) {
  if (!res) return "no answer (" + httplib::to_string(res.error()) + ")";
  if (res->status != 200) return "status " + std::to_string(res->status);
  const auto& body = res->body;
  if (kind == "search" || kind == "count" || kind == "status") {
    // With exceptions turned off, a malformed body yields a discarded value, which becomes a
    // recorded failure instead of ending the thread.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return "not JSON";
    if (kind == "search") {
      // Here operator[] inserts null for a missing "results", which then fails the array test, so
      // that key needs no contains check of its own.
      if (!j.is_object() || !j.contains("total") || !j["results"].is_array()) return "not a search page";
      if (j["results"].size() > j["page_size"].get<std::size_t>()) return "more results than the page size";
    }
    if (kind == "count" && !j.is_array()) return "not a day list";
    // The version is compared literally, so this string must change together with the server's
    // version.
    if (kind == "status" && (!j.is_object() || j["version"] != "0.17.0")) return "not a status";
  }
  if (kind == "export" && (body.size() < 22 || body.compare(0, 2, "PK") != 0)) return "not a zip";
  if (kind == "export" && res->get_header_value("Content-Type") != "application/zip") return "wrong type";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  Options o = parse(argc, argv);
  if (!fs::exists(o.binary)) {
    std::fprintf(stderr, "no program at %s (use --binary=PATH)\n", o.binary.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  fs::create_directories(dir.path() / "home");

  std::printf("generating %d archives of %llu posts...\n", o.archives, static_cast<unsigned long long>(o.posts));
  std::vector<testsupport::GeneratedArchive> archives;
  std::vector<std::string> media;
  for (int i = 0; i < o.archives; ++i) {
    testsupport::ArchiveSpec plan;
    plan.posts = o.posts;
    // A different seed for each archive, and the same seeds in every run.
    plan.seed = static_cast<std::uint64_t>(i + 1);
    plan.media_ratio = 0.1;
    plan.zip_compression_level = 1;
    auto gen = testsupport::generate_archive(plan, dir.path() / ("a" + std::to_string(i) + ".zip"));
    if (!gen) {
      std::fprintf(stderr, "could not generate: %s\n", gen.error().full().c_str());
      return 1;
    }
    // Keeps every 50th name, so 120 names give those at 0, 50 and 100. This must come before gen
    // is moved from below.
    for (std::size_t m = 0; m < gen->media_names.size(); m += 50) media.push_back(gen->media_names[m]);
    archives.push_back(std::move(gen).value());
  }

  Server server = start_server(o, dir.path());
  if (server.port == 0) {
    std::fprintf(stderr, "the server did not start; log in %s\n", (dir.path() / "server.log").c_str());
    return 1;
  }
  std::printf("serving on port %d (pid %d); %d clients for %d s\n", server.port, server.pid, o.clients, o.seconds);

  Stats stats;
  std::atomic<bool> stop{false};
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(o.seconds);

  // Memory of the server, once a second.
  long peak_rss = 0, last_rss = 0, last_hwm = 0;
  std::vector<std::pair<double, long>> samples;
  std::thread sampler([&] {
    while (!stop) {
      auto [rss, hwm] = memory_of(server.pid);
      last_rss = rss;
      last_hwm = hwm;
      peak_rss = std::max(peak_rss, rss);
      samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), rss});
      std::this_thread::sleep_for(1s);
    }
  });

  // The admin client: one operation at a time, so the final contents are known.
  std::set<int> imported_since_clear;
  std::uint64_t imports = 0, clears = 0, queue_clears = 0;
  std::thread admin([&] {
    auto c = client_for(server.port);
    auto last_clear = Clock::now();
    int next = 0;
    // Runs one request, checks it and records it. The time is taken after check, so it includes
    // parsing the JSON on this side as well as the server's work.
    auto timed = [&](const std::string& kind, auto&& call) {
      auto t0 = Clock::now();
      auto res = call();
      auto why = check(res, kind);
      stats.record(kind, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), why.empty(), why);
      return res;
    };
    // Polls the status until no queue entry is "queued" or shows a percentage. Without this wait a
    // clear could overtake an import still running, and the expected total would no longer be
    // known. Each poll is recorded as a status request too.
    auto wait_idle = [&] {
      while (!stop) {
        auto res = timed("status", [&] { return c.Get("/status"); });
        if (!res || res->status != 200) return;
        auto j = nlohmann::json::parse(res->body, nullptr, false);
        bool busy = false;
        if (j.is_object()) {
          for (const auto& e : j["import_queue"]) {
            auto s = e["status"].get<std::string>();
            if (s == "queued" || s.ends_with("%")) busy = true;
            // A failed import shows up only in the queue, so it is recorded here under "import",
            // with a time of 0 ms that also enters that kind's percentiles.
            if (s.starts_with("failed")) stats.record("import", 0, false, s);
          }
        }
        if (!busy) return;
        std::this_thread::sleep_for(250ms);
      }
    };
    while (Clock::now() < end) {
      // Tested only between operations, so a clear can come later than clear_every seconds after
      // the last one. The continue checks the deadline again before another import starts.
      if (Clock::now() - last_clear > std::chrono::seconds(o.clear_every)) {
        timed("clear", [&] { return c.Post("/clear"); });
        imported_since_clear.clear();
        last_clear = Clock::now();
        ++clears;
        continue;
      }
      // The rotation carries on across clears, so the first import after one need not be archive
      // 0.
      int i = next++ % o.archives;
      // The body is the path of the archive, not its contents; the server opens the file itself.
      timed("import", [&] { return c.Post("/import", archives[i].path.string() + "\n", "text/plain"); });
      wait_idle();
      imported_since_clear.insert(i);
      ++imports;
      // The finished entries are cleared now and then, as the page's button does.
      if (imports % 3 == 0) {
        timed("queue", [&] { return c.Delete("/import_queue"); });
        ++queue_clears;
      }
    }
  });

  // The readers.
  const char* queries[] = {"the", "café", "abracadabra", "東京", "people -the", "", "privacy:public", "\"the people\"",
                           "timef:[20200101 TO 20221231]"};
  const char* sorts[] = {"time", "time_asc", "media", "media_asc"};
  std::vector<std::thread> clients;
  for (int n = 0; n < o.clients; ++n) {
    // n is captured by value because the loop changes it; the other captures refer to locals of
    // main, which outlive the threads because main joins them.
    clients.emplace_back([&, n] {
      auto c = client_for(server.port);
      // Seeding with the client's number gives each reader its own sequence, which is the same in
      // every run.
      std::mt19937 rng(static_cast<unsigned>(n));
      auto last_export = Clock::now();
      while (Clock::now() < end) {
        std::string kind;
        auto t0 = Clock::now();
        httplib::Result res{nullptr, httplib::Error::Unknown};
        int pick = static_cast<int>(rng() % 100);
        // The queries hold spaces, quotes and non-ASCII text, so they must be encoded before they
        // go into a URL. One is drawn on every turn, even when the chosen request has no use for
        // it.
        std::string q = httplib::detail::encode_query_param(queries[rng() % std::size(queries)]);
        // Only the first reader exports, at least 15 s after its previous export ended, so a run
        // shorter than that has none.
        if (n == 0 && Clock::now() - last_export > 15s) {
          kind = "export";
          res = c.Get("/export");
          last_export = Clock::now();
        } else if (pick < 55) {
          kind = "search";
          // The offset is 0, 25 or 50, which asks for one of the first three pages of 25.
          res = c.Post("/search?max=25&q=" + q + "&sort=" + sorts[rng() % 4] + "&offset=" + std::to_string(rng() % 3 * 25));
        } else if (pick < 75) {
          kind = "count";
          res = c.Post("/count?q=" + q);
        } else if (pick < 90) {
          kind = "status";
          res = c.Get("/status");
        } else {
          kind = "attachment";
          res = c.Get("/attachment/activitystreams/" + media[rng() % media.size()]);
        }
        auto why = check(res, kind);
        stats.record(kind, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), why.empty(), why);
      }
    });
  }
  for (auto& t : clients) t.join();
  admin.join();

  // Final contents: exactly the archives imported since the last clear.
  std::uint64_t expected = 0;
  for (int i : imported_since_clear) expected += archives[i].posts;
  auto c = client_for(server.port);
  auto page = c.Post("/search?q=&max=1");
  std::uint64_t total = 0;
  // Kept apart from total, because without an answer total stays 0 and could equal an expected 0
  // after a clear.
  bool final_ok = false;
  if (page && page->status == 200) {
    auto j = nlohmann::json::parse(page->body, nullptr, false);
    if (j.is_object()) {
      total = j["total"].get<std::uint64_t>();
      final_ok = total == expected;
    }
  }
  // Set only after the final search, so the samples cover it too. The sampler may still sleep for
  // up to a second, which elapsed then includes.
  stop = true;
  sampler.join();
  auto [end_rss, end_hwm] = memory_of(server.pid);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  ::close(server.console);  // end of console input ends the program
  int status = 0;
  for (int i = 0; i < 600 && ::waitpid(server.pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!exited) {
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, &status, 0);
  }

  std::uint64_t requests = 0, failures = 0;
  std::printf("\n%-10s %8s %6s %10s %10s %10s\n", "kind", "n", "bad", "p50 ms", "p99 ms", "max ms");
  for (auto& [kind, v] : stats.ms) {
    requests += v.size();
    // Indexing adds a zero for a kind without failures. Every bad answer also has a time in ms, so
    // this loop misses none.
    failures += stats.bad[kind];
    std::printf("%-10s %8zu %6llu %10.2f %10.2f %10.2f\n", kind.c_str(), v.size(),
                static_cast<unsigned long long>(stats.bad[kind]), percentile(v, 0.5), percentile(v, 0.99),
                percentile(v, 1.0));
  }
  for (const auto& e : stats.examples) std::printf("  bad answer: %s\n", e.c_str());
  std::printf("\nelapsed %.1f s, %llu requests, %llu bad; %llu imports, %llu clears, %llu queue clears\n", elapsed,
              static_cast<unsigned long long>(requests), static_cast<unsigned long long>(failures),
              static_cast<unsigned long long>(imports), static_cast<unsigned long long>(clears),
              static_cast<unsigned long long>(queue_clears));
  std::printf("final total %llu, expected %llu: %s\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(expected), final_ok ? "ok" : "WRONG");
  // VmHWM is the kernel's own peak and catches spikes between two samples, which the sampled peak
  // can miss. The memory figures are only printed and do not affect the exit code.
  std::printf("server memory: peak VmRSS %.1f MB, VmHWM %.1f MB, end VmRSS %.1f MB\n", peak_rss / 1024.0,
              std::max(last_hwm, end_hwm) / 1024.0, end_rss / 1024.0);
  std::printf("VmRSS over time (MB):");
  // Thins the samples to a short line: 60 samples give a step of 5 and 12 values, while fewer than
  // 24 are all printed.
  std::size_t step = std::max<std::size_t>(1, samples.size() / 12);
  for (std::size_t i = 0; i < samples.size(); i += step) std::printf(" %.0fs=%.0f", samples[i].first, samples[i].second / 1024.0);
  std::printf("\nserver exit on end of console input: %s\n", exited ? "clean" : "NOT CLEAN");
  return failures == 0 && final_ok && exited ? 0 : 1;
}
