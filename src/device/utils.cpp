#include "device/utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>
#include <netinet/in.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/config.h"
#include "core/deployment.h"
#include "core/log.h"
#include "core/shared_state.h"
#include "core/unique_fd.h"
#include "device/fault_plan.h"
#include "device/mesh.h"
#include "device/simulated_scanner.h"
#include "lan/advertiser.h"
#include "qmf/qmfconverter.h"

namespace zembra::utils {
namespace {

// "configs/device.json" is read once: the identity texts and, for tests and
// demos, a fault plan for the simulated device. A file that is no JSON
// object or a value of the wrong type throws DeviceFileError (naming the
// key); a later call reads the file again.
const detail::Identity& identity() {
  static const detail::Identity id = [] {
    std::ifstream in(std::string(config::ZEMBRA_CONFIG_PATH) + "/device.json", std::ios::binary);
    if (!in) return detail::Identity{};
    std::ostringstream text;
    text << in.rdbuf();
    return detail::read_device_json(text.str());
  }();
  return id;
}

device::Outcome enter(const std::string& call, const std::string& arguments = "") {
  identity();  // the fault plan of device.json applies from the first call
  return device::FaultPlan::instance().enter("utils." + call, arguments);
}

std::string identity_text(const char* call, const std::string& normal) {
  device::Outcome o = enter(call);
  return o.value ? o.value->get<std::string>() : normal;
}

// The simulated access point keeps its configuration where a real one keeps
// hostapd's: a file only its owner can read, since it holds the pass phrase.
void write_soft_ap_config(const std::string& body) {
  std::error_code ec;
  std::filesystem::create_directories(kSoftApConfig.parent_path(), ec);
  std::string tmp = kSoftApConfig.string() + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("cannot write the access point configuration");
  std::string text = "# access point of the simulated device\n" + body;
  bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd.release()) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), kSoftApConfig.c_str()) != 0) {
    throw std::runtime_error("cannot write the access point configuration");
  }
}

std::mutex g_scanner_mutex;
std::shared_ptr<device::SimulatedScanner> g_scanner;

}  // namespace

void check_device_file() { identity(); }

void logrotate_hourly() {
  enter("logrotate_hourly");
  ZLOG_DEBUG("Hourly log rotation arranged (simulated device)");
}

std::string get_model() { return identity_text("get_model", identity().model); }
std::string get_serial() { return identity_text("get_serial", identity().serial); }
std::string get_soft_id() { return identity_text("get_soft_id", identity().soft_id); }
std::string get_fw_version() { return identity_text("get_fw_version", identity().fw_version); }
std::string get_sw_version() { return identity_text("get_sw_version", identity().sw_version); }

namespace detail {
Identity read_device_json(std::string_view text) {
  Identity out;
  const std::string file = std::string(config::ZEMBRA_CONFIG_PATH) + "/device.json";
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) throw DeviceFileError(file + ": not a JSON object");
  auto take = [&](const char* key, std::string& field) {
    auto it = doc.find(key);
    if (it == doc.end()) return;
    if (!it->is_string()) throw DeviceFileError(file + ": key \"" + key + "\" is malformed (expected text)");
    field = it->get<std::string>();
  };
  take("model", out.model);
  take("serial", out.serial);
  take("soft_id", out.soft_id);
  take("fw_version", out.fw_version);
  take("sw_version", out.sw_version);
  if (doc.contains("faults")) {
    try {
      device::FaultPlan::instance().load(doc["faults"]);
    } catch (const std::invalid_argument& e) {
      throw DeviceFileError(file + ": key \"faults\" is malformed (" + e.what() + ")");
    }
  }
  return out;
}

bool has_crash_report_in(const std::filesystem::path& crash_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(crash_dir, ec);
  if (ec) return false;  // no crash directory: no crash report
  for (const auto& entry : it) {
    // A link is no crash report (anyone may write to the crash directory).
    if (entry.path().filename().string().rfind("_usr_orvo_zembra", 0) == 0 &&
        std::filesystem::is_regular_file(entry.symlink_status(ec))) {
      return true;
    }
  }
  return false;
}
}  // namespace detail

