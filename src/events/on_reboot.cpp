#include "events/on_reboot.h"

#include <cstdlib>
#include <memory>

#include "core/log.h"
#include "events/detail.h"

namespace zembra::events {
namespace {

constexpr std::int64_t kPostponeMillis = 600000;  // ten minutes

}  // namespace

void OnReboot::handler(const EventArgs&) {
  ZLOG_INFO("number of events in queue: {}", event_count());
  // The decision rests on a fresh count: work may have been queued since.
  if (event_count() <= 0) {
    ZLOG_INFO("Reboot system now");
    // The one fixed command line the controller runs through the shell; its
    // status is not looked at.
    int status = std::system("reboot");
    (void)status;
    return;
  }
  ZLOG_INFO("There are some evens on the queue, schedule reboot after 10 minutes");
  detail::queue_delayed<OnReboot>(*this, kPostponeMillis);
}

}  // namespace zembra::events
