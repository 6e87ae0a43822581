// Text analysis: the named analysers that turn a text value into terms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scrivel {

struct Token {
  std::string text;            // the term, UTF-8
  std::uint32_t position = 0;  // counter of tokens produced for this value, from 0
  std::uint32_t offset_from = 0;  // byte offsets of the token in the analysed value
  std::uint32_t offset_to = 0;
};

// Receives tokens one by one; `token` is only valid during the call.
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void on_token(const Token& token) = 0;
};

// The terms of one value in bulk, for callers that want no call per token.
struct TermBatch {
  struct Term {
    std::uint32_t offset;  // the term is bytes[offset, offset + length)
    std::uint32_t length;
    std::uint32_t position;
  };
  std::string bytes;
  std::vector<Term> terms;
  void clear() {
    bytes.clear();
    terms.clear();
  }
  std::string_view text(const Term& t) const { return {bytes.data() + t.offset, t.length}; }
};

// One tokenizer followed by filters. Immutable and safe to use from several threads.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  virtual std::string_view name() const = 0;
  // Each call analyses one value on its own: positions restart at 0.
  virtual void analyze(std::string_view text, TokenSink& sink) const = 0;
  // Appends the terms analyze() gives, with the same positions, to `out`.
  virtual void analyze_into(std::string_view text, TermBatch& out) const;
  std::vector<Token> tokens(std::string_view text) const;
  // The terms an index keeps for a value: analyze()'s, and for the word analysers each
  // character of a run of CJK script as well, at its position in the run. Queries are analysed
  // with analyze(): one character typed alone is then a term the index has, a longer word the
  // phrase of its pairs.
  virtual void analyze_for_index(std::string_view text, TokenSink& sink) const;
  virtual void index_terms(std::string_view text, TermBatch& out) const;
  std::vector<Token> index_tokens(std::string_view text) const;
};

// The analysers every index knows:
//   "raw"         the whole value as one term;
//   "default"     words lower-cased and without accents (Latin, Greek, Cyrillic), fullwidth
//                 and halfwidth forms folded; runs of Chinese, Japanese and Korean script as
//                 overlapping pairs of characters (and, in the index, single characters);
//   "en_stem"     "default" with the English stemmer;
//   "whitespace"  whitespace-separated words as written;
//   "handle"      whitespace-separated words lower-cased, without accents and without leading
//                 "#" and "@" (hashtags, mentions, account names).
class AnalyzerRegistry {
 public:
  static const AnalyzerRegistry& builtin();
  // nullptr when no analyser has that name.
  const Analyzer* get(std::string_view name) const;

 private:
  AnalyzerRegistry();
  std::vector<const Analyzer*> analyzers_;
};

// Shorthand for AnalyzerRegistry::builtin().get(name).
const Analyzer* find_analyzer(std::string_view name);

// Word length limit of the "default" and "en_stem" analysers, in characters: a word of this
// many letters or more gives no term (it still takes a position). Runs of CJK script have no
// limit: they give pairs of characters.
inline constexpr std::size_t kMaxTokenLetters = 40;
// The same limit; for ASCII words letters and bytes are one.
inline constexpr std::size_t kMaxTokenBytes = kMaxTokenLetters;

// Version of what the built-in analysers produce. An index whose terms were made by another
// version must be rebuilt from its documents' sources before it is searched.
// 3: single characters of CJK runs in the index, a run taking one position per character,
// fullwidth and halfwidth forms folded.
inline constexpr std::uint32_t kAnalysisVersion = 3;

}  // namespace scrivel
