// The events that carry an idle reply's values on after the dispatch, from
// one fuzzed reply: the dispatch, then OnWaitStart, OnConnectVpn, OnCancel,
// OnCheckTransaction, OnTimeout and the closing OnCleanup, against the cloud
// service's stand-in, in the order a main loop would run them on a clock of
// the target's own (the watch every 15 s, the time-out at 360 s). Each
// handler must end normally with the successors its table gives, or with an
// error it documents; the chain must end in exactly one way back to idle
// (an OnIdle queued, by the clean-up or by the main loop's recovery from an
// error), and the VPN password must reach no log line.
//
// Input: byte 0 picks the service's answers and the device's state (the k...
// bits below); the rest is the idle reply's body.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errors.h"
#include "cloud/service_request.h"
#include "cloud_peer.h"
#include "core/config.h"
#include "core/error.h"
#include "core/event.h"
#include "core/handler.h"
#include "core/shared_state.h"
#include "core/transaction.h"
#include "events/delayed_push.h"
#include "events/on_idle.h"
#include "fuzz_support.h"
#include "sim/fault_plan.h"
#include "sim/simulated_device.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using zembra::error_message;
using zembra::EventPtr;
using zembra::EventType;
using zembra::fuzz::check;
using zembra::fuzz::fail;
using zembra::fuzz::is_a;
using zembra::testing::RecordedRequest;
using zembra::testing::Reply;

// Byte 0.
constexpr std::uint8_t kWaitStartMask = 0x07;  // the start signal: kStart... below
constexpr std::uint8_t kCancelRefused = 0x08;  // the cancel report answers 500
constexpr std::uint8_t kCancelDropped = 0x10;  // the cancel report's connection is dropped
constexpr std::uint8_t kVpnRefused = 0x20;     // the VPN report answers 500
constexpr std::uint8_t kTimeoutFirst = 0x40;   // the poll outlasts the time-out
constexpr std::uint8_t kInitFails = 0x80;      // init_scanner gives false
enum StartMode {
  kStartUrls = 0,        // 200 with both URLs
  kStartEmptyUrl = 1,    // 200 with an empty upload URL
  kStartNoUrl = 2,       // 200 without URLs
  kStartRefused = 3,     // 500
  kStartNotObject = 4,   // 200 whose body is no JSON object
  kStartDropped = 5,     // the connection is dropped
  kStartUrlNotText = 6,  // 200 whose upload URL is a number
  kStartUrlOnly = 7,     // 200 with the upload URL alone
};
constexpr const char* kUploadUrl = "https://uploads.example/scan";
constexpr const char* kPcUploadUrl = "https://uploads.example/pc";

std::mutex g_mode_mutex;
std::uint8_t g_mode = 0;

std::uint8_t mode() {
  std::lock_guard lock(g_mode_mutex);
  return g_mode;
}

Reply start_reply() {
  switch (mode() & kWaitStartMask) {
    case kStartUrls:
      return Reply::json(200, {{"upload_url", kUploadUrl}, {"pc_upload_url", kPcUploadUrl}});
    case kStartEmptyUrl:
      return Reply::json(200, {{"upload_url", ""}, {"pc_upload_url", kPcUploadUrl}});
    case kStartNoUrl:
      return Reply::json(200, json::object());
    case kStartRefused:
      return Reply::json(500, {{"error", "refused"}});
    case kStartNotObject:
      return Reply::json(200, json::array());
    case kStartDropped:
      return Reply::drop();
    case kStartUrlNotText:
      return Reply::json(200, {{"upload_url", 5}});
    default:
      return Reply::json(200, {{"upload_url", kUploadUrl}});
  }
}

// One event the clock will run: `due` in ms from the dispatch.
struct Pending {
  std::int64_t due;
  std::uint64_t seq;
  EventPtr event;
  bool queued;  // in the queue (an emptying drops it), not asleep in a delayed push
};

struct World {
  std::shared_ptr<zembra::Handler> queue = zembra::Handler::create();
  std::vector<std::pair<EventPtr, std::int64_t>> delayed;
  std::unique_ptr<zembra::testing::LogCapture> logs;

