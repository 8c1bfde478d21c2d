// The operations of cloud_api against the test HTTPS service, with real
// handshakes and the device's client certificate.
#include "cloud/cloud_api.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "cloud/errors.h"
#include "cloud_world.h"
#include "core/fault_injecting_env.h"
#include "core/json_parse.h"
#include "raw_listener.h"
#include "support/file_limits.h"
#include "support/log_capture.h"

namespace zembra {
namespace {

using nlohmann::json;
using testing::g_world;
using testing::RecordedRequest;
using testing::Reply;

::testing::Environment* const kWorld = ::testing::AddGlobalTestEnvironment(new testing::CloudWorldEnvironment);

const std::string kDevicePass = "0123456789abcdefghijklmn";

// Runs cloud_api against the service held in g_world, which is shared by the whole program. The
// device identity is made once per suite, while SetUp resets what tests change: identity, time
// limits, routes and recorded requests. log_ belongs to the single test, so it starts out empty.
class CloudApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A 72-bit serial does not fit a 64-bit integer, so comparing it on the service's side would
    // expose a truncation.
    device_ = new testing::Identity(g_world->ca.issue_client({{"O", "Zembra Scanners"}, {"CN", "scanner-0001"}},
                                                             testing::random_serial_decimal(72), kDevicePass));
  }
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
  }

  void SetUp() override {
    cloud_api::testing::set_identity({device_->cert_pem, device_->key_pem}, kDevicePass);
    // nullopt drops the limits a previous test may have set.
    cloud_api::testing::set_time_limits(std::nullopt);
    service().clear_routes();
    service().clear_requests();
    // The length is given because the text contains a NUL, where a plain C string would end. The
    // content is 14 bytes: "qmf0", three bytes that are no text, and " binary".
    testing::write_file(dir() / "scan.qmf", std::string("qmf0\0\x01\xff binary", 14));
  }

  static testing::TestCloudService& service() { return g_world->service; }
  static const testing::TempDir& dir() { return g_world->dir; }
  static std::string url_on(const std::string& host, const std::string& path) { return service().url_on(host, path); }

  // Returns an empty record when nothing arrived, so the test goes on to report its failures
  // instead of reading the front of an empty vector. With several requests the first is returned,
  // but the count has already failed the test.
  RecordedRequest only_request() {
    auto recorded = service().requests();
    EXPECT_EQ(recorded.size(), 1u);
    return recorded.empty() ? RecordedRequest{} : recorded.front();
  }

  // Verified alone would accept any certificate of the test CA; the serial ties the request to
  // this device.
  void expect_device_cert(const RecordedRequest& r) {
    EXPECT_TRUE(r.client_cert_verified);
    EXPECT_EQ(r.client_serial, device_->serial_decimal);
  }

  testing::LogCapture log_;
  static testing::Identity* device_;
};

testing::Identity* CloudApiTest::device_ = nullptr;

// One row per operation: how to call it, where it goes, what it sends.
struct Op {
  const char* name;
  std::string method;
  std::string path;  // as the service sees it
  // The single status that counts as success; other 2xx statuses are refusals.
  long success;
  bool reads_reply;  // parses the success reply
  // Used twice: route() makes the service demand a certificate accordingly, and the test checks
  // whether one was presented.
  bool presents_cert;
  Reply ok_reply;
  // Reduces the operation's result to its success flag; exceptions pass through.
  std::function<bool()> call;
  std::function<void(const RecordedRequest&)> check;
};

// The count excludes a second Content-type, such as libcurl's default for a POST, beside the
// intended one. Bodies are compared as parsed JSON, so the order of members plays no part.
void expect_json_request(const RecordedRequest& r, const json& body) {
  EXPECT_EQ(r.header_count("Content-type"), 1u);
  EXPECT_EQ(r.header("Content-type"), "application/json");
  EXPECT_EQ(r.json(), body);
}

