/*
 * Checks when OnReboot runs the reboot command and when it puts itself off, without touching the
 * real command. A stub found first on PATH records its runs in a file, and the fixture stops a
 * test before its body if the shell would find something else. The tests fill the queue, run the
 * handler and compare the stub's record, the log and the delayed events. One test hooks into
 * logging to change the queue in the middle of a run.
 */
#include "events/on_reboot.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "event_fixture.h"
#include "events/on_cleanup.h"
#include "events/on_timeout.h"

namespace zembra::events {
namespace {

namespace fs = std::filesystem;
using evtest::EventsTest;
using evtest::run_direct;
using evtest::with;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Puts a stub `reboot` first on PATH that records each run, for the test's
// lifetime. The real command is never reachable from the handler: the test
// refuses to go on unless the shell finds the stub.
class StubReboot {
 public:
  StubReboot() {
    record_ = bin_ / "runs";
    // The script appends its arguments to the record and exits with 3, so a handler that took a
    // non-zero status for a failure would show up in the tests.
    write_file(bin_ / "reboot", "#!/bin/sh\necho \"reboot $*\" >> '" + record_.string() + "'\nexit 3\n");
    fs::permissions(bin_ / "reboot", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // Copied at once, because the setenv call below may invalidate the pointer that getenv
    // returned.
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  // Runs before the members are destroyed, so PATH stops naming the stub's directory while bin_
  // still exists.
  ~StubReboot() { ::setenv("PATH", old_path_.c_str(), 1); }

  // What the shell would run for "reboot".
  static std::string resolved() {
    // popen passes the line to a shell, which searches PATH as it would for the handler's command.
    // No output gives an empty string, which can't equal the stub's path.
    std::FILE* p = ::popen("command -v reboot", "r");
    if (!p) return "";
    char buf[4096] = {};
    std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string stub_path() const { return (bin_ / "reboot").string(); }
  std::string runs() const { return fs::exists(record_) ? read_file(record_) : ""; }

 private:
  TempDir bin_;
  fs::path record_;
  std::string old_path_;
};

class OnRebootTest : public EventsTest {
 protected:
  // The stub member is constructed before SetUp runs, so PATH is already changed here. A fatal
  // failure in SetUp makes googletest skip the test body, and with it the handler.
  void SetUp() override {
    EventsTest::SetUp();
    ASSERT_EQ(StubReboot::resolved(), stub.stub_path()) << "the stub must shadow the real command";
  }
  StubReboot stub;
};

TEST_F(OnRebootTest, AnEmptyQueueRebootsOnceThroughTheShellWhateverTheStatus) {
  run_direct<OnReboot>();
  // The space before the newline comes from the script: "reboot $*" with no arguments expands to
  // "reboot ".
  EXPECT_EQ(stub.runs(), "reboot \n") << "the fixed command line, no arguments";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO number of events in queue: 0", "INFO Reboot system now"}));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(take_delayed().empty());
}

TEST_F(OnRebootTest, WaitingEventsPostponeByTenMinutes) {
  queue->push_event(std::make_shared<OnCleanup>());
  queue->push_event(std::make_shared<OnTimeout>(with(scan_trans())));

  run_direct<OnReboot>();

  EXPECT_EQ(stub.runs(), "");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO number of events in queue: 2",
                                      "INFO There are some evens on the queue, schedule reboot after 10 minutes"}));
  auto delayed = take_delayed();
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].event->type(), EventType::REBOOT);
  // Ten minutes in milliseconds: 10 * 60 * 1000 = 600000.
  EXPECT_EQ(delayed[0].delay_millis, 600000);
  EXPECT_EQ(queue->event_count(), 2u) << "nothing is queued at once";

  // The postponed event decides afresh when it runs.
  drain();
  // Runs the very event that was postponed. With the queue drained it counts zero and reboots, so
  // the delay carries no decision with it.
  delayed[0].event->execute();
  EXPECT_EQ(stub.runs(), "reboot \n");
}

// Empties the queue the moment the first count is logged, which lies
// between the handler's two counts.
class EmptyQueueOnCountLine final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit EmptyQueueOnCountLine(std::shared_ptr<Handler> queue) : queue_(std::move(queue)) {}

 protected:
  // base_sink calls this with its mutex held, inside the logging call, so the queue is empty
  // before the handler goes on. Nothing done here may log through this sink, or it would block on
  // that mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is not null-terminated, so the view is built with its explicit size.
    if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("number of events in queue")) {
      queue_->remove_all_events();
    }
  }
  void flush_() override {}

 private:
  std::shared_ptr<Handler> queue_;
};

TEST_F(OnRebootTest, TheDecisionRestsOnTheSecondCount) {
  queue->push_event(std::make_shared<OnCleanup>());
  auto sink = std::make_shared<EmptyQueueOnCountLine>(queue);
  log::output()->add_sink(sink);
  run_direct<OnReboot>();
  // Taken off again so that later logging no longer empties this test's queue.
  log::output()->remove_sink(sink);

  // One event is counted and logged, the sink then empties the queue, and the second count of zero
  // leads to the reboot. A handler that reused the first count would postpone instead.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO number of events in queue: 1", "INFO Reboot system now"}));
  EXPECT_EQ(stub.runs(), "reboot \n");
  EXPECT_TRUE(take_delayed().empty());
}

}  // namespace
}  // namespace zembra::events
