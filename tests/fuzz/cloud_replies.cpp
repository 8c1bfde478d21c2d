// The cloud client's readings of the service's replies: the idle poll, the
// start signal, the calibration URLs and the enrolment reply with the pass
// phrase derived from the issued certificate. The first byte picks the
// reply and its status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/errors.h"
#include "cloud/service_request.h"
#include "core/deployment.h"
#include "fuzz_support.h"

namespace {

namespace detail = zembra::cloud_api::detail;
using zembra::fuzz::check;

void enrolment_reply(const zembra::http_client::Response& res, const std::string& pattern) {
  if (!detail::check_status(res, 201)) return;
  const nlohmann::json reply = detail::reply_object(res);
  const auto cert = detail::text_member(reply, "client_crt");
  detail::text_member(reply, "client_key");
  detail::text_member(reply, "uuid");
  if (!cert) return;
  const std::string passphrase = detail::issued_passphrase_for(pattern, *cert);
  check(passphrase.size() == 24, "an issued pass phrase that is not 24 characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (zembra::fuzz::quiet_logging(), true);
  (void)quiet;
  if (size == 0) return 0;
  static constexpr long kStatus[] = {200, 201, 204, 500};
  const zembra::http_client::Response res{kStatus[(data[0] >> 2) % 4],
                                          std::string(zembra::fuzz::text_of(data + 1, size - 1))};
  try {
    switch (data[0] % 4) {
      case 0: {
        const auto r = detail::decode_idle(res);
        check(r.ok == (res.status == 200), "idle result ok for another status");
        check(!r.ok || r.body.is_object(), "idle result without its reply object");
        check(!r.cmd || !r.cmd->is_null(), "a null cmd taken for a command");
        break;
      }
      case 1: {
        const auto r = detail::decode_wait_start(res);
        check(r.ok || (!r.upload_url && !r.pc_upload_url), "URLs read from a refused reply");
        break;
      }
      case 2:
        detail::decode_calib_urls(res);
        break;
      default:
        enrolment_reply(res, data[0] & 0x10 ? "U04lWC16ZW1i" /* SN%X-zemb */ : "JWQ6JSVpc3N1" /* %d:%%issu */);
    }
  } catch (const zembra::ReplyError&) {
  }
  return 0;
}
