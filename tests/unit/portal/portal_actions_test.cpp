// The POST actions over real TLS connections, with the simulated scanner and
// its fault plan, and a toolkit at the far end of a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "portal/calib_portal.h"
#include "sim/fault_plan.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "unit/portal/action_bench.h"

namespace zembra::portal {
namespace {

using namespace std::chrono_literals;
using device::Fault;
using device::FaultPlan;
using testing::ActionBench;
using testing::Answers;
using testing::ClientResult;
using testing::expect_no_answer;
using testing::expect_page;
using testing::journal;
using testing::Journal;
using testing::kToolkit;
using testing::kUrlEncoded;
using testing::parse_response;
using testing::post_request;

// Expected pages come from the portal's own renderer here. These tests are about the status an
// action leaves behind; the page text is checked against a handwritten copy in the control page
// tests.
std::string page(const PortalStatus& status) { return render_control_page(status); }

// Action paths must match exactly, including case, a trailing slash, an empty query and an
// undecoded escape. "/" is unknown too, since the page is served for GET only.
TEST(PortalActions, UnknownPathsGetABare404AfterTheirLogLinesAndTouchNothing) {
  ActionBench b;
  // One field is set first, so that an unwanted reset of the status would show in the final page.
  PortalStatus expected;
  expected.ir_l1 = true;
  expect_page(b.post("/capture_ir_l1"), expected);
  // Drops the entries of the capture above; the empty journal checked at the end then covers the
  // rejected requests alone.
  FaultPlan::instance().clear_journal();

  for (const std::string path :
       {"/", "/reset/", "/reset?x=1", "/RESET", "/capture_l1/", "/test_sensor?", "/scanner_calib%20"}) {
    SCOPED_TRACE(path);
    testing::LogCapture logs;
    ClientResult result = b.send(post_request(path, "sensor=1-1", kUrlEncoded));
    ASSERT_TRUE(result.closed);
    testing::Response r = parse_response(result.response);
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "Server");
    EXPECT_EQ(r.headers[1].first, "Date");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(logs.lines(), (Journal{"INFO CalibServer get POST request, path: " + path,
                                     "INFO organizationName: ORVO Studio", "INFO commonName: bench technician"}));
  }
  EXPECT_EQ(journal(), Journal{});
  // Fetching the page is how a test looks at the status from outside. The false argument makes
  // this a probe without a toolkit, which fits expected, where no device is set.
  EXPECT_EQ(b.probe(false), page(expected));
}

// The order matters twice: the light is switched and given 500 ms to settle before the scanner is
// taken, and the scanner is released before the light is switched again. Each image therefore has
// its own init and uninit pair.
TEST(PortalActions, CompleteCaptureL1WaitsForTheLightAndReleasesTheScannerWhileSwitching) {
  ActionBench b;
  // The capture uses the device stored by the last probe, so a probe has to come first.
  b.probe(true);
  // Turns on actual waiting, so that the elapsed time can be checked as well as the journal
  // entries.
  b.real_waits = true;
  // The steady clock is not moved by changes of the system time, which could otherwise spoil the
  // measurement.
  auto started = std::chrono::steady_clock::now();
  ClientResult result = b.post("/capture_l1");
  auto took = std::chrono::steady_clock::now() - started;

  PortalStatus expected{.ir_l1 = true, .depth_l1 = true, .toolkit_dev = b.toolkit.device()};
  expect_page(result, expected);
  EXPECT_EQ(journal(), (Journal{"toolkit.write(H)", "portal.sleep(500)", "utils.init_scanner()",
                                "scanner.captureForCalibration(1, 1)", "utils.uninit_scanner()", "toolkit.write(L)",
                                "portal.sleep(500)", "utils.init_scanner()", "scanner.captureForCalibration(1, 0)",
                                "utils.uninit_scanner()"}));
  // Two waits of 500 ms give a lower bound of 1000 ms. There is no upper bound, as a busy machine
  // may take longer.
  EXPECT_GE(took, 1000ms);
  EXPECT_EQ(b.toolkit.received(), "LHL");  // probe, on, off
}

// One run of a complete capture: how the toolkit and scanner behave, and what the journal, the
// log, the status and the toolkit's input must then hold.
struct SequenceCase {
  const char* name;
  std::string path;
  int level;
  bool toolkit_found;
  Answers answers;  // of the toolkit once found
  // Makes the first capture return false, which is a result and not an error.
  bool ir_capture_fails;
  Journal journal;
  std::vector<std::string> warnings;  // "<dev>" stands for the toolkit's device
  // The expected ir and depth fields of the level under test; the other level is expected to stay
  // false.
  bool ir;
  bool depth;
  std::string toolkit_bytes;  // after the probe
};

// A switch that is not acknowledged ends the sequence with a warning, but the client still gets
// the page. A capture that returns false does not stop it: the light is still switched and the
// depth image taken.
TEST(PortalActions, CaptureSequenceStopsOnlyAtASwitchTheToolkitDoesNotAcknowledge) {
  // The full course for level 1, where the first argument is the level and the second is 1 for IR
  // and 0 for depth.
  const Journal full1{"toolkit.write(H)",
                      "portal.sleep(500)",
                      "utils.init_scanner()",
                      "scanner.captureForCalibration(1, 1)",
                      "utils.uninit_scanner()",
                      "toolkit.write(L)",
                      "portal.sleep(500)",
                      "utils.init_scanner()",
                      "scanner.captureForCalibration(1, 0)",
                      "utils.uninit_scanner()"};
  // How far a run gets decides the fields. Without "h" no image is taken and both fields end
  // false. Without "l" the IR image already counts, so ir is true and depth false. In the last
  // case only the IR capture fails, so ir is false and depth true after the full journal.
  const SequenceCase cases[] = {
      {"no toolkit since the last probe",
       "/capture_l1",
       1,
       false,
       kToolkit,
       false,
       {},
       {"Failed to find toolkit dev"},
       false,
       false,
       ""},
      {"toolkit does not answer h",
       "/capture_l1",
       1,
       true,
       {{'L', "l"}, {'H', "x"}},
       false,
       {"toolkit.write(H)"},
       {"Failed to turn on ir, toolkit dev: <dev>"},
       false,
       false,
       "H"},
      {"toolkit acknowledges on but not off",
       "/capture_l2",
       2,
       true,
       {{'L', "H"}, {'H', "h"}},
       false,
       {"toolkit.write(H)", "portal.sleep(500)", "utils.init_scanner()", "scanner.captureForCalibration(2, 1)",
        "utils.uninit_scanner()", "toolkit.write(L)"},
       {"Failed to turn off ir, toolkit dev: <dev>"},
       true,
       false,
       "HL"},
      {"IR capture gives false", "/capture_l1", 1, true, kToolkit, true, full1, {}, false, true, "HL"},
  };
  ActionBench b;
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe needs proper answers, or it would not find the toolkit. The answers of the case
    // are put in place only after it.
    b.toolkit.set_answers(kToolkit);
    b.probe(c.toolkit_found);
    b.toolkit.set_answers(c.answers);
    const std::string level = std::to_string(c.level);
    // Both fields of the level start true, so that clearing them shows.
    b.post("/reset");
    b.post("/capture_ir_l" + level);
    b.post("/capture_depth_l" + level);
    FaultPlan::instance().clear_journal();
    // Set only after the preparing captures; set earlier, the single failure would be used up by
    // one of them.
    if (c.ir_capture_fails) FaultPlan::instance().set("scanner.captureForCalibration", Fault::fail(1));
    // The bench is shared by all cases and the received bytes add up, so only what follows this
    // position belongs to the case.
    std::size_t toolkit_before = b.toolkit.received().size();
    std::size_t opened_before = b.bench().ports->opened().size();
    const std::string dev = c.toolkit_found ? b.toolkit.device() : "";

    testing::LogCapture logs;
    ClientResult result = b.post(c.path);

    PortalStatus expected;
    // Without a toolkit the device stays unset and the page shows "None", the same as after a
    // probe that found nothing.
    if (c.toolkit_found) expected.toolkit_dev = dev;
    (c.level == 1 ? expected.ir_l1 : expected.ir_l2) = c.ir;
    (c.level == 1 ? expected.depth_l1 : expected.depth_l2) = c.depth;
    expect_page(result, expected);
    EXPECT_EQ(journal(), c.journal);
    std::vector<std::string> warnings;
    // Taken by value because the placeholder is replaced in place and the cases are const. The 5
    // is the length of "<dev>".
    for (std::string w : c.warnings) {
      if (auto at = w.find("<dev>"); at != std::string::npos) w.replace(at, 5, dev);
      warnings.push_back(w);
    }
    EXPECT_EQ(logs.messages("WARNING"), warnings);
    EXPECT_EQ(b.toolkit.received().substr(toolkit_before), c.toolkit_bytes);
    if (!c.toolkit_found) {
      // With no device stored, the action gives up at once and does not look for a toolkit by
      // opening ports.
      EXPECT_EQ(b.bench().ports->opened().size(), opened_before);
    }
  }
}

