#include "events/on_connect_vpn.h"

#include <gtest/gtest.h>

#include "event_fixture.h"
#include "sim/fault_plan.h"

namespace zembra::events {
namespace {

using device::Fault;
using device::FaultPlan;
using evtest::CloudEventsTest;
using evtest::run_direct;
using nlohmann::json;
using testing::Reply;

constexpr const char* kPassword = "pa55-w0rd-secret";

class OnConnectVpnTest : public CloudEventsTest {
 protected:
  EventArgs vpn_args(const std::string& tid, json conf_url) {
    EventArgs a;
    a.trans = std::make_shared<GenericTransaction>("dev-1", tid);
    a.host = "vpn.example";
    a.username = "tech";
    a.password = kPassword;
    a.openvpn_conf_url = std::move(conf_url);
    return a;
  }
  void expect_no_password_logged() {
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
};

TEST_F(OnConnectVpnTest, ThePathFollowsTheConfigurationUrl) {
  struct Case {
    const char* name;
    json conf_url;
    std::string line;
    std::string call;
    json ip;
  };
  const std::vector<Case> cases = {
      {"OpenVPN URL: only that path runs", "https://conf.example/v.ovpn",
       "INFO Try to connect openvpn with conf url https://conf.example/v.ovpn",
       "utils.connect_openvpn(v-1, \"https://conf.example/v.ovpn\")", "10.8.0.6"},
      {"no URL", nullptr, "INFO Try to connect to vpn.example with username tech",
       "utils.connect_vpn(\"vpn.example\", \"tech\", ****)", "10.8.0.10"},
      {"empty URL", "", "INFO Try to connect to vpn.example with username tech",
       "utils.connect_vpn(\"vpn.example\", \"tech\", ****)", "10.8.0.10"},
  };
  service->on("POST", "/api/v1/scanners/dev-1/connect_vpn/v-1/finished", Reply::status_only(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan::instance().clear_journal();
    service->clear_requests();
    log.clear();

    run_direct<OnConnectVpn>(vpn_args("v-1", c.conf_url));

    EXPECT_TRUE(log.contains(c.line.substr(0, c.line.find(' ')), c.line.substr(c.line.find(' ') + 1)));
    EXPECT_TRUE(log.contains("INFO", "Success to report vpn state"));
    EXPECT_EQ(journal(), std::vector<std::string>{c.call});
    auto reports = service->requests();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].json(), (json{{"ip", c.ip}}));
    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{EventType::CLEANUP});
    EXPECT_EQ(queued[0]->args().trans, nullptr) << "a VPN job hands no record to the clean-up";
    expect_no_password_logged();
  }
}

TEST_F(OnConnectVpnTest, AFailedTunnelIsReportedAsItCameAndAnEmptyTidFillsNothing) {
  service->on("POST", "/api/v1/scanners/dev-1/connect_vpn//finished", Reply::text(500, "oops"));
  FaultPlan::instance().set("utils.connect_vpn", Fault::fail());

  run_direct<OnConnectVpn>(vpn_args("", nullptr));

  auto reports = service->requests();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, "/api/v1/scanners/dev-1/connect_vpn//finished");
  EXPECT_EQ(reports[0].json(), (json{{"ip", nullptr}}));
  EXPECT_TRUE(log.contains("ERROR", "Failed to report vpn state"));
  EXPECT_EQ(types(drain()), std::vector{EventType::CLEANUP});
  expect_no_password_logged();
}

TEST_F(OnConnectVpnTest, ATunnelErrorEndsTheJobWithoutReport) {
  FaultPlan::instance().set("utils.connect_openvpn", Fault::raise("openvpn crashed"));
  EXPECT_ANY_THROW(run_direct<OnConnectVpn>(vpn_args("v-1", "https://conf.example/v.ovpn")));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(drain().empty());
  expect_no_password_logged();
}

TEST_F(OnConnectVpnTest, WithoutATransactionOnlyCleansUp) {
  EventArgs a = vpn_args("v-1", "https://conf.example/v.ovpn");
  a.trans = nullptr;
  run_direct<OnConnectVpn>(a);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Transaction is null"});
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(service->requests().empty());
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CLEANUP});
  EXPECT_EQ(queued[0]->args().trans, nullptr);
}

}  // namespace
}  // namespace zembra::events
