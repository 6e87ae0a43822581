// The four built-in analysers and their tokenizers and filters.
#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "analysis/folding.h"
#include "scrivel/analysis.h"

namespace scrivel {
namespace {

// ASCII letters and digits, as a table: most text is ASCII.
constexpr auto kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return t;
}();

constexpr auto kAsciiLowerCase = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return t;
}();

// Per 64 bytes of a value, one bit per byte: ASCII letters and digits (`word`), bytes above
// 0x7f (`high`). Bits past the end are clear.
struct ByteClasses {
  std::vector<uint64_t> word, high;
};

// Fills `classes` and writes the value with ASCII capitals lowered to `lower` (same length).
void classify_and_lower(const uint8_t* p, std::size_t len, char* lower, ByteClasses& classes) {
  const std::size_t blocks = (len + 63) / 64;
  classes.word.assign(blocks, 0);
  classes.high.assign(blocks, 0);
  std::size_t at = 0;
#if defined(__SSE2__)
  // Signed compares after an offset: x + (128 - lo) < -128 + count  <=>  lo <= x < lo + count.
  auto in_range = [](__m128i v, char lo, char count) {
    __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + count)));
  };
  for (; at + 16 <= len; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i upper = in_range(v, 'A', 26);
    const __m128i is_word = _mm_or_si128(_mm_or_si128(upper, in_range(v, 'a', 26)), in_range(v, '0', 10));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lower + at), _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
    const auto w = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(is_word)));
    const auto h = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v)));
    classes.word[at / 64] |= w << (at % 64);
    classes.high[at / 64] |= h << (at % 64);
  }
#endif
  for (; at < len; ++at) {
    const uint8_t c = p[at];
    lower[at] = c < 0x80 ? kAsciiLowerCase[c] : static_cast<char>(c);
    if (c >= 0x80) classes.high[at / 64] |= uint64_t{1} << (at % 64);
    else if (kAsciiWord[c]) classes.word[at / 64] |= uint64_t{1} << (at % 64);
  }
}

bool bit(const uint64_t* bits, int32_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }

// The first index from i on whose bit is set in a or b; len when there is none.
int32_t next_set(const uint64_t* a, const uint64_t* b, int32_t i, int32_t len) {
  if (i >= len) return len;
  const auto blocks = static_cast<std::size_t>((len + 63) >> 6);
  std::size_t blk = static_cast<std::size_t>(i) >> 6;
  uint64_t m = (a[blk] | b[blk]) & (~uint64_t{0} << (i & 63));
  while (m == 0) {
    if (++blk >= blocks) return len;
    m = a[blk] | b[blk];
  }
  return std::min(len, static_cast<int32_t>(blk * 64 + static_cast<std::size_t>(__builtin_ctzll(m))));
}

// The first index from i on whose bit is clear; len when there is none.
int32_t next_clear(const uint64_t* a, int32_t i, int32_t len) {
  if (i >= len) return len;
  const auto blocks = static_cast<std::size_t>((len + 63) >> 6);
  std::size_t blk = static_cast<std::size_t>(i) >> 6;
  uint64_t m = ~a[blk] & (~uint64_t{0} << (i & 63));
  while (m == 0) {
    if (++blk >= blocks) return len;
    m = ~a[blk];
  }
  return std::min(len, static_cast<int32_t>(blk * 64 + static_cast<std::size_t>(__builtin_ctzll(m))));
}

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

// Whether the UTF-8 text holds a character of the Halfwidth and Fullwidth Forms block
// (U+FF00 to U+FFEF: bytes EF BC 80 to EF BF AF).
bool has_width_forms(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xEF && static_cast<unsigned char>(text[i + 1]) >= 0xBC &&
        static_cast<unsigned char>(text[i + 1]) <= 0xBF) {
      return true;
    }
  }
  return false;
}