// These actions leave the light to the technician, so they must work with no toolkit connected and
// must not wait or write to one.
TEST(PortalActions, SingleCapturesAndGroundTakeOneImageInAScannerStepWithoutTheToolkit) {
  struct Case {
    const char* path;
    const char* call;
    const char* journal_entry;
    // A pointer to member lets one loop set the field that belongs to each path, through
    // expected.*c.field.
    bool PortalStatus::*field;
  };
  const Case cases[] = {
      {"/capture_ir_l1", "scanner.captureForCalibration", "scanner.captureForCalibration(1, 1)", &PortalStatus::ir_l1},
      {"/capture_depth_l1", "scanner.captureForCalibration", "scanner.captureForCalibration(1, 0)",
       &PortalStatus::depth_l1},
      {"/capture_ir_l2", "scanner.captureForCalibration", "scanner.captureForCalibration(2, 1)", &PortalStatus::ir_l2},
      {"/capture_depth_l2", "scanner.captureForCalibration", "scanner.captureForCalibration(2, 0)",
       &PortalStatus::depth_l2},
      {"/capture_ground", "scanner.captureGroundForCalibration", "scanner.captureGroundForCalibration()",
       &PortalStatus::ground},
  };
  // The cases share one status. Each ends with its field false again, so expected never carries a
  // true field into the next case.
  ActionBench b;  // no probe: toolkit_dev is none
  PortalStatus expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The same three entries are expected for success and for failure: the scanner is released
    // even when the capture returns false.
    const Journal step{"utils.init_scanner()", c.journal_entry, "utils.uninit_scanner()"};
    FaultPlan::instance().clear_journal();
    expected.*c.field = true;
    expect_page(b.post(c.path), expected);
    EXPECT_EQ(journal(), step);

    FaultPlan::instance().clear_journal();
    // The second run starts with the field true, so the page shows that a failed capture
    // overwrites an earlier success.
    FaultPlan::instance().set(c.call, Fault::fail(1));
    expected.*c.field = false;
    expect_page(b.post(c.path), expected);
    EXPECT_EQ(journal(), step);
  }
  EXPECT_EQ(b.bench().ports->opened(), std::vector<std::string>{});
  EXPECT_EQ(b.toolkit.received(), "");
}

