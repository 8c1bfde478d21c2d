#include "cloud/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <memory>

namespace zembra::fernet {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kMac = 32;

std::string encode(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Decodes the sextets in `digits` (no padding); none for a lone final digit.
std::optional<std::string> decode_digits(const std::string& digits) {
  if (digits.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : digits) {
    acc = (acc << 6) | static_cast<unsigned>(value_of(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

[[noreturn]] void invalid(InvalidToken::Reason reason, const std::string& what) { throw InvalidToken(reason, what); }

// URL-safe base64 as Python's lenient decoder reads it: characters of no
// alphabet are skipped; the padding must complete the last quad.
std::string decode_token(std::string_view text) {
  std::string digits;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
    } else if (value_of(c) >= 0) {
      if (padding) invalid(InvalidToken::Reason::bad_base64, "not URL-safe base64 (data after padding)");
      digits += c;
    }
  }
  std::size_t needed = (4 - digits.size() % 4) % 4;
  std::optional<std::string> out = decode_digits(digits);
  if (!out || padding < needed)
    invalid(InvalidToken::Reason::bad_base64, "not URL-safe base64 (bad length or padding)");
  return *out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string digits;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (kStandard.find(text[i]) == std::string_view::npos) return std::nullopt;
    digits += text[i];
  }
  return decode_digits(digits);
}

std::string decrypt(std::string_view token, std::string_view key) {
  if (key.size() != 32) throw std::invalid_argument("a Fernet key has 32 bytes");
  const std::string data = decode_token(token);
  if (data.empty() || static_cast<unsigned char>(data[0]) != kVersion) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "wrong version byte 0x%02x (expected 0x80)",
                  data.empty() ? 0u : static_cast<unsigned char>(data[0]));
    invalid(InvalidToken::Reason::bad_version, data.empty() ? "empty token" : buf);
  }
  if (data.size() < kHeader + kMac) invalid(InvalidToken::Reason::too_short, "token too short");

  const std::size_t signed_size = data.size() - kMac;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned mac_size = 0;
  if (!HMAC(EVP_sha256(), key.data(), 16, reinterpret_cast<const unsigned char*>(data.data()), signed_size, mac.data(),
            &mac_size) ||
      mac_size != kMac) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  if (CRYPTO_memcmp(mac.data(), data.data() + signed_size, kMac) != 0) {
    invalid(InvalidToken::Reason::bad_hmac, "HMAC does not match (a damaged token, or another key)");
  }

  const std::size_t cipher_size = signed_size - kHeader;
  if (cipher_size == 0 || cipher_size % 16 != 0) {
    invalid(InvalidToken::Reason::bad_ciphertext, "ciphertext is not whole AES blocks");
  }
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* iv = reinterpret_cast<const unsigned char*>(data.data() + 9);
  const auto* aes_key = reinterpret_cast<const unsigned char*>(key.data() + 16);
  std::string plain(cipher_size + 16, '\0');
  int n1 = 0;
  int n2 = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, aes_key, iv) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n1,
                              reinterpret_cast<const unsigned char*>(data.data() + kHeader),
                              static_cast<int>(cipher_size)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    invalid(InvalidToken::Reason::bad_ciphertext, "bad padding");
  }
  plain.resize(static_cast<std::size_t>(n1 + n2));
  return plain;
}

}  // namespace zembra::fernet
