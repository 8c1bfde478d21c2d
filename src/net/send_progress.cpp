#include "net/send_progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace zembra::httpkit {

SendProgress::SendProgress(const SendBounds& bounds, Clock::time_point start)
    : idle_timeout_(bounds.idle_timeout),
      window_(bounds.rate_window),
      window_due_(bounds.min_rate * static_cast<std::uint64_t>(bounds.rate_window.count()) / 1000),
      samples_{{start, 0}} {}

void SendProgress::update(std::uint64_t taken, Clock::time_point now) {
  if (taken > samples_.back().taken) samples_.push_back({now, taken});
  // Of the samples before the window only the last one still counts.
  while (samples_.size() > 1 && samples_[1].at <= now - window_) samples_.pop_front();
  // Nor does one after which the window's due has been taken already: it
  // never can again, as what is taken only grows. So deadline() looks at the
  // first sample only, however fast the client takes the answer.
  while (samples_.size() > 1 && samples_.front().taken + window_due_ <= samples_.back().taken) samples_.pop_front();
}

SendProgress::Clock::time_point SendProgress::deadline() const {
  // The idle bound, or the moment the window, moving on without more
  // progress, leaves behind the first sample after which the client took
  // less than the window's due (the first sample is the start, so the rate
  // is judged from a whole window after it on).
  const Sample& last = samples_.back();
  const Clock::time_point idle_cut = last.at + idle_timeout_;
  const Sample& first = samples_.front();
  return first.taken + window_due_ > last.taken ? std::min(idle_cut, first.at + window_) : idle_cut;
}

SendProgress::Clock::time_point SendProgress::next_check(Clock::time_point now) const {
  return std::min(deadline(), now + kCheckInterval);
}

std::string SendProgress::cut_reason(Clock::time_point now) const {
  if (now >= samples_.back().at + idle_timeout_) {
    return fmt::format("the client took no data for {} ms", idle_timeout_.count());
  }
  return fmt::format("the client took less than {} bytes in {} ms", window_due_, window_.count());
}

}  // namespace zembra::httpkit
