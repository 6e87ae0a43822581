// Export of a search's results as zip, JSON lines or CSV, written as the matches are read.
#include "db/export_results.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "common/json_bson.h"
#include "common/json_writer.h"
#include "common/utf8_append.h"
#include "db/database_internal.h"
#include "db/database.h"
#include "db/time_encoding.h"
#include "db/web_repr.h"

namespace korvane::db {
namespace {

// Checked after each match, so the buffer can grow past this by the size of the last record before
// it is written.
constexpr std::size_t kFlushBytes = 1 << 20;

// Output gathered in a buffer of about a megabyte and written out whole.
class FdWriter {
 public:
  // Borrows the descriptor and never closes it. There is no flush on destruction either: whoever
  // fills the buffer must call flush() at the end and look at its result.
  explicit FdWriter(int fd) : fd_(fd) {}
  std::string& buffer() { return buffer_; }
  Result<void> maybe_flush() { return buffer_.size() >= kFlushBytes ? flush() : ok(); }
  Result<void> flush() {
    // write() may take only part of the data, so `done` marks where the next call goes on. The
    // buffer is cleared only after all of it is out.
    std::size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(io_error_text(errno));
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return ok();
  }

 private:
  int fd_;
  std::string buffer_;
};

// Changes single bytes and keeps the length, so an offset found in the lower-case copy also fits
// the original; attribute() relies on this. The unsigned char matters because std::tolower is
// undefined for negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The lower-case name of the tag starting at `tag` ("<a ...>" gives "a", "</p>" gives "p").
std::string tag_name(std::string_view tag) {
  // Skips the '<', then the '/' of a closing tag. The name ends at the first character that is no
  // letter or digit, so "<br/>" gives "br".
  std::size_t i = 1;
  if (i < tag.size() && tag[i] == '/') ++i;
  std::size_t start = i;
  while (i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i]))) ++i;
  return lower(tag.substr(start, i - start));
}

// The value of attribute `name` in a tag, quoted with " or ', or nothing.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  // Searched in lower case so HREF matches too, while the value is cut from `tag` and keeps its
  // case.
  const std::string low = lower(tag);
  for (std::size_t at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
    // The name must follow white space: in "data-href" the match is preceded by '-', so the search
    // moves on to a later one.
    if (at == 0 || !std::isspace(static_cast<unsigned char>(low[at - 1]))) continue;
    std::size_t i = at + name.size();
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const char quote = tag[i];
    const std::size_t end = tag.find(quote, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(i + 1, end - i - 1);
  }
  return std::nullopt;
}

// Decodes the character reference at the start of `text` into `out`; the bytes it took, or 0.
std::size_t decode_reference(std::string_view text, std::string& out) {
  // These match exactly, with their semicolon and in lower case; another named reference returns 0
  // and the caller keeps its '&' as text.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\u00a0"}};
  for (const auto& [name, value] : kNamed) {
    if (text.starts_with(name)) {
      out += value;
      return name.size();
    }
  }
  // The shortest numeric form, "&#9;", has four characters, which also makes reading text[2] below
  // valid.
  if (text.size() < 4 || text[1] != '#') return 0;
  const bool hex = text[2] == 'x' || text[2] == 'X';
  std::size_t i = hex ? 3 : 2;
  std::uint32_t code = 0;
  const std::size_t start = i;
  // Eight digits at most keep `code` within 32 bits (FFFFFFFF in hex, 99999999 in decimal). A
  // ninth digit then stands where the ';' must be, and the reference is refused.
  while (i < text.size() && i - start < 8) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    ++i;
  }
  if (i == start || i >= text.size() || text[i] != ';') return 0;
  // Zero, numbers past Unicode's end and surrogate halves are no characters to encode, so U+FFFD
  // takes their place.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  append_utf8(out, code);
  // `i` stands on the ';', which is consumed too: "&#39;" stops at 4 and returns 5.
  return i + 1;
}

