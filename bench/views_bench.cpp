// Read models over the posts: a conversation and on this day, on the reference corpus.
//
//   views_bench --archive=DIR/archive-N.zip [--db=DIR] [--runs=R] [--samples=S]
//   views_bench --db=DIR   (a database imported before)
//
// Imports the archive into a fresh database (or opens --db as it is), then times, warm,
// the conversation of S replies whose parent is in the database and of S posts picked
// evenly, and on this day for S days spread over the year, each as its JSON answer is built
// for the web route. Prints the median, p99 and maximum per workload with the number of posts
// each answer held; asserts nothing. No peer exists for these views: the figures stand alone.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <scrivel/query.h>

#include "common/json_writer.h"
#include "common/log.h"
#include "db/database.h"
#include "db/lookup.h"
#include "db/schema.h"
#include "input/import.h"
#include "support/temp_dir.h"
#include "views/conversation.h"
#include "views/on_this_day.h"

namespace fs = std::filesystem;
using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string archive;
  std::string db;
  int runs = 5;
  std::size_t samples = 200;
};

struct Timings {
  std::vector<double> ms;
  std::uint64_t posts = 0;  // posts in the answers, summed over one run
  void print(const char* name) {
    if (ms.empty()) {
      std::printf("%-28s no samples\n", name);
      return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-28s n=%-5zu median %.3f ms  p99 %.3f ms  max %.3f ms  (%.1f posts per answer)\n", name, ms.size(),
                at(0.5), at(0.99), ms.back(), static_cast<double>(posts) / static_cast<double>(ms.size()) * 1.0);
  }
};

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Posts spread over the index by time: every k-th of the whole set, oldest first.
std::vector<db::IndexedPost> sample_posts(db::Database& db, const scrivel::Query& query, std::size_t n) {
  auto count = db::count_posts(db, query);
  if (!count || *count == 0) return {};
  auto found = db::find_posts(db, query, std::min<std::uint64_t>(*count, 20'000), true);
  if (!found) return {};
  std::vector<db::IndexedPost> picked;
  const std::size_t step = std::max<std::size_t>(1, found->posts.size() / n);
  for (std::size_t i = 0; i < found->posts.size() && picked.size() < n; i += step) picked.push_back(found->posts[i]);
  return picked;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* p) -> std::optional<std::string> {
      return a.rfind(p, 0) == 0 ? std::optional<std::string>(a.substr(std::strlen(p))) : std::nullopt;
    };
    if (auto v = value("--archive=")) o.archive = *v;
    else if (auto v = value("--db=")) o.db = *v;
    else if (auto v = value("--runs=")) o.runs = std::stoi(*v);
    else if (auto v = value("--samples=")) o.samples = std::stoul(*v);
    else {
      std::fprintf(stderr, "usage: views_bench --archive=ZIP [--db=DIR] [--runs=R] [--samples=S]\n");
      return 2;
    }
  }
  if (o.archive.empty() && o.db.empty()) {
    std::fprintf(stderr, "views_bench: give --archive=ZIP or --db=DIR\n");
    return 2;
  }
  log::set_filter("error");
  std::optional<test::TempDir> tmp;
  if (o.db.empty()) {
    tmp.emplace();
    o.db = tmp->path().string();
  }
  auto opened = db::Database::open(o.db);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    return 1;
  }
  db::Database db = std::move(opened).value();
  if (!o.archive.empty()) {
    const double ms = time_ms([&] {
      auto imported = input::file_import(db, o.archive, nullptr);
      if (!imported) std::fprintf(stderr, "import failed: %s\n", imported.error().full().c_str());
    });
    std::printf("imported %s in %.1f s\n", o.archive.c_str(), ms / 1000);
  }
  auto all = db::count_posts(db, scrivel::all_query());
  std::printf("posts in the database: %llu\n", static_cast<unsigned long long>(all ? *all : 0));

  // Replies whose parent is here, found as the children of posts that have some.
  std::vector<db::IndexedPost> replies;
  for (const auto& post : sample_posts(db, scrivel::ExistsQuery{db::field::reply_to}, o.samples * 20)) {
    if (replies.size() >= o.samples) break;
    auto parent = db::find_by_key(db, post.reply.parent);
    if (parent && *parent) replies.push_back(post);
  }
  const auto any_posts = sample_posts(db, scrivel::all_query(), o.samples);

  Timings conv_replies, conv_any, otd;
  std::string out;
  for (int run = 0; run < o.runs; ++run) {
    const bool last = run + 1 == o.runs;
    for (const std::vector<db::IndexedPost>* set : {&std::as_const(replies), &any_posts}) {
      Timings& t = set == &replies ? conv_replies : conv_any;
      for (const auto& post : *set) {
        std::size_t held = 0;
        const double ms = time_ms([&] {
          auto c = views::conversation(db, post.url);
          if (!c || !*c) return;
          out.clear();
          JsonWriter w(out, 2);
          views::write_conversation(w, **c, true);
          held = (*c)->ancestors.size() + 1 + (*c)->descendants.size();
        });
        if (last) {
          t.ms.push_back(ms);
          t.posts += held;
        }
      }
    }
    for (std::size_t i = 0; i < o.samples; ++i) {
      // Days spread over a leap year's 366.
      const auto day = std::chrono::sys_days{std::chrono::year{2000} / 1 / 1} + std::chrono::days{(i * 366) / o.samples};
      const std::chrono::year_month_day ymd{day};
      const views::MonthDay md{static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
      std::size_t held = 0;
      const double ms = time_ms([&] {
        auto found = views::on_this_day(db, md, views::current_year_utc());
        if (!found) return;
        out.clear();
        JsonWriter w(out, 2);
        views::write_on_this_day(w, *found, true);
        for (const auto& y : found->years) held += y.posts.size();
      });
      if (last) {
        otd.ms.push_back(ms);
        otd.posts += held;
      }
    }
  }
  conv_replies.print("conversation of a reply");
  conv_any.print("conversation of any post");
  otd.print("on this day");
  return 0;
}
