// Commands that show one view of the posts.
#include "cli/view_command.h"

#include <charconv>
#include <mutex>
#include <ostream>

#include <httplib.h>

#include "cli/post_text.h"
#include "views/conversation.h"
#include "views/on_this_day.h"
#include "web/api.h"

namespace korvane::cli {

// Produces the JSON of one view of the posts and prints it. A route source turns a route string
// into JSON text, print_view checks that text and either copies it out or hands the parsed object
// to a renderer, and thread_block builds the indented text of a single post. Parsing runs without
// exceptions: malformed text gives a discarded value, which is not an object, so it is refused
// before anything is written.
Result<void> print_view(ViewFormat format, const std::string& json_text, std::ostream& out,
                        const std::function<void(const nlohmann::ordered_json&, std::ostream&)>& as_text) {
  auto json = nlohmann::ordered_json::parse(json_text, nullptr, false);
  if (!json.is_object()) return Error("the answer is not a JSON object");
  if (format == ViewFormat::Json) {
    out << json_text;
    if (json_text.empty() || json_text.back() != '\n') out << '\n';
  } else {
    as_text(json, out);
  }
  out.flush();
  return ok();
}

RouteSource database_routes(db::SharedDatabase db) {
  // The source keeps its own handle on the shared database, so it can be called after this
  // function has returned.
  return [db = std::move(db)](const std::string& route) -> Result<std::string> {
    // The same answers the routes give; only their parameters are read here.
    const auto query = route.find('?');
    httplib::Params params;
    if (query != std::string::npos) httplib::detail::parse_query_text(route.substr(query + 1), params);
    // Tells a missing parameter from an empty one: "?day=" yields an empty string, which goes to
    // the day parser instead of falling back to today.
    auto param = [&params](const char* name) -> std::optional<std::string> {
      auto it = params.find(name);
      return it == params.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::string body;
    JsonWriter out(body, web::kJsonIndent);
    std::lock_guard lock(db->read_mutex);
    // The question mark is part of the match, so a bare "/conversation" ends at the "no such
    // route" error.
    if (route.starts_with("/conversation?")) {
      const std::string post = param("post").value_or("");
      auto found = views::conversation(db->db, post);
      if (!found) return std::move(found).error();
      // The lookup has two negative outcomes: a failure, returned above, and a success that holds
      // no conversation.
      if (!*found) return Error("no post found for " + post);
      views::write_conversation(out, **found, true);
      return body;
    }
    // Matches without a query too, as both parameters have defaults.
    if (route.starts_with("/on_this_day")) {
      auto day = param("day") ? views::parse_month_day(*param("day")) : views::today_utc();
      if (!day) return Error("bad day, want MM-DD");
      std::size_t per_year = views::kDefaultPostsPerYear;
      if (auto n = param("per_year")) {
        auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), per_year);
        // The whole value must be a number within the limit: "5x" stops before its end, while ""
        // and "-1" fail to parse.
        if (ec != std::errc() || end != n->data() + n->size() || per_year > views::kMaxPostsPerYear) {
          return Error("bad per_year");
        }
      }
      auto found = views::on_this_day(db->db, *day, views::current_year_utc(), per_year);
      if (!found) return std::move(found).error();
      views::write_on_this_day(out, *found, true);
      return body;
    }
    return Error("no such route: " + route);
  };
}

std::string thread_block(const nlohmann::ordered_json& post, std::size_t indent) {
  std::string block = post_block(post, nullptr);
  // post_block ends with a blank line: the extra lines go before it.
  if (block.size() >= 2 && block.ends_with("\n\n")) block.pop_back();
  if (auto it = post.find("in_reply_to"); it != post.end() && it->is_string()) {
    block += "in reply to " + printable_line(it->get<std::string>()) + "\n";
  }
  // The JSON parser stores non-negative integers as unsigned, so a count of 0 still prints "0
  // replies"; a negative or fractional value adds no line.
  if (auto it = post.find("replies"); it != post.end() && it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    block += std::to_string(n) + (n == 1 ? " reply\n" : " replies\n");
  }
  block += "\n";
  if (indent == 0) return block;
  const std::string pad(indent, ' ');
  std::string out;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size() - 1;
    // Empty lines get no padding: with an indent of 2, "a\n\n" becomes "  a\n\n".
    if (end > start) out += pad;
    out.append(block, start, end - start + 1);
    start = end + 1;
  }
  return out;
}

}  // namespace korvane::cli