  World() {
    zembra::fuzz::quiet_logging();
    logs = std::make_unique<zembra::testing::LogCapture>();
    zembra::device::install_simulated_device();
    zembra::shared_state::set_handler(queue);
    zembra::events::set_delayed_push_for_testing(
        [this](EventPtr event, std::int64_t delay) { delayed.emplace_back(std::move(event), delay); });
    zembra::testing::TestCloudService& service = zembra::fuzz::cloud_peer();
    service.on("POST", "/api/v1/scanners/*/*/wait_start", [](const RecordedRequest&) { return start_reply(); });
    service.on("POST", "/api/v1/scanners/*/*/cancel", [](const RecordedRequest&) {
      if (mode() & kCancelDropped) return Reply::drop();
      return (mode() & kCancelRefused) ? Reply::json(500, {{"error", "refused"}}) : Reply::json(200, json::object());
    });
    service.on("POST", "/api/v1/scanners/*/connect_vpn/*/finished", [](const RecordedRequest&) {
      return (mode() & kVpnRefused) ? Reply::json(500, {{"error", "refused"}}) : Reply::json(200, json::object());
    });
  }

  // What the last handler queued and delayed.
  std::vector<EventPtr> take_queued() {
    std::vector<EventPtr> out;
    while (EventPtr e = queue->get_event(0)) out.push_back(std::move(e));
    return out;
  }
};

// The handler of an event, run on this thread as the main loop runs the
// inline ones, so that what escapes it is seen here.
struct HandlerOf : zembra::Event {
  static void run(zembra::Event& event) { (event.*(&HandlerOf::handler))(event.args()); }
};

std::vector<EventType> types_of(const std::vector<EventPtr>& events) {
  std::vector<EventType> out;
  for (const EventPtr& e : events) out.push_back(e->type());
  return out;
}

std::string names_of(const std::vector<EventType>& types) {
  std::string out = "[";
  for (EventType t : types) out += fmt::format("{}{}", out.size() > 1 ? " " : "", static_cast<int>(t));
  return out + "]";
}

// A transaction id that reaches the service's routes unchanged: no
// character that a URL escapes, splits at or normalises away.
bool plain_tid(const std::string& tid) {
  if (tid == "." || tid == "..") return false;
  return std::all_of(tid.begin(), tid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  });
}

std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A password that no log line can show by chance: it holds a byte that no
// fixed text of the program has, and no other value of the reply holds it.
bool traceable(const json& password, const zembra::EventArgs& args, const std::string& tid) {
  if (!password.is_string()) return false;
  const std::string p = password.get<std::string>();
  if (p.size() < 4) return false;
  const bool marked = std::any_of(p.begin(), p.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b >= 0x80;
  });
  if (!marked) return false;
  for (const json* other : {&args.host, &args.username, &args.openvpn_conf_url}) {
    if (text_of(*other).find(p) != std::string::npos) return false;
  }
  return tid.find(p) == std::string::npos;
}

struct Chain {
  World& world;
  std::uint8_t flags;
  std::string tid;
  bool plain;
  std::vector<Pending> pending;
  std::uint64_t seq = 0;
  std::int64_t now = 0;
  int ways_back = 0;  // OnIdle queued by a clean-up, or a main loop's recovery

  void add(EventPtr e, std::int64_t due, bool queued) { pending.push_back({due, seq++, std::move(e), queued}); }

  // The emptying of the queue by a clean-up or a recovery: what waits in
  // it now is dropped, what still sleeps arrives later.
  void empty_queue() {
    std::erase_if(pending, [&](const Pending& p) { return p.queued || p.due <= now; });
  }