// The depth capture runs only if the spot capture returned true, and ref_spot is true only if both
// did.
TEST(PortalActions, RefSpotDepthFollowsOnlyASuccessfulRefSpotCapture) {
  struct Case {
    const char* name;
    std::optional<const char*> failing;
    Journal journal;
    bool ref_spot;
  };
  const Journal both{"utils.init_scanner()", "scanner.captureRefSpot()", "scanner.captureRefSpotDepth(1)",
                     "utils.uninit_scanner()"};
  // The order is deliberate: each failing case follows a successful one, so ref_spot has to change
  // from true to false. When the spot fails, the journal has no depth entry but still the release.
  const Case cases[] = {
      {"both succeed", std::nullopt, both, true},
      {"ref spot fails",
       "scanner.captureRefSpot",
       {"utils.init_scanner()", "scanner.captureRefSpot()", "utils.uninit_scanner()"},
       false},
      {"both succeed again", std::nullopt, both, true},
      {"depth fails", "scanner.captureRefSpotDepth", both, false},
  };
  ActionBench b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan::instance().clear_journal();
    // The fault applies to one call, so the next case starts without it.
    if (c.failing) FaultPlan::instance().set(*c.failing, Fault::fail(1));
    expect_page(b.post("/capture_ref_spot"), PortalStatus{.ref_spot = c.ref_spot});
    EXPECT_EQ(journal(), c.journal);
  }
}

// A request to the sensor test, the scanner calls it must cause and the one record it must log. An
// empty journal means that no sensor was tested.
struct SensorCase {
  const char* name;
  std::string request;
  Journal journal;
  std::string line;  // "LEVEL message" after the request's log lines
};

// post_request() takes whole header lines, so the line break is added here.
std::string sensor_post(const std::string& body, const std::string& content_type) {
  return post_request("/test_sensor", body, "Content-Type: " + content_type + "\r\n");
}

