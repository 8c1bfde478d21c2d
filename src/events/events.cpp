#include "events/events.h"

#include <memory>

#include "core/event.h"
#include "events/detail.h"
#include "events/on_cancel.h"

namespace zembra::events {

void install() {
  set_idle_event_factory([] { return std::make_shared<OnIdle>(); });
  set_cancel_event_factory([](std::shared_ptr<Transaction> trans) {
    return std::make_shared<OnCancel>(detail::carrying(std::move(trans)));
  });
}

}  // namespace zembra::events