void expect_bodyless_report(const RecordedRequest& r) {
  EXPECT_EQ(r.header("Content-type"), "application/json");
  // An explicit zero length, since a POST without a body must still say so.
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

// Builds the table the generic tests loop over. It also writes the archives that two operations
// send, so it needs g_world to be set up. The lambdas capture paths and URLs by value, because the
// locals are gone by the time they are called.
std::vector<Op> operations() {
  const std::string qmf = (g_world->dir / "scan.qmf").string();
  const std::string images = (g_world->dir / "calib-samples.zip").string();
  const std::string logs = (g_world->dir / "zembra-logs.zip").string();
  testing::write_file(images, "PK images");
  testing::write_file(logs, "PK logs");
  // The query imitates a signed URL: it must reach the service unchanged, while the route is
  // chosen by the path alone.
  const std::string up = g_world->service.url_on(testing::kServiceDomain, "/upload/scan.qmf?sig=1");
  const std::string down = g_world->service.url_on(testing::kServiceDomain, "/download/calib.yaml");
  const std::string download_to = (g_world->dir / "calib.yaml").string();
  return {
      {"idle", "POST", "/api/v1/scanners/s-1/idle", 200, true, true, Reply::json(200, {{"cmd", 1}}),
       [] { return cloud_api::idle("s-1", "key-1", "Scanner", "wifi-1", "Europe/Berlin").ok; },
       [](const RecordedRequest& r) {
         expect_json_request(
             r, {{"session_key", "key-1"}, {"name", "Scanner"}, {"wifi_pwd", "wifi-1"}, {"timezone", "Europe/Berlin"}});
       }},
      {"wait_start", "POST", "/api/v1/scanners/s-1/t-1/wait_start", 200, true, true,
       Reply::json(200, {{"upload_url", "u"}}), [] { return cloud_api::wait_start("s-1", "t-1").ok; },
       expect_bodyless_report},
      {"scanned", "POST", "/api/v1/scanners/s-1/t-1/scanned", 200, false, true, Reply::status_only(200),
       [] { return cloud_api::scanned("s-1", "t-1"); }, expect_bodyless_report},
      {"finished", "POST", "/api/v1/scanners/s-1/t-1/finished", 200, false, true, Reply::status_only(200),
       [] { return cloud_api::finished("s-1", "t-1", "cloud/t-1.qmf", "http://10.0.0.1:8000/t-1.qmf", "abc123"); },
       [](const RecordedRequest& r) {
         expect_json_request(
             r, {{"file", "cloud/t-1.qmf"}, {"local_url", "http://10.0.0.1:8000/t-1.qmf"}, {"md5", "abc123"}});
       }},
      {"cancel", "POST", "/api/v1/scanners/s-1/t-1/cancel", 200, false, true, Reply::status_only(200),
       [] { return cloud_api::cancel("s-1", "t-1"); }, expect_bodyless_report},
      {"calibrate_finished", "POST", "/api/v1/scanners/s-1/calibration/t-1/finished", 200, false, true,
       Reply::status_only(200),
       [images] {
         return cloud_api::calibrate_finished("s-1", "t-1", images, json{{"err_code", 7}});
       },
       [](const RecordedRequest& r) {
         // The boundary is generated anew for each body, so only the text before it can be
         // compared.
         EXPECT_EQ(r.header("Content-type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
         ASSERT_EQ(r.parts.size(), 2u);
         EXPECT_EQ(r.parts[0].name, "errors");
         EXPECT_EQ(json::parse(r.parts[0].data), (json{{"err_code", 7}}));
         EXPECT_FALSE(r.parts[0].filename);
         EXPECT_EQ(r.parts[1].name, "images");
         // A fixed name: the local file is called calib-samples.zip.
         EXPECT_EQ(r.parts[1].filename, "images.zip");
         EXPECT_EQ(r.parts[1].content_type, "application/zip");
         EXPECT_EQ(r.parts[1].data, "PK images");
       }},
      {"test_sensor_finished", "POST", "/api/v1/scanners/s-1/test_sensor/t-1/finished", 200, false, true,
       Reply::status_only(200),
       [] {
         return cloud_api::test_sensor_finished("s-1", "t-1", json{{"1-1", true}, {"4-4", "no depth"}});
       },
       [](const RecordedRequest& r) {
         // The results are wrapped in a "result" member, not sent as the top-level object.
         expect_json_request(r, {{"result", {{"1-1", true}, {"4-4", "no depth"}}}});
       }},
      {"connect_vpn_finished", "POST", "/api/v1/scanners/s-1/connect_vpn/t-1/finished", 200, false, true,
       Reply::status_only(200), [] { return cloud_api::connect_vpn_finished("s-1", "t-1", "10.8.0.6"); },
       [](const RecordedRequest& r) {
         expect_json_request(r, {{"ip", "10.8.0.6"}});
       }},
      {"sensor_calibs_urls", "POST", "/api/v1/scanners/s-1/calib_params", 200, true, true,
       Reply::json(200, {{"urls", {"https://x/1"}}}),
       [] {
         return cloud_api::sensor_calibs_urls("s-1", {"SN1", "SN2"}, "v2").ok;
       },
       [](const RecordedRequest& r) {
         expect_json_request(r, {{"serials", {"SN1", "SN2"}}, {"calib_ver", "v2"}});
       }},
      {"send_feedback", "POST", "/api/v1/feedbacks", 204, false, true, Reply::status_only(204),
       [logs] { return cloud_api::send_feedback("Zembra Z1", "line one\nline two", logs); },
       [](const RecordedRequest& r) {
         // The API key travels in the query, which is why URLs of this operation must stay out of
         // error messages.
         EXPECT_EQ(r.query, "apikey=" + g_world->settings.feedback_api_key);
         EXPECT_EQ(r.header("Content-type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
         ASSERT_EQ(r.parts.size(), 3u);
         EXPECT_EQ(r.parts[0].name, "app");
         EXPECT_EQ(r.parts[0].data, "Zembra Z1");
         EXPECT_EQ(r.parts[1].name, "comments");
         EXPECT_EQ(r.parts[1].data, "line one\nline two");
         EXPECT_EQ(r.parts[2].name, "logs");
         EXPECT_EQ(r.parts[2].filename, "zembra-logs.zip");
         EXPECT_EQ(r.parts[2].content_type, "application/zip");
         EXPECT_EQ(r.parts[2].data, "PK logs");
       }},
      {"upload_qmf", "PUT", "/upload/scan.qmf", 200, false, true, Reply::status_only(200),
       [up, qmf] { return cloud_api::upload_qmf(up, qmf); },
       [](const RecordedRequest& r) {
         EXPECT_EQ(r.query, "sig=1");
         EXPECT_EQ(r.header("Content-type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
         ASSERT_EQ(r.parts.size(), 1u);
         EXPECT_EQ(r.parts[0].name, "qmf");
         EXPECT_EQ(r.parts[0].filename, "scan.qmf");
         // The part names its file but declares no type.
         EXPECT_FALSE(r.parts[0].content_type);
         EXPECT_EQ(r.parts[0].data, std::string("qmf0\0\x01\xff binary", 14));
       }},
      {"upload_file", "PUT", "/upload/scan.qmf", 200, false, false, Reply::status_only(200),
       [up, qmf] { return cloud_api::upload_file(up, qmf); },
       [](const RecordedRequest& r) {
         EXPECT_EQ(r.query, "sig=1");
         EXPECT_EQ(r.header_count("Content-type"), 1u);
         // The header is present with an empty value, which differs from its being absent, as in
         // the download below.
         EXPECT_EQ(r.header("Content-type"), "");
         EXPECT_EQ(r.header("Content-Length"), "14");
         EXPECT_EQ(r.body, std::string("qmf0\0\x01\xff binary", 14));
       }},
      {"download_file", "GET", "/download/calib.yaml", 200, false, false, Reply::text(200, "K: [1, 2]\n"),
       [down, download_to] { return cloud_api::download_file(down, download_to); },
       [](const RecordedRequest& r) {
         EXPECT_FALSE(r.header("Content-type"));
         EXPECT_EQ(r.body, "");
       }},
  };
}

// Routes `reply` for the operation's path, demanding a client certificate
// where the operation must present one.
void route(const Op& op, const Reply& reply) { g_world->service.on(op.method, op.path, reply, op.presents_cert); }

// Takes each operation through one successful exchange and compares what arrived with its row:
// method, path, certificate, host name and, through check, headers and body.
TEST_F(CloudApiTest, EveryOperationSendsItsRequest) {
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    service().clear_requests();
    route(op, op.ok_reply);
    EXPECT_TRUE(op.call());
    RecordedRequest r = only_request();
    EXPECT_EQ(r.method, op.method);
    EXPECT_EQ(r.path, op.path);
    EXPECT_EQ(r.client_cert_presented, op.presents_cert);
    if (op.presents_cert) expect_device_cert(r);
    EXPECT_EQ(r.sni, testing::kServiceDomain);
    op.check(r);
  }
  // Checked once at the end: log_ was not cleared in the loop, so this covers all the operations.
  EXPECT_TRUE(log_.messages("WARNING").empty());
}

TEST_F(CloudApiTest, OnlyTheOneSuccessStatusCounts) {
  for (const Op& op : operations()) {
    // Neighbouring 2xx statuses are included on purpose. An operation that expects 200 must refuse
    // 201 and 204, and send_feedback, which expects 204, must refuse 200.
    const std::vector<int> others =
        op.success == 200 ? std::vector<int>{201, 204, 404, 500} : std::vector<int>{200, 201};
    for (int status : others) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(status));
      // Otherwise the warnings of earlier rounds would be compared again.
      log_.clear();
      route(op, Reply::text(status, "{\"detail\": \"refused\"}"));
      EXPECT_FALSE(op.call());
      std::vector<std::string> expected;
      // A refused download is reported by its return value alone, without a log line.
      if (std::string(op.name) != "download_file") {
        // A 204 reply has no body, so the warning ends right after the space: "Error: 204 ".
        const std::string text = status == 204 ? "" : "{\"detail\": \"refused\"}";
        expected.push_back("Error: " + std::to_string(status) + " " + text);
      }
      EXPECT_EQ(log_.messages("WARNING"), expected);
    }
  }
}

TEST_F(CloudApiTest, SuccessBodyThatIsNoJsonObject) {
  for (const Op& op : operations()) {
    // The first body is no JSON at all, the second is valid JSON of the wrong kind. Operations
    // that read their reply must reject both, and the others must not even look at the body.
    for (const char* body : {"<html>busy</html>", "[1, 2]"}) {
      SCOPED_TRACE(std::string(op.name) + " " + body);
      route(op, Reply::text(static_cast<int>(op.success), body));
      if (op.reads_reply) {
        EXPECT_THROW(op.call(), ReplyError);
      } else {
        EXPECT_TRUE(op.call());
      }
    }
  }
  EXPECT_TRUE(log_.messages("WARNING").empty());
}

// What a refused reply is reported as: the main loop and the event base log
// the message, so it must say what was wrong with the reply.
TEST_F(CloudApiTest, RefusedRepliesSayWhatWasWrong) {
  struct Case {
    const char* name;
    Reply reply;
    // Tells which exception type is due: a reply that arrived but cannot be used is a ReplyError,
    // an exchange that broke off is a TransportError.
    bool transport;  // else ReplyError
    std::string message;
  };
  std::string deep;
  // The loop runs to kMaxJsonDepth inclusive, one array more than the limit. With a limit of 64,
  // as the expected message has it, that is 65 nested arrays, and the object around them in the
  // reply adds another level.
  for (int i = 0; i <= kMaxJsonDepth; ++i) deep = "[" + deep + "]";
  Reply long_header = Reply::stream(200, 2);
  // A single header line of 10 MiB, about a hundred times the 102400 bytes allowed.
  long_header.headers.emplace_back("X-Padding", std::string(10 * 1024 * 1024, 'p'));
  const std::vector<Case> cases{
      {"no_json", Reply::text(200, "<html>busy</html>"), false, "the reply is not JSON"},
      {"too_deep", Reply::text(200, "{\"cmd\": " + deep + "}"), false,
       "the reply is JSON nested too deep (over 64 levels)"},
      {"no_object", Reply::text(200, "[1, 2]"), false, "the reply is not a JSON object"},
      {"header_line_of_10_mb", long_header, true, "the reply header is too large: a line over 102400 bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    service().on("POST", "/api/v1/scanners/*/idle", tc.reply);
    try {
      cloud_api::idle("s", "k", "n", "w", std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const ReplyError& e) {
      EXPECT_FALSE(tc.transport);
      EXPECT_EQ(e.what(), tc.message);
    } catch (const TransportError& e) {
      EXPECT_TRUE(tc.transport);
      EXPECT_EQ(e.what(), tc.message);
    }
  }
}

// A path segment decoded as a server decodes it.
std::string percent_decoded(const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both digits must exist and be hexadecimal; otherwise the percent sign stays as it is. The
    // cast is needed because isxdigit is undefined for negative char values, which non-ASCII bytes
    // can be.
    if (segment[i] == '%' && i + 2 < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
      out += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits, and the loop's own step skips the percent sign. Decoded text is not
      // scanned again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

// Keeps empty segments: "/a//b" gives "a", "" and "b". That way an empty id, or a slash too many,
// shows up in a comparison instead of vanishing.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // after the leading "/"
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    out.push_back(path.substr(start, slash - start));
  }
  out.push_back(path.substr(start));
  return out;
}

// Ids reach the service as one path segment each, whatever they hold; the
// service's own ids go byte for byte.
TEST_F(CloudApiTest, IdsGoIntoThePathAsOneSegmentEach) {
  struct IdOp {
    const char* name;
    // Takes both ids even for operations that use just the first; those ignore the second.
    std::function<void(const std::string&, const std::string&)> call;
    std::vector<std::string> segments;  // after "api", "v1", "scanners"; "{id}", "{tid}" stand for the ids
  };
  const auto images = dir() / "images.zip";
  testing::write_file(images, "PK");
  const std::vector<IdOp> ops{
      {"idle", [](auto& id, auto&) { cloud_api::idle(id, "k", "n", "w", std::nullopt); }, {"{id}", "idle"}},
      {"wait_start", [](auto& id, auto& tid) { cloud_api::wait_start(id, tid); }, {"{id}", "{tid}", "wait_start"}},
      {"scanned", [](auto& id, auto& tid) { cloud_api::scanned(id, tid); }, {"{id}", "{tid}", "scanned"}},
      {"finished",
       [](auto& id, auto& tid) { cloud_api::finished(id, tid, std::nullopt, "u", std::nullopt); },
       {"{id}", "{tid}", "finished"}},
      {"cancel", [](auto& id, auto& tid) { cloud_api::cancel(id, tid); }, {"{id}", "{tid}", "cancel"}},
      {"calibrate_finished",
       [images](auto& id, auto& tid) { cloud_api::calibrate_finished(id, tid, images); },
       {"{id}", "calibration", "{tid}", "finished"}},
      {"test_sensor_finished",
       [](auto& id, auto& tid) { cloud_api::test_sensor_finished(id, tid, json::object()); },
       {"{id}", "test_sensor", "{tid}", "finished"}},
      {"connect_vpn_finished",
       [](auto& id, auto& tid) { cloud_api::connect_vpn_finished(id, tid, nullptr); },
       {"{id}", "connect_vpn", "{tid}", "finished"}},
      {"sensor_calibs_urls",
       [](auto& id, auto&) { cloud_api::sensor_calibs_urls(id, {"SN1"}, "1"); },
       {"{id}", "calib_params"}},
  };
  struct Ids {
    const char* name;
    std::string id, tid;
    // The ids as they must appear in the raw request path, percent-encoded.
    std::string id_sent, tid_sent;
  };
  // The first row holds only characters that need no encoding and must pass unchanged. The others
  // hold what could alter the URL's structure: "/" would add a segment, "?" and "#" would end the
  // path, and ".." on its own could be resolved away, so even its dots are encoded. Non-ASCII text
  // is encoded byte by byte: the two UTF-8 bytes c3 bc become %C3%BC.
  const std::vector<Ids> ids{
      {"service_own", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "Ab9-_.~z", "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
       "Ab9-_.~z"},
      {"path_query_fragment", "s/1#x", "a/../b?c", "s%2F1%23x", "a%2F..%2Fb%3Fc"},
      {"dot_segments", "..", ".", "%2E%2E", "%2E"},
      {"percent_space_non_ascii", "50% off", "\xc3\xbc;x=1", "50%25%20off", "%C3%BC%3Bx%3D1"},
  };
  // Whatever the path, the service answers: the record shows what arrived.
  service().set_default([](const RecordedRequest&) { return Reply::json(200, json::object()); });
  // Other tests share this service, so the 404 default returns on every way out of the test.
  struct Reset {
    ~Reset() {
      g_world->service.set_default([](const RecordedRequest&) { return Reply::json(404, {{"error", "no route"}}); });
    }
  } reset;
  for (const Ids& tc : ids) {
    for (const IdOp& op : ops) {
      SCOPED_TRACE(std::string(tc.name) + " " + op.name);
      service().clear_requests();
      op.call(tc.id, tc.tid);
      RecordedRequest r = only_request();
      // A "?" that had slipped through from an id would have started a query here.
      EXPECT_EQ(r.query, "");
      // Both lists begin with the fixed prefix; `decoded` is copied from `sent` before the ids are
      // added.
      std::vector<std::string> sent{"api", "v1", "scanners"}, decoded = sent;
      for (const std::string& s : op.segments) {
        // For wait_start with "s/1#x" and "a/../b?c" the list ends in "s%2F1%23x",
        // "a%2F..%2Fb%3Fc", "wait_start".
        sent.push_back(s == "{id}" ? tc.id_sent : s == "{tid}" ? tc.tid_sent : s);
        decoded.push_back(s == "{id}" ? tc.id : s == "{tid}" ? tc.tid : s);
      }
      // The raw target is split before decoding; the other way round, an encoded slash would look
      // like a separator.
      const std::vector<std::string> arrived = split_path(r.target);
      EXPECT_EQ(arrived, sent);
      std::vector<std::string> arrived_decoded;
      for (const std::string& s : arrived) arrived_decoded.push_back(percent_decoded(s));
      // Decoding gives back the original ids, so nothing was lost or encoded twice.
      EXPECT_EQ(arrived_decoded, decoded);
    }
  }
}

TEST_F(CloudApiTest, BrokenExchangesEscapeUnlogged) {
  for (const Op& op : operations()) {
    // One peer drops the connection, the other answers with something that is not HTTP. In both
    // cases the caller gets the exception.
    for (const auto& [kind, reply] : {std::pair{"dropped", Reply::drop()}, std::pair{"garbage", Reply::garbage()}}) {
      SCOPED_TRACE(std::string(op.name) + " " + kind);
      route(op, reply);
      EXPECT_THROW(op.call(), TransportError);
    }
  }
  // Not a record at any level: reporting is left to whoever catches the exception.
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(CloudApiTest, IdleReadsTheCommandAndKeepsTheWholeReply) {
  struct Case {
    const char* name;
    json reply;
    // A null command reads the same as a missing one: both give nullopt.
    std::optional<json> cmd;
  };
  const std::vector<Case> cases{
      {"empty", json::object(), std::nullopt},
      {"tid_without_cmd", {{"tid", "t-9"}}, std::nullopt},
      {"null_cmd", {{"cmd", nullptr}}, std::nullopt},
      {"scan",
       {{"cmd", cloud_api::CMD_SCAN}, {"tid", "t-9"}, {"settings", {{"name", "n"}, {"wifi_pwd", "w"}}}},
       cloud_api::CMD_SCAN},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    service().on("POST", "/api/v1/scanners/*/idle", Reply::json(200, tc.reply));
    cloud_api::IdleResult r = cloud_api::idle("s-1", "k", "n", "w", std::nullopt);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.cmd, tc.cmd);
    // The body is kept whole, so members that idle itself does not interpret, such as settings,
    // stay available to the caller.
    EXPECT_EQ(r.body, tc.reply);
  }
  // The refused reply carries a command on purpose: with a status other than 200 it must not be
  // picked up, and the body stays null.
  service().on("POST", "/api/v1/scanners/*/idle", Reply::json(201, {{"cmd", 2}}));
  cloud_api::IdleResult refused = cloud_api::idle("s-1", "k", "n", "w", std::nullopt);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.cmd);
  EXPECT_TRUE(refused.body.is_null());
}

TEST_F(CloudApiTest, IdleBodyCarriesExactlyTheFourMembersAndNoSecretIsLogged) {
  const std::string name = "Zembra \xc3\xa9t\xc3\xa9 \xe2\x9c\x93";  // "Zembra été ✓"
  service().on("POST", "/api/v1/scanners/*/idle", Reply::text(500, "server trouble"));
  EXPECT_FALSE(cloud_api::idle("dev-77", "session-secret-1", name, "wifi-secret-1", std::nullopt).ok);
  RecordedRequest r = only_request();
  // Comparing the whole object also rules out extra members. A missing time zone is sent as null,
  // not left out.
  EXPECT_EQ(
      r.json(),
      (json{
          {"session_key", "session-secret-1"}, {"name", name}, {"wifi_pwd", "wifi-secret-1"}, {"timezone", nullptr}}));
  EXPECT_NE(r.body.find(name), std::string::npos) << "non-ASCII text is sent as its own characters";
  // The scanner's id belongs in the path and is not repeated in the body.
  EXPECT_EQ(r.body.find("dev-77"), std::string::npos);
  // The warning quotes the service's status and text, nothing of the request, which holds the
  // session key and the Wi-Fi pass phrase.
  EXPECT_EQ(log_.messages("WARNING"), std::vector<std::string>{"Error: 500 server trouble"});
  for (const char* secret : {"session-secret-1", "wifi-secret-1"}) EXPECT_FALSE(log_.any_contains(secret));
}

TEST_F(CloudApiTest, WaitStartReadsTheTwoUrls) {
  struct Case {
    const char* name;
    json reply;
    std::optional<std::string> upload, pc_upload;
  };
  // An empty text is a value and comes through as "", whereas null and a missing member both
  // become nullopt. The reply as a whole still counts as ok when one URL is unusable.
  const std::vector<Case> cases{
      {"both", {{"upload_url", "https://a/1"}, {"pc_upload_url", "https://b/2"}}, "https://a/1", "https://b/2"},
      {"upload_only", {{"upload_url", "https://a/1"}}, "https://a/1", std::nullopt},
      {"null_pc", {{"upload_url", ""}, {"pc_upload_url", nullptr}}, "", std::nullopt},
      // Values that are no text count as absent, so the start signal is refused.
      {"number_upload", {{"upload_url", 5}, {"pc_upload_url", "https://b/2"}}, std::nullopt, "https://b/2"},
      {"object_pc", {{"upload_url", "https://a/1"}, {"pc_upload_url", {{"x", 1}}}}, "https://a/1", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    service().on("POST", "/api/v1/scanners/*/*/wait_start", Reply::json(200, tc.reply));
    cloud_api::WaitStartResult r = cloud_api::wait_start("s-1", "t-1");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.upload_url, tc.upload);
    EXPECT_EQ(r.pc_upload_url, tc.pc_upload);
  }
}

TEST_F(CloudApiTest, FinishedSendsEmptyTextsAsTextAndNoneAsNull) {
  service().on("POST", "/api/v1/scanners/*/*/finished", Reply::status_only(200));
  // The difference matters to the receiver: "" stays a text, and only nullopt turns into null.
  EXPECT_TRUE(cloud_api::finished("s", "t", "", "", std::nullopt));
  EXPECT_EQ(only_request().json(), (json{{"file", ""}, {"local_url", ""}, {"md5", nullptr}}));
}

TEST_F(CloudApiTest, CalibrationReportParts) {
  const auto zip = dir() / "whatever-name.bin";
  testing::write_file(zip, "zip bytes");
  service().on("POST", "/api/v1/scanners/*/calibration/*/finished", Reply::status_only(200));
  struct Case {
    const char* name;
    std::optional<json> errors;
    // The text of the "errors" part, or nullopt when there must be no such part. The part holds
    // serialized JSON, so an empty JSON string arrives as two quote characters.
    std::optional<std::string> errors_field;
  };
  for (const Case& tc : {Case{"none", std::nullopt, std::nullopt}, Case{"empty_text", json(""), "\"\""},
                         Case{"empty_object", json::object(), "{}"}}) {
    SCOPED_TRACE(tc.name);
    service().clear_requests();
    EXPECT_TRUE(cloud_api::calibrate_finished("s", "t", zip, tc.errors));
    RecordedRequest r = only_request();
    const testing::FormPartRecord* errors = r.part("errors");
    EXPECT_EQ(errors ? std::optional<std::string>(errors->data) : std::nullopt, tc.errors_field);
    ASSERT_NE(r.part("images"), nullptr);
    // The name sent does not depend on the local one, here whatever-name.bin.
    EXPECT_EQ(r.part("images")->filename, "images.zip");
    EXPECT_EQ(r.part("images")->data, "zip bytes");
    EXPECT_EQ(r.parts.size(), tc.errors ? 2u : 1u);
  }
  service().clear_requests();
  // Both failures happen while the body is being prepared: the file cannot be opened, and the byte
  // ff is not valid UTF-8, which the JSON library refuses to serialize. No request may have gone
  // out by then.
  EXPECT_THROW(cloud_api::calibrate_finished("s", "t", dir() / "missing.zip"), std::system_error);
  EXPECT_THROW(cloud_api::test_sensor_finished("s", "t", json("bad utf-8 \xff")), json::exception);
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(CloudApiTest, FeedbackWithoutLogsIsAPlainForm) {
  service().on("POST", "/api/v1/feedbacks", Reply::status_only(204));
  std::filesystem::create_directories(dir() / "logs-dir");
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> log_path;
  };
  // No path, an empty path and a path where nothing exists all mean "no logs", and the feedback is
  // still sent.
  for (const Case& tc : {Case{"none", std::nullopt}, Case{"empty", std::filesystem::path()},
                         Case{"missing", dir() / "nothing-here.zip"}}) {
    SCOPED_TRACE(tc.name);
    service().clear_requests();
    // The text contains the characters that separate fields in this encoding, so it arrives intact
    // only if they were escaped.
    EXPECT_TRUE(cloud_api::send_feedback("Zembra Z1", "a & b = c\nnext", tc.log_path));
    RecordedRequest r = only_request();
    EXPECT_EQ(r.header("Content-type"), "application/x-www-form-urlencoded");
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(r.parts[0].name, "app");
    EXPECT_EQ(r.parts[0].data, "Zembra Z1");
    EXPECT_EQ(r.parts[1].name, "comments");
    EXPECT_EQ(r.parts[1].data, "a & b = c\nnext");
  }
  service().clear_requests();
  // Something that exists but cannot be read as a file is an error, unlike a missing one: the logs
  // would otherwise be lost unnoticed.
  EXPECT_THROW(cloud_api::send_feedback("Zembra Z1", "c", dir() / "logs-dir"), std::system_error);
  EXPECT_TRUE(service().requests().empty());
  EXPECT_FALSE(log_.any_contains(g_world->settings.feedback_api_key));
}

TEST_F(CloudApiTest, VpnReportPassesTheAddressThrough) {
  service().on("POST", "/api/v1/scanners/*/connect_vpn/*/finished", Reply::status_only(200));
  // An empty task id leaves an empty segment, hence the double slash below, and a null address is
  // reported as null.
  EXPECT_TRUE(cloud_api::connect_vpn_finished("s", "", nullptr));
  RecordedRequest r = only_request();
  EXPECT_EQ(r.path, "/api/v1/scanners/s/connect_vpn//finished");
  EXPECT_EQ(r.json(), (json{{"ip", nullptr}}));
}

TEST_F(CloudApiTest, CalibrationUrlsMayBeAbsent) {
  // Three replies in turn: success without a list, which is ok but yields no URLs; success with
  // one, handed on as it came; and a refusal whose list must be ignored.
  service().on("POST", "/api/v1/scanners/*/calib_params", Reply::json(200, {{"other", 1}}));
  cloud_api::CalibUrlsResult r = cloud_api::sensor_calibs_urls("s", {"SN1"}, "1");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.urls);
  service().on("POST", "/api/v1/scanners/*/calib_params", Reply::json(200, {{"urls", {"u1", "u2"}}}));
  EXPECT_EQ(cloud_api::sensor_calibs_urls("s", {"SN1", "SN2"}, "1").urls, (json{"u1", "u2"}));
  service().on("POST", "/api/v1/scanners/*/calib_params", Reply::json(400, {{"urls", {"u1"}}}));
  r = cloud_api::sensor_calibs_urls("s", {"SN1"}, "1");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.urls);
}

// The host of the URL alone decides how the file goes out. The service's domain and its
// sub-domains get a multipart form with the client certificate; other hosts get the bare bytes and
// no certificate.
TEST_F(CloudApiTest, ScanFileUploadChoosesByHost) {
  struct Case {
    const char* name;
    std::string host;
    std::string path;
    bool multipart_with_cert;
  };
  // The match ignores case and respects label borders: "files.cloud.localhost" belongs to the
  // domain, "xcloud.localhost" merely ends in the same letters. The domain's name elsewhere in the
  // URL, in the path, the query or the front of a longer host, must not count, or the device's
  // certificate would be presented to a foreign host.
  const std::vector<Case> cases{
      {"service_host", "cloud.localhost", "/upload/a.qmf", true},
      {"sub_domain", "files.cloud.localhost", "/upload/a.qmf", true},
      {"upper_case_host", "Files.CLOUD.localhost", "/upload/a.qmf", true},
      {"domain_in_path", "localhost", "/cloud.localhost/a.qmf", false},
      {"domain_in_query", "localhost", "/upload/a.qmf?host=cloud.localhost", false},
      {"domain_as_prefix_of_another_host", "cloud.localhost.evil.localhost", "/upload/a.qmf", false},
      {"name_ending_like_the_domain", "xcloud.localhost", "/upload/a.qmf", false},
      {"ip_address", "127.0.0.1", "/upload/a.qmf", false},
  };
  // Both kinds of upload are accepted; what arrives shows which was made.
  service().on("PUT", "/*", Reply::status_only(200), false);
  service().on("PUT", "/*/*", Reply::status_only(200), false);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    service().clear_requests();
    EXPECT_TRUE(cloud_api::upload_qmf(url_on(tc.host, tc.path), dir() / "scan.qmf"));
    RecordedRequest r = only_request();
    // The target includes the query, so this also checks that it was passed on unchanged.
    EXPECT_EQ(r.target, tc.path);
    EXPECT_EQ(r.client_cert_presented, tc.multipart_with_cert);
    if (tc.multipart_with_cert) {
      expect_device_cert(r);
      EXPECT_NE(r.part("qmf"), nullptr);
    } else {
      EXPECT_EQ(r.header("Content-type"), "");
      EXPECT_EQ(r.body, std::string("qmf0\0\x01\xff binary", 14));
    }
  }
}