// Fullwidth Latin letters and digits and halfwidth kana as their usual forms (Unicode's NFKC):
// "ｃｏｆｆｅｅ" is "coffee", "ｶﾀｶﾅ" is "カタカナ". Text without such forms is left as it is.
void fold_width(std::string& text) {
  if (!has_width_forms(text)) return;
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&err);
  if (U_FAILURE(err)) return;
  std::vector<UChar> utf16(text.size() + 1);
  int32_t n16 = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &n16, text.data(), static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return;
  // NFKC of these forms never grows the text much; a little room for the rest.
  std::vector<UChar> normal(static_cast<std::size_t>(n16) * 3 + 8);
  const int32_t n = unorm2_normalize(nfkc, utf16.data(), n16, normal.data(), static_cast<int32_t>(normal.size()), &err);
  if (U_FAILURE(err)) return;
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t n8 = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n8, normal.data(), n, &err);
  if (U_FAILURE(err)) return;
  out.resize(static_cast<std::size_t>(n8));
  text = std::move(out);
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

// Names and tags: each whitespace-separated word is one term, lower-cased and without accents,
// with its leading "#" and "@" signs removed, so "#Café" and "cafe" are the same tag and
// "@Name@host" and "name@host" the same account.
class HandleAnalyzer final : public Analyzer {
 public:
  std::string_view name() const override { return "handle"; }
  void analyze(std::string_view text, TokenSink& sink) const override {
    Token t;
    uint32_t pos = 0;
    for_each_run(text, [](UChar32 c) { return !is_space(c); }, [&](int32_t from, int32_t to) {
      std::string_view word = text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
      std::size_t signs = 0;
      while (signs < word.size() && (word[signs] == '#' || word[signs] == '@')) ++signs;
      word.remove_prefix(signs);
      if (word.empty()) return;
      if (!ascii_lower(word, t.text)) {
        t.text.assign(word);
        lower_case(t.text);
        analysis::fold_accents(t.text);
      }
      t.position = pos++;
      t.offset_from = static_cast<uint32_t>(from + static_cast<int32_t>(signs));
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
  void analyze(std::string_view text, TokenSink& sink) const override { tokens_into(text, sink, false); }
  void analyze_for_index(std::string_view text, TokenSink& sink) const override { tokens_into(text, sink, true); }

  // ASCII terms are slices of the value's lowered copy in the batch.
  void analyze_into(std::string_view text, TermBatch& out) const override { terms_into(text, out, false); }
  void index_terms(std::string_view text, TermBatch& out) const override { terms_into(text, out, true); }

 private:
  void tokens_into(std::string_view text, TokenSink& sink, bool unigrams) const {
    Token t;
    std::string lowered(text.size(), '\0');
    for_each_word(text, lowered.data(), unigrams, [&](int32_t from, int32_t to, bool ascii, uint32_t position) {
      const std::string_view run = text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
      if (ascii && !stem_) {
        t.text.assign(lowered.data() + from, run.size());
      } else {
        make_term(run, t.text);
      }
      t.position = position;
      t.offset_from = static_cast<uint32_t>(from);
      t.offset_to = static_cast<uint32_t>(to);
      sink.on_token(t);
    });
  }

  void terms_into(std::string_view text, TermBatch& out, bool unigrams) const {
    const auto base = static_cast<uint32_t>(out.bytes.size());
    out.bytes.resize(base + text.size());
    std::string scratch;
    for_each_word(text, out.bytes.data() + base, unigrams, [&](int32_t from, int32_t to, bool ascii, uint32_t position) {
      const auto n = static_cast<uint32_t>(to - from);
      if (ascii && !stem_) {
        out.terms.push_back({base + static_cast<uint32_t>(from), n, position});
        return;
      }
      make_term(text.substr(static_cast<std::size_t>(from), n), scratch);
      out.terms.push_back({static_cast<uint32_t>(out.bytes.size()), static_cast<uint32_t>(scratch.size()), position});
      out.bytes.append(scratch);
    });
  }

  // Calls emit(from, to, ascii, position) for each term of the text, after writing the text
  // with ASCII capitals lowered to `lowered` (same length). A term is a run of word characters
  // shorter than the letter limit, or two neighbouring characters of a run of CJK script (a
  // lone CJK character stands for itself): those scripts put no space between words, and every
  // word of two or more characters is then a phrase of such pairs. The k-th character of a
  // run, and the pair it starts, take the run's k-th position; a run of n characters takes n
  // positions. With `unigrams` (the index's terms) each character of a longer run is a term
  // too, at its position, so that one character typed alone finds the words holding it.
  // Longer runs are dropped but keep their position, so phrases do not match across them.
  // The text is classified 16 bytes at a time and scanned by bits; only runs that touch bytes
  // above 0x7f are decoded.
  template <class Emit>
  static void for_each_word(std::string_view text, char* lowered, bool unigrams, Emit emit) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    thread_local ByteClasses classes;
    thread_local std::vector<int32_t> starts;  // of the characters of a CJK run, and its end
    classify_and_lower(p, text.size(), lowered, classes);
    const uint64_t* word = classes.word.data();
    const uint64_t* high = classes.high.data();
    uint32_t pos = 0;
    int32_t i = 0;
    for (;;) {
      i = next_set(word, high, i, len);
      if (i >= len) break;
      const int32_t start = i;
      if (bit(high, i)) {
        int32_t next = i;
        UChar32 c;
        U8_NEXT(p, next, len, c);
        if (!is_word_char(c)) {  // a separator that is not ASCII
          i = next;
          continue;
        }
        if (analysis::is_cjk(c)) {
          starts.clear();
          starts.push_back(i);
          i = next;
          while (i < len && bit(high, i)) {
            next = i;
            U8_NEXT(p, next, len, c);
            if (!analysis::is_cjk(c) || !is_word_char(c)) break;
            starts.push_back(i);
            i = next;
          }
          starts.push_back(i);
          if (starts.size() == 2) {
            emit(start, i, false, pos++);
          } else {
            // Positions never go down: the segment takes the last term's as the value's end.
            const std::size_t chars = starts.size() - 1;
            for (std::size_t k = 0; k < chars; ++k) {
              const auto at = pos + static_cast<uint32_t>(k);
              if (unigrams) emit(starts[k], starts[k + 1], false, at);
              if (k + 1 < chars) emit(starts[k], starts[k + 2], false, at);
            }
            pos += static_cast<uint32_t>(chars);
          }
          continue;
        }
      }
      bool ascii = true;
      std::size_t letters = 0;
      for (;;) {
        if (i < len && bit(word, i)) {
          const int32_t from = i;
          i = next_clear(word, i, len);
          letters += static_cast<std::size_t>(i - from);
        }
        if (i >= len || !bit(high, i)) break;
        int32_t next = i;
        UChar32 c;
        U8_NEXT(p, next, len, c);
        if (!is_word_char(c) || analysis::is_cjk(c)) break;
        ascii = false;
        ++letters;
        i = next;
      }
      const uint32_t position = pos++;
      if (letters < kMaxTokenLetters) emit(start, i, ascii, position);
    }
  }

  // The term of a run that is not plain ASCII, or of any run when stemming.
  void make_term(std::string_view run, std::string& out) const {
    if (!ascii_lower(run, out)) {
      out.assign(run);
      fold_width(out);
      lower_case(out);
      analysis::fold_accents(out);
    }
    if (stem_) stem_english(out);
  }

  std::string_view name_;
  bool stem_;
};

const RawAnalyzer kRaw;
const WordAnalyzer kDefault("default", false);
const WordAnalyzer kEnStem("en_stem", true);
const WhitespaceAnalyzer kWhitespace;
const HandleAnalyzer kHandle;

}  // namespace

void Analyzer::analyze_for_index(std::string_view text, TokenSink& sink) const { analyze(text, sink); }

void Analyzer::index_terms(std::string_view text, TermBatch& out) const { analyze_into(text, out); }

namespace {

struct CollectTokens : TokenSink {
  std::vector<Token> out;
  void on_token(const Token& t) override { out.push_back(t); }
};

}  // namespace

std::vector<Token> Analyzer::index_tokens(std::string_view text) const {
  CollectTokens c;
  analyze_for_index(text, c);
  return std::move(c.out);
}

void Analyzer::analyze_into(std::string_view text, TermBatch& out) const {
  struct Append : TokenSink {
    TermBatch* out;
    void on_token(const Token& t) override {
      out->terms.push_back({static_cast<uint32_t>(out->bytes.size()), static_cast<uint32_t>(t.text.size()), t.position});
      out->bytes.append(t.text);
    }
  } append;
  append.out = &out;
  analyze(text, append);
}

std::vector<Token> Analyzer::tokens(std::string_view text) const {
  CollectTokens c;
  analyze(text, c);
  return std::move(c.out);
}

AnalyzerRegistry::AnalyzerRegistry() : analyzers_{&kRaw, &kDefault, &kEnStem, &kWhitespace, &kHandle} {}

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
