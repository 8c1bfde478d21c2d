// The idle poll's reply, from the body's text to the events it queues: the
// cloud client's reading, then the command dispatch of the idle cycle, on
// the real event queue. Nothing queued is run and the delayed pushes are
// caught, so no exchange, device call or thread comes of it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/errors.h"
#include "cloud/service_request.h"
#include "core/event.h"
#include "core/handler.h"
#include "core/shared_state.h"
#include "events/delayed_push.h"
#include "events/on_idle.h"
#include "fuzz_support.h"

namespace {

using zembra::EventType;

struct World {
  std::shared_ptr<zembra::Handler> queue = zembra::Handler::create();
  std::vector<EventType> delayed;
  World() {
    zembra::fuzz::quiet_logging();
    zembra::shared_state::set_handler(queue);
    zembra::events::set_delayed_push_for_testing(
        [this](zembra::EventPtr event, std::int64_t) { delayed.push_back(event->type()); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  zembra::cloud_api::IdleResult result;
  try {
    result = zembra::cloud_api::detail::decode_idle({200, std::string(zembra::fuzz::text_of(data, size))});
  } catch (const zembra::ReplyError&) {
    return 0;  // the cycle ends with an error, which the event base handles
  }
  zembra::fuzz::check(result.ok, "a 200 reply not taken");

  auto idle = std::make_shared<zembra::events::OnIdle>();
  idle->dispatch(result, "fuzz-device");

  std::vector<EventType> queued;
  while (zembra::EventPtr event = world.queue->get_event(0)) queued.push_back(event->type());
  const std::vector<EventType> delayed = std::move(world.delayed);
  world.delayed.clear();

  // Exactly one way back to idle: the chain of the job started, or a clean-up.
  using V = std::vector<EventType>;
  const bool scan = queued == V{EventType::WAIT_START};
  zembra::fuzz::check(scan == (delayed == V{EventType::CHECK_TRANS, EventType::TIMEOUT}),
                      "watch and time-out do not go with a scan");
  zembra::fuzz::check(scan || delayed.empty(), "delayed events without a scan");
  zembra::fuzz::check(scan || queued == V{EventType::CALIB} || queued == V{EventType::TEST} ||
                          queued == V{EventType::CLEANUP} || queued == V{EventType::CONNECT_VPN} ||
                          queued == V{EventType::SEND_FEEDBACK, EventType::CLEANUP},
                      "the reply queued no single way back to idle");
  return 0;
}