// Builds a body by hand with text before the first delimiter and after the closing one, both of
// which the decoder must skip. For boundary "b" and the field sensor=4-4 the part starts with
// "--b", holds the value after a blank line, and the body closes with "--b--".
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body = "preamble to be ignored\r\n";
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  return body + "--" + boundary + "--\r\nepilogue";
}

// Label "r-c" maps to the number (r - 1) * 4 + (c - 1): "2-3" gives 4 + 2 = 6, "3-4" gives 11 and
// "4-4" gives 15. Whatever the outcome, the client gets the page with an unchanged status.
TEST(PortalActions, SensorTestReadsTheFirstSensorValueAndRunsNoScannerStep) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::string wrong = "WARNING Wrong sensor number for testing: ";
  const std::string missing = "WARNING Missing sensor number for testing";
  // "Wrong" means that a sensor field came with a value that is no label, even an empty one;
  // "missing" means that no such field was read. An unsupported content type counts as missing,
  // and so does a known type in capitals, because types are compared with their case. A decoded
  // "+" is a blank, so "1-1 " matches no label. Control characters are logged escaped, which keeps
  // the text on one line.
  const SensorCase cases[] = {
      {"button 2-3", sensor_post("sensor=2-3", urlencoded), {"scanner.testSensor(6)"}, "INFO Test sensor 2-3"},
      {"with a charset",
       sensor_post("sensor=1-1", urlencoded + "; charset=UTF-8"),
       {"scanner.testSensor(0)"},
       "INFO Test sensor 1-1"},
      {"percent escapes",
       sensor_post("other=x&sensor=%33-%34", urlencoded),
       {"scanner.testSensor(11)"},
       "INFO Test sensor 3-4"},
      {"two values",
       sensor_post("sensor=1-2&sensor=3-3", urlencoded),
       {"scanner.testSensor(1)"},
       "INFO Test sensor 1-2"},
      {"multipart 4-4",
       sensor_post(multipart("b0UnD", {{"sensor", "4-4"}}), "multipart/form-data; boundary=b0UnD"),
       {"scanner.testSensor(15)"},
       "INFO Test sensor 4-4"},
      {"multipart, quoted boundary, two values",
       sensor_post(multipart("x y", {{"note", "a"}, {"sensor", "4-1"}, {"sensor", "1-4"}}),
                   "multipart/form-data; BOUNDARY=\"x y\""),
       {"scanner.testSensor(12)"},
       "INFO Test sensor 4-1"},
      {"empty value", sensor_post("sensor=", urlencoded), {}, wrong},
      {"no equals sign", sensor_post("sensor&x=1", urlencoded), {}, wrong},
      {"multipart empty value",
       sensor_post(multipart("b", {{"sensor", ""}}), "multipart/form-data; boundary=b"),
       {},
       wrong},
      {"no such sensor", sensor_post("sensor=5-1", urlencoded), {}, wrong + "5-1"},
      {"label with a blank", sensor_post("sensor=1-1+", urlencoded), {}, wrong + "1-1 "},
      {"line break cannot forge a record", sensor_post("sensor=%0AERROR+x", urlencoded), {}, wrong + "\\x0aERROR x"},
      {"no sensor field", sensor_post("other=1-1", urlencoded), {}, missing},
      {"capitalised type", sensor_post("sensor=1-1", "Application/X-WWW-Form-Urlencoded"), {}, missing},
      {"text/plain", sensor_post("sensor=1-1", "text/plain"), {}, missing},
  };
  ActionBench b;
  PortalStatus expected{.ground = true};
  // A scanner step has to run first, since the sensor test takes no step itself and needs the
  // scanner object that a step publishes. It also gives the status a true field that must survive.
  expect_page(b.post("/capture_ground"), expected);
  for (const SensorCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan::instance().clear_journal();
    testing::LogCapture logs;
    expect_page(b.send(c.request), expected);
    EXPECT_EQ(journal(), c.journal);
    Journal lines = logs.lines();
    // The path line, two subject lines and the line of the action. An ASSERT guards the index 3
    // below.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "INFO CalibServer get POST request, path: /test_sensor");
    EXPECT_EQ(lines[3], c.line);
  }
}