TEST_F(CloudApiTest, UploadOfAFileThatCannotBeOpened) {
  service().on("PUT", "/*", Reply::status_only(200), false);
  std::filesystem::create_directories(dir() / "a-directory");
  // One host for each kind of upload, since they build their bodies differently but must fail
  // alike: false and a warning, not an exception. A directory counts as a file that cannot be
  // opened.
  for (const std::string& host : {std::string("cloud.localhost"), std::string("localhost")}) {
    for (const auto& path : {dir() / "missing.qmf", dir() / "a-directory"}) {
      SCOPED_TRACE(host + " " + path.string());
      log_.clear();
      EXPECT_FALSE(cloud_api::upload_qmf(url_on(host, "/a.qmf"), path));
      EXPECT_EQ(log_.messages("WARNING"), std::vector<std::string>{"Failed to open file: " + path.string()});
    }
  }
  log_.clear();
  EXPECT_FALSE(cloud_api::upload_file(url_on("localhost", "/a.qmf"), dir() / "missing.qmf"));
  EXPECT_EQ(log_.messages("WARNING"),
            std::vector<std::string>{"Failed to open file: " + (dir() / "missing.qmf").string()});
  // Nothing was sent in any of the cases: the file is opened before the exchange.
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(CloudApiTest, DownloadWritesOnlyAfterSuccess) {
  const auto target = dir() / "params.yaml";
  testing::write_file(target, "old contents");
  service().on("GET", "/download/*", Reply::text(404, "gone"), false);
  EXPECT_FALSE(cloud_api::download_file(url_on("cloud.localhost", "/download/p.yaml"), target));
  // The refusal must leave the earlier file alone, so the body may not be written before the
  // status is known.
  EXPECT_EQ(testing::read_file(target), "old contents");
  EXPECT_TRUE(log_.records().empty());

  // A body with a NUL and a byte that is no UTF-8 must be stored exactly. An empty body is a valid
  // success as well and leaves an empty file.
  for (const std::string& body : {std::string("K: \0\xff", 5), std::string()}) {
    service().on("GET", "/download/*", Reply::text(200, body), false);
    EXPECT_TRUE(cloud_api::download_file(url_on("cloud.localhost", "/download/p.yaml"), target));
    EXPECT_EQ(testing::read_file(target), body);
  }
  service().on("GET", "/download/*", Reply::text(200, "x"), false);
  // The directory is not created on the way; its absence surfaces as an exception.
  EXPECT_THROW(cloud_api::download_file(url_on("cloud.localhost", "/download/p.yaml"), dir() / "no/such/dir/f"),
               std::system_error);
}

// A body that cannot be written (a failing device, a disk that fills after
// a few short writes, a full disk that shows at the close, a failed rename
// or creation) is a std::system_error with the failed step's errno and its
// text; the file that was there stays whole, with nothing beside it.
TEST_F(CloudApiTest, ADownloadThatCannotBeWrittenKeepsTheFileBefore) {
  using Op = file_io::FaultInjectingEnv::Op;
  struct Case {
    const char* name;
    Op op;
    // Which call of that kind fails, counted from 1.
    int nth;
    int error;
    std::size_t write_limit;  // bytes a write takes at most; 0: all
  };
  // In the second row a write takes at most 4 bytes and the third one fails, so 8 of the 13 bytes
  // of the body are out when the error comes. The other rows fail at the first call of their kind.
  const Case cases[] = {
      {"write", Op::kWrite, 1, EIO, 0},      {"short_writes_then_full", Op::kWrite, 3, ENOSPC, 4},
      {"close", Op::kClose, 1, ENOSPC, 0},   {"rename", Op::kRename, 1, EXDEV, 0},
      {"creation", Op::kOpen, 1, EMFILE, 0},
  };
  // A folder used by this test alone, so that its listing reveals a leftover temporary file.
  const std::filesystem::path folder = dir() / "unwritable";
  std::filesystem::create_directory(folder);
  const auto target = folder / "p.yaml";
  service().on("GET", "/download/*", Reply::text(200, "K: [1, 2, 3]\n"), false);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::write_file(target, "old contents");
    // New for each case, so its counts start over. It is declared before `scoped` and therefore
    // outlives it, and the injected environment never points at a destroyed object.
    file_io::FaultInjectingEnv faults;
    file_io::ScopedEnv scoped(faults);
    faults.fail(tc.op, tc.nth, tc.error);
    faults.limit_writes(tc.write_limit);
    try {
      cloud_api::download_file(url_on("cloud.localhost", "/download/p.yaml"), target);
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& e) {
      // The original errno must survive the clean-up that follows the failed step.
      EXPECT_EQ(e.code(), std::error_code(tc.error, std::generic_category()));
      const std::string ending = target.string() + ": " + std::strerror(tc.error);
      EXPECT_TRUE(std::string_view(e.what()).ends_with(ending)) << e.what();
    }
    EXPECT_EQ(testing::read_file(target), "old contents");
    // The target is the one name left, so the partly written file was removed.
    EXPECT_EQ(testing::names_in(folder), std::vector<std::string>{"p.yaml"});
  }
}

