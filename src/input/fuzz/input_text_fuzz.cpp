// Fuzz target: the text readers of archives: the item splitter of the post files (fed in
// chunks of the sizes the input's length suggests), the JS-array reader and the tweets.csv reader.
#include <cstdint>
#include <string>

#include "input/js_array.h"
#include "input/json_stream.h"
#include "input/twitter_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {korvane::input::JsonItemStream::Mode::ObjectItems, korvane::input::JsonItemStream::Mode::ScriptArray}) {
    korvane::input::JsonItemStream stream(mode, "fuzz.json", 4096, [](std::string& item) -> korvane::Result<void> {
      if (item.empty()) __builtin_trap();  // the splitter never hands over an empty item
      return korvane::ok();
    });
    const std::size_t chunk = 1 + size % 7;
    bool failed = false;
    for (std::size_t at = 0; at < size && !failed; at += chunk) {
      failed = !stream.feed(std::string_view(text).substr(at, chunk)).ok();
    }
    if (!failed) (void)stream.finish();
  }
  (void)korvane::input::find_js_array(text, korvane::input::JsUnwrap::None);
  std::string unescaped = text;
  korvane::input::unescape_slashes(unescaped);
  (void)korvane::input::find_js_array(unescaped, korvane::input::JsUnwrap::Tweet);
  (void)korvane::input::read_tweets_csv(text);
  return 0;
}
