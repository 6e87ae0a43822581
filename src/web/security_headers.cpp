// The page's content policy and the download headers of attachments.
#include "web/security_headers.h"

#include <openssl/evp.h>

#include <cctype>
#include <vector>

namespace korvane::web {
namespace {

std::string base64_sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero. For the 32 bytes of SHA-256 that is 4 * 11 + 1 = 45, cut back to the 44
  // written.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The bodies of the <script> elements without a src attribute, as the browser hashes them.
std::vector<std::string_view> inline_scripts(std::string_view page) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = page.find('<', at)) != std::string_view::npos) {
    std::string_view rest = page.substr(at);
    // "<script" is 7 characters long, so index 7 holds the one after it. It has to be ">" or white
    // space, which keeps a tag such as "<scripts>" out.
    if (!starts_with_ci(rest, "<script") || rest.size() < 8 ||
        !(rest[7] == '>' || std::isspace(static_cast<unsigned char>(rest[7])))) {
      ++at;
      continue;
    }
    auto tag_end = page.find('>', at);
    if (tag_end == std::string_view::npos) break;
    std::string tag(page.substr(at, tag_end - at));
    for (auto& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto body_start = tag_end + 1;
    std::size_t close = body_start;
    // Other closing tags inside the script, "</b>" in a string for example, are stepped over. The
    // body runs from the tag's ">" up to "</script" with its white space untouched, because the
    // hash covers every byte.
    while ((close = page.find("</", close)) != std::string_view::npos &&
           !starts_with_ci(page.substr(close), "</script")) {
      close += 2;
    }
    if (close == std::string_view::npos) break;
    // The character before "src=" matters: an attribute such as data-src does not make the script
    // external.
    if (tag.find(" src=") == std::string::npos && tag.find("\tsrc=") == std::string::npos &&
        tag.find("\nsrc=") == std::string::npos) {
      out.push_back(page.substr(body_start, close - body_start));
    }
    at = close + 2;
  }
  return out;
}

}  // namespace

std::string page_policy(std::string_view page) {
  std::string scripts = "script-src 'self'";
  // Each hash fits one exact script body, so `page` has to be the very text that is sent; a single
  // changed space in a script would make the browser block it.
  for (auto script : inline_scripts(page)) scripts += " 'sha256-" + base64_sha256(script) + "'";
  return "default-src 'none'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:;"
         " font-src 'self'; connect-src 'self'; manifest-src 'self'; form-action 'self';"
         " frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
}

std::string download_disposition(std::string_view path) {
  auto slash = path.find_last_of('/');
  // Only the last segment is used: "a/b/c.jpg" gives "c.jpg", and a path ending in "/" gives an
  // empty name and so a bare "attachment".
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool plain = !file.empty() && file.size() <= 200;
  for (unsigned char c : file) {
    // Quotes, semicolons, spaces and line breaks all fail this test, so the name can go between
    // quotes below without escaping.
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) plain = false;
  }
  if (!plain) return "attachment";
  return "attachment; filename=\"" + std::string(file) + "\"";
}

}  // namespace korvane::web