bool has_crash_report() {
  device::Outcome o = enter("has_crash_report");
  if (o.value) return o.value->get<bool>();
  return detail::has_crash_report_in("/var/crash");
}

void stop_soft_ap() {
  enter("stop_soft_ap");
  write_soft_ap_config("state=down\n");
  ZLOG_INFO("Access point stopped (simulated device)");
}

void restart_soft_ap(const std::string& name, const std::string& wifi_pwd) {
  // The journal names the pass phrase only by its length.
  enter("restart_soft_ap", fmt::format("{}, <{} characters>", name, wifi_pwd.size()));
  write_soft_ap_config("state=up\nssid=" + name + "\nwpa_passphrase=" + wifi_pwd + "\n");
  ZLOG_INFO("Access point restarted with name: {} (simulated device)", name);
}

void set_timezone(const std::optional<std::string>& timezone) {
  enter("set_timezone", timezone.value_or("None"));
  ZLOG_INFO("Time zone set to {} (simulated device)", timezone.value_or("None"));
}

std::string random_session_key() {
  enter("random_session_key");
  std::array<unsigned char, 8> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

void stop_broadcast_uuid() {
  enter("stop_broadcast_uuid");
  lan::stop_broadcast_beacon(config::BLE_DEVICE);
}

void start_broadcast_uuid(const std::string& device_id, const std::string& session_key, const std::string& name) {
  enter("start_broadcast_uuid", fmt::format("{}, ****, {}", device_id, name));
  lan::start_device_beacon(config::BLE_DEVICE, device_id, session_key, name);
}

bool init_scanner() {
  device::Outcome o = enter("init_scanner");
  if (o.fail) return false;
  std::lock_guard lock(g_scanner_mutex);
  if (!g_scanner) g_scanner = std::make_shared<device::SimulatedScanner>();
  shared_state::set_scanner(g_scanner);
  return o.value ? o.value->get<bool>() : true;
}

void uninit_scanner() {
  enter("uninit_scanner");
  std::lock_guard lock(g_scanner_mutex);
  if (g_scanner && g_scanner->sensors_open()) g_scanner->closeSensors();
}

void polygon_reduction(const std::string& raw_path, const std::string& reduced_path) {
  enter("polygon_reduction", raw_path + ", " + reduced_path);
  device::Mesh mesh = device::read_obj(raw_path);
  device::write_obj(device::simplify(mesh, 0.5), reduced_path);
}

void convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) {
  enter("convert_to_qmf", mesh_path + ", " + qmf_path);
  const deployment::Settings& s = deployment::get();
  qmf::convert_mesh(mesh_path, qmf_path, {s.qmf_aes_key1, s.qmf_aes_key2, s.qmf_xor_key});
}

std::optional<std::string> md5_sum(const std::string& path) {
  device::Outcome o = enter("md5_sum", path);
  if (o.fail) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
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
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<std::string> get_ip_addr() {
  device::Outcome o = enter("get_ip_addr");
  if (o.value) return o.value->is_string() ? std::optional(o.value->get<std::string>()) : std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

nlohmann::json connect_openvpn(const std::string& tid, const nlohmann::json& openvpn_conf_url) {
  device::Outcome o = enter("connect_openvpn", tid + ", " + openvpn_conf_url.dump());
  if (o.value) return *o.value;
  if (o.fail) return nullptr;
  ZLOG_INFO("OpenVPN tunnel up (simulated device)");
  return "10.8.0.6";
}

nlohmann::json connect_vpn(const nlohmann::json& host, const nlohmann::json& username, const nlohmann::json& password) {
  (void)password;
  device::Outcome o = enter("connect_vpn", host.dump() + ", " + username.dump() + ", ****");
  if (o.value) return *o.value;
  if (o.fail) return nullptr;
  ZLOG_INFO("VPN tunnel up (simulated device)");
  return "10.8.0.10";
}

}  // namespace zembra::utils