// The forms as curl encodes them, the way a browser posts the page's buttons.
TEST(PortalActions, SensorTestFormsOfARealClientAreDecoded) {
  // The other tests write their bodies by hand; here another program picks the boundary and the
  // headers, which checks the decoders against independent input.
  struct Case {
    const char* name;
    std::vector<std::string> form_args;
    Journal journal;
  };
  const Case cases[] = {
      {"URL-encoded", {"--data", "sensor=2-3"}, {"scanner.testSensor(6)"}},
      {"multipart", {"-F", "note=first", "-F", "sensor=4-4"}, {"scanner.testSensor(15)"}},
  };
  ActionBench b;
  PortalStatus expected{.ground = true};  // and the scanner object published
  expect_page(b.post("/capture_ground"), expected);
  // curl reads the client certificate and key from files, while the bench holds them as text.
  testing::write_file(b.dir() / "client.crt", b.bench().client.cert_pem);
  testing::write_file(b.dir() / "client.key", b.bench().client.key_pem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan::instance().clear_journal();
    // "-k" accepts the portal's certificate without verifying it, "-0" asks for HTTP/1.0, and
    // "--max-time" stops a hanging request after 10 seconds so that the test fails instead of
    // blocking.
    std::vector<std::string> curl{"curl",   "-sS",
                                  "-k",     "--max-time",
                                  "10",     "-0",
                                  "--cert", (b.dir() / "client.crt").string(),
                                  "--key",  (b.dir() / "client.key").string(),
                                  "-o",     (b.dir() / "body").string()};
    curl.insert(curl.end(), c.form_args.begin(), c.form_args.end());
    curl.push_back("https://127.0.0.1:" + std::to_string(b.bench().port()) + "/test_sensor");
    std::filesystem::path out = b.dir() / "curl.out";
    // What curl printed is kept in a file and shown if it fails, as the exit code alone says
    // little.
    ASSERT_EQ(testing::run_command(curl, &out), 0) << testing::read_file(out);
    EXPECT_EQ(testing::read_file(b.dir() / "body"), page(expected));
    EXPECT_EQ(journal(), c.journal);
  }
}

// Two kinds of failure are told apart. A bad or too large Content-Length is refused with a status
// line, while a form that cannot be decoded ends the request without an answer.
TEST(PortalActions, UnreadableSensorTestFormsEndTheRequestAndTheNextClientIsServed) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // the frame's status line, or empty for none
  };
  const std::string head = "POST /test_sensor HTTP/1.0\r\n";
  // A request with no Content-Type at all ends without an answer, unlike one with an unsupported
  // type, which gets the page and a warning. URL-encoded forms need a Content-Length; a chunked
  // body does not replace it.
  const Case cases[] = {
      {"no content type", head + "Content-Length: 10\r\n\r\nsensor=1-1", ""},
      {"URL-encoded without content-length", head + kUrlEncoded + "\r\nsensor=1-1", ""},
      {"URL-encoded in chunks, no content-length",
       head + kUrlEncoded + "Transfer-Encoding: chunked\r\n\r\na\r\nsensor=1-1\r\n0\r\n\r\n", ""},
      {"negative content-length", head + kUrlEncoded + "Content-Length: -1\r\n\r\nsensor=1-1",
       "HTTP/1.0 400 Bad Request"},
      {"content-length not a number", head + kUrlEncoded + "Content-Length: ten\r\n\r\nsensor=1-1",
       "HTTP/1.0 400 Bad Request"},
      {"body over the limit", head + kUrlEncoded + "Content-Length: 70000\r\n\r\nsensor=1-1",
       "HTTP/1.0 413 Payload Too Large"},
      {"multipart without boundary", sensor_post(multipart("b", {{"sensor", "1-1"}}), "multipart/form-data"), ""},
      {"multipart with an empty boundary",
       sensor_post(multipart("b", {{"sensor", "1-1"}}), "multipart/form-data; boundary=\"\""), ""},
      {"multipart without closing boundary",
       sensor_post("--b\r\nContent-Disposition: form-data; name=\"sensor\"\r\n\r\n1-1\r\n",
                   "multipart/form-data; boundary=b"),
       ""},
  };
  ActionBench b;
  PortalStatus expected{.ground = true};
  expect_page(b.post("/capture_ground"), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan::instance().clear_journal();
    ClientResult result = b.send(c.request);
    if (c.answer.empty()) {
      expect_no_answer(result);
    } else {
      ASSERT_TRUE(result.closed);
      EXPECT_EQ(parse_response(result.response).status_line, c.answer);
    }
    // No sensor may be tested on the basis of a form that was not read completely.
    EXPECT_EQ(journal(), Journal{});
    // Serves as the next client and shows that ground, set before the loop, is still true.
    EXPECT_EQ(b.probe(false), page(expected));
  }
}

