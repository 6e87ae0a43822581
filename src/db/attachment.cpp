// Attachment keys.
#include "db/attachment.h"

#include <openssl/evp.h>

#include <array>
#include <cassert>

namespace korvane::db {

std::string_view attachment_source_name(std::uint32_t source_type_code) {
  return source_type_code == 1633907817u ? "activitystreams" : "twitter";
}

std::string attachment_key(std::string_view source_type_name, std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  assert(ctx != nullptr);
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, source_type_name.data(), source_type_name.size());
  EVP_DigestUpdate(ctx, "/", 1);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace korvane::db
