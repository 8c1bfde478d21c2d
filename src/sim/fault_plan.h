// What the simulated device does on each call, for tests and demos: any
// scanner or device-service call can be made to return a failure value,
// throw, return a chosen value or block for a while. Once a test asks for it
// (clear_journal()), every call is also written to a journal, so the test can
// check the order of calls; a daemon never asks, so the journal does not grow
// over its life.
//
// Calls are named "scanner.<method>" and "utils.<operation>". Safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::device {

// Every call of the fault layer (sim/fault_injecting.h) by its plan name,
// made from the one list of the device calls. The layer's calls are checked
// against it when they compile, and a plan naming any other call is
// refused: it would never apply.
inline constexpr auto kCallNames = std::to_array<std::string_view>({
#define ZEMBRA_SCANNER_CALL(name, ...) "scanner." #name,
#define ZEMBRA_UTILS_CALL(name, ...) "utils." #name,
#include "device/device_calls.def"
});

// Whether `call` is one of kCallNames; with a `scope`, whether
// "<scope>.<call>" is.
constexpr bool is_call_name(std::string_view call, std::string_view scope = {}) {
  for (std::string_view known : kCallNames) {
    if (scope.empty() ? known == call
                      : known.size() == scope.size() + 1 + call.size() && known.starts_with(scope) &&
                            known[scope.size()] == '.' && known.ends_with(call)) {
      return true;
    }
  }
  return false;
}

struct Fault {
  enum class Action { kNone, kFail, kThrow, kValue };
  Action action = Action::kNone;
  std::string message = "simulated device fault";  // for kThrow
  nlohmann::json value;                            // for kValue
  std::int64_t block_ms = 0;                       // before the action
  int times = -1;                                  // -1: every call

  static Fault fail(int times = -1) { return {Action::kFail, {}, {}, 0, times}; }
  static Fault raise(std::string message, int times = -1) { return {Action::kThrow, std::move(message), {}, 0, times}; }
  static Fault returns(nlohmann::json value, int times = -1) {
    return {Action::kValue, {}, std::move(value), 0, times};
  }
  static Fault block(std::int64_t ms, int times = -1) { return {Action::kNone, {}, {}, ms, times}; }
};

// The error a planned kThrow raises.
class SimulatedFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a simulated call must do after FaultPlan::enter().
struct Outcome {
  bool fail = false;                    // return the call's failure value
  std::optional<nlohmann::json> value;  // return this value
};

class FaultPlan {
 public:
  static FaultPlan& instance();

  // Plans `fault` for `call`, replacing any before. std::invalid_argument
  // "fault of <call>: no such call" for a call not in kCallNames.
  void set(const std::string& call, Fault fault);
  void clear();
  // Reads {"<call>": {"fail": true} | {"throw": "msg"} | {"value": v},
  // optional "block_ms" and "times"} as written in configs/device.json.
  // std::invalid_argument, naming the call, for a call not in kCallNames or
  // a plan of another shape, type or range; nothing of such a plan applies.
  void load(const nlohmann::json& faults);

  // Journals `call` (with its argument text) while recording, blocks and
  // throws as planned, and says whether the call must fail or return a
  // chosen value.
  Outcome enter(const std::string& call, const std::string& arguments = "");

  std::vector<std::string> journal() const;
  // Empties the journal and records every call from then on.
  void clear_journal();

 private:
  FaultPlan() = default;
};

}  // namespace zembra::device
