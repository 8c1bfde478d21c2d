// The process's stop request. A signal only marks it (from the signal watcher
// thread); the main thread notices it in its waits and raises StopRequest.
#pragma once

#include <chrono>
#include <stop_token>

namespace zembra::stop {

// Raised on the main thread once a stop was requested. Deliberately not a
// std::exception, so that catch-alls for ordinary errors let it pass.
struct StopRequest {};

// Marks the stop request and wakes every wait that watches it. Any thread.
void request() noexcept;

bool requested() noexcept;

// A token that turns to stop-requested with request(); waits use it.
std::stop_token token();

// Sleeps `duration` or until the stop request, whichever comes first.
// Returns false when the sleep was cut short by the request.
bool sleep_for(std::chrono::milliseconds duration);

// Clears the request. For tests only: waits that started before keep
// watching the old request.
void reset_for_testing();

}  // namespace zembra::stop
