// Client of the cloud service's REST interface: one blocking operation per
// endpoint, the device enrolment and the module's constants.
//
// Common contract of the operations:
//  - Each makes one HTTPS exchange on a connection of its own, the server
//    certificate verified (VERIFY_SSL) against the deployment's
//    `server_ca_file` or, without one, the system's trust store. Nothing is
//    retried and nothing outlives the call.
//  - Service paths are appended to DOMAIN_NAME() with their "%s" places
//    filled with the arguments named, each percent-encoded as one path
//    segment: ids of letters, digits, "-", ".", "_" and "~" (the service's
//    own) go as they are, and no "/", "?", "#" or ".." of an id can change
//    the resource asked.
//  - Report operations return true exactly for the endpoint's one success
//    status; any other status logs the WARNING "Error: <status> <reply
//    text>" and gives false (download_file logs nothing). Query operations
//    return a small struct: `ok` as for reports, and the reply members it
//    reads, none where a member is absent or JSON null and all none when
//    `ok` is false.
//  - Escaping, logged by no one here: TransportError, TimeoutError and
//    TlsError (cloud/errors.h) for the exchange; ReplyError for a success
//    reply that is not a JSON object where members are read (the message
//    says whether it is no JSON, JSON nested too deep or another value), or
//    a member of the wrong type; nlohmann::json::exception for a value with no JSON
//    text (invalid UTF-8), before anything is sent; std::system_error for
//    files that must be opened or written and cannot be.
//  - Time limits: `idle` and `wait_start` end after 305 s; every exchange
//    must finish its TCP and TLS handshakes within 30 s; the operations
//    without a time-out of their own fail when the exchange makes no
//    progress (under one byte per second) for 120 s, and when it is not
//    over after 120 s plus the time its request body takes at 32 KiB/s
//    (so a reply that trickles in cannot hold the caller). Each of these
//    is a TimeoutError. A reply body over 1 MiB fails the exchange with a
//    TransportError.
//  - No request, reply or setting that carries a secret is logged.
//  - Safe from any thread. g_cert is written only by register_scanner (on
//    the main thread at start-up, before other threads call).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zembra::cloud_api {

// Base URL of the service ("https://host[:port]", no trailing slash): a copy
// of config::SERVER_DOMAIN_NAME() taken at the first call, unless a test
// has set one with testing::set_domain_name().
std::string DOMAIN_NAME();

inline constexpr bool VERIFY_SSL = true;

// Command codes of the idle reply's "cmd", compared by equality only.
inline constexpr int CMD_IDLE = 1;
inline constexpr int CMD_SCAN = 2;
inline constexpr int CMD_CALIBRATION = 4;
inline constexpr int CMD_SET_SETTINGS = 8;
inline constexpr int CMD_TEST_SENSOR = 16;
inline constexpr int CMD_REPORT_LOGS = 32;
inline constexpr int CMD_CONNECT_VPN = 64;

// The client identity the service requests present: PEM texts, none until
// an enrolment succeeds (a request then presents no client certificate).
struct ClientCert {
  std::optional<std::string> cert;
  std::optional<std::string> key;  // encrypted under the issued pass phrase
};

// A copy of the current pair.
ClientCert g_cert();

struct RegisterResult {
  bool ok = false;
  std::optional<std::string> uuid;  // the device id
};

struct IdleResult {
  bool ok = false;
  std::optional<nlohmann::json> cmd;  // compare with the CMD_ codes
  nlohmann::json body;                // the whole reply object; null when !ok
};

struct WaitStartResult {
  bool ok = false;
  std::optional<std::string> upload_url;
  std::optional<std::string> pc_upload_url;
};

struct CalibUrlsResult {
  bool ok = false;
  std::optional<nlohmann::json> urls;  // a list of URL texts, one per serial
};

// Enrols the device: decrypts "reg.dat" in the working directory with the
// key derived from the deployment settings, presents the enrolment pair
// in POST /api/v1/scanners {"model", "serial", "soft_id", "fw_version",
// "sw_version"}, and on 201 makes the issued pair g_cert and installs the
// issued key's pass phrase (derived from the issued certificate's serial
// number) in the TLS layer. On another status the enrolment key's pass
// phrase stays installed and g_cert is unchanged.
// Also throws EnrolmentFileError for a missing, unreadable or damaged
// "reg.dat" (which one is said) and deployment::DeploymentError for an
// enrolment setting of the wrong form. A 201 reply without "client_crt"
// or with one that is no PEM certificate throws ReplyError after g_cert
// took the reply's pair.
RegisterResult register_scanner(const std::string& model, const std::string& serial, const std::string& soft_id,
                                const std::string& fw_version, const std::string& sw_version);

// The idle long poll: POST /api/v1/scanners/<scanner_id>/idle with
// {"session_key", "name", "wifi_pwd", "timezone"} (none as null); 200.
IdleResult idle(const std::string& scanner_id, const std::string& session_key, const std::string& name,
                const std::string& wifi_pwd, const std::optional<std::string>& timezone);

