// The event base. Each event class derives from Event, inherits its
// constructor (`using Event::Event;`), and defines type() and handler().
//
// An event keeps the arguments it was built with and hands them to handler()
// when executed: on the calling thread, or, when run_on_thread() is true, on a
// new detached thread. The queue operations act on the one queue published
// with shared_state::set_handler().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/event_type.h"
#include "core/handler.h"
#include "core/recovery.h"
#include "core/transaction.h"

namespace zembra {

// The named arguments of an event. `trans` is either record or none; the four
// VPN values are the idle reply's values unchanged (null when not given).
struct EventArgs {
  std::shared_ptr<Transaction> trans;
  nlohmann::json host;
  nlohmann::json username;
  nlohmann::json password;
  nlohmann::json openvpn_conf_url;
};

class Event : public std::enable_shared_from_this<Event> {
 public:
  explicit Event(EventArgs args = {}) : args_(std::move(args)) {}
  virtual ~Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  virtual EventType type() const = 0;
  virtual bool run_on_thread() const { return false; }

  // Runs handler() with the kept arguments. Inline: an error escapes to the
  // caller. On its own thread: returns at once; an error that escapes the
  // handler there goes to recover_from_error (core/recovery.h), which logs it
  // like the main loop's and then:
  //  - WAIT_START, SCAN and UPLOAD_FILE carrying a scan transaction not yet
  //    stopped: a cancel event for it is queued at once (as a refused step
  //    would), which reports the cancel, cleans up and resumes idle polling;
  //  - otherwise IDLE and UPLOAD_FILE: the idle polling is restarted (3 s,
  //    empty the queue but for the background jobs, queue a fresh idle
  //    event); a stop request during the wait ends the thread instead;
  //  - the others: only logged.
  void execute();

  const EventArgs& args() const { return args_; }

  void push_event(EventPtr event);
  void push_event_delayed(EventPtr event, std::int64_t delay_millis);
  void remove_events(EventType event_type);
  void remove_all_events();
  std::size_t event_count();

 protected:
  virtual void handler(const EventArgs& args) = 0;

 private:
  void run_detached() noexcept;
  void recover_from_thread_error(const std::exception_ptr& error) noexcept;

  EventArgs args_;
};

// The scan transaction an event carries while it is not stopped, else null.
std::shared_ptr<ScanTransaction> running_scan_of(const Event& event);

// The published queue; throws std::logic_error when none is published.
std::shared_ptr<Handler> published_handler();

}  // namespace zembra
