// How far a client has taken an answer over time, and when the server gives
// up on it. Pure arithmetic on time points: the server feeds in what it sees
// and waits until the time this gives back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace zembra::httpkit {

struct SendBounds {
  // Cut once the client has taken no byte for this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
  // From a whole window after the start on, cut once the client took less
  // than min_rate bytes a second over the last window.
  std::chrono::milliseconds rate_window{std::chrono::seconds(30)};
  std::uint64_t min_rate = 16 * 1024;
};

class SendProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // Progress is stamped when it is seen, not when it happened: a client
  // whose last bytes were taken just after one look and seen at the next is
  // cut that much later. So the server looks at least this often, and that
  // is how late a cut may come.
  static constexpr std::chrono::milliseconds kCheckInterval{100};

  SendProgress(const SendBounds& bounds, Clock::time_point start);

  // `taken`: the bytes the client has taken in all, as seen at `now`. Calls
  // come in time order; `taken` never shrinks.
  void update(std::uint64_t taken, Clock::time_point now);

  // When the client is to be cut unless it takes more by then.
  Clock::time_point deadline() const;
  bool cut(Clock::time_point now) const { return deadline() <= now; }
  // The latest time for the next look: the deadline, or one check interval
  // from `now` when that comes first.
  Clock::time_point next_check(Clock::time_point now) const;

  // Why the client is cut at `now` (which bound), for the log.
  std::string cut_reason(Clock::time_point now) const;

  std::uint64_t taken() const { return samples_.back().taken; }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t taken;
  };
  std::chrono::milliseconds idle_timeout_;
  std::chrono::milliseconds window_;
  std::uint64_t window_due_;  // bytes the window asks for
  std::deque<Sample> samples_;
};

}  // namespace zembra::httpkit
