// Accent folding: canonical decomposition with the non-spacing marks dropped, plus the few
// letters of Latin and Greek that carry their stroke or ligature without a decomposition.
#include "analysis/folding.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace scrivel::analysis {
namespace {

bool foldable_script(UChar32 c) {
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &err);
  return U_SUCCESS(err) && (script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC);
}

// Letters that keep their shape under decomposition but that people type without the stroke.
const char* replacement(UChar32 c) {
  switch (c) {
    case 0x00DF: return "ss";  // ß
    case 0x00E6: return "ae";  // æ
    case 0x0153: return "oe";  // œ
    case 0x00F8: return "o";   // ø
    case 0x0142: return "l";   // ł
    case 0x0111: return "d";   // đ
    case 0x0127: return "h";   // ħ
    case 0x0131: return "i";   // dotless i
    case 0x03C2: return "σ";   // final sigma
    default: return nullptr;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void fold_accents(std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  // Most non-ASCII text needs nothing: look for a letter to fold before copying anything.
  int32_t i = 0;
  int32_t first = -1;
  while (i < len) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c >= 0xC0 && (replacement(c) != nullptr || (foldable_script(c) || u_charType(c) == U_NON_SPACING_MARK))) {
      first = at;
      break;
    }
  }
  if (first < 0) return;

  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  if (U_FAILURE(err)) return;  // keep the accents rather than lose the term
  // From the start: a lone mark folds by the letter before it.
  std::string out;
  out.reserve(text.size());
  bool previous_foldable = false;
  i = 0;
  icu::UnicodeString decomposition;
  while (i < len) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {  // malformed: keep the bytes
      out.append(text, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
      previous_foldable = false;
      continue;
    }
    if (c < 0xC0) {
      out.append(text, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
      previous_foldable = c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
      continue;
    }
    if (const char* r = replacement(c)) {
      out.append(r);
      previous_foldable = true;
      continue;
    }
    if (u_charType(c) == U_NON_SPACING_MARK) {
      // A mark written on its own after a foldable letter goes; elsewhere it stays.
      if (!previous_foldable) out.append(text, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
      continue;
    }
    previous_foldable = foldable_script(c);
    if (!previous_foldable || !nfd->getDecomposition(c, decomposition)) {
      out.append(text, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
      continue;
    }
    const char16_t* units = decomposition.getBuffer();
    const int32_t n = decomposition.length();
    for (int32_t k = 0; k < n;) {
      UChar32 d;
      U16_NEXT(units, k, n, d);
      if (u_charType(d) != U_NON_SPACING_MARK) append_utf8(out, d);
    }
  }
  text = std::move(out);
}

}  // namespace scrivel::analysis
