// Load check of the web service: many concurrent clients searching while an import runs.
// Prints request counts, errors and latency percentiles; asserts nothing.
//
//   load_check_bench [--clients=50] [--seconds=30] [--posts=20000] [--import-posts=100000]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "input/import.h"
#include "state/importer.h"
#include "state/state.h"
#include "support/archive_gen.h"
#include "support/temp_dir.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int clients = 50;
  int seconds = 30;
  std::uint64_t posts = 20000;
  std::uint64_t import_posts = 100000;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns a pointer into argv[i] itself, just past "--name=", or null when the argument is
    // some other flag. For "--posts=500" the prefix is 8 characters long, so the result points at
    // "500". The match is anchored at position 0, so "--import-posts=5" is not taken for "posts".
    auto value = [&](const char* name) -> const char* {
      std::string prefix = std::string("--") + name + "=";
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (auto v = value("clients")) o.clients = std::atoi(v);
    else if (auto v = value("seconds")) o.seconds = std::atoi(v);
    else if (auto v = value("posts")) o.posts = std::strtoull(v, nullptr, 10);
    else if (auto v = value("import-posts")) o.import_posts = std::strtoull(v, nullptr, 10);
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

// Shared by the client threads, which hold mu for every update; main reads the fields without it
// once the threads are joined. A request with no response raises errors but not answered, while a
// response with a bad status or an error body raises both.
struct Stats {
  std::mutex mu;
  std::vector<double> search_ms;
  std::vector<double> status_ms;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t errors = 0;
};

// Nearest-rank percentile that sorts the caller's vector in place. With 10 samples and p = 0.9,
// 0.9 * 9 + 0.5 = 8.6 truncates to index 8, the ninth smallest. An empty vector yields 0, and this
// check also keeps size() - 1 from wrapping round.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void report(const char* what, std::vector<double>& v) {
  std::printf("%-8s n=%-7zu p50=%8.2f ms  p90=%8.2f ms  p99=%8.2f ms  max=%8.2f ms\n", what, v.size(),
              percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99), percentile(v, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  Options options = parse(argc, argv);
  // Declared ahead of the database state and the service, so it is destroyed after them.
  test::TempDir dir;

  std::printf("generating archives (%llu + %llu posts)...\n", static_cast<unsigned long long>(options.posts),
              static_cast<unsigned long long>(options.import_posts));
  testsupport::ArchiveSpec base;
  base.posts = options.posts;
  base.seed = 1;
  auto first = testsupport::generate_archive(base, dir.path() / "base.zip");
  testsupport::ArchiveSpec during = base;
  during.posts = options.import_posts;
  during.seed = 2;
  auto second = testsupport::generate_archive(during, dir.path() / "during.zip");
  if (!first || !second) {
    std::fprintf(stderr, "could not generate the archives\n");
    return 1;
  }

  auto opened = db::Database::open(dir.path() / "db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  auto state = state::State::from_db(db::make_shared_database(std::move(opened).value()));
  {
    auto t0 = Clock::now();
    // Held until this block closes, which is before the service and the importer start.
    std::lock_guard lock(state.database->mutex);
    auto imported = input::file_import(state.database->db, first->path, [](float) {});
    if (!imported) {
      std::fprintf(stderr, "import: %s\n", imported.error().full().c_str());
      return 1;
    }
    std::printf("base import: %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }

  web::WebService service(state);
  // Port 0 lets the system pick a free port, which is then read back from the returned address.
  auto bound = service.bind({"127.0.0.1", 0});
  if (!bound) return 1;
  int port = std::stoi(bound->substr(bound->rfind(':') + 1));
  // listen() occupies its own thread; the loop below holds main back until the server reports that
  // it is running, so no client connects too early.
  std::thread server([&] { service.listen(); });
  while (!service.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto importer = state::start_importer(state, state::archive_import);
  if (!importer) return 1;

  // The import runs while the clients search: it holds the database lock for its whole length.
  state.queue.push(second->path.string(), false);
  auto start = Clock::now();
  // One deadline for all clients, tested only between requests, so a request already under way may
  // finish after it.
  auto end = start + std::chrono::seconds(options.seconds);
  Stats stats;
  const char* queries[] = {"the", "café", "abracadabra", "time", "東京", "people -the", ""};

  std::vector<std::thread> clients;
  for (int c = 0; c < options.clients; ++c) {
    // c is captured by value because the loop changes it; the locals captured by reference outlive
    // the threads, which are joined below.
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      // A request stuck behind the import shows up as a long latency, not as an early timeout.
      client.set_read_timeout(300, 0);
      client.set_keep_alive(true);
      for (int i = 0; Clock::now() < end; ++i) {
        // Client 0 only polls /status and the others only search, so --clients=1 produces no
        // searches.
        bool status_probe = (c == 0);
        std::string target = status_probe ? "/status"
                                          : std::string("/search?max=25&q=") +
                                                httplib::detail::encode_query_param(queries[(c + i) % 7]);
        auto t0 = Clock::now();
        auto res = status_probe ? client.Get(target.c_str()) : client.Post(target.c_str());
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        bool ok = res && res->status == 200 && res->body.find("\"error\"") == std::string::npos;
        // Taken after ms is computed, so waiting for this mutex does not count as request latency.
        std::lock_guard lock(stats.mu);
        ++stats.sent;
        if (res) ++stats.answered;
        if (!ok) ++stats.errors;
        (status_probe ? stats.status_ms : stats.search_ms).push_back(ms);
        if (status_probe) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  for (auto& t : clients) t.join();
  // Measured after the joins, so the search rate also covers the time spent past the deadline.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  auto entry = state.queue.entries().front();

  std::printf("clients=%d  elapsed=%.1f s  sent=%llu  answered=%llu  errors=%llu  searches/s=%.1f\n",
              options.clients, elapsed, static_cast<unsigned long long>(stats.sent),
              static_cast<unsigned long long>(stats.answered), static_cast<unsigned long long>(stats.errors),
              stats.search_ms.size() / elapsed);
  report("search", stats.search_ms);
  report("status", stats.status_ms);
  std::printf("import of %llu posts during the run: %s\n", static_cast<unsigned long long>(options.import_posts),
              entry->status().text().c_str());

  importer.value()->stop();
  importer.value()->wait();
  // Must come before the join, since the server thread ends only when listen() returns.
  service.stop();
  server.join();
  return stats.errors == 0 && stats.sent == stats.answered ? 0 : 1;
}
