/*
 * Checks the control page in two ways: as text rendered straight from a status, and as the answer
 * a client gets from a running portal over TLS. Both compare with one handwritten page whose
 * markers are replaced by the expected texts. The TLS tests choose which serial ports the portal
 * is shown, then check the headers, the toolkit probe that GET / makes, and the log records.
 * Portal state outlives a request, so the order of the requests inside a test matters.
 */
#include "portal/control_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cmath>
#include <ctime>

#include "support/log_capture.h"
#include "unit/portal/portal_test_support.h"

namespace zembra::portal {
namespace {

using testing::parse_response;
using testing::PortalBench;
using testing::PtyToolkit;

using Slots = std::array<std::string, 11>;

// The page as a technician's browser receives it, written out by hand; the
// slots are @1@ to @11@.
std::string expected_page(const Slots& slots) {
  std::string page =
      "<html><body> <h2>Calibration Control Panel</h2>"
      " <form action='/test_sensor' method='post'>Sensor test:"
      " <br> <input type='submit' name='sensor' value='1-1'>"
      " <input type='submit' name='sensor' value='1-2'>"
      " <input type='submit' name='sensor' value='1-3'>"
      " <input type='submit' name='sensor' value='1-4'>"
      " <br> <input type='submit' name='sensor' value='2-1'>"
      " <input type='submit' name='sensor' value='2-2'>"
      " <input type='submit' name='sensor' value='2-3'>"
      " <input type='submit' name='sensor' value='2-4'>"
      " <br> <input type='submit' name='sensor' value='3-1'>"
      " <input type='submit' name='sensor' value='3-2'>"
      " <input type='submit' name='sensor' value='3-3'>"
      " <input type='submit' name='sensor' value='3-4'>"
      " <br> <input type='submit' name='sensor' value='4-1'>"
      " <input type='submit' name='sensor' value='4-2'>"
      " <input type='submit' name='sensor' value='4-3'>"
      " <input type='submit' name='sensor' value='4-4'>"
      " </form> <hr>"
      " <form action='/download_calib_params' method='post'><input type='submit' value='1. "
      "Download calib params' onclick='countDown(30)'> @1@</form>"
      " <form action='/capture_l1' method='post'><input type='submit' value='2. Capture L1' "
      "onclick='countDown(30)'> @2@</form>"
      " <form action='/capture_l2' method='post'><input type='submit' value='3. Capture L2' "
      "onclick='countDown(30)'> @3@</form>"
      " <form action='/capture_ground' method='post'><input type='submit' value='4. Capture "
      "Ground' onclick='countDown(10)'> @4@</form>"
      " <form action='/scanner_calib' method='post'><input type='submit' value='5. Calculate' "
      "onclick='countDown(120)'> @5@</form>"
      " <form action='/capture_ref_spot' method='post'><input type='submit' value='6. Ref depth' "
      "onclick='countDown(60)'> @6@</form>"
      " <hr> <span>For Old Toolkit</span>"
      " <form action='/capture_ir_l1' method='post'><input type='submit' value='2-1. (ON)Capture "
      "IR L1' onclick='countDown(5)'> @7@</form>"
      " <form action='/capture_depth_l1' method='post'><input type='submit' value='2-2. "
      "(OFF)Capture Depth L1' onclick='countDown(30)'> @8@</form>"
      " <form action='/capture_ir_l2' method='post'><input type='submit' value='3-1. (ON)Capture "
      "IR L2' onclick='countDown(5)'> @9@</form>"
      " <form action='/capture_depth_l2' method='post'><input type='submit' value='3-2. "
      "(OFF)Capture Depth L2' onclick='countDown(30)'> @10@</form>"
      " <hr> <progress id='progressbar' value='0' max='100' style='display:none'></progress>"
      " <br>"
      " <form action='/reset' method='post'><input type='submit' value='Reset'></form>"
      " <div>Calib Toolkit: @11@</div>"
      " <script type='text/javascript'>function countDown(time) {"
      " var bar = document.getElementById('progressbar');"
      " bar.value = 0; bar.max = time; bar.style.display = 'block';"
      " setInterval(function() { bar.value = bar.value + 1; }, 1000); }</script>"
      " </body></html>";
  // Markers count from 1, so slots[0] replaces "@1@" and slots[10] replaces "@11@". The closing
  // "@" keeps "@1@" from matching inside "@10@" or "@11@".
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::string marker = fmt::format("@{}@", i + 1);
    std::size_t at = page.find(marker);
    // A marker that is missing from the page makes find() return npos, and replace() then throws
    // std::out_of_range instead of leaving the slot unfilled. The search runs over the partly
    // filled page, so a slot text must not itself contain a later marker such as "@7@".
    page.replace(at, marker.size(), slots[i]);
  }
  return page;
}

// The texts for a default PortalStatus. The order is that of the page, not of the struct:
// download, both captures of level 1, both of level 2, ground, calculation, ref spot, then ir_l1,
// depth_l1, ir_l2 and depth_l2 one by one, and the toolkit device last.
const Slots kStartSlots{"Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
                        "Unknown", "Unknown", "Unknown", "Unknown", "None"};

// A status and the slot texts it must produce; name appears only in the failure trace.
struct PageCase {
  const char* name;
  PortalStatus status;
  Slots slots;
};

// Rendering is tested here without a server, so a failure points at the page text and not at the
// transport.
TEST(ControlPage, FillsTheElevenSlotsFromTheStatus) {
  // Slots 2 and 3 each join two fields and say "OK" only when both the IR and the depth capture of
  // the level are true. In the mixed case ir_l1 is true and depth_l1 false, so slot 2 is "Unknown"
  // while slots 7 and 8 read "OK" and "Unknown". The calculation slot has three forms: "Unknown"
  // when calibrated is not set, "OK" for 0, and "Error: n" for another code of either sign, such
  // as -7 or 3.
  const PageCase cases[] = {
      {"start state", PortalStatus{}, kStartSlots},
      {"mixed fields and a negative calibration error",
       PortalStatus{.download_calib = true,
                    .ir_l1 = true,
                    .depth_l1 = false,
                    .ir_l2 = true,
                    .depth_l2 = true,
                    .ground = false,
                    .calibrated = -7,
                    .ref_spot = true,
                    .toolkit_dev = "/dev/ttyACM0"},
       {"OK", "Unknown", "OK", "Unknown", "Error: -7", "OK", "OK", "Unknown", "OK", "OK", "/dev/ttyACM0"}},
      {"depth without IR, a positive error code",
       PortalStatus{.ir_l1 = false,
                    .depth_l1 = true,
                    .ir_l2 = false,
                    .depth_l2 = true,
                    .calibrated = 3,
                    .ref_spot = false,
                    .toolkit_dev = std::nullopt},
       {"Unknown", "Unknown", "Unknown", "Unknown", "Error: 3", "Unknown", "Unknown", "OK", "Unknown", "OK", "None"}},
      {"every step done",
       PortalStatus{true, true, true, true, true, true, 0, true, "/dev/ttyUSB1"},
       {"OK", "OK", "OK", "OK", "OK", "OK", "OK", "OK", "OK", "OK", "/dev/ttyUSB1"}},
      {"markup in a device name is shown, not obeyed",
       PortalStatus{.toolkit_dev = "/dev/by-id/<b>x</b>&'\""},
       {"Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
        "/dev/by-id/&lt;b&gt;x&lt;/b&gt;&amp;&#39;&quot;"}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = render_control_page(c.status);
    EXPECT_EQ(page, expected_page(c.slots));
    // The page is a single line. The handwritten copy has no line breaks either, but this check
    // names the rule directly when it is broken.
    EXPECT_EQ(page.find('\n'), std::string::npos);
  }
}

// Pins the order and number of the headers as well as their values, so adding a header to the page
// answer means changing this test.
TEST(ControlPageOverTls, RootAnswersWithThePageAndItsLength) {
  PortalBench bench;
  testing::ClientResult result = bench.get("/");
  ASSERT_TRUE(result.closed);
  testing::Response r = parse_response(result.response);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  // Must be an ASSERT, because the checks below index the headers up to 3.
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0].first, "Server");
  EXPECT_EQ(r.headers[1].first, "Date");
  // An IMF-fixdate within a minute of now.
  std::tm tm{};
  // strptime() returns null on a mismatch and otherwise points behind the last character it used,
  // so the end must be the terminator for the whole value to have matched.
  const char* end = ::strptime(r.headers[1].second.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The length is checked too because strptime() is lenient, for instance about a day without its
  // leading zero. The fixed form, as in "Sun, 06 Nov 1994 08:49:37 GMT", has 29 characters.
  ASSERT_TRUE(end && *end == '\0' && r.headers[1].second.size() == 29) << r.headers[1].second;
  // timegm() reads the fields as UTC, which is what the GMT suffix says. mktime() would apply the
  // local time zone and fail on machines that are not set to UTC.
  EXPECT_LT(std::abs(std::difftime(::timegm(&tm), std::time(nullptr))), 60.0);
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Content-type", "text/html"}));
  EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"Content-Length", std::to_string(r.body.size())}));
  EXPECT_EQ(r.body, expected_page(kStartSlots));
  // Serving the page once lists the serial ports once; no listing happens at start-up or a second
  // time during the request.
  EXPECT_EQ(bench.ports->listings(), 1);
}