TEST_F(CloudApiTest, NoIdentityNoClientCertificate) {
  cloud_api::testing::set_identity({}, std::nullopt);
  // The final false lets the service accept the connection without a certificate; the refusal then
  // comes as an ordinary 403 reply.
  service().on("POST", "/api/v1/scanners/*/*/scanned", Reply::text(403, "who are you"), false);
  EXPECT_FALSE(cloud_api::scanned("s", "t"));
  EXPECT_FALSE(only_request().client_cert_presented);
}

TEST_F(CloudApiTest, BaseUrlCanBeSetForTests) {
  // The base URL is process-wide, so it is reset even if the test leaves early.
  struct Reset {
    ~Reset() { cloud_api::testing::set_domain_name(std::nullopt); }
  } reset;
  cloud_api::testing::set_domain_name(url_on("localhost", ""));
  service().on("POST", "/api/v1/scanners/*/*/cancel", Reply::status_only(200));
  EXPECT_TRUE(cloud_api::cancel("s", "t"));
  // The host name in the handshake shows that the replaced URL was really used.
  EXPECT_EQ(only_request().sni, "localhost");
  cloud_api::testing::set_domain_name(std::nullopt);
  EXPECT_EQ(cloud_api::DOMAIN_NAME(), service().base_url());
}

