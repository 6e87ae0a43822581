// Fuzz target: the text readers of archives, the JS-array reader and the tweets.csv reader.
#include <cstdint>
#include <string>

#include "input/js_array.h"
#include "input/twitter_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)korvane::input::find_js_array(text, korvane::input::JsUnwrap::None);
  std::string unescaped = text;
  korvane::input::unescape_slashes(unescaped);
  (void)korvane::input::find_js_array(unescaped, korvane::input::JsUnwrap::Tweet);
  (void)korvane::input::read_tweets_csv(text);
  return 0;
}