  void run() {
    for (int steps = 0; !pending.empty(); ++steps) {
      check(steps < 100, "the chain does not end");
      auto next = std::min_element(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      Pending p = std::move(*next);
      pending.erase(next);
      now = std::max(now, p.due);
      step(p.event);
    }
  }

  void step(const EventPtr& event) {
    const EventType type = event->type();
    // Outside this chain: the capture and the maintenance jobs.
    if (type == EventType::SCAN || type == EventType::CALIB || type == EventType::TEST ||
        type == EventType::SEND_FEEDBACK) {
      return;
    }
    const std::shared_ptr<zembra::Transaction> trans = event->args().trans;
    auto* scan = dynamic_cast<zembra::ScanTransaction*>(trans.get());
    const bool running_before = scan && !scan->stopped && !scan->scanned;

    std::exception_ptr error;
    try {
      HandlerOf::run(*event);
    } catch (...) {
      error = std::current_exception();
    }
    const std::vector<EventPtr> queued = world.take_queued();
    std::vector<std::pair<EventPtr, std::int64_t>> delayed = std::move(world.delayed);
    world.delayed.clear();
    const std::vector<EventType> types = types_of(queued);
    using V = std::vector<EventType>;
    const std::string where = fmt::format("event {} queued {}", static_cast<int>(type), names_of(types));

    if (error) {
      check(queued.empty() && delayed.empty(), where + ": an event that failed queued a successor");
      check(documented(type, error), fmt::format("{}: an error it does not document: {}", where, error_message(error)));
      // Inline events fail to the main loop, whose recovery empties the
      // queue and starts a fresh idle cycle; an event on its own thread
      // leaves its transaction to the time-out.
      if (type != EventType::WAIT_START) {
        ++ways_back;
        empty_queue();
      }
      return;
    }
    check(type == EventType::CHECK_TRANS || delayed.empty(), where + ": an event delayed a successor");
    auto same = [&](const EventPtr& e) { return e->args().trans == trans; };

    switch (type) {
      case EventType::WAIT_START: {
        const int start = mode() & kWaitStartMask;
        if (flags & kInitFails) {
          check(types == V{EventType::CANCEL} && same(queued[0]), where + ": a failed init_scanner not cancelled");
        } else if (!running_before || scan->stopped) {
          check(types.empty(), where + ": a stopped transaction went on");
        } else if (types == V{EventType::SCAN}) {
          check(start == kStartUrls || start == kStartUrlOnly, where + ": a capture without an upload URL");
          check(same(queued[0]) && scan->upload_url == kUploadUrl, where + ": the upload URL not kept");
          check(scan->pc_upload_url == (start == kStartUrls ? std::optional<std::string>(kPcUploadUrl) : std::nullopt),
                where + ": the point-cloud URL not kept as received");
        } else {
          check(types == V{EventType::CANCEL} && same(queued[0]), where + ": no single successor");
          check(!plain || (start != kStartUrls && start != kStartUrlOnly), where + ": a start signal cancelled");
        }
        break;
      }
      case EventType::CANCEL:
        check(!scan || scan->stopped, where + ": the transaction not stopped");
        check(types == V{EventType::CLEANUP} && same(queued[0]), where + ": no clean-up of the same transaction");
        check(!plain || !(flags & kCancelDropped), where + ": a dropped cancel report went unnoticed");
        break;
      case EventType::CHECK_TRANS:
        check(queued.empty(), where + ": the watch queued an event");
        if (running_before) {
          check(delayed.size() == 1 && delayed[0].first->type() == EventType::CHECK_TRANS &&
                    delayed[0].second == zembra::config::CHECK_TRANS_INTERVAL && same(delayed[0].first),
                where + ": the watch of a running transaction not renewed");
        } else {
          check(delayed.empty(), where + ": the watch of an ended transaction renewed");
        }
        break;
      case EventType::TIMEOUT:
        check(types == (running_before ? V{EventType::CANCEL} : V{}) && (queued.empty() || same(queued[0])),
              where + ": the time-out did not cancel exactly a running transaction");
        break;
      case EventType::CONNECT_VPN:
        check(types == V{EventType::CLEANUP} && queued[0]->args().trans == nullptr,
              where + ": the VPN job's clean-up carries a transaction");
        if (plain) check_vpn_report(*event);
        break;
      case EventType::CLEANUP:
        check(types == V{EventType::IDLE}, where + ": the clean-up did not start an idle cycle");
        check(!scan || scan->stopped, where + ": the clean-up left its transaction running");
        ++ways_back;
        empty_queue();
        return;
      default:
        fail(where + ": an event the chain does not hold");
    }
    for (const EventPtr& e : queued) add(e, now, true);
    for (auto& [e, delay] : delayed) add(std::move(e), now + delay, false);
  }

  bool documented(EventType type, const std::exception_ptr& error) const {
    // Plain transaction ids reach the service's routes: its answers decide.
    switch (type) {
      case EventType::WAIT_START: {
        const int start = mode() & kWaitStartMask;
        if (!plain) return is_a<zembra::TransportError>(error) || is_a<zembra::ReplyError>(error);
        if (start == kStartDropped) return is_a<zembra::TransportError>(error);
        return start == kStartNotObject && is_a<zembra::ReplyError>(error);
      }
      case EventType::CANCEL:
        return (!plain || (flags & kCancelDropped)) && is_a<zembra::TransportError>(error);
      case EventType::CONNECT_VPN:
        return !plain && is_a<zembra::TransportError>(error);
      default:
        return false;
    }
  }

  // The report carries the address of the path the reply chose.
  void check_vpn_report(const zembra::Event& event) const {
    const zembra::EventArgs& args = event.args();
    const bool openvpn = args.openvpn_conf_url.is_string() && !args.openvpn_conf_url.get<std::string>().empty();
    const auto reports = zembra::fuzz::cloud_peer().requests_to(
        fmt::format("/api/v1/scanners/{}/connect_vpn/{}/finished", zembra::fuzz::kDeviceId, tid));
    check(reports.size() == 1, "the VPN job did not report once");
    const json body = json::parse(reports[0].body, nullptr, false);
    check(body.is_object() && body.value("ip", json()) == (openvpn ? "10.8.0.6" : "10.8.0.10"),
          "the VPN report does not carry the tunnel of the chosen path");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  world.logs->clear();
  {
    std::lock_guard lock(g_mode_mutex);
    g_mode = flags;
  }
  auto& faults = zembra::device::FaultPlan::instance();
  faults.clear();
  if (flags & kInitFails) faults.set("utils.init_scanner", zembra::device::Fault::fail());

  zembra::cloud_api::IdleResult result;
  try {
    result = zembra::cloud_api::detail::decode_idle({200, std::string(zembra::fuzz::text_of(data + 1, size - 1))});
  } catch (const zembra::ReplyError&) {
    return 0;
  }
  auto idle = std::make_shared<zembra::events::OnIdle>();
  idle->dispatch(result, zembra::fuzz::kDeviceId);
  const std::vector<EventPtr> queued = world.take_queued();
  std::vector<std::pair<EventPtr, std::int64_t>> delayed = std::move(world.delayed);
  world.delayed.clear();
  // The dispatch itself is the idle_reply target's; this one follows the
  // scan and VPN commands, whose events use the reply's values.
  if (queued.size() != 1 ||
      (queued[0]->type() != EventType::WAIT_START && queued[0]->type() != EventType::CONNECT_VPN)) {
    return 0;
  }
  const EventPtr& first = queued[0];
  const std::string tid = first->args().trans ? first->args().trans->tid : "";
  Chain chain{world, flags, tid, plain_tid(tid), {}};
  const bool scan = first->type() == EventType::WAIT_START;
  // A poll that outlasts the time-out returns after the cancel: the same as
  // running the whole handler then, as it reads `stopped` only after the
  // poll. A failed init_scanner ends the handler before the poll.
  const bool late = scan && (flags & kTimeoutFirst) && !(flags & kInitFails);
  chain.add(first, late ? zembra::config::TRANS_TIMEOUT_INTERVAL + 1 : 0, !scan);
  for (auto& [e, delay] : delayed) chain.add(std::move(e), delay, false);

  chain.run();
  check(chain.ways_back == 1, fmt::format("the chain found {} ways back to idle, not one", chain.ways_back));

  if (!scan && traceable(first->args().password, first->args(), tid)) {
    const std::string password = first->args().password.get<std::string>();
    for (const std::string& line : world.logs->messages()) {
      check(line.find(password) == std::string::npos, "the VPN password reached a log line");
    }
  }
  zembra::fuzz::cloud_peer().clear_requests();
  return 0;
}