// A link's address without its scheme and a trailing slash, to compare with what it shows.
std::string_view bare_address(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) url.remove_prefix(scheme.size());
  }
  if (url.starts_with("www.")) url.remove_prefix(4);
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// Whether a link's visible text already shows its address: the address itself, or a shortened
// form of it (Mastodon shows "example.com/long…"), or a mention or hashtag.
bool shows_address(std::string_view text, std::string_view href) {
  std::string trimmed(text);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  if (trimmed.empty()) return false;
  // Mentions and hashtags count as shown whatever their address is.
  if (trimmed.front() == '#' || trimmed.front() == '@') return true;
  std::string_view shown = bare_address(trimmed);
  if (shown.ends_with("\u2026")) shown.remove_suffix(std::string_view("\u2026").size());
  const std::string_view address = bare_address(href);
  return !shown.empty() && address.starts_with(shown);
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

void write_jsonl(FdWriter& out, const IndexedPost& post) {
  JsonWriter line(out.buffer());
  write_web_repr(line, post);
  out.buffer().push_back('\n');
}

}  // namespace

// Goes by the last extension in any case, so "Posts.CSV" is csv; an unknown or absent one gives
// nothing and leaves the choice to the caller.
std::optional<ResultsFormat> results_format_of(const std::filesystem::path& path) {
  const std::string ext = lower(path.extension().string());
  if (ext == ".zip") return ResultsFormat::zip;
  if (ext == ".jsonl") return ResultsFormat::jsonl;
  if (ext == ".csv") return ResultsFormat::csv;
  return std::nullopt;
}

// Matches the exact lower-case names that results_format_name gives, so the two convert back and
// forth.
std::optional<ResultsFormat> results_format_from_name(std::string_view name) {
  if (name == "zip") return ResultsFormat::zip;
  if (name == "jsonl") return ResultsFormat::jsonl;
  if (name == "csv") return ResultsFormat::csv;
  return std::nullopt;
}

std::string_view results_format_name(ResultsFormat format) {
  switch (format) {
    case ResultsFormat::zip: return "zip";
    case ResultsFormat::jsonl: return "jsonl";
    case ResultsFormat::csv: return "csv";
  }
  return "zip";
}

std::string_view results_media_type(ResultsFormat format) {
  switch (format) {
    case ResultsFormat::zip: return "application/zip";
    case ResultsFormat::jsonl: return "application/jsonl; charset=utf-8";
    case ResultsFormat::csv: return "text/csv; charset=utf-8";
  }
  return "application/octet-stream";
}

std::string csv_field(std::string_view text) {
  // Declared out here because `text` may point into it after the next line.
  std::string scratch;
  text = valid_utf8(text, scratch);
  // Quotes are added only around a field holding a comma, quote or line break. Inner quotes are
  // doubled: say "hi" becomes "say ""hi""".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// One pass over the HTML: tags are dropped or turned into line breaks, references decoded, and a
// link's address added after its text when that text does not show it.
std::string export_plain_text(std::string_view html) {
  std::string out;
  // The open link: its address and where its visible text starts in `out`.
  std::optional<std::string> href;
  std::size_t link_start = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    // A '<' opens a tag only before a letter or '/', and only if a '>' follows somewhere;
    // otherwise, as in "a < b", it is copied as text.
    if (c == '<' && i + 1 < html.size() &&
        (std::isalpha(static_cast<unsigned char>(html[i + 1])) || html[i + 1] == '/')) {
      const std::size_t end = html.find('>', i);
      if (end != std::string_view::npos) {
        const std::string_view tag = html.substr(i, end - i + 1);
        const std::string name = tag_name(tag);
        const bool closing = tag[1] == '/';
        if (name == "br") out += '\n';
        if (name == "p" && closing) out += "\n\n";
        if (name == "a" && !closing) {
          // An anchor without a readable href must not inherit the address of an earlier one left
          // unclosed.
          href.reset();
          if (auto value = attribute(tag, "href")) {
            std::string decoded;
            for (std::size_t k = 0; k < value->size();) {
              // Addresses carry references as well: "?a=1&amp;b=2" becomes "?a=1&b=2". A result of
              // 0 copies the '&' as it stands.
              if (std::size_t used = (*value)[k] == '&' ? decode_reference(value->substr(k), decoded) : 0) {
                k += used;
              } else {
                decoded += (*value)[k++];
              }
            }
            href = std::move(decoded);
          }
          // Kept as an offset, not a view, since `out` may move in memory as it grows.
          link_start = out.size();
        }
        if (name == "a" && closing && href) {
          if (!shows_address(std::string_view(out).substr(link_start), *href)) out += " <" + *href + ">";
          href.reset();
        }
        i = end + 1;
        continue;
      }
    }
    if (c == '&') {
      // The decoded character goes straight to `out` and is not scanned again, so "&lt;b&gt;" ends
      // as the visible text "<b>" and not as a tag.
      if (std::size_t used = decode_reference(html.substr(i), out)) {
        i += used;
        continue;
      }
    }
    out += c;
    ++i;
  }
  // Also removes the blank line that the last closing "p" left behind.
  return trim(out);
}

