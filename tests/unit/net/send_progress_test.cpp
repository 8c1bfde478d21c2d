// The progress bounds on synthetic time: a client's intake is a function of
// time, and the server's loop is played as it runs, looking at the progress
// at the times the bounds give back and at no others.
#include "net/send_progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace zembra::httpkit {
namespace {

using namespace std::chrono_literals;
using Clock = SendProgress::Clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

const Clock::time_point kStart = Clock::time_point() + 1000h;

// Bytes a client has taken by a time after the start.
using Intake = std::function<std::uint64_t(milliseconds)>;

// Bytes at `rate` a second from `from` on, until `until`.
std::uint64_t at_rate(milliseconds since, std::uint64_t rate, milliseconds from = 0ms,
                      milliseconds until = milliseconds::max()) {
  if (since <= from) return 0;
  const milliseconds span = std::min(since, until) - from;
  return rate * static_cast<std::uint64_t>(span.count()) / 1000;
}

struct Played {
  std::optional<milliseconds> cut;  // after the start; none within the horizon
  std::string reason;
  milliseconds longest_gap{0};  // between two looks
};

// The server's loop: look, then wait until next_check, until the client is
// cut or `horizon` has passed.
Played play(const SendBounds& bounds, const Intake& intake, milliseconds horizon) {
  SendProgress progress(bounds, kStart);
  Played out;
  Clock::time_point now = kStart;
  Clock::time_point last_look = kStart;
  while (now - kStart <= horizon) {
    const auto since = std::chrono::duration_cast<milliseconds>(now - kStart);
    progress.update(intake(since), now);
    out.longest_gap = std::max(out.longest_gap, std::chrono::duration_cast<milliseconds>(now - last_look));
    last_look = now;
    if (progress.cut(now)) {
      out.cut = since;
      out.reason = progress.cut_reason(now);
      return out;
    }
    const Clock::time_point next = progress.next_check(now);
    EXPECT_GT(next, now);
    now = next;
  }
  return out;
}

TEST(SendProgress, CutsByTheBoundThatFitsTheClientAndNoOtherTime) {
  const SendBounds defaults;  // 10 s idle, 16 KiB/s over 30 s
  const std::string idle = "the client took no data for 10000 ms";
  const std::string slow = "the client took less than 491520 bytes in 30000 ms";
  struct Case {
    const char* name;
    Intake intake;
    // The cut falls in [from, to] after the start; none: no cut in 200 s.
    std::optional<std::pair<milliseconds, milliseconds>> cut;
    std::string reason;
  };
  const milliseconds check = SendProgress::kCheckInterval;
  const Case cases[] = {
      {"takes nothing", [](milliseconds) { return 0; }, {{10s, 10s}}, idle},
      // Its kernel takes a buffer's worth before the server first looks: the
      // cut counts from then, not from when the server saw it.
      {"takes its buffer at once, then nothing",
       [](milliseconds t) { return at_rate(t, 3000 * kMiB, 0ms, 2ms); },
       {{10002ms, 10002ms + check}},
       idle},
      {"takes the file for 5 s, then stalls",
       [](milliseconds t) { return at_rate(t, kMiB, 0ms, 5s); },
       {{15s, 15s + check}},
       idle},
      {"a steady trickle below the rate", [](milliseconds t) { return at_rate(t, 8 * kKiB); }, {{30s, 30s}}, slow},
      // The rate is judged over the last window: a fast start buys nothing.
      {"fast for a minute, then a trickle",
       [](milliseconds t) { return at_rate(t, kMiB, 0ms, 60s) + at_rate(t, 8 * kKiB, 60s); },
       {{89s, 90s + check}},
       slow},
      {"steady at twice the rate", [](milliseconds t) { return at_rate(t, 32 * kKiB); }, std::nullopt, ""},
      {"a burst every 9 s", [](milliseconds t) { return (t.count() / 9000) * kMiB; }, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play(defaults, c.intake, 200s);
    EXPECT_LE(p.longest_gap, SendProgress::kCheckInterval);
    ASSERT_EQ(p.cut.has_value(), c.cut.has_value()) << (p.cut ? p.cut->count() : -1) << " ms";
    if (!c.cut) continue;
    EXPECT_GE(*p.cut, c.cut->first);
    EXPECT_LE(*p.cut, c.cut->second);
    EXPECT_EQ(p.reason, c.reason);
  }
}

TEST(SendProgress, DeadlineFollowsTheLastProgressAndTheWindow) {
  const SendBounds bounds{1000ms, 3000ms, 100 * kKiB};  // 300 KiB due per window
  SendProgress progress(bounds, kStart);
  EXPECT_EQ(progress.deadline(), kStart + 1000ms);
  progress.update(200 * kKiB, kStart + 500ms);
  EXPECT_EQ(progress.deadline(), kStart + 1500ms);
  EXPECT_EQ(progress.next_check(kStart + 500ms), kStart + 500ms + SendProgress::kCheckInterval);
  // Seen again without more: the stamp stays where the progress was seen.
  progress.update(200 * kKiB, kStart + 900ms);
  EXPECT_EQ(progress.deadline(), kStart + 1500ms);
  EXPECT_EQ(progress.next_check(kStart + 1450ms), kStart + 1500ms);
  // Still short of the window's due by its end: the window cuts first.
  progress.update(250 * kKiB, kStart + 2900ms);
  EXPECT_EQ(progress.deadline(), kStart + 3000ms);
  EXPECT_EQ(progress.cut_reason(kStart + 3000ms), "the client took less than 307200 bytes in 3000 ms");
  // The due taken since the start, but not since the next sample: that one
  // begins the window that counts now.
  progress.update(301 * kKiB, kStart + 2950ms);
  EXPECT_EQ(progress.deadline(), kStart + 3500ms);
  // The due taken within a window of every sample: only the idle bound is
  // left.
  progress.update(600 * kKiB, kStart + 3400ms);
  EXPECT_EQ(progress.taken(), 600 * kKiB);
  EXPECT_EQ(progress.deadline(), kStart + 4400ms);
  EXPECT_FALSE(progress.cut(kStart + 4399ms));
  EXPECT_TRUE(progress.cut(kStart + 4400ms));
  EXPECT_EQ(progress.cut_reason(kStart + 4400ms), "the client took no data for 1000 ms");
}

}  // namespace
}  // namespace zembra::httpkit