// The device found by the probe is stored in the status and rendered within the same request, so
// one GET is enough to see it.
TEST(ControlPageOverTls, ProbedToolkitShowsInTheLastSlot) {
  PortalBench bench;
  // This toolkit answers only the byte "L", and with "l". That is all a probe needs to recognise
  // it.
  PtyToolkit toolkit({{'L', "l"}});
  // A long by-id style name that leads to the toolkit.
  std::filesystem::path link = bench.dir / ("usb-Arduino_LLC_Arduino_Uno_" + std::string(180, '7') + "-if00");
  std::filesystem::create_symlink(toolkit.device(), link);
  // The link comes second, behind a port with another description, so the probe has to choose and
  // cannot simply take the first entry.
  bench.ports->set_ports({{"/dev/ttyS0", "Physical Port"}, {link.string(), "Arduino Uno"}});

  testing::Response r = parse_response(bench.get("/").response);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  Slots slots = kStartSlots;
  // Index 10 is the slot of marker "@11@". The expected text is the link as it was listed, not the
  // terminal device it resolves to.
  slots[10] = link.string();
  EXPECT_EQ(r.body, expected_page(slots));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(toolkit.received(), "L");  // the probe leaves the light off
  // Only the link was opened: the "Physical Port" entry was passed over by its description,
  // without touching the device.
  EXPECT_EQ(bench.ports->opened(), std::vector<std::string>{link.string()});

  // The next probe finds nothing and says so.
  bench.ports->set_ports({});
  // A probe that finds nothing replaces the stored device, so the slot goes back to "None" instead
  // of showing a toolkit that has gone.
  EXPECT_EQ(parse_response(bench.get("/").response).body, expected_page(kStartSlots));
}

