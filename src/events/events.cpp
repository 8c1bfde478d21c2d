#include "events/events.h"

#include <memory>

#include "core/event.h"

namespace zembra::events {

void install() {
  set_idle_event_factory([] { return std::make_shared<OnIdle>(); });
}

}  // namespace zembra::events