// Cleanup runs from the inside out: the scanner is released, then the light is switched off, and
// the error ends the request. No page is sent, but fields cleared at the start of the action stay
// cleared.
TEST(PortalActions, ErrorInsideAStepEndsTheRequestAfterReleasingTheScannerAndTheLight) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<const char*, Fault>> faults;
    bool unpublish_scanner;
    Journal journal;
    std::string toolkit_bytes;
    std::string error;    // in the first ERROR record
    std::string warning;  // empty: none
  };
  // In the first case the final "L" has no 500 ms wait behind it and no depth capture follows, as
  // it only puts the light out. If the release fails as well, the capture's error stays the one
  // reported as ERROR and the second becomes a warning. The last case expects a release even
  // though the init call was set to fail.
  const Case cases[] = {
      {"IR capture raises with the light on",
       "/capture_l1",
       {{"scanner.captureForCalibration", Fault::raise("sensor 3 stopped")}},
       false,
       {"toolkit.write(H)", "portal.sleep(500)", "utils.init_scanner()", "scanner.captureForCalibration(1, 1)",
        "utils.uninit_scanner()", "toolkit.write(L)"},
       "HL",
       "sensor 3 stopped",
       ""},
      {"ground capture raises",
       "/capture_ground",
       {{"scanner.captureGroundForCalibration", Fault::raise("ground broke")}},
       false,
       {"utils.init_scanner()", "scanner.captureGroundForCalibration()", "utils.uninit_scanner()"},
       "",
       "ground broke",
       ""},
      {"release fails too: the first error ends the request",
       "/capture_depth_l2",
       {{"scanner.captureForCalibration", Fault::raise("depth broke")},
        {"utils.uninit_scanner", Fault::raise("release broke")}},
       false,
       {"utils.init_scanner()", "scanner.captureForCalibration(2, 0)", "utils.uninit_scanner()"},
       "",
       "depth broke",
       "Failed to release the scanner after an error: release broke"},
      {"no scanner published",
       "/capture_ir_l2",
       {{"utils.init_scanner", Fault::fail()}},
       true,
       {"utils.init_scanner()", "utils.uninit_scanner()"},
       "",
       "no scanner",
       ""},
  };
  ActionBench b;
  b.probe(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every capture field true first, so that the cleared ones show.
    FaultPlan::instance().clear();
    for (const char* path :
         {"/capture_ir_l1", "/capture_depth_l1", "/capture_ir_l2", "/capture_depth_l2", "/capture_ground"}) {
      b.post(path);
    }
    FaultPlan::instance().clear_journal();
    // Faults are set after those captures, so that they strike the action under test.
    for (const auto& [call, fault] : c.faults) FaultPlan::instance().set(call, fault);
    // Drops the published scanner object. With the init call failing too, nothing publishes a new
    // one and the action ends with "no scanner".
    if (c.unpublish_scanner) shared_state::reset_for_testing();
    std::size_t toolkit_before = b.toolkit.received().size();

    testing::LogCapture logs;
    expect_no_answer(b.post(c.path));
    EXPECT_EQ(journal(), c.journal);
    EXPECT_EQ(b.toolkit.received().substr(toolkit_before), c.toolkit_bytes);
    std::vector<std::string> errors = logs.messages("ERROR");
    // Stops here when nothing was logged, since the next check reads errors[0].
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_EQ(logs.messages("WARNING"), c.warning.empty() ? Journal{} : Journal{c.warning});

    // The status keeps the action's cleared fields; the next client is served.
    FaultPlan::instance().clear();
    PortalStatus expected{.ir_l1 = true,
                          .depth_l1 = true,
                          .ir_l2 = true,
                          .depth_l2 = true,
                          .ground = true,
                          .toolkit_dev = b.toolkit.device()};
    // A complete capture clears both fields of its level before the first image, so an error there
    // leaves both false. The single captures lose only their own field.
    if (c.path == "/capture_l1") expected.ir_l1 = expected.depth_l1 = false;
    if (c.path == "/capture_ground") expected.ground = false;
    if (c.path == "/capture_depth_l2") expected.depth_l2 = false;
    if (c.path == "/capture_ir_l2") expected.ir_l2 = false;
    // The GET below probes again and must get proper answers, because the expected page names the
    // toolkit's device.
    b.toolkit.set_answers(kToolkit);
    ClientResult next = b.bench().get("/");
    ASSERT_TRUE(next.closed);
    EXPECT_EQ(parse_response(next.response).body, page(expected));
  }
}

}  // namespace
}  // namespace zembra::portal
