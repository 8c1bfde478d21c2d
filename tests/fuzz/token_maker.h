// Fernet tokens made on the test side with OpenSSL's primitives (the
// project only reads them), so that fuzzed plaintexts and ciphertexts get
// past the HMAC check.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace zembra::fuzz {

// 32 bytes: signing key, then encryption key.
inline constexpr std::string_view kFernetKey =
    "fuzz-signing-key"
    "fuzz-encrypting!";

// URL-safe base64 with padding.
inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// `signed_part` (version, time stamp, IV, ciphertext) with its HMAC, as text.
inline std::string sign(std::string signed_part, std::string_view key = kFernetKey) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_size = 0;
  if (!HMAC(EVP_sha256(), key.data(), 16, reinterpret_cast<const unsigned char*>(signed_part.data()),
            signed_part.size(), mac, &mac_size)) {
    fail("HMAC failed");
  }
  signed_part.append(reinterpret_cast<const char*>(mac), mac_size);
  return base64url(signed_part);
}

// A whole token for `plain` under `iv` (16 bytes).
inline std::string make_token(std::string_view plain, std::string_view iv, std::string_view key = kFernetKey) {
  std::string cipher(plain.size() + 16, '\0');
  int n1 = 0;
  int n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data() + 16),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n1,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) fail("AES-CBC encryption failed");
  cipher.resize(static_cast<std::size_t>(n1 + n2));
  std::string signed_part("\x80\0\0\0\0\x65\x43\x21\x00", 9);
  signed_part.append(iv);
  signed_part += cipher;
  return sign(std::move(signed_part), key);
}

}  // namespace zembra::fuzz
