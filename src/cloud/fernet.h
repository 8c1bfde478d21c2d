// Fernet tokens (version 0x80, timestamp, IV, AES-128-CBC with PKCS7,
// HMAC-SHA256, URL-safe base64) and the base64 codecs around them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zembra::fernet {

// A token that does not decrypt under the key; what() says why.
class InvalidToken : public std::runtime_error {
 public:
  enum class Reason { bad_base64, bad_version, too_short, bad_hmac, bad_ciphertext };
  InvalidToken(Reason reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet, strict: length a multiple of four, padding only at the
// end, no other characters. None when the text is not such base64.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet with "=" padding.
std::string base64url_encode(std::string_view bytes);

// The plaintext of `token` under the 32-byte `key` (signing key, then
// encryption key). No time-to-live: the timestamp is not read. Characters
// of no base64 alphabet (a final line feed, say) are skipped. The version
// byte and the HMAC (compared in constant time) are checked before
// anything is decrypted. Throws InvalidToken; std::invalid_argument for a
// key that is not 32 bytes.
std::string decrypt(std::string_view token, std::string_view key);

}  // namespace zembra::fernet
