/*
 * Plays the device on an ordinary machine. Access point, time zone, log rotation and VPN calls
 * only log, write a configuration file or return a fixed answer, while mesh reduction, encoding,
 * checksum, session key and address lookup do the real work. The scanner is made on first use,
 * wrapped by the optional layer given to the constructor, and published in the shared state. Both
 * scanner methods take the same mutex, since they share the bare and the wrapped pointer.
 */
#include "device/simulated_device_ops.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/config.h"
#include "core/deployment.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/shared_state.h"
#include "device/mesh.h"
#include "device/utils.h"
#include "lan/advertiser.h"
#include "qmf/qmfconverter.h"

namespace zembra::device {
namespace {

// The simulated access point keeps its configuration where a real one keeps
// hostapd's: a file only its owner can read, since it holds the pass phrase.
void write_soft_ap_config(const std::string& body) {
  std::error_code ec;
  // The error code is not examined: if the directory is still lacking, opening the file below
  // fails and that is what gets reported.
  std::filesystem::create_directories(utils::kSoftApConfig.parent_path(), ec);
  try {
    file_io::AtomicFile file(utils::kSoftApConfig);
    file.write("# access point of the simulated device\n" + body);
    file.commit();
  } catch (const std::system_error&) {
    // Callers get a plain runtime_error, without the path or the system's reason.
    throw std::runtime_error("cannot write the access point configuration");
  }
}

}  // namespace

SimulatedDeviceOps::SimulatedDeviceOps(ScannerLayer layer) : layer_(std::move(layer)) {}

void SimulatedDeviceOps::logrotate_hourly() { ZLOG_DEBUG("Hourly log rotation arranged (simulated device)"); }

// The five getters each pick one field of the identity that utils::detail supplies; nothing is
// cached in this class.
std::string SimulatedDeviceOps::get_model() { return utils::detail::identity().model; }
std::string SimulatedDeviceOps::get_serial() { return utils::detail::identity().serial; }
std::string SimulatedDeviceOps::get_soft_id() { return utils::detail::identity().soft_id; }
std::string SimulatedDeviceOps::get_fw_version() { return utils::detail::identity().fw_version; }
std::string SimulatedDeviceOps::get_sw_version() { return utils::detail::identity().sw_version; }

bool SimulatedDeviceOps::has_crash_report() { return utils::detail::has_crash_report_in("/var/crash"); }

void SimulatedDeviceOps::stop_soft_ap() {
  // Replaces the whole file, so the former network name and pass phrase go with it.
  write_soft_ap_config("state=down\n");
  ZLOG_INFO("Access point stopped (simulated device)");
}

void SimulatedDeviceOps::restart_soft_ap(const std::string& name, const std::string& wifi_pwd) {
  write_soft_ap_config("state=up\nssid=" + name + "\nwpa_passphrase=" + wifi_pwd + "\n");
  // Only the name is logged; the pass phrase goes nowhere but the owner-only file.
  ZLOG_INFO("Access point restarted with name: {} (simulated device)", name);
}

void SimulatedDeviceOps::set_timezone(const std::optional<std::string>& timezone) {
  // Changes nothing on the host; an absent zone is logged as "None".
  ZLOG_INFO("Time zone set to {} (simulated device)", timezone.value_or("None"));
}

std::string SimulatedDeviceOps::random_session_key() {
  std::array<unsigned char, 8> bytes;
  // Any result but 1 means the bytes are not random, so no key is made from them.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

void SimulatedDeviceOps::stop_broadcast_uuid() { lan::stop_broadcast_beacon(config::BLE_DEVICE); }

void SimulatedDeviceOps::start_broadcast_uuid(const std::string& device_id, const std::string& session_key,
                                              const std::string& name) {
  lan::start_device_beacon(config::BLE_DEVICE, device_id, session_key, name);
}

bool SimulatedDeviceOps::init_scanner() {
  std::lock_guard lock(scanner_mutex_);
  // The layer is applied once, when the scanner is made; a second call publishes the same object
  // again, so users never end up with two simulated scanners.
  if (!scanner_) {
    scanner_ = std::make_shared<SimulatedScanner>();
    published_ = layer_ ? layer_(scanner_) : scanner_;
  }
  shared_state::set_scanner(published_);
  return true;
}

void SimulatedDeviceOps::uninit_scanner() {
  std::lock_guard lock(scanner_mutex_);
  // Closed through its layer, as any other user of the scanner would.
  if (scanner_ && scanner_->sensors_open()) published_->closeSensors();
}

void SimulatedDeviceOps::polygon_reduction(const std::string& raw_path, const std::string& reduced_path) {
  // A malformed or faceless input throws MeshError here, before reduced_path is touched, so an
  // earlier reduced mesh stays.
  Mesh mesh = read_obj(raw_path);
  write_obj(simplify(mesh, 0.5), reduced_path);
}

void SimulatedDeviceOps::convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) {
  const deployment::Settings& s = deployment::get();
  qmf::convert_mesh(mesh_path, qmf_path, {s.qmf_aes_key1, s.qmf_aes_key2, s.qmf_xor_key});
}

std::optional<std::string> SimulatedDeviceOps::md5_sum(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A failed context or a refused MD5 gives no value, just as an unreadable file does; callers
  // cannot tell the cases apart.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  std::string hex;
  // MD5 yields 16 bytes, so the text has 32 lower-case digits. An empty file still has a digest,
  // that of no bytes.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<std::string> SimulatedDeviceOps::get_ip_addr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list on every return below, including the one inside the loop.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    // The first match in the system's list order wins, so with several active interfaces the
    // result depends on that order.
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

// The arguments are ignored: the tunnel always comes up with the same address, returned as a JSON
// string.
nlohmann::json SimulatedDeviceOps::connect_openvpn(const std::string& /*tid*/,
                                                   const nlohmann::json& /*openvpn_conf_url*/) {
  ZLOG_INFO("OpenVPN tunnel up (simulated device)");
  return "10.8.0.6";
}

nlohmann::json SimulatedDeviceOps::connect_vpn(const nlohmann::json& /*host*/, const nlohmann::json& /*username*/,
                                               const nlohmann::json& /*password*/) {
  ZLOG_INFO("VPN tunnel up (simulated device)");
  return "10.8.0.10";
}

}  // namespace zembra::device
