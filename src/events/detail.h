// Small helpers shared by the event classes of this package.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/event.h"
#include "core/transaction.h"
#include "device/scanner.h"
#include "events/delayed_push.h"

namespace zembra::events::detail {

// The scan transaction an event carries, or null when it carries none (or a
// record of another kind).
std::shared_ptr<ScanTransaction> scan_transaction(const EventArgs& args);

// The watch and the time-out: the scan transaction an event carries while it
// is neither stopped nor scanned; otherwise null, after the line that tells
// why (a missing transaction, then `stopped`, then `scanned`).
std::shared_ptr<ScanTransaction> running_scan_transaction(const EventArgs& args);

// The maintenance record an event carries, or null.
std::shared_ptr<GenericTransaction> generic_transaction(const EventArgs& args);

// The scanner object as the shared state holds it now. Throws
// std::runtime_error when none is stored, so a call on a missing scanner is
// an error like any other failing device call.
std::shared_ptr<device::Scanner> scanner();

// The arguments of an event that carries `trans` alone (none: a null one).
inline EventArgs carrying(std::shared_ptr<Transaction> trans) {
  EventArgs args;
  args.trans = std::move(trans);
  return args;
}

// The one way an event queues its successor `Next`: carrying `trans` alone
// (none: a null one), or the full `args`.
template <class Next>
void queue(Event& from, std::shared_ptr<Transaction> trans = nullptr) {
  from.push_event(std::make_shared<Next>(carrying(std::move(trans))));
}
template <class Next>
void queue(Event& from, EventArgs args) {
  from.push_event(std::make_shared<Next>(std::move(args)));
}

// As queue(), `delay_millis` later, through push_delayed (so tests see the
// delay).
template <class Next>
void queue_delayed(Event& from, std::int64_t delay_millis, std::shared_ptr<Transaction> trans = nullptr) {
  push_delayed(from, std::make_shared<Next>(carrying(std::move(trans))), delay_millis);
}

// A path or URL field that holds a non-empty text.
inline bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// How log lines write a value that may be none.
inline std::string or_none(const std::optional<std::string>& value) { return value ? *value : std::string("None"); }

}  // namespace zembra::events::detail
