#include "events/on_connect_vpn.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "device/utils.h"
#include "events/detail.h"
#include "events/on_cleanup.h"

namespace zembra::events {
namespace {

std::string text_of(const nlohmann::json& value) {
  if (value.is_null()) return "None";
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void OnConnectVpn::handler(const EventArgs& args) {
  auto trans = detail::generic_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCleanup>(*this);
    return;
  }
  const nlohmann::json& url = args.openvpn_conf_url;
  nlohmann::json ip;
  if (url.is_string() && !url.get<std::string>().empty()) {
    ZLOG_INFO("Try to connect openvpn with conf url {}", url.get<std::string>());
    ip = utils::connect_openvpn(trans->tid, url);
  } else {
    // The password goes to the tunnel only, never to a log line.
    ZLOG_INFO("Try to connect to {} with username {}", text_of(args.host), text_of(args.username));
    ip = utils::connect_vpn(args.host, args.username, args.password);
  }
  // Reported as the device service gave it, a failed tunnel included.
  if (cloud_api::connect_vpn_finished(trans->scanner_id, trans->tid, ip)) {
    ZLOG_INFO("Success to report vpn state");
  } else {
    ZLOG_ERROR("Failed to report vpn state");
  }
  // Not the job's record: there is nothing to close for a tunnel.
  detail::queue<OnCleanup>(*this);
}

}  // namespace zembra::events
