// Fernet decryption of tokens made by python3-cryptography.
#include "cloud/fernet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cloud_service/enrolment_kit.h"

namespace zembra {
namespace {

using fernet::InvalidToken;

// Built from the source directory, so it does not depend on the directory the tests run in.
const std::filesystem::path kPeer = std::filesystem::path(ZEMBRA_SOURCE_DIR) / "tests/unit/cloud/fernet_peer.py";

// Lets keys and plaintexts with null or non-text bytes travel as command-line arguments.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that 0xff gives the indexes 15 and 15; a negative char would index before the
  // table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// 32 different bytes from 3 up to 31 * 7 + 3 = 220, so a mix-up of the key's halves or of its byte
// order would show.
std::string key_bytes() {
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i * 7 + 3);
  return key;
}

std::string token(const std::string& plaintext, const std::string& mode, const std::string& key = key_bytes()) {
  return testing::run_python3(kPeer, {hex(key), hex(plaintext), mode});
}

TEST(FernetTest, DecryptsTokensOfAnyAge) {
  // The explicit length keeps what follows the embedded null.
  const std::string plaintext("-----BEGIN CERTIFICATE-----\n\0\xff binary too\n=\n", 45);
  EXPECT_EQ(fernet::decrypt(token(plaintext, "now"), key_bytes()), plaintext);
  EXPECT_EQ(fernet::decrypt(token(plaintext, "epoch"), key_bytes()), plaintext);
}

TEST(FernetTest, SkipsCharactersOfNoBase64Alphabet) {
  std::string t = token("hello", "now");
  // The signature covers the decoded bytes, so the inserted white space must not change the
  // result.
  std::string spread = t.substr(0, 10) + "\n" + t.substr(10, 20) + " \t" + t.substr(30) + "\n";
  EXPECT_EQ(fernet::decrypt(spread, key_bytes()), "hello");
}

TEST(FernetTest, RejectsDamagedOrForeignTokens) {
  const std::string good = token("hello world", "now");
  ASSERT_EQ(good[0], 'g');  // 0x80 begins every token
  std::string flipped = good;
  // Always a real change. Digit 40 begins at byte 30, which lies in the ciphertext after 25 bytes
  // of version, time and IV.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  std::string other_key = key_bytes();
  other_key[0] ^= 1;  // the signing half differs
  struct Case {
    const char* name;
    std::string token;
    std::string key;
    InvalidToken::Reason reason;
  };
  // "hello world" gives 73 bytes, so 98 digits and two "=". Adding "AAA" makes 101 digits, one
  // left over after 25 groups. A leading "h" decodes to 0x84, and 40 digits give 30 bytes, fewer
  // than the 57 of header and HMAC. "badpad" fails only after the HMAC has been accepted.
  const std::vector<Case> cases{
      {"lone_final_digit", good.substr(0, good.find('=')) + "AAA", key_bytes(), InvalidToken::Reason::bad_base64},
      {"missing_padding", good.substr(0, good.size() - 2) + "=", key_bytes(), InvalidToken::Reason::bad_base64},
      {"data_after_padding", good + "AAAA", key_bytes(), InvalidToken::Reason::bad_base64},
      {"version_byte", fmt::format("h{}", good.substr(1)), key_bytes(), InvalidToken::Reason::bad_version},
      {"empty", "", key_bytes(), InvalidToken::Reason::bad_version},
      {"truncated", good.substr(0, 40), key_bytes(), InvalidToken::Reason::too_short},
      {"flipped_byte", flipped, key_bytes(), InvalidToken::Reason::bad_hmac},
      {"other_key", good, other_key, InvalidToken::Reason::bad_hmac},
      {"bad_padding", token("hello", "badpad"), key_bytes(), InvalidToken::Reason::bad_ciphertext},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    try {
      fernet::decrypt(tc.token, tc.key);
      ADD_FAILURE() << "decrypted";
    } catch (const InvalidToken& e) {
      EXPECT_EQ(e.reason(), tc.reason) << e.what();
    }
  }
}

// Unlike the token decoder, this one refuses white space and the URL alphabet. Empty input is
// valid and yields an empty string, not a failure.
TEST(FernetTest, StandardBase64IsStrict) {
  EXPECT_EQ(fernet::base64_decode("QUJD"), "ABC");
  EXPECT_EQ(fernet::base64_decode("QUI="), "AB");
  EXPECT_EQ(fernet::base64_decode("QQ=="), "A");
  EXPECT_EQ(fernet::base64_decode(""), "");
  for (const char* bad : {"QUJ", "QU=D", "QUJ-", "Q===", "QUJD\n", "QU I"}) {
    EXPECT_FALSE(fernet::base64_decode(bad)) << bad;
  }
  // These bytes split into the values 62, 63 and 60; the first two are where the alphabets differ.
  EXPECT_EQ(fernet::base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(fernet::base64url_encode(std::string("\xfb\xff", 2)), "-_8=");
}

}  // namespace
}  // namespace zembra
