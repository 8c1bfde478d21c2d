#include "events/on_finished.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/shared_state.h"
#include "event_fixture.h"
#include "lan/file_server.h"
#include "sim/fault_plan.h"

namespace zembra::events {
namespace {

using device::Fault;
using device::FaultPlan;
using evtest::CloudEventsTest;
using evtest::run_direct;
using evtest::with;
using nlohmann::json;
using testing::Reply;

constexpr const char* kFinishedPath = "/api/v1/scanners/dev-1/abc/finished";

class OnFinishedTest : public CloudEventsTest {
 protected:
  std::shared_ptr<ScanTransaction> uploaded() {
    auto trans = scan_trans("abc");
    trans->cloud_file_path = "";
    trans->file_md5 = "0123456789abcdef0123456789abcdef";
    return trans;
  }
};

TEST_F(OnFinishedTest, TheReportCarriesTheLanUrlWhenAddressAndServerExist) {
  service->on("POST", kFinishedPath, Reply::status_only(200));
  FaultPlan::instance().set("utils.get_ip_addr", Fault::returns("192.0.2.7"));
  auto server = std::make_shared<lan::FileServer>(config::HTTP_PORT);
  shared_state::set_file_server(server);
  auto trans = uploaded();
  trans->stopped = true;  // not looked at

  run_direct<OnFinished>(with(trans));

  const std::string url = "http://192.0.2.7:" + std::to_string(server->get_port()) + "/abc.qmf";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Report local url: " + url});
  auto reports = requests_to(kFinishedPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].json(), (json{{"file", ""}, {"local_url", url}, {"md5", *trans->file_md5}}));
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CLEANUP});
  EXPECT_EQ(queued[0]->args().trans, trans);
}

TEST_F(OnFinishedTest, WithoutAddressOrServerTheUrlIsEmpty) {
  struct Case {
    const char* name;
    Fault ip;
    bool server;
  };
  const std::vector<Case> cases = {
      {"no address", Fault::returns(nullptr), true},
      {"empty address", Fault::returns(""), true},
      {"no file server", Fault::returns("192.0.2.7"), false},
  };
  service->on("POST", kFinishedPath, Reply::status_only(200));
  auto server = std::make_shared<lan::FileServer>(config::HTTP_PORT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan::instance().set("utils.get_ip_addr", c.ip);
    shared_state::set_file_server(c.server ? server : nullptr);
    service->clear_requests();
    log.clear();
    auto trans = uploaded();

    run_direct<OnFinished>(with(trans));

    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Local url does not available"});
    auto reports = requests_to(kFinishedPath);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].json()["local_url"], "");
    EXPECT_EQ(types(drain()), std::vector{EventType::CLEANUP});
  }
}

TEST_F(OnFinishedTest, FailuresCancel) {
  struct Case {
    const char* name;
    std::shared_ptr<ScanTransaction> trans;
    std::vector<std::string> lines;
    bool reported;
  };
  auto no_md5 = uploaded();
  no_md5->file_md5.reset();
  auto empty_md5 = uploaded();
  empty_md5->file_md5 = "";
  const std::vector<Case> cases = {
      {"refused report: logged by the report alone",
       uploaded(),
       {"INFO Local url does not available", "WARNING Error: 400 bad md5"},
       true},
      {"no digest", no_md5, {"ERROR MD5 for result file is null"}, false},
      {"empty digest", empty_md5, {"ERROR MD5 for result file is null"}, false},
      {"no transaction", nullptr, {"ERROR Transaction is null"}, false},
  };
  service->on("POST", kFinishedPath, Reply::text(400, "bad md5"));
  FaultPlan::instance().set("utils.get_ip_addr", Fault::returns(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    FaultPlan::instance().clear_journal();
    log.clear();

    run_direct<OnFinished>(with(c.trans));

    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(requests_to(kFinishedPath).size(), c.reported ? 1u : 0u);
    EXPECT_EQ(journal().size(), c.reported ? 1u : 0u) << "the address is asked for only before a report";
    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
    EXPECT_EQ(queued[0]->args().trans, c.trans);
  }
}

TEST_F(OnFinishedTest, AFailingReportQueuesNothing) {
  service->on("POST", kFinishedPath, Reply::drop());
  EXPECT_ANY_THROW(run_direct<OnFinished>(with(uploaded())));
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace zembra::events
