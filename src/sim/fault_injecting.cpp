/*
 * Puts the fault plan in front of a wrapped scanner and a wrapped set of device services. Apart
 * from check_device_file, a call first goes through enter_scanner or enter_utils, where it may be
 * journalled, held up or made to throw before the wrapped object is touched. The Outcome that
 * comes back decides whether the wrapped object is reached and whether its result is replaced, and
 * how much of it is honoured differs from call to call. The void calls drop it, so only a planned
 * block or throw affects them.
 */
#include "sim/fault_injecting.h"

#include <fmt/format.h>

#include "sim/fault_plan.h"
#include "sim/simulated_device.h"

namespace zembra::device {
namespace {

// A call name of the plan's list (kCallNames) under its scope, checked when
// it compiles: a call missing from the list could never be planned.
template <class Scope>
struct CallName {
  // Implicit, so that the calls below pass their names as plain literals.
  consteval CallName(const char* call) : name(call) {
    // Reaching a throw in a consteval constructor is a compile error, which is how an unknown name
    // is caught at build time.
    if (!is_call_name(call, Scope::kName)) throw "a call missing from kCallNames";
  }
  const char* name;
};
struct ScannerScope {
  static constexpr std::string_view kName = "scanner";
};
struct UtilsScope {
  static constexpr std::string_view kName = "utils";
};

// Does not return when a throw is planned: the SimulatedFault passes through the calling method,
// so the wrapped scanner is not reached.
Outcome enter_scanner(CallName<ScannerScope> method, const std::string& arguments = "") {
  return FaultPlan::instance().enter(std::string("scanner.") + method.name, arguments);
}

// A planned failure or a planned false stops the call before the scanner.
bool passes(const Outcome& o) {
  if (o.fail) return false;
  // A planned true does not replace the result: the callers join this with && to the real call, so
  // the scanner still runs and its own answer counts. A planned value that is not a boolean throws
  // a JSON type error.
  if (o.value) return o.value->get<bool>();
  return true;
}

}  // namespace

bool FaultInjectingScanner::openSensors() { return passes(enter_scanner("openSensors")) && target_->openSensors(); }

bool FaultInjectingScanner::fastScan() { return passes(enter_scanner("fastScan")) && target_->fastScan(); }

void FaultInjectingScanner::closeSensors() {
  // The Outcome is dropped, so a planned failure still closes the sensors.
  enter_scanner("closeSensors");
  target_->closeSensors();
}

bool FaultInjectingScanner::saveObj(bool textured, const std::string& obj_path, const std::string& pointcloud_path) {
  return passes(enter_scanner("saveObj", fmt::format("{}, {}, {}", textured, obj_path, pointcloud_path))) &&
         target_->saveObj(textured, obj_path, pointcloud_path);
}

std::pair<bool, nlohmann::json> FaultInjectingScanner::testSensors() {
  Outcome o = enter_scanner("testSensors");
  // A planned value must be an array of the truth value and the sensor report, such as [true, []];
  // at() throws on another shape. The real test is then skipped.
  if (o.value) return {o.value->at(0).get<bool>(), o.value->at(1)};
  // Runs even for a planned failure, because the failure is made by altering the real report: its
  // entries stay, with their status overwritten.
  auto result = target_->testSensors();
  if (o.fail) {
    result.first = false;
    for (auto& sensor : result.second) sensor["status"] = "no frames";
  }
  return result;
}

std::vector<double> FaultInjectingScanner::genReviseMatrix() {
  Outcome o = enter_scanner("genReviseMatrix");
  if (o.value) return o.value->get<std::vector<double>>();
  std::vector<double> scores = target_->genReviseMatrix();
  // Drops the last score, so 16 scores become 15; an empty list stays empty, as pop_back() on it
  // would be undefined.
  if (o.fail && !scores.empty()) scores.pop_back();
  return scores;
}

std::string FaultInjectingScanner::getSensorCalibVersion() {
  Outcome o = enter_scanner("getSensorCalibVersion");
  // A planned failure has no effect here; the wrapped scanner answers as usual.
  return o.value ? o.value->get<std::string>() : target_->getSensorCalibVersion();
}

std::vector<std::string> FaultInjectingScanner::getAllSerials() {
  Outcome o = enter_scanner("getAllSerials");
  return o.value ? o.value->get<std::vector<std::string>>() : target_->getAllSerials();
}

bool FaultInjectingScanner::captureForCalibration(int level, int ir) {
  return passes(enter_scanner("captureForCalibration", fmt::format("{}, {}", level, ir))) &&
         target_->captureForCalibration(level, ir);
}

bool FaultInjectingScanner::captureGroundForCalibration() {
  return passes(enter_scanner("captureGroundForCalibration")) && target_->captureGroundForCalibration();
}

int FaultInjectingScanner::scannerCalibration() {
  Outcome o = enter_scanner("scannerCalibration");
  // Unlike the truth-value calls, a planned number is the final result, and the wrapped
  // calibration does not run for it or for a planned failure.
  if (o.value) return o.value->get<int>();
  if (o.fail) return 3;
  return target_->scannerCalibration();
}

void FaultInjectingScanner::importCalibrationData() {
  enter_scanner("importCalibrationData");
  target_->importCalibrationData();
}

bool FaultInjectingScanner::captureRefSpot() {
  return passes(enter_scanner("captureRefSpot")) && target_->captureRefSpot();
}

bool FaultInjectingScanner::captureRefSpotDepth(int depth_mode) {
  return passes(enter_scanner("captureRefSpotDepth", std::to_string(depth_mode))) &&
         target_->captureRefSpotDepth(depth_mode);
}

void FaultInjectingScanner::testSensor(int index) {
  enter_scanner("testSensor", std::to_string(index));
  target_->testSensor(index);
}

namespace {

Outcome enter_utils(CallName<UtilsScope> operation, const std::string& arguments = "") {
  // Must come before enter(): loading the file afterwards would let the first call slip past its
  // own planned fault. The scanner calls do not trigger this load themselves.
  identity();  // the fault plan of device.json applies from the first call
  return FaultPlan::instance().enter(std::string("utils.") + operation.name, arguments);
}

// An identity text: a planned value replaces it.
template <class Plain>
std::string identity_text(CallName<UtilsScope> operation, Plain plain) {
  Outcome o = enter_utils(operation);
  // The wrapped operation is passed as a callable so that it runs only when no value is planned.
  return o.value ? o.value->get<std::string>() : plain();
}

}  // namespace

// Skips enter_utils, so the call is not journalled and does not load the device file through this
// layer.
void FaultInjectingDeviceOps::check_device_file() { target_->check_device_file(); }

void FaultInjectingDeviceOps::logrotate_hourly() {
  enter_utils("logrotate_hourly");
  target_->logrotate_hourly();
}

std::string FaultInjectingDeviceOps::get_model() {
  return identity_text("get_model", [this] { return target_->get_model(); });
}
std::string FaultInjectingDeviceOps::get_serial() {
  return identity_text("get_serial", [this] { return target_->get_serial(); });
}
std::string FaultInjectingDeviceOps::get_soft_id() {
  return identity_text("get_soft_id", [this] { return target_->get_soft_id(); });
}
std::string FaultInjectingDeviceOps::get_fw_version() {
  return identity_text("get_fw_version", [this] { return target_->get_fw_version(); });
}
std::string FaultInjectingDeviceOps::get_sw_version() {
  return identity_text("get_sw_version", [this] { return target_->get_sw_version(); });
}

bool FaultInjectingDeviceOps::has_crash_report() {
  Outcome o = enter_utils("has_crash_report");
  // Heeds a planned value but not a planned failure, since either truth value is an ordinary
  // answer here.
  return o.value ? o.value->get<bool>() : target_->has_crash_report();
}

void FaultInjectingDeviceOps::stop_soft_ap() {
  enter_utils("stop_soft_ap");
  target_->stop_soft_ap();
}

void FaultInjectingDeviceOps::restart_soft_ap(const std::string& name, const std::string& wifi_pwd) {
  // A name "lab" with an 8-byte pass phrase is journalled as "lab, <8 characters>"; the wrapped
  // call still gets the real text.
  enter_utils("restart_soft_ap", fmt::format("{}, <{} characters>", name, wifi_pwd.size()));
  target_->restart_soft_ap(name, wifi_pwd);
}

void FaultInjectingDeviceOps::set_timezone(const std::optional<std::string>& timezone) {
  // "None" is only the journal's text for an absent timezone; the wrapped call receives the empty
  // optional itself.
  enter_utils("set_timezone", timezone.value_or("None"));
  target_->set_timezone(timezone);
}

std::string FaultInjectingDeviceOps::random_session_key() {
  // The Outcome is dropped, so a planned value does not replace the key.
  enter_utils("random_session_key");
  return target_->random_session_key();
}

void FaultInjectingDeviceOps::stop_broadcast_uuid() {
  enter_utils("stop_broadcast_uuid");
  target_->stop_broadcast_uuid();
}

void FaultInjectingDeviceOps::start_broadcast_uuid(const std::string& device_id, const std::string& session_key,
                                                   const std::string& name) {
  // The session key is masked in the journal alone and passed on in full below.
  enter_utils("start_broadcast_uuid", fmt::format("{}, ****, {}", device_id, name));
  target_->start_broadcast_uuid(device_id, session_key, name);
}

bool FaultInjectingDeviceOps::init_scanner() {
  Outcome o = enter_utils("init_scanner");
  // A planned failure returns before the wrapped scanner is brought up, whereas a planned value
  // lets it come up and then replaces the result. A planned false therefore leaves the wrapped
  // side initialised, unlike a planned failure.
  if (o.fail) return false;
  const bool up = target_->init_scanner();
  return o.value ? o.value->get<bool>() : up;
}

void FaultInjectingDeviceOps::uninit_scanner() {
  enter_utils("uninit_scanner");
  target_->uninit_scanner();
}

void FaultInjectingDeviceOps::polygon_reduction(const std::string& raw_path, const std::string& reduced_path) {
  enter_utils("polygon_reduction", raw_path + ", " + reduced_path);
  target_->polygon_reduction(raw_path, reduced_path);
}

void FaultInjectingDeviceOps::convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) {
  enter_utils("convert_to_qmf", mesh_path + ", " + qmf_path);
  target_->convert_to_qmf(mesh_path, qmf_path);
}