std::string csv_row(const IndexedPost& post) {
  // The order is that of the columns, so it must change together with kCsvHeader.
  const std::string fields[] = {
      known_time_text(post.time, post.time_precision),
      std::string(source_type_name(post.source_type)),
      post.url,
      post.author,
      std::string(item_type_name(post.item_type)),
      post.privacy,
      post.flags,
      export_plain_text(post.body),
      std::to_string(post.attachment_count),
      trim(post.attachments),
  };
  std::string row;
  for (const auto& field : fields) {
    // The address test tells the first field from later ones. An empty `row` alone would not do:
    // with an empty first field the second would lose its comma and all columns would shift.
    if (!row.empty() || &field != &fields[0]) row += ',';
    row += csv_field(field);
  }
  row += "\r\n";
  return row;
}

Result<void> export_results(Database& db, const ResultsQuery& query, ResultsFormat format, int fd,
                            ExportStats* stats_out) {
  // The zip has its own writer and keeps its own counts. ExportFilter holds no order, so
  // query.oldest_first affects only the two line formats.
  if (format == ResultsFormat::zip) {
    const ExportFilter only{query.query, query.kind};
    return export_archive(db, fd, stats_out, &only);
  }
  ExportStats stats;
  FdWriter out(fd);
  if (format == ResultsFormat::csv) {
    out.buffer() = "\xEF\xBB\xBF";  // the byte order mark by which spreadsheets know UTF-8
    out.buffer() += kCsvHeader;
    out.buffer() += "\r\n";
  }
  // An error returned from here, such as a full disk met by maybe_flush(), ends the walk and
  // becomes the result of the export.
  KOR_TRY(for_each_match(db, query.query, query.kind, query.oldest_first, [&](const IndexedPost& post) -> Result<void> {
    if (format == ResultsFormat::csv) {
      out.buffer() += csv_row(post);
    } else {
      write_jsonl(out, post);
    }
    ++(post.item_type == ItemType::like       ? stats.likes
       : post.item_type == ItemType::bookmark ? stats.bookmarks
                                              : stats.posts);
    return out.maybe_flush();
  }, &stats.unreadable));
  // Writes what is left below the flush limit; for a small result, or a CSV with no matches, that
  // is the whole output.
  KOR_TRY(out.flush());
  if (stats_out != nullptr) *stats_out = stats;
  return ok();
}

Result<void> cli_export_results(Database& db, const ResultsQuery& query, ResultsFormat format,
                                const std::filesystem::path& path, ExportStats* stats, bool keep_unreadable) {
  ExportStats counted;
  auto exported = write_file_whole(path, [&](int fd) -> Result<void> {
    KOR_TRY(export_results(db, query, format, fd, &counted));
    // The count is known only after the walk. Failing here makes write_file_whole drop its
    // temporary file, so an older file at `path` stays.
    if (counted.unreadable > 0 && !keep_unreadable) return unreadable_export_error(counted);
    return ok();
  });
  // Filled in on failure too, so the caller can report the unreadable count; an export that broke
  // off midway leaves zeros, as the counts are handed over only at its end.
  if (stats != nullptr) *stats = counted;
  return exported;
}

}  // namespace korvane::db
