/*
 * Installs the simulated device services inside the fault layer and supplies their identity texts
 * from the device file. The first use of identity() reads that file, and read_device_json() loads
 * its fault plan into the shared FaultPlan as a side effect.
 */
#include "sim/simulated_device.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "core/config.h"
#include "core/json_parse.h"
#include "device/device_ops.h"
#include "device/utils.h"
#include "sim/fault_injecting.h"
#include "sim/fault_plan.h"
#include "sim/simulated_device_ops.h"

namespace zembra::device {

void install_simulated_device() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The services get a factory that puts a scanner inside its own fault layer, so scanner calls
    // pass through the plan too.
    install_device_ops(std::make_unique<FaultInjectingDeviceOps>(std::make_unique<SimulatedDeviceOps>(
        [](std::shared_ptr<Scanner> scanner) { return std::make_shared<FaultInjectingScanner>(std::move(scanner)); })));
  });
}

Identity read_device_json(std::string_view text) {
  Identity out;
  const std::string file = std::string(config::ZEMBRA_CONFIG_PATH) + "/device.json";
  nlohmann::json doc = parse_json(text);
  if (!doc.is_object()) throw utils::DeviceFileError(file + ": not a JSON object");
  auto take = [&](const char* key, std::string& field) {
    auto it = doc.find(key);
    // An absent key keeps the built-in text already in the field.
    if (it == doc.end()) return;
    if (!it->is_string()) throw utils::DeviceFileError(file + ": key \"" + key + "\" is malformed (expected text)");
    field = it->get<std::string>();
  };
  take("model", out.model);
  take("serial", out.serial);
  take("soft_id", out.soft_id);
  take("fw_version", out.fw_version);
  take("sw_version", out.sw_version);
  // Comes after the identity texts, so a malformed one throws before the fault plan is changed.
  if (doc.contains("faults")) {
    try {
      FaultPlan::instance().load(doc["faults"]);
    } catch (const std::invalid_argument& e) {
      throw utils::DeviceFileError(file + ": key \"faults\" is malformed (" + e.what() + ")");
    }
  }
  return out;
}

const Identity& identity() {
  // Once this succeeds, later edits of the file go unnoticed. If the initialiser throws, the
  // static stays uninitialised and the next call tries again.
  static const Identity id = [] {
    std::ifstream in(std::string(config::ZEMBRA_CONFIG_PATH) + "/device.json", std::ios::binary);
    // A file that cannot be opened is no error: the built-in texts apply and no faults are loaded.
    if (!in) return Identity{};
    std::ostringstream text;
    text << in.rdbuf();
    return read_device_json(text.str());
  }();
  return id;
}

}  // namespace zembra::device