TEST_F(CloudApiTest, ServiceThatStopsAnsweringTimesOut) {
  // The long poll's limit lies clearly below the stall guard's, so the elapsed time tells which of
  // them ended an exchange.
  cloud_api::testing::set_time_limits(cloud_api::testing::TimeLimits{.connect = std::chrono::seconds(5),
                                                                     .long_poll = std::chrono::milliseconds(300),
                                                                     .stall = std::chrono::seconds(1)});
  // A slow answer within the time-out still counts.
  service().on("*", "/api/v1/scanners/*/idle", Reply::json(200, {{"cmd", 1}}).after(std::chrono::milliseconds(100)));
  EXPECT_TRUE(cloud_api::idle("s", "k", "n", "w", std::nullopt).ok);
  service().on("*", "/api/v1/scanners/*/idle", Reply::hang());
  service().on("*", "/api/v1/scanners/*/*/*", Reply::hang());
  // Each long poll ends at its own time-out, well before the stall guard.
  for (const auto& [name, poll] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"idle", [] { cloud_api::idle("s", "k", "n", "w", std::nullopt); }},
           {"wait_start", [] { cloud_api::wait_start("s", "t"); }}}) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(poll(), TimeoutError);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // libcurl's millisecond timers may fire a fraction of a millisecond early.
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    // Below the 1 s of the stall guard, so the poll's own limit must have fired.
    EXPECT_LT(elapsed, std::chrono::milliseconds(900));
  }
  // A report has no time-out of its own; the stall guard ends it.
  EXPECT_THROW(cloud_api::scanned("s", "t"), TimeoutError);
  EXPECT_TRUE(log_.records().empty());
}

