#include "events/check_update_event.h"

#include "core/log.h"

namespace zembra::events {

void CheckUpdateEvent::handler(const EventArgs&) { ZLOG_INFO("Check update event ran; nothing to update"); }

}  // namespace zembra::events
