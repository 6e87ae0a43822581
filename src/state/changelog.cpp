// Changelog text and its rendering.
#include "state/changelog.h"

#include <cmark.h>

#include <cstdlib>
#include <memory>

namespace korvane::state {
namespace {

// Holds the changelog as Markdown in the binary and turns it into HTML through cmark. The text is
// a raw string literal, so backslashes and line breaks count as written, and the sequence that
// closes it must not occur in the text. Two spaces at the end of a line are a hard line break in
// CommonMark; an editor that strips trailing spaces would change the HTML.
constexpr std::string_view kChangelog = R"md(# Changelog

**Warning: before 1.0, database may be lost after an update.**

## v0.17 - 2026-04-11
- (!) this release breaks db compatibility; it will ask you to erase it on start
- new storage engine for the posts: faster imports, smaller database  
  the search index is rebuilt from it whenever it is missing or outdated
- uploads go to your configuration folder and are removed once imported
- `korvane export` writes everything to one zip file 📦

## v0.16 - 2025-09-02
- imports run in the background, one after another, with their progress in the status dialog
- the web page polls `/status` while a dialog is open
- search by `source_type` ✨

## v0.15 - 2024-11-17
- sort results by number of attachments, newest or oldest first
- the histogram lets you select a range of days 📊
- fixed: polls with several choices lost their counts

## v0.14 - 2023-12-03
- Twitter archives of 2022 (`data/tweets.js`) are read
- media of Twitter archives in `tweets_media/` are kept
- three colour themes for the web page 🎨

## v0.13 - 2022-10-30
- `korvane install` adds a desktop entry and an icon (Linux)
- the console accepts `search`, `import` and `export`
- fixed: boosts of deleted posts stopped an import

## v0.12 - 2022-02-14
- Mastodon archives as `.tar.gz` are read directly, no need to unpack them
- queries understand `author:`, `privacy:` and `flags:`
- web addresses in queries no longer need quotes 🔗

## v0.11 - 2021-06-20
- per-day histogram of the matching posts
- the JSON source of a post is shown highlighted
- fixed: times were shown in local time instead of UTC

## v0.10 - 2020-12-22
- first release: import Twitter and Mastodon archives and search them 🎉
- web interface on the loopback interface, opened in your browser
- command-line `search` for quick looks
)md";

}  // namespace

// The view points into static storage, so it stays valid for the whole run.
std::string_view changelog_markdown() { return kChangelog; }

std::string changelog_html() {
  // cmark returns a malloc'ed string that the caller owns, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> html(
      cmark_markdown_to_html(kChangelog.data(), kChangelog.size(), CMARK_OPT_DEFAULT), &std::free);
  // A null result becomes an empty string; otherwise the text is copied before the buffer is
  // freed.
  return html ? std::string(html.get()) : std::string();
}

}  // namespace korvane::state
