// Posts as readable text: HTML to plain text, query words marked, one block per post.
#include "cli/post_text.h"

#include <scrivel/analysis.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "common/quote.h"
#include "common/terminal_text.h"
#include "common/utf8_append.h"
#include "db/schema.h"

namespace korvane::cli {
namespace {

// Decodes the character reference at the start of `text` ("&amp;", "&#39;", "&#x1F600;") into
// `out`; returns its length, 0 when it is none.
std::size_t decode_reference(std::string_view text, std::string& out) {
  auto semicolon = text.find(';');
  if (semicolon == std::string_view::npos || semicolon > 10) return 0;
  std::string_view name = text.substr(1, semicolon - 1);
  struct Named { std::string_view name; const char* text; };
  constexpr Named kNamed[] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  for (const auto& n : kNamed) {
    if (name == n.name) {
      out += n.text;
      return semicolon + 1;
    }
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  int base = 10;
  std::string_view digits = name.substr(1);
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  std::uint32_t cp = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  append_utf8(out, cp);
  return semicolon + 1;
}

// A retweet as the page shows it: the retweeted account and the text once. Older archives keep
// the retweeting tweet's own "RT @name: ..." as the summary and the original as the body; other
// layouts have only "RT @name: ..." as the body.
struct Retweet {
  std::string author;
  std::string text;
};

// The account of "RT @name:" at the start of `text`, and the length of the marker with the
// spaces after it.
std::optional<std::pair<std::string, std::size_t>> retweet_marker(std::string_view text) {
  if (!text.starts_with("RT @")) return std::nullopt;
  std::size_t end = 4;
  while (end < text.size() && end - 4 < 30 &&
         (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
    ++end;
  }
  if (end == 4) return std::nullopt;
  std::string author(text.substr(4, end - 4));
  if (end < text.size() && text[end] == ':') ++end;
  while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return std::make_pair(std::move(author), end);
}

std::optional<Retweet> retweet_of(const std::string& summary, const std::string& body) {
  if (auto m = retweet_marker(summary)) {
    return Retweet{m->first, body.empty() ? summary.substr(m->second) : body};
  }
  if (auto m = retweet_marker(body)) return Retweet{m->first, body.substr(m->second)};
  return std::nullopt;
}

bool is_tag_start(std::string_view html, std::size_t i) {
  if (i + 1 >= html.size()) return false;
  char next = html[i + 1];
  return std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!';
}

std::string tag_name(std::string_view tag) {
  std::string name;
  for (char c : tag.substr(1)) {
    if (c == '/' && name.empty()) continue;
    if (!std::isalnum(static_cast<unsigned char>(c))) break;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

// At most one blank line in a row, none at either end.
std::string tidy_lines(const std::string& text) {
  std::string out;
  int newlines = 0;
  for (char c : text) {
    if (c == '\n') {
      ++newlines;
      continue;
    }
    if (!out.empty() && newlines > 0) out.append(newlines > 1 ? "\n\n" : "\n");
    newlines = 0;
    out += c;
  }
  return out;
}

const scrivel::Analyzer* body_analyzer() {
  const auto& schema = db::schema();
  auto field = schema.get_field("body");
  if (!field) return nullptr;
  const auto& indexing = schema.entry(*field).text.indexing;
  return indexing ? scrivel::find_analyzer(indexing->analyzer) : nullptr;
}

// The query's words, with double-quoted phrases kept whole.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : query) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    word += c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::string printable_line(std::string_view text) {
  std::string quoted = korvane::quoted(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string plain_text(std::string_view html) {
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<' && is_tag_start(html, i)) {
      auto end = html.find('>', i);
      if (end != std::string_view::npos) {
        std::string_view tag = html.substr(i, end - i + 1);
        std::string name = tag_name(tag);
        if (name == "br") out += '\n';
        if (name == "p" && tag[1] == '/') out += "\n\n";
        i = end + 1;
        continue;
      }
    }
    if (c == '&') {
      if (auto used = decode_reference(html.substr(i), out)) {
        i += used;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return tidy_lines(out);
}

MatchMarker::MatchMarker(std::string_view query) {
  const scrivel::Analyzer* analyzer = body_analyzer();
  if (analyzer == nullptr) return;
  for (std::string word : query_words(query)) {
    while (!word.empty() && (word.front() == '(' || word.front() == '+')) word.erase(0, 1);
    while (!word.empty() && word.back() == ')') word.pop_back();
    if (word.empty() || word.front() == '-' || word == "AND" || word == "OR" || word == "NOT") continue;
    // A field clause restricts another field, or the body by a syntax the words alone miss.
    if (word.front() != '"' && word.find(':') != std::string::npos) continue;
    for (const auto& token : analyzer->tokens(word)) terms_.insert(token.text);
  }
}

std::string MatchMarker::mark(std::string_view text, std::string_view before, std::string_view after) const {
  const scrivel::Analyzer* analyzer = terms_.empty() ? nullptr : body_analyzer();
  if (analyzer == nullptr) return std::string(text);
  std::string out;
  std::size_t done = 0;
  for (const auto& token : analyzer->tokens(text)) {
    if (terms_.count(token.text) == 0 || token.offset_from < done || token.offset_to > text.size()) continue;
    out.append(text.substr(done, token.offset_from - done));
    out.append(before);
    out.append(text.substr(token.offset_from, token.offset_to - token.offset_from));
    out.append(after);
    done = token.offset_to;
  }
  out.append(text.substr(done));
  return out;
}

std::string post_block(const nlohmann::ordered_json& post, const MatchMarker* marker) {
  // Every field comes from an archive: shown on a terminal, never obeyed by it.
  auto text_of = [&post](const char* key) -> std::string {
    auto it = post.find(key);
    return it != post.end() && it->is_string() ? terminal_safe(it->get<std::string>()) : std::string();
  };
  std::string time = text_of("time");
  // Only what is known of the time is shown: a date alone has no clock, an unknown time no date.
  const std::string precision = text_of("time_precision");
  if (precision == "unknown") {
    time = "date unknown";
  } else if (precision == "day") {
    time = time.substr(0, 10);
  } else if (time.size() >= 16) {
    time = time.substr(0, 10) + " " + time.substr(11, 5) + " UTC";
  }
  std::string source = text_of("source_type");
  if (source == "activitystreams") source = "mastodon";

  std::string block = time + " · " + source;
  // A like or bookmark says so, and shows the address of the post it keeps.
  const std::string item_type = text_of("item_type");
  const bool saved = item_type == "like" || item_type == "bookmark";
  if (saved) block += item_type == "like" ? " · liked" : " · bookmarked";
  // A post a migration tool copied in keeps its first time: say so, or it reads as a duplicate.
  if ((" " + text_of("flags") + " ").find(" backdated ") != std::string::npos) block += " · archived from elsewhere";
  block += "\n";
  if (auto url = text_of(saved ? "liked" : "url"); !url.empty()) block += url + "\n";
  std::string summary = text_of("summary");
  std::string body_text = text_of("body");
  if (!saved && source == "twitter") {
    if (auto retweet = retweet_of(summary, body_text)) {
      block += "retweeted @" + retweet->author + "\n";
      summary.clear();
      body_text = std::move(retweet->text);
    }
  }
  // Character references decode to controls too: the text is made safe once more after.
  if (!summary.empty()) block += "CW: " + terminal_safe(plain_text(summary)) + "\n";
  std::string body = terminal_safe(plain_text(body_text));
  if (marker != nullptr) body = marker->mark(body, "\x1b[1;4m", "\x1b[0m");
  if (!body.empty()) block += body + "\n";
  std::uint64_t attachments = 0;
  if (auto it = post.find("attachment_count"); it != post.end() && it->is_number_unsigned()) {
    attachments = it->get<std::uint64_t>();
  }
  if (attachments > 0) block += std::to_string(attachments) + (attachments == 1 ? " attachment\n" : " attachments\n");
  return block + "\n";
}

}  // namespace korvane::cli
