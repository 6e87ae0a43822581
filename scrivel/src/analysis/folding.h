// Accent folding and script tests shared by the word analysers.
#pragma once

#include <unicode/umachine.h>

#include <string>

namespace scrivel::analysis {

// Han, Hiragana, Katakana (with the prolonged sound mark) and Hangul: scripts written without
// spaces between words, whose runs the word analysers cut into overlapping pairs of characters.
inline bool is_cjk(UChar32 c) {
  return (c >= 0x1100 && c <= 0x11FF) ||    // Hangul Jamo
         (c >= 0x2E80 && c <= 0x2FDF) ||    // CJK and Kangxi radicals
         (c >= 0x3005 && c <= 0x3007) ||    // iteration mark, closing mark, ideographic zero
         (c >= 0x3021 && c <= 0x3029) ||    // Hangzhou numerals
         (c >= 0x3031 && c <= 0x3035) ||    // kana repeat marks
         (c >= 0x3040 && c <= 0x30FF) ||    // Hiragana, Katakana, the prolonged sound mark
         (c >= 0x3130 && c <= 0x318F) ||    // Hangul compatibility Jamo
         (c >= 0x31F0 && c <= 0x31FF) ||    // Katakana phonetic extensions
         (c >= 0x3400 && c <= 0x4DBF) ||    // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // CJK unified ideographs
         (c >= 0xA960 && c <= 0xA97F) ||    // Hangul Jamo extended A
         (c >= 0xAC00 && c <= 0xD7FF) ||    // Hangul syllables, Jamo extended B
         (c >= 0xF900 && c <= 0xFAFF) ||    // compatibility ideographs
         (c >= 0xFF66 && c <= 0xFFDC) ||    // half-width Katakana and Hangul
         (c >= 0x1B000 && c <= 0x1B16F) ||  // kana supplement and extensions
         (c >= 0x20000 && c <= 0x3FFFF);    // ideographs of the supplementary planes
}

// Removes the accents of Latin, Greek and Cyrillic letters from lower-cased UTF-8 text, in
// place: "é" becomes "e", "ά" "α", "ё" "е", "ø" "o", "ß" "ss", final "ς" "σ". Other scripts are
// left alone (a mark can change a Devanagari or Hangul letter into another letter).
void fold_accents(std::string& text);

}  // namespace scrivel::analysis