// The request target is compared as a whole, so a query string, a doubled slash or a longer name
// does not reach the page.
TEST(ControlPageOverTls, OtherPathsGetABare404WithoutAProbe) {
  PortalBench bench;
  for (const char* path : {"/?probe=1", "//", "/index.html", "/control"}) {
    SCOPED_TRACE(path);
    testing::ClientResult result = bench.get(path);
    ASSERT_TRUE(result.closed);
    testing::Response r = parse_response(result.response);
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
    // Two headers only: this answer carries neither a Content-type nor a Content-Length, and its
    // end is marked by the closed connection.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "Server");
    EXPECT_EQ(r.headers[1].first, "Date");
    EXPECT_EQ(r.body, "");
  }
  // The counter covers the whole loop, so none of the four requests led to a look at the serial
  // ports.
  EXPECT_EQ(bench.ports->listings(), 0);
}

// Each request logs its method and path first, then one line for each part of the client
// certificate's subject, in the order of the certificate.
TEST(ControlPageOverTls, LogsThePathThenTheFirstAttributeOfEachSubjectName) {
  PortalBench bench;
  // The last attribute has an object identifier without a known name, so the log shows its dotted
  // number in place of a name. "Zürich" checks that text beyond ASCII is logged unchanged.
  testing::Identity client = bench.ca.issue_client(
      {{"C", "CH"}, {"L", "Zürich"}, {"O", "ORVO Studio"}, {"CN", "bench-7"}, {"1.3.6.1.4.1.55555.1", "custom"}});
  const std::vector<std::string> subject_lines{
      "INFO countryName: CH",     "INFO localityName: Zürich",        "INFO organizationName: ORVO Studio",
      "INFO commonName: bench-7", "INFO 1.3.6.1.4.1.55555.1: custom",
  };
  struct Case {
    std::string request;
    std::string first_line;
    std::string status_line;
  };
  // The path is logged as it was received: the query stays and "%2F" is not decoded. The lines are
  // the same whether the answer is 200 or 404, and whether the method is GET or POST.
  const Case cases[] = {
      {testing::get_request("/missing?x=%2F"), "INFO CalibServer get GET request, path: /missing?x=%2F",
       "HTTP/1.0 404 Not Found"},
      {testing::get_request("/"), "INFO CalibServer get GET request, path: /", "HTTP/1.0 200 OK"},
      {"POST /reset/ HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "INFO CalibServer get POST request, path: /reset/",
       "HTTP/1.0 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    // A new capture for each case keeps the records of earlier requests out of the comparison.
    testing::LogCapture logs;
    testing::ClientResult result = testing::tls_request(bench.port(), client, c.request);
    EXPECT_EQ(parse_response(result.response).status_line, c.status_line);
    std::vector<std::string> expected{c.first_line};
    expected.insert(expected.end(), subject_lines.begin(), subject_lines.end());
    // The complete list is compared, so the probe made by GET / must not add a record of its own
    // here.
    EXPECT_EQ(logs.lines(), expected);
  }
}

TEST(ControlPageOverTls, MultiValuedNameLogsItsFirstAttributeOnly) {
  // A second calibration CA, made with the openssl command line, whose client
  // has the multi-valued name CN=bench+OU=bench; the portal's CA file holds
  // both CAs.
  PortalBench bench(testing::quick_limits(), /*start=*/false);
  auto at = [&](const char* name) { return (bench.dir / name).string(); };
  ASSERT_EQ(testing::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca2.key"),
                                  "-out", at("ca2.crt"), "-subj", "/CN=Second Calibration CA", "-days", "2"}),
            0);
  // Without -multivalue-rdn, openssl versions that still need the option would take
  // "bench+OU=bench" as the plain text of CN. With it, CN and OU form one part of the name with
  // two attributes.
  ASSERT_EQ(
      testing::run_command({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", at("multi.key"),
                            "-out", at("multi.csr"), "-multivalue-rdn", "-subj", "/O=ORVO Studio/CN=bench+OU=bench"}),
      0);
  ASSERT_EQ(testing::run_command({"openssl", "x509", "-req", "-in", at("multi.csr"), "-CA", at("ca2.crt"), "-CAkey",
                                  at("ca2.key"), "-set_serial", "77", "-days", "1", "-out", at("multi.crt")}),
            0);
  // Both certificates go into one PEM file, and this has to happen before the portal below is
  // constructed with that path.
  testing::write_file(bench.ca_file, bench.ca.cert_pem() + testing::read_file(at("ca2.crt")));
  bench.portal = std::make_unique<CalibPortal>(
      0, bench.ca_file.string(), PortalOptions{.serial_ports = bench.ports, .limits = testing::quick_limits()});
  bench.portal->start();

  // Capturing starts after the portal has started, so only the records of the request are
  // compared.
  testing::LogCapture logs;
  testing::Identity multi{testing::read_file(at("multi.crt")), testing::read_file(at("multi.key")), "77"};
  testing::ClientResult result = testing::tls_request(bench.port(), multi, testing::get_request("/x"));
  EXPECT_EQ(parse_response(result.response).status_line, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO CalibServer get GET request, path: /x",
                                                    "INFO organizationName: ORVO Studio", "INFO commonName: bench"}));
  // The first CA's clients are still admitted.
  EXPECT_EQ(parse_response(bench.get("/x").response).status_line, "HTTP/1.0 404 Not Found");
}

