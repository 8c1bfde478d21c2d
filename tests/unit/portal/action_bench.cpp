/*
 * Builds requests, checks answers and runs a portal whose side effects land in one journal. The
 * portal's sleep function and the ports' write hook both enter the shared fault plan, so waits and
 * toolkit bytes stand in order among the scanner calls. The constructor empties that plan, so a
 * test sets its faults after making the bench.
 */
#include "unit/portal/action_bench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/fault_plan.h"

namespace zembra::testing {
namespace {

using device::FaultPlan;

portal::PortalOptions action_options(const std::filesystem::path& samples_zip, std::atomic<bool>& real_waits) {
  portal::PortalOptions options;
  options.calib_paths.samples_zip = samples_zip.string();
  // The flag is held by reference, so a test can switch it on a running portal, and it must
  // outlive the portal.
  options.sleep = [&real_waits](std::chrono::milliseconds d) {
    FaultPlan::instance().enter("portal.sleep", std::to_string(d.count()));
    if (real_waits) std::this_thread::sleep_for(d);
  };
  return options;
}

}  // namespace

const Answers kToolkit{{'L', "l"}, {'H', "h"}};
const std::string kUrlEncoded = "Content-Type: application/x-www-form-urlencoded\r\n";

std::string post_request(const std::string& path, const std::string& body, const std::string& headers) {
  return "POST " + path + " HTTP/1.0\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

Journal journal() { return FaultPlan::instance().journal(); }

void expect_page(const ClientResult& result, const portal::PortalStatus& status) {
  ASSERT_TRUE(result.closed);
  Response r = parse_response(result.response);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.header("Content-type"), "text/html");
  EXPECT_EQ(r.body, portal::render_control_page(status));
}

void expect_no_answer(const ClientResult& result) {
  EXPECT_TRUE(result.handshake_ok);
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(result.response, "");
}

// Members are built in the order of their declaration: the archive path before the portal that is
// given it, the portal's directory before the change into it.
ActionBench::ActionBench()
    : samples_zip_(archive_dir_ / "calib_samples.zip"),
      bench_(quick_limits(), true, action_options(samples_zip_, real_waits)),
      cwd_(bench_.dir.path()) {
  FaultPlan::instance().clear();
  FaultPlan::instance().clear_journal();
  bench_.ports->set_write_hook(
      [](std::uint8_t byte) { FaultPlan::instance().enter("toolkit.write", std::string(1, static_cast<char>(byte))); });
}

ActionBench::~ActionBench() { FaultPlan::instance().clear(); }

std::string ActionBench::probe(bool with_toolkit) {
  if (with_toolkit) {
    bench_.ports->set_ports({{toolkit.device(), "Arduino Uno (COM3)"}});
  } else {
    bench_.ports->set_ports({});
  }
  ClientResult result = bench_.get("/");
  // Otherwise the calls made for this page would head the next action's journal.
  FaultPlan::instance().clear_journal();
  return parse_response(result.response).body;
}

}  // namespace zembra::testing
