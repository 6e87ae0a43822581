// The on-this-day command.
#include "cli/on_this_day_command.h"

#include <httplib.h>

#include <iostream>

#include "cli/post_text.h"
#include "common/terminal_text.h"

namespace korvane::cli {
namespace {

// Turns the command's options into a web API route, asks a route source for the answer and prints
// it. cli_on_this_day supplies a source backed by the database and standard output;
// print_on_this_day does the work against whichever source it is given and passes on_this_day_text
// to print_view as the text renderer. The query logic therefore stays behind the route, and this
// code only words the result.
std::string count_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " post" : " posts"); }

// `found` must hold "years" and each year "posts": operator[] on a const JSON object cannot add a
// missing key.
void on_this_day_text(const nlohmann::ordered_json& found, std::ostream& out) {
  const std::string day = terminal_safe(found.value("day", std::string()));
  if (!found["years"].is_array() || found["years"].empty()) {
    out << "no posts on " << day << " in earlier years\n";
    return;
  }
  for (const auto& year : found["years"]) {
    const std::uint64_t total = year.value("total", std::uint64_t{0});
    const std::size_t listed = year["posts"].is_array() ? year["posts"].size() : 0;
    // With a total of 12 and 5 posts listed, the heading ends in "12 posts (first 5 shown)".
    out << "== " << terminal_safe(year.value("date", std::string())) << ": " << count_text(total)
        << (listed < total ? " (first " + std::to_string(listed) + " shown)" : "") << "\n\n";
    if (listed > 0) {
      for (const auto& post : year["posts"]) out << thread_block(post, 0);
    }
  }
  // The total is read from the answer, not summed from the posts printed above, so it can exceed
  // them.
  out << count_text(found.value("total", std::uint64_t{0})) << " on " << day << " in "
      << found["years"].size() << (found["years"].size() == 1 ? " year\n" : " years\n");
}

}  // namespace

std::string on_this_day_route(const OnThisDayCommand& command) {
  httplib::Params params;
  // Options left unset stay out of the query: with only per_year 5 the route is
  // "/on_this_day?per_year=5", with neither it has no "?".
  if (command.day) params.emplace("day", *command.day);
  if (command.per_year) params.emplace("per_year", std::to_string(*command.per_year));
  const std::string query = httplib::detail::params_to_query_str(params);
  return "/on_this_day" + (query.empty() ? "" : "?" + query);
}

Result<void> print_on_this_day(const OnThisDayCommand& command, const RouteSource& source, std::ostream& out) {
  auto json = source(on_this_day_route(command));
  if (!json) return Error("on this day failed: " + printable_line(json.error().message()));
  return print_view(command.format, *json, out, on_this_day_text);
}

Result<void> cli_on_this_day(db::SharedDatabase db, const OnThisDayCommand& command) {
  return print_on_this_day(command, database_routes(std::move(db)), std::cout);
}

}  // namespace korvane::cli
