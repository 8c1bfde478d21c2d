/*
 * Implements the scan-file steps, the session key and the address lookup with real libraries. The
 * mesh steps pass their data through files, each reading one path and writing another. The
 * checksum and the address report failure as an empty optional, while the key throws.
 */
#include "device/platform.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/deployment.h"
#include "device/mesh.h"
#include "qmf/qmfconverter.h"

namespace zembra::device::platform {

std::string random_session_key() {
  std::array<unsigned char, 8> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  std::string key;
  // Two digits for each byte, zero-padded, so 8 bytes always give 16 characters: 0x0a becomes
  // "0a".
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

void polygon_reduction(const std::string& raw_path, const std::string& reduced_path) {
  Mesh mesh = read_obj(raw_path);
  // Ratio 0.5 rounds down to whole triangles: 1001 faces give a target of 500.
  write_obj(simplify(mesh, 0.5), reduced_path);
}

void convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) {
  const deployment::Settings& s = deployment::get();
  qmf::convert_mesh(mesh_path, qmf_path, {s.qmf_aes_key1, s.qmf_aes_key2, s.qmf_xor_key});
}

std::optional<std::string> md5_sum(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short and sets the fail bit, yet gcount() still tells its bytes: a
    // file of 100,000 bytes is hashed as 65,536 and then 34,464.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file also stops the loop; only the bad bit means a read error.
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<std::string> get_ip_addr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, hence the test before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace zembra::device::platform