std::optional<std::string> FaultInjectingDeviceOps::md5_sum(const std::string& path) {
  Outcome o = enter_utils("md5_sum", path);
  // The failure value is an empty optional. A planned value is not looked at, so the wrapped
  // operation still computes the sum.
  if (o.fail) return std::nullopt;
  return target_->md5_sum(path);
}

std::optional<std::string> FaultInjectingDeviceOps::get_ip_addr() {
  Outcome o = enter_utils("get_ip_addr");
  // Planned text becomes the address; any other JSON value, such as null, plans "no address". A
  // planned failure is ignored, so null is the way to simulate a missing one.
  if (o.value) return o.value->is_string() ? std::optional(o.value->get<std::string>()) : std::nullopt;
  return target_->get_ip_addr();
}

nlohmann::json FaultInjectingDeviceOps::connect_openvpn(const std::string& tid,
                                                        const nlohmann::json& openvpn_conf_url) {
  Outcome o = enter_utils("connect_openvpn", tid + ", " + openvpn_conf_url.dump());
  // The planned JSON is handed back as it is, with no check of its shape, so a plan can also
  // imitate an odd reply.
  if (o.value) return *o.value;
  // Becomes JSON null, the failure value of both VPN calls.
  if (o.fail) return nullptr;
  return target_->connect_openvpn(tid, openvpn_conf_url);
}

nlohmann::json FaultInjectingDeviceOps::connect_vpn(const nlohmann::json& host, const nlohmann::json& username,
                                                    const nlohmann::json& password) {
  // Host and user name are dumped as JSON, so text appears in quotes in the journal; the password
  // is replaced by a fixed mask that does not give its length.
  Outcome o = enter_utils("connect_vpn", host.dump() + ", " + username.dump() + ", ****");
  if (o.value) return *o.value;
  if (o.fail) return nullptr;
  return target_->connect_vpn(host, username, password);
}

}  // namespace zembra::device
