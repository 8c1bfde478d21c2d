// What the operations of cloud_api share: the request conventions, the
// reply checks and the module state. Internal to the cloud library.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_api.h"
#include "cloud/http_client.h"

namespace zembra::cloud_api::detail {

enum class Wait {
  long_poll,  // the whole exchange bounded (305 s)
  guarded,    // no time-out of its own: the stall guard and a bound on the whole
};

// `value` percent-encoded as one segment of a URL path: every byte but the
// unreserved characters of RFC 3986 escaped, and a segment "." or ".."
// escaped whole, so that no value can reach another resource. A value of
// unreserved characters only comes out unchanged (an empty one too).
std::string path_segment(std::string_view value);

// A service request: POST to DOMAIN_NAME() + `path`.
http_client::Request service_post(const std::string& path);

// g_cert as the HTTP client's identity; none while it holds nothing.
std::optional<http_client::ClientIdentity> identity_of(const ClientCert& cert);

// Adds verification, the CA file, the time limits, and makes the exchange.
http_client::Response exchange(http_client::Request request, Wait wait);

// The JSON text of a body; throws before anything is sent for a value
// without one.
void set_json_body(http_client::Request& request, const nlohmann::json& body);

// True on `expected`; otherwise logs "Error: %d %s" and gives false.
bool check_status(const http_client::Response& response, long expected);

// The reply body as a JSON object; ReplyError otherwise.
nlohmann::json reply_object(const http_client::Response& response);

// A member, none when absent or null.
std::optional<nlohmann::json> member(const nlohmann::json& object, const char* key);
// A text member, none when absent or null; ReplyError for another type.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key);

void set_g_cert(ClientCert cert);

// The readings of the query operations' replies, apart from the exchange:
// what the operation returns for `response`, with its errors.
IdleResult decode_idle(const http_client::Response& response);
WaitStartResult decode_wait_start(const http_client::Response& response);
CalibUrlsResult decode_calib_urls(const http_client::Response& response);

// The enrolment pair the enrolment file's text `token` holds under the
// 32-byte Fernet `key`: certificate, then key, split at the first "\n=\n".
// Throws EnrolmentFileError for a token that does not decrypt or holds no
// separator.
struct EnrolmentPair {
  std::string cert;
  std::string key;
};
EnrolmentPair decode_enrolment_file(std::string_view token, std::string_view key);

// The issued key's pass phrase for the issued certificate `cert_pem` and the
// deployment's `pattern`. Throws ReplyError for a text that is no PEM
// certificate, deployment::DeploymentError for a pattern of the wrong form.
std::string issued_passphrase_for(const std::string& pattern, const std::string& cert_pem);

}  // namespace zembra::cloud_api::detail