// The peak resident size of this process since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:  5124 kB". The text after the six characters of the label goes
    // to stol, which skips the blanks and stops at the unit, giving 5124.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when /proc offers no such line.
  return -1;
}

// Starts the peak over from the present size.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 to clear_refs makes the kernel reset the peak resident size to the current one.
  clear << "5";
  // The stream buffers its output; without the flush the result would be judged before the kernel
  // had seen the write.
  clear.flush();
  return static_cast<bool>(clear);
}

// A reply no larger than its bound, however it comes, and none that holds
// the caller past its time: a flood ends at the body bound with nothing
// kept, a trickle (which the stall guard lets pass) at the time bound.
TEST_F(CloudApiTest, FloodedOrTrickledRepliesEndWithinTheirBounds) {
  // Only the limit for the whole exchange is set, to 2 s, so the trickle cases end quickly.
  cloud_api::testing::set_time_limits(cloud_api::testing::TimeLimits{.exchange = std::chrono::seconds(2)});
  const std::string up = url_on("localhost", "/upload/scan.qmf");
  const std::string down = url_on("localhost", "/download/calib.yaml");
  const auto download_to = dir() / "calib.yaml";
  testing::write_file(download_to, "old contents");
  // 100 MiB, a hundred times the body bound of 1 MiB.
  const Reply flood = Reply::stream(200, 100 * 1024 * 1024);
  // 16 bytes every 100 ms, for 10 s in all.
  const Reply trickle = Reply::stream(200, 0, 100, std::chrono::milliseconds(100));
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Reply reply;
    std::function<void()> call;
    // The two bounds must be told apart: a trickle stays far below the size limit and ends by
    // time, a flood reaches the size limit first.
    bool timed_out;  // else: over the body bound
  };
  const std::vector<Case> cases{
      {"upload_flood", "PUT", "/upload/*", flood, [up] { cloud_api::upload_file(up, dir() / "scan.qmf"); }, false},
      {"upload_trickle", "PUT", "/upload/*", trickle, [up] { cloud_api::upload_file(up, dir() / "scan.qmf"); }, true},
      {"report_trickle", "POST", "/api/v1/scanners/*/*/scanned", trickle, [] { cloud_api::scanned("s", "t"); }, true},
      {"long_poll_flood", "POST", "/api/v1/scanners/*/idle", flood,
       [] { cloud_api::idle("s", "k", "n", "w", std::nullopt); }, false},
      {"download_flood", "GET", "/download/*", flood,
       [down, download_to] { cloud_api::download_file(down, download_to); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    service().on(tc.method, tc.path, tc.reply, false);
    // The peak only ever rises, so without a reset an earlier case could hide the growth of this
    // one.
    ASSERT_TRUE(reset_peak_rss());
    const long peak_before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    try {
      tc.call();
      ADD_FAILURE() << "the exchange succeeded";
    } catch (const TimeoutError& e) {
      EXPECT_TRUE(tc.timed_out) << e.what();
    } catch (const TransportError& e) {
      EXPECT_FALSE(tc.timed_out) << e.what();
      EXPECT_STREQ(e.what(), "the reply body exceeds 1048576 bytes");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (tc.timed_out) {
      // Just under the 2 s limit, which shows that the exchange was not cut short for another
      // reason.
      EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    }
    // The trickle alone would last 10 s, so finishing earlier means the client broke off.
    EXPECT_LT(elapsed, std::chrono::seconds(4));
    // 32 MiB leaves room for buffers and the allocator, yet is far less than the flood would take
    // if it were kept.
    EXPECT_LT(peak_rss_kib() - peak_before, 32 * 1024) << "KiB more at the peak";
  }
  // The aborted download did not touch the file that was there.
  EXPECT_EQ(testing::read_file(download_to), "old contents");
  EXPECT_TRUE(log_.records().empty());
}

// The time bound of an exchange with a request body grows with it: an
// upload may take as long as its file needs at the floor rate.
TEST_F(CloudApiTest, TheTimeBoundGrowsWithTheRequestBody) {
  // 1 s as the base and 1 MiB per second as the floor rate. The 3 MiB file gets 1 + 3 = 4 s,
  // enough for a reply that takes 2 s. The 14 bytes of scan.qmf and the report without a body add
  // next to nothing, so the same reply comes too late for them.
  cloud_api::testing::set_time_limits(
      cloud_api::testing::TimeLimits{.exchange = std::chrono::seconds(1), .send_rate = 1024 * 1024});
  testing::write_file(dir() / "big.qmf", std::string(3 * 1024 * 1024, 'q'));  // 3 s more
  const Reply slow_ok = Reply::status_only(200).after(std::chrono::milliseconds(2000));
  service().on("PUT", "/upload/*", slow_ok, false);
  service().on("POST", "/api/v1/scanners/*/*/scanned", slow_ok);
  EXPECT_TRUE(cloud_api::upload_file(url_on("localhost", "/upload/big.qmf"), dir() / "big.qmf"));
  EXPECT_THROW(cloud_api::upload_file(url_on("localhost", "/upload/scan.qmf"), dir() / "scan.qmf"), TimeoutError);
  EXPECT_THROW(cloud_api::scanned("s", "t"), TimeoutError);
}

// The event base and the main loop log what escapes; none of it may carry
// the API key (or the URL that holds it), the session key or the Wi-Fi pass
// phrase.
TEST_F(CloudApiTest, FailedExchangesNameNoSecret) {
  // Short limits, so that the unanswered long poll below fails after 300 ms.
  cloud_api::testing::set_time_limits(cloud_api::testing::TimeLimits{.connect = std::chrono::seconds(5),
                                                                     .long_poll = std::chrono::milliseconds(300),
                                                                     .stall = std::chrono::seconds(1)});
  const std::string api_key = g_world->settings.feedback_api_key;
  // Runs a call that must fail and searches the message of its exception for each secret.
  auto expect_no_secret = [&](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      for (const std::string& secret :
           {api_key, std::string("apikey"), std::string("session-secret-2"), std::string("wifi-secret-2")}) {
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
      }
    }
  };
  const auto feedback = [] { cloud_api::send_feedback("Zembra Z1", "c", std::nullopt); };
  const auto idle = [] { cloud_api::idle("s", "session-secret-2", "n", "wifi-secret-2", std::nullopt); };
  for (const auto& [kind, reply] : {std::pair{"dropped", Reply::drop()}, std::pair{"garbage", Reply::garbage()}}) {
    SCOPED_TRACE(kind);
    service().on("POST", "/api/v1/feedbacks", reply);
    service().on("POST", "/api/v1/scanners/*/idle", reply);
    expect_no_secret(feedback);
    expect_no_secret(idle);
  }
  service().on("POST", "/api/v1/scanners/*/idle", Reply::hang());
  expect_no_secret(idle);  // the long poll's time-out
  {
    SCOPED_TRACE("closed_before_tls");
    struct Reset {
      ~Reset() { cloud_api::testing::set_domain_name(std::nullopt); }
    } reset;
    // The connection closes before a handshake, a failure in a lower layer than the ones above,
    // whose message could name the URL. The base URL is pointed at this listener for the rest of
    // the block.
    testing::RawListener closed(testing::RawListener::Mode::close_at_once);
    cloud_api::testing::set_domain_name("https://localhost:" + std::to_string(closed.port()));
    expect_no_secret(feedback);
  }
  // The exceptions are the sole report; the log must stay empty in all the cases.
  EXPECT_TRUE(log_.records().empty());
}

}  // namespace
}  // namespace zembra
