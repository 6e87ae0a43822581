// The four built-in analysers and their tokenizers and filters.
#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "scrivel/analysis.h"

namespace scrivel {
namespace {

// ASCII letters and digits, as a table: most text is ASCII.
constexpr auto kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return t;
}();

bool is_word_char(UChar32 c) {
  if (c >= 0 && c < 0x80) return kAsciiWord[c];
  if (c < 0) return false;  // malformed UTF-8 separates like punctuation
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f;
  if (c < 0) return false;
  return u_isUWhiteSpace(c);
}

// Calls emit(from, to) for each maximal run of characters with in_run(c) true.
template <class Pred, class Emit>
void for_each_run(std::string_view s, Pred in_run, Emit emit) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  int32_t start = -1;
  while (i < len) {
    int32_t at = i;
    UChar32 c = p[i];
    if (c < 0x80) {
      ++i;
    } else {
      U8_NEXT(p, i, len, c);
    }
    if (in_run(c)) {
      if (start < 0) start = at;
    } else if (start >= 0) {
      emit(start, at);
      start = -1;
    }
  }
  if (start >= 0) emit(start, len);
}

const UCaseMap* case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return ucasemap_open("", 0, &err);
  }();
  return map;
}

void lower_case(std::string& text) {
  bool ascii = true;
  for (unsigned char ch : text) {
    if (ch >= 0x80) { ascii = false; break; }
  }
  if (ascii) {
    for (auto& ch : text) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    }
    return;
  }
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return;  // keep the token as it is rather than lose it
    out.resize(static_cast<std::size_t>(n));
    text = std::move(out);
    return;
  }
}

// Copies `run` lower-cased into `out` in one pass when it is all ASCII; false otherwise.
bool ascii_lower(std::string_view run, std::string& out) {
  out.resize(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    auto ch = static_cast<unsigned char>(run[i]);
    if (ch >= 0x80) return false;
    out[i] = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch);
  }
  return true;
}

// libstemmer instances are not thread-safe; each thread keeps its own.
void stem_english(std::string& text) {
  struct Holder {
    sb_stemmer* s = sb_stemmer_new("english", "UTF_8");
    ~Holder() { sb_stemmer_delete(s); }
  };
  thread_local Holder holder;
  if (holder.s == nullptr) return;
  const sb_symbol* out = sb_stemmer_stem(holder.s, reinterpret_cast<const sb_symbol*>(text.data()),
                                         static_cast<int>(text.size()));
  if (out == nullptr) return;
  text.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(holder.s)));
}

class RawAnalyzer final : public Analyzer {
 public:
  std::string_view name() const override { return "raw"; }
  void analyze(std::string_view text, TokenSink& sink) const override {
    Token t;
    t.text.assign(text);
    t.offset_to = static_cast<uint32_t>(text.size());
    sink.on_token(t);
  }
};

class WhitespaceAnalyzer final : public Analyzer {
 public:
  std::string_view name() const override { return "whitespace"; }
  void analyze(std::string_view text, TokenSink& sink) const override {
    Token t;
    uint32_t pos = 0;
    for_each_run(text, [](UChar32 c) { return !is_space(c); }, [&](int32_t from, int32_t to) {
      t.text.assign(text.substr(from, to - from));
      t.position = pos++;
      t.offset_from = static_cast<uint32_t>(from);
      t.offset_to = static_cast<uint32_t>(to);
      sink.on_token(t);
    });
  }
};

// Alphanumeric runs, long-token removal, lower-casing and optionally the English stemmer.
class WordAnalyzer final : public Analyzer {
 public:
  WordAnalyzer(std::string_view name, bool stem) : name_(name), stem_(stem) {}
  std::string_view name() const override { return name_; }
  void analyze(std::string_view text, TokenSink& sink) const override {
    Token t;
    uint32_t pos = 0;
    for_each_run(text, [](UChar32 c) { return is_word_char(c); }, [&](int32_t from, int32_t to) {
      uint32_t position = pos++;
      // Dropped tokens keep their position, so phrases do not match across them.
      if (static_cast<std::size_t>(to - from) >= kMaxTokenBytes) return;
      if (!ascii_lower(text.substr(from, to - from), t.text)) {
        t.text.assign(text.substr(from, to - from));
        lower_case(t.text);
      }
      if (stem_) stem_english(t.text);
      t.position = position;
      t.offset_from = static_cast<uint32_t>(from);
      t.offset_to = static_cast<uint32_t>(to);
      sink.on_token(t);
    });
  }

 private:
  std::string_view name_;
  bool stem_;
};

const RawAnalyzer kRaw;
const WordAnalyzer kDefault("default", false);
const WordAnalyzer kEnStem("en_stem", true);
const WhitespaceAnalyzer kWhitespace;

}  // namespace

std::vector<Token> Analyzer::tokens(std::string_view text) const {
  struct Collect : TokenSink {
    std::vector<Token> out;
    void on_token(const Token& t) override { out.push_back(t); }
  } c;
  analyze(text, c);
  return std::move(c.out);
}

AnalyzerRegistry::AnalyzerRegistry() : analyzers_{&kRaw, &kDefault, &kEnStem, &kWhitespace} {}

const AnalyzerRegistry& AnalyzerRegistry::builtin() {
  // Never destroyed: a program's threads may still analyse text while the process exits.
  static const AnalyzerRegistry* registry = new AnalyzerRegistry();
  return *registry;
}

const Analyzer* AnalyzerRegistry::get(std::string_view name) const {
  for (const Analyzer* a : analyzers_) {
    if (a->name() == name) return a;
  }
  return nullptr;
}

const Analyzer* find_analyzer(std::string_view name) { return AnalyzerRegistry::builtin().get(name); }

}  // namespace scrivel
