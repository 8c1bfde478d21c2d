// MD5 of bytes held in memory, as lower-case hexadecimal, for checking what
// the device reports against what arrived.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>

namespace zembra::testing {

inline std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace zembra::testing
