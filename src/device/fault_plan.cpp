/*
 * Decides, call by call, whether a named device operation should fail, throw, return a set value
 * or merely take longer. Faults come in singly or from a JSON object and are stored by call name;
 * enter() looks its call up there, uses up one of the fault's turns and acts on it. The table and
 * the journal sit behind one mutex.
 */
#include "device/fault_plan.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace zembra::device {
namespace {

struct PlanState {
  std::mutex mutex;
  std::map<std::string, Fault> faults;
  std::vector<std::string> journal;
  bool recording = false;  // off until a test asks for the journal
};

PlanState& state() {
  static PlanState* s = new PlanState();  // outlives detached event threads
  return *s;
}

}  // namespace

FaultPlan& FaultPlan::instance() {
  static FaultPlan plan;
  return plan;
}

void FaultPlan::set(const std::string& call, Fault fault) {
  std::lock_guard lock(state().mutex);
  state().faults[call] = std::move(fault);
}

void FaultPlan::clear() {
  std::lock_guard lock(state().mutex);
  state().faults.clear();
}

void FaultPlan::load(const nlohmann::json& faults) {
  if (!faults.is_object()) throw std::invalid_argument("faults must be a JSON object");
  // Checked whole before any of it applies.
  std::map<std::string, Fault> plan;
  for (const auto& [call, spec] : faults.items()) {
    // Throws, so each check below may rely on the earlier ones having passed.
    auto bad = [&call](const std::string& what) { throw std::invalid_argument("fault of " + call + ": " + what); };
    if (!spec.is_object()) bad("must be a JSON object");
    for (const auto& [key, value] : spec.items()) {
      if (key != "fail" && key != "throw" && key != "value" && key != "block_ms" && key != "times") {
        bad("unknown entry \"" + key + "\"");
      }
    }
    Fault f;
    if (spec.contains("fail") && !spec["fail"].is_boolean()) bad("\"fail\" must be true or false");
    if (spec.contains("throw") && !spec["throw"].is_string()) bad("\"throw\" must be text");
    // Anything but an integer becomes -2, which fails both range tests: "times": 1.5 is neither -1
    // nor positive.
    auto whole = [&spec](const char* key) { return spec[key].is_number_integer() ? spec[key].get<std::int64_t>() : -2; };
    if (spec.contains("block_ms") && whole("block_ms") < 0) bad("\"block_ms\" must be a whole number, 0 or more");
    if (spec.contains("times") && whole("times") != -1 && whole("times") <= 0) {
      bad("\"times\" must be a positive whole number or -1");
    }
    // One action wins, in the order fail, throw, value; "fail": false lets the next one count.
    if (spec.value("fail", false)) {
      f.action = Fault::Action::kFail;
    } else if (spec.contains("throw")) {
      f.action = Fault::Action::kThrow;
      f.message = spec["throw"].get<std::string>();
    } else if (spec.contains("value")) {
      f.action = Fault::Action::kValue;
      f.value = spec["value"];
    }
    f.block_ms = spec.value("block_ms", std::int64_t{0});
    f.times = static_cast<int>(spec.value("times", std::int64_t{-1}));
    plan[call] = f;
  }
  // Merged into the table: a call named here gets its new fault, the others keep theirs.
  for (auto& [call, fault] : plan) set(call, std::move(fault));
}

Outcome FaultPlan::enter(const std::string& call, const std::string& arguments) {
  Fault fault;
  {
    std::lock_guard lock(state().mutex);
    // Journalled before the lookup, so calls without a fault are recorded too.
    if (state().recording) state().journal.push_back(call + "(" + arguments + ")");
    auto it = state().faults.find(call);
    if (it == state().faults.end()) return {};
    fault = it->second;
    // With times 2, the first call leaves 1 and the second reaches 0 and erases the entry; -1 is
    // never counted down. The copy above outlives the erase.
    if (it->second.times > 0 && --it->second.times == 0) state().faults.erase(it);
  }
  // Slept after the lock is released, so a blocked call does not hold up the others.
  if (fault.block_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.block_ms));
  switch (fault.action) {
    case Fault::Action::kFail:
      return {true, std::nullopt};
    case Fault::Action::kThrow:
      throw SimulatedFault(fault.message);
    case Fault::Action::kValue:
      return {false, fault.value};
    case Fault::Action::kNone:
      break;
  }
  return {};
}

std::vector<std::string> FaultPlan::journal() const {
  std::lock_guard lock(state().mutex);
  return state().journal;
}

// Also starts the recording: until the first clear the journal stays empty.
void FaultPlan::clear_journal() {
  std::lock_guard lock(state().mutex);
  state().journal.clear();
  state().recording = true;
}

}  // namespace zembra::device