// The start-signal long poll: POST /api/v1/scanners/<id>/<tid>/wait_start,
// no body; 200. A URL member that is not text counts as absent.
WaitStartResult wait_start(const std::string& scanner_id, const std::string& tid);

// POST /api/v1/scanners/<id>/<tid>/scanned, no body; 200. The body of the
// reply is not read.
bool scanned(const std::string& scanner_id, const std::string& tid);

// POST /api/v1/scanners/<id>/<tid>/finished with {"file", "local_url",
// "md5"} (none as null); 200.
bool finished(const std::string& scanner_id, const std::string& tid, const std::optional<std::string>& file_path,
              const std::string& local_url, const std::optional<std::string>& file_md5);

// POST /api/v1/scanners/<id>/<tid>/cancel, no body; 200.
bool cancel(const std::string& scanner_id, const std::string& tid);

// POST /api/v1/scanners/<id>/calibration/<tid>/finished, multipart: the
// field "errors" (the JSON text of `errors`) only when it is not none, and
// the file part "images" ("images.zip", "application/zip"); 200. An
// `images_zip` that cannot be opened throws before anything is sent.
bool calibrate_finished(const std::string& scanner_id, const std::string& tid, const std::filesystem::path& images_zip,
                        const std::optional<nlohmann::json>& errors = std::nullopt);

// POST /api/v1/scanners/<id>/test_sensor/<tid>/finished with {"result"}; 200.
bool test_sensor_finished(const std::string& scanner_id, const std::string& tid, const nlohmann::json& results);

// PUT of the file's bytes to `url` unchanged, with "Content-type" empty and
// no client certificate; 200. A file that cannot be opened gives the
// WARNING "Failed to open file: <path>" and false, sending nothing.
bool upload_file(const std::string& url, const std::filesystem::path& file_path);

// PUT to `url` unchanged of a multipart body with the one part "qmf" (the
// file, named by its base name), presenting g_cert; 200. Only when the
// URL's host is the service's domain (`server_domain`) or a sub-domain of
// it; any other URL, and one whose host cannot be read, goes to
// upload_file and gets its result. A file that cannot be opened: as
// upload_file.
bool upload_qmf(const std::string& url, const std::filesystem::path& file_path);

// POST /api/v1/feedbacks?apikey=<feedback_api_key> with the fields "app"
// and "comments" and, when `log_path` is set and an entry exists there,
// the file part "logs" (its base name, "application/zip"); 204. Without
// the file part the fields go URL-encoded. A `log_path` that exists but
// cannot be opened (a directory) throws before anything is sent.
bool send_feedback(const std::string& app, const std::string& comments,
                   const std::optional<std::filesystem::path>& log_path);

// POST /api/v1/scanners/<id>/connect_vpn/<tid>/finished with {"ip"}, `ip`
// passed through as it is (null for none); 200.
bool connect_vpn_finished(const std::string& scanner_id, const std::string& tid, const nlohmann::json& ip);

// POST /api/v1/scanners/<id>/calib_params with {"serials", "calib_ver"}; 200.
CalibUrlsResult sensor_calibs_urls(const std::string& scanner_id, const std::vector<std::string>& serials,
                                   const nlohmann::json& calib_ver);

// GET of `url` unchanged, no client certificate; 200. Only after a 200 is
// the whole body written to `file_path`, which it replaces once complete
// (file_io::AtomicFile); any other status gives false, logs nothing and
// leaves the path as it was. A file that cannot be written throws
// std::system_error with the errno of the failed step and leaves the path
// as it was, with no partial file.
bool download_file(const std::string& url, const std::filesystem::path& file_path);

// Hooks for tests and development programs; not for the controller.
namespace testing {

// Replaces the base URL (none: back to config::SERVER_DOMAIN_NAME()).
void set_domain_name(std::optional<std::string> url);

// Sets g_cert and installs `passphrase` in the TLS layer, as a successful
// enrolment would.
void set_identity(ClientCert cert, std::optional<std::string> passphrase);

// Every limit in milliseconds; the stall guard counts in whole seconds, so
// `stall` is rounded up to one.
struct TimeLimits {
  std::chrono::milliseconds connect{30000};     // TCP and TLS handshakes
  std::chrono::milliseconds long_poll{305000};  // idle, wait_start
  std::chrono::milliseconds stall{120000};      // every other operation
  // Every other operation as a whole: `exchange`, plus the time its request
  // body takes at `send_rate` bytes per second.
  std::chrono::milliseconds exchange{120000};
  std::uint64_t send_rate = 32 * 1024;
};
// Replaces the time limits (for tests of time-outs); none: the defaults.
void set_time_limits(std::optional<TimeLimits> limits);

}  // namespace testing

}  // namespace zembra::cloud_api
