// The events package: the event classes the controller builds itself, and
// the package's installation.
#pragma once

#include "events/check_update_event.h"
#include "events/on_idle.h"
#include "events/on_reboot.h"
#include "events/on_send_feedback.h"

namespace zembra::events {

// Makes OnIdle the fresh idle event and OnCancel the cancel event of the
// event base's recovery. Call once, before the first event runs.
void install();

}  // namespace zembra::events
