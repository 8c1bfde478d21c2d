/*
 * Keeps the planned faults and the call journal in one process-wide state behind a mutex, and
 * plays a fault when its call is entered. Plans arrive singly through set() or as JSON through
 * load(), which checks the whole document and then hands its entries to set(). enter() looks up
 * the call, uses up one of its planned times and then, with the lock released, blocks, throws or
 * returns an Outcome for the caller to act on.
 */
#include "sim/fault_plan.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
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
  // Never deleted on purpose: a static object would be destroyed at exit while such threads may
  // still enter calls.
  static PlanState* s = new PlanState();  // outlives detached event threads
  return *s;
}

}  // namespace

FaultPlan& FaultPlan::instance() {
  static FaultPlan plan;
  return plan;
}

void FaultPlan::set(const std::string& call, Fault fault) {
  if (!is_call_name(call)) throw std::invalid_argument("fault of " + call + ": no such call");
  std::lock_guard lock(state().mutex);
  // Replaces the remaining count too, so planning a call again starts its times afresh.
  state().faults[call] = std::move(fault);
}

void FaultPlan::clear() {
  std::lock_guard lock(state().mutex);
  // Leaves the journal and the recording switch as they are.
  state().faults.clear();
}

namespace {

// An integer member of a fault within [low, high], or `normal` when absent.
template <class T>
T integer_member(const nlohmann::json& spec, const std::string& call, const char* key, T normal, T low, T high) {
  auto it = spec.find(key);
  if (it == spec.end()) return normal;
  // Unsigned numbers are compared as unsigned, because 18446744073709551615 read as a signed
  // 64-bit integer would turn into -1 and pass as "every call". They need no lower check, as the
  // limits used here start at 0 or below.
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() ? it->get<std::uint64_t>() > static_cast<std::uint64_t>(high)
                                : it->get<std::int64_t>() < low || it->get<std::int64_t>() > high)) {
    throw std::invalid_argument("fault of " + call + ": \"" + key + "\" must be an integer from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<T>(it->get<std::int64_t>());
}

}  // namespace

void FaultPlan::load(const nlohmann::json& faults) {
  if (!faults.is_object()) throw std::invalid_argument("faults must be a JSON object");
  // Checked whole before any of it applies.
  std::map<std::string, Fault> plan;
  for (const auto& [call, spec] : faults.items()) {
    const std::string& name = call;  // a structured binding cannot be captured before clang 16
    auto bad = [&name](const std::string& what) { throw std::invalid_argument("fault of " + name + ": " + what); };
    if (!is_call_name(name)) bad("no such call");
    if (!spec.is_object()) bad("must be a JSON object");
    for (const auto& [key, value] : spec.items()) {
      if (key != "fail" && key != "throw" && key != "value" && key != "block_ms" && key != "times") {
        bad("unknown entry \"" + key + "\"");
      }
    }
    Fault f;
    if (spec.contains("fail") && !spec["fail"].is_boolean()) bad("\"fail\" must be true or false");
    if (spec.contains("throw") && !spec["throw"].is_string()) bad("\"throw\" must be text");
    // When several actions are given, a true "fail" wins over "throw", and "throw" over "value".
    // With none of them the action stays kNone, so an entry with just "block_ms" delays the call
    // and lets it go on.
    if (spec.value("fail", false)) {
      f.action = Fault::Action::kFail;
    } else if (spec.contains("throw")) {
      f.action = Fault::Action::kThrow;
      f.message = spec["throw"].get<std::string>();
    } else if (spec.contains("value")) {
      f.action = Fault::Action::kValue;
      f.value = spec["value"];
    }
    f.block_ms = integer_member<std::int64_t>(spec, call, "block_ms", 0, 0, std::numeric_limits<std::int64_t>::max());
    f.times = integer_member<int>(spec, call, "times", -1, -1, std::numeric_limits<int>::max());
    // Zero lies within the range above but must be refused: enter() counts down only positive
    // numbers, so a 0 would act on every call.
    if (f.times == 0) bad("\"times\" must be a positive whole number or -1");
    plan[call] = f;
  }
  // Calls that the document does not name keep their earlier faults. The lock is taken per entry,
  // so another thread may see the plan partly applied.
  for (auto& [call, fault] : plan) set(call, std::move(fault));
}

Outcome FaultPlan::enter(const std::string& call, const std::string& arguments) {
  Fault fault;
  {
    std::lock_guard lock(state().mutex);
    // Recorded before the lookup, so calls with no fault and calls that go on to throw appear as
    // well.
    if (state().recording) state().journal.push_back(call + "(" + arguments + ")");
    auto it = state().faults.find(call);
    if (it == state().faults.end()) return {};
    // Copied because the entry may be erased on the next line. With times = 2 the first call
    // leaves 1, the second reaches 0 and erases the entry, and the third runs normally; -1 is
    // never counted down.
    fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) state().faults.erase(it);
  }
  // Sleeps without the lock, so other threads can enter calls or change the plan meanwhile.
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

void FaultPlan::clear_journal() {
  std::lock_guard lock(state().mutex);
  state().journal.clear();
  state().recording = true;
}

}  // namespace zembra::device