// A port that matches but cannot be opened is an error, unlike finding no port: the client gets no
// answer, yet the portal goes on serving.
TEST(ControlPageOverTls, FailedProbeEndsTheRequestOnlyAndKeepsTheToolkitDevice) {
  PortalBench bench;
  PtyToolkit toolkit({{'L', "l"}});
  bench.ports->set_ports({{toolkit.device(), "arduino"}});
  // This first request stores the toolkit device, which the failed probe later must leave in
  // place.
  ASSERT_EQ(parse_response(bench.get("/").response).status_line, "HTTP/1.0 200 OK");

  // The missing device stands before the working toolkit, so the probe fails on it and never
  // reaches the second entry.
  bench.ports->set_ports({{"/dev/zembra-test-gone", "arduino"}, {toolkit.device(), "arduino"}});
  testing::LogCapture logs;
  testing::ClientResult failed = bench.get("/");
  EXPECT_TRUE(failed.handshake_ok);
  EXPECT_TRUE(failed.closed);
  // The TLS handshake succeeds and the connection is closed without a byte of HTTP: there is no
  // error status for the client to read.
  EXPECT_EQ(failed.response, "");
  std::vector<std::string> errors = logs.messages("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("cannot open /dev/zembra-test-gone"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("zembra::portal::SerialError"), std::string::npos) << errors[1];
  // Reading the records synchronises with the serving thread's logging,
  // which came after the last write of the status.
  EXPECT_EQ(bench.portal->status.toolkit_dev, toolkit.device());

  // With no ports listed the probe succeeds again with no toolkit, which shows that the serving
  // thread survived the error.
  bench.ports->set_ports({});
  EXPECT_EQ(parse_response(bench.get("/").response).status_line, "HTTP/1.0 200 OK");
}

}  // namespace
}  // namespace zembra::portal
