// Fernet token decoding and the strict base64 decoder. The first byte picks
// what the rest is: a token text as found in a file; a plaintext, made into
// a valid token here (whose decoding must give it back); or the signed part
// of a token (version, time stamp, IV, ciphertext), signed here so that the
// decryption and its padding check are reached.
#include "cloud/fernet.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "token_maker.h"

namespace {

using zembra::fernet::InvalidToken;
using zembra::fuzz::check;
using zembra::fuzz::kFernetKey;

void check_base64(std::string_view text) {
  if (std::optional<std::string> bytes = zembra::fernet::base64_decode(text)) {
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    check(padding <= 2, "more than two padding characters accepted");
    check(bytes->size() == text.size() / 4 * 3 - padding, "decoded length does not match the text");
  }
  check(zembra::fernet::base64_decode(zembra::fernet::base64_encode(text)) == std::string(text),
        "standard base64 does not come back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = zembra::fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      try {
        zembra::fernet::decrypt(rest, kFernetKey);
      } catch (const InvalidToken&) {
      }
      check_base64(rest);
      break;
    case 1: {
      const std::string iv = (std::string(rest.substr(0, 16)) + std::string(16, '\x5c')).substr(0, 16);
      const std::string token = zembra::fuzz::make_token(rest, iv);
      check(zembra::fernet::decrypt(token, kFernetKey) == rest, "a valid token does not give its plaintext");
      // A line feed after the token, as a file holds it.
      check(zembra::fernet::decrypt(token + "\n", kFernetKey) == rest, "a final line feed is not skipped");
      break;
    }
    default:
      try {
        zembra::fernet::decrypt(zembra::fuzz::sign(std::string(rest)), kFernetKey);
      } catch (const InvalidToken& e) {
        check(e.reason() != InvalidToken::Reason::bad_hmac && e.reason() != InvalidToken::Reason::bad_base64,
              "a correctly signed token failed its HMAC or base64");
      }
  }
  return 0;
}
