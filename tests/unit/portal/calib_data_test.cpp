// The calibration data exchange, driven through the portal's download and
// calculation actions over real TLS, against the test HTTPS service with a
// client certificate; report archives read back by Python's zipfile.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud_api.h"
#include "core/deployment.h"
#include "core/fault_injecting_env.h"
#include "core/shared_state.h"
#include "portal/calib_portal.h"
#include "sim/fault_plan.h"
#include "support/cloud_service/test_cloud_service.h"
#include "support/file_limits.h"
#include "support/log_capture.h"
#include "support/pki.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"
#include "unit/portal/action_bench.h"

namespace zembra::portal {
namespace {

namespace fs = std::filesystem;
using device::Fault;
using device::FaultPlan;
using nlohmann::json;
using testing::ActionBench;
using testing::ClientResult;
using testing::expect_no_answer;
using testing::expect_page;
using testing::journal;
using testing::Journal;
using testing::parse_response;
using testing::read_file;
using testing::RecordedRequest;
using testing::Reply;
using testing::write_file;

// The same id stands in the client certificate's CN, in the request paths and in the shared state,
// so a change here has to reach all of them. One test below also spells it out in a path.
constexpr const char* kDeviceId = "scanner-0001";
const std::string kDevicePass = "portal-device-pass-0001";
// Both directories are relative, so they resolve inside the working directory that ActionBench
// sets up. A test makes its bench before it writes or reads anything under them.
const std::string kSamples = "./configs/calibration/samples/";
const std::string kParams = "./configs/calibration/sensor/";
const std::string kUrlsPath = std::string("/api/v1/scanners/") + kDeviceId + "/calib_params";

// One cloud service for the suite; each test gets its routes, its record,
// the device identity and the settings afresh.
class CalibDataTest : public ::testing::Test {
 protected:
  // The certificates and the running service are made once for the suite and shared through a
  // static pointer. What one test leaves in the service is cleared by the next SetUp.
  static void SetUpTestSuite() {
    world_ = new World;
    world_->service.start();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    service().clear_routes();
    service().clear_requests();
    deployment::Settings settings = testing::test_deployment(service().base_url(), "cloud.localhost");
    // The portal's client has to accept the certificate of the test service, so the deployment
    // names the CA file that World wrote.
    settings.server_ca_file = world_->ca_file.string();
    deployment::install(settings);
    cloud_api::testing::set_domain_name(service().base_url());
    cloud_api::testing::set_identity({world_->device.cert_pem, world_->device.key_pem}, kDevicePass);
    shared_state::set_scanner_uuid(kDeviceId);
  }
  // Domain name, identity and deployment are process-wide, so they go back to their defaults here;
  // a later suite in the same process would otherwise still point at this service.
  void TearDown() override {
    cloud_api::testing::set_domain_name(std::nullopt);
    cloud_api::testing::set_identity({}, std::nullopt);
    deployment::install(testing::test_deployment());
  }

  static testing::TestCloudService& service() { return world_->service; }
  static std::string url(const std::string& path) { return service().base_url() + path; }

  // The scanner's serials and calibration version.
  static void sensors(const std::vector<std::string>& serials, const std::string& version) {
    // These answers live in the fault plan, which the ActionBench constructor clears. Calling this
    // before the bench exists would lose them.
    FaultPlan::instance().set("scanner.getAllSerials", Fault::returns(serials));
    FaultPlan::instance().set("scanner.getSensorCalibVersion", Fault::returns(version));
  }

  // GET /files/<name> answers "params of <name>", except the names given.
  static void serve_files(const std::set<std::string>& missing = {}) {
    // The handler holds its own copy of the missing names, since it runs after this call has
    // returned. A request for /files/a gives the body "params of a" with a newline, so each stored
    // file shows which URL it came from.
    service().on(
        "GET", "/files/*",
        [missing](const RecordedRequest& r) {
          std::string name = r.path.substr(std::string("/files/").size());
          if (missing.count(name)) return Reply::text(404, "gone");
          return Reply::text(200, "params of " + name + "\n");
        },
        /*require_client_cert=*/false);
  }

  static std::vector<std::string> file_requests() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : service().requests()) {
      // A find from the back limited to position 0 is a prefix test. Paths are returned in the
      // order of the record, which lets tests check the sequence of downloads as well as their
      // number.
      if (r.path.rfind("/files/", 0) == 0) out.push_back(r.path);
    }
    return out;
  }

  struct World {
    // The order of the members matters: the identity and the service are both made from the CA,
    // and the CA file's path from the directory. The constructor body runs last and writes the
    // certificate once all of them exist.
    testing::TestCa ca{"Zembra Test Cloud CA"};
    testing::TempDir dir;
    fs::path ca_file = dir / "cloud-ca.pem";
    testing::Identity device = ca.issue_client({{"O", "Zembra Scanners"}, {"CN", kDeviceId}}, "", kDevicePass);
    testing::TestCloudService service{ca};
    World() { ca.write_cert(ca_file); }
  };
  static World* world_;
};

CalibDataTest::World* CalibDataTest::world_ = nullptr;

// Entries of a zip file as (name, content), read by Python's zipfile.
std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& zip, const fs::path& scratch) {
  // The listing passes through JSON in the scratch directory. Latin-1 gives every byte a
  // character, so decoding cannot fail, but a byte above 0x7F comes back as two bytes of UTF-8;
  // compare only ASCII contents. Entries keep the archive's order, so comparing the vectors checks
  // the order too.
  fs::path out = scratch / "zip-listing.json";
  int rc =
      testing::run_command({"/usr/bin/python3", "-c",
                            "import json, sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "print(json.dumps([[i.filename, z.read(i).decode('latin-1')] for i in z.infolist()]))\n",
                            zip.string()},
                           &out);
  EXPECT_EQ(rc, 0) << read_file(out);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const json& e : json::parse(read_file(out))) entries.emplace_back(e[0], e[1]);
  return entries;
}

// What "%02d %s\n" makes of each position and serial.
std::string serial_lines(const std::vector<std::string>& serials) {
  std::string out;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    // Two digits are a minimum: position 7 gives "07", position 100 gives "100". The buffer holds
    // 63 characters and the terminator, so with a two-digit position a serial may have up to 59
    // bytes before the line is cut.
    char line[64];
    std::snprintf(line, sizeof line, "%02d %s\n", static_cast<int>(i), serials[i].c_str());
    out += line;
  }
  return out;
}

// The canonical text of a version-1 UUID: lower-case hexadecimal digits in
// groups of 8-4-4-4-12, version digit 1, RFC 4122 variant.
bool is_v1_uuid_text(const std::string& text) {
  // The length is settled first, which makes the fixed positions below valid to read.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    // Positions 8, 13, 18 and 23 must be hyphens, and the other 32 must be lower-case hexadecimal
    // digits; an upper-case digit fails.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 14 opens the third group and carries the version. Position 19 opens the fourth, where
  // the variant's top bits 10 leave just 8, 9, a or b.
  return text[14] == '1' && std::string("89ab").find(text[19]) != std::string::npos;
}

// The exchange's own log lines: those after the request's path and
// certificate lines.
Journal exchange_lines(const testing::LogCapture& logs) {
  Journal lines = logs.lines();
  // The minimum keeps the start within the list when fewer than three lines were logged; the
  // result is then empty, and the caller's comparison fails instead of reading past the end.
  return Journal(lines.begin() + std::min<std::size_t>(3, lines.size()), lines.end());
}

TEST_F(CalibDataTest, DownloadStoresEachSensorsParametersUnderItsSerialAndVersion) {
  ActionBench b;
  ASSERT_FALSE(fs::exists("configs"));  // the samples directory and its parent are made
  sensors({"A1", "B2"}, "3");
  // URLs belong to serials by position alone: the first goes to A1, the second to B2. The
  // different file contents below would show a swap.
  service().on("POST", kUrlsPath, Reply::json(200, {{"urls", {url("/files/a"), url("/files/b")}}}));
  serve_files();

  testing::LogCapture logs;
  expect_page(b.post("/download_calib_params"), PortalStatus{.download_calib = true});

  EXPECT_EQ(read_file(kSamples + "serials.txt"), "00 A1\n01 B2\n");
  EXPECT_EQ(read_file(kParams + "SNA1_calibPara3.yaml"), "params of a\n");
  EXPECT_EQ(read_file(kParams + "SNB2_calibPara3.yaml"), "params of b\n");
  // The order is part of the check: the serial list is saved before the URLs are known, and each
  // download is logged with its target.
  EXPECT_EQ(exchange_lines(logs),
            (Journal{"INFO Using calib version: 3", "INFO Sensor serials: A1, B2",
                     "INFO Save serial list to " + kSamples + "serials.txt",
                     "DEBUG Return urls: " + url("/files/a") + ", " + url("/files/b"),
                     "INFO Download url: " + url("/files/a") + ", and save to " + kParams + "SNA1_calibPara3.yaml",
                     "INFO Download url: " + url("/files/b") + ", and save to " + kParams + "SNB2_calibPara3.yaml"}));
  // The exact journal shows the scanner taken once, asked for version and serials, and released,
  // with no other scanner call or portal wait in between.
  EXPECT_EQ(journal(), (Journal{"utils.init_scanner()", "scanner.getSensorCalibVersion()", "scanner.getAllSerials()",
                                "utils.uninit_scanner()"}));

  std::vector<RecordedRequest> query = service().requests_to(kUrlsPath);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].method, "POST");
  EXPECT_EQ(query[0].json(), (json{{"serials", {"A1", "B2"}}, {"calib_ver", "3"}}));
  // The URL query has to present the device certificate. The file route does not ask for one, so
  // this is the place where the client's identity is checked.
  EXPECT_TRUE(query[0].client_cert_verified);
  EXPECT_EQ(file_requests(), (Journal{"/files/a", "/files/b"}));
}

TEST_F(CalibDataTest, UrlListThatDoesNotMatchTheSerialsDownloadsNothing) {
  std::vector<std::string> many;  // positions from 100 on take three digits
  // With 101 serials the last line of the list reads "100 S100", which covers the step from two
  // digits to three.
  for (int i = 0; i < 101; ++i) many.push_back(fmt::format("S{}", i));
  struct Case {
    const char* name;
    std::vector<std::string> serials;
    Reply reply;
    Journal lines;  // after "Save serial list to"
  };
  // The URLs received are logged even when their number is wrong, so this case expects the DEBUG
  // line before the warning, while the two cases without a usable list expect the warning alone.
  const std::string three = url("/files/1") + ", " + url("/files/2") + ", " + url("/files/3");
  const Case cases[] = {
      {"error status",
       many,
       Reply::text(500, "broken"),
       {"WARNING Error: 500 broken", "WARNING Failed to get all urls for sensors"}},
      {"three URLs for two serials",
       {"A1", "B2"},
       Reply::json(200, {{"urls", {url("/files/1"), url("/files/2"), url("/files/3")}}}),
       {"DEBUG Return urls: " + three, "WARNING Failed to get all urls for sensors"}},
      {"no URL list", {"A1", "B2"}, Reply::json(200, json::object()), {"WARNING Failed to get all urls for sensors"}},
      {"URLs that are no list",
       {"A1", "B2"},
       Reply::json(200, {{"urls", "ab"}}),
       {"WARNING Failed to get all urls for sensors"}},
  };
  ActionBench b;
  serve_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sensors(c.serials, "3");
    service().on("POST", kUrlsPath, c.reply);
    fs::create_directories(kSamples);
    // An old list is planted for each case, so the check after the action proves that the list was
    // replaced although the download itself failed.
    write_file(kSamples + "serials.txt", "00 OLD\n");

    testing::LogCapture logs;
    expect_page(b.post("/download_calib_params"), PortalStatus{});
    Journal lines = exchange_lines(logs);
    // The first three lines are the version, the serials and the saved list. This check must stop
    // the test, since the iterator below steps over three lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Journal(lines.begin() + 3, lines.end()), c.lines);
    EXPECT_EQ(read_file(kSamples + "serials.txt"), serial_lines(c.serials));
    EXPECT_FALSE(fs::exists(kParams));
  }
  // The record is not cleared between the cases, so one check here covers all of them.
  EXPECT_EQ(file_requests(), Journal{});
}

// A serial list that cannot be written (a disk that fills after a short
// write, a full disk that shows at the close) ends the action without an
// answer and with the errno's text in the log; the list of the attempt
// before stays whole, nothing is left beside it, and the service is not
// asked.
TEST_F(CalibDataTest, ASerialListThatCannotBeWrittenKeepsTheListBefore) {
  using Op = file_io::FaultInjectingEnv::Op;
  struct Case {
    const char* name;
    Op op;
    int error;
    std::size_t write_limit;  // bytes a write takes at most; 0: all
    std::string message;
  };
  const std::string list = kSamples + "serials.txt";
  // In the first case a write takes at most 3 bytes, so the 12 bytes of the new list need several
  // writes and the fault on the second one strikes with part of the list already out. In the
  // second case the data is written and the close fails, which must count as a failure too.
  const Case cases[] = {
      {"short_write_then_full", Op::kWrite, ENOSPC, 3, "cannot write " + list + ": No space left on device"},
      {"close", Op::kClose, EIO, 0, "cannot finish " + list + ": Input/output error"},
  };
  ActionBench b;
  sensors({"A1", "B2"}, "3");
  service().on("POST", kUrlsPath, Reply::json(200, {{"urls", {url("/files/a"), url("/files/b")}}}));
  serve_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(kSamples);
    write_file(list, "00 OLD\n");
    testing::LogCapture logs;
    {
      // The faults last only for this block. The checks after it, and the next case's setup, have
      // to work on files without them.
      file_io::FaultInjectingEnv faults;
      file_io::ScopedEnv scoped(faults);
      faults.fail(c.op, c.op == Op::kWrite ? 2 : 1, c.error);
      faults.limit_writes(c.write_limit);
      expect_no_answer(b.post("/download_calib_params"));
    }
    EXPECT_TRUE(logs.contains("ERROR", "CalibServer request POST /download_calib_params failed: " + c.message))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(read_file(list), "00 OLD\n");
    // The old list must be the only name left in the directory, so a partly written file under
    // another name would fail here.
    EXPECT_EQ(testing::names_in(kSamples), std::vector<std::string>{"serials.txt"});
    EXPECT_EQ(journal().back(), "utils.uninit_scanner()");
  }
  // Neither attempt reached the network, because the list is saved before the URLs are asked for.
  // The same bench then succeeds without the faults, so a failed attempt leaves nothing that
  // blocks the next.
  EXPECT_TRUE(service().requests().empty());
  expect_page(b.post("/download_calib_params"), PortalStatus{.download_calib = true});
  EXPECT_EQ(read_file(list), "00 A1\n01 B2\n");
}

// Values from the sensors that no request can carry, or no file name: the
// sensor is named, nothing is asked, and the technician gets the page.
TEST_F(CalibDataTest, SerialsOrVersionsTheServiceCannotTakeFailTheDownloadWithAnAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> serials;
    std::string version;
    Journal lines;  // after "Save serial list to"
  };
  // Byte 0xAE can only continue a UTF-8 character, and E2 82 is the start of a three-byte one, so
  // both fail; C3 A9 is complete and draws no warning. The log shows the bad bytes as escapes. In
  // the last case the text is valid but a slash makes it useless as a file name, and the version
  // is still reported after a bad serial.
  const Case cases[] = {
      {"serial byte 0xAE", {"A1", "SN\xae-01"}, "3", {"WARNING Serial of sensor 01 is not UTF-8 text: SN\\xae-01"}},
      {"serial cut inside a character, and a good non-ASCII one",
       {"\xe2\x82", "\xc3\xa9t\xc3\xa9"},
       "3",
       {"WARNING Serial of sensor 00 is not UTF-8 text: \\xe2\\x82"}},
      {"version not UTF-8", {"A1"}, "v\xff", {"WARNING Sensor calibration version is not UTF-8 text: v\\xff"}},
      {"serial that would leave the parameter directory",
       {"../A1", "B\n2"},
       "1/2",
       {"WARNING Serial of sensor 00 cannot name a file: ../A1",
        "WARNING Sensor calibration version cannot name a file: 1/2"}},
  };
  ActionBench b;
  service().on("POST", kUrlsPath, Reply::json(200, {{"urls", {url("/files/1"), url("/files/2")}}}));
  serve_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the empty record checked below speaks for this case alone.
    service().clear_requests();
    sensors(c.serials, c.version);

    testing::LogCapture logs;
    expect_page(b.post("/download_calib_params"), PortalStatus{});
    Journal lines = exchange_lines(logs);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Journal(lines.begin() + 3, lines.end()), c.lines);
    EXPECT_EQ(read_file(kSamples + "serials.txt"), serial_lines(c.serials)) << "the sensors' bytes as they are";
    EXPECT_TRUE(service().requests().empty());
    EXPECT_FALSE(fs::exists(kParams));
  }
}

// No serials and no URLs still match in number, so the action counts as done. The serial list is
// written as an empty file and the parameter directory is made, though nothing is put in it.
TEST_F(CalibDataTest, EmptySerialListIsASuccessWithoutDownloads) {
  ActionBench b;
  sensors({}, "7");
  service().on("POST", kUrlsPath, Reply::json(200, {{"urls", json::array()}}));
  expect_page(b.post("/download_calib_params"), PortalStatus{.download_calib = true});
  EXPECT_EQ(read_file(kSamples + "serials.txt"), "");
  EXPECT_TRUE(fs::is_directory(kParams));
  EXPECT_EQ(file_requests(), Journal{});
}

TEST_F(CalibDataTest, FailedDownloadStopsTheRestAndKeepsTheFilesBeforeIt) {
  ActionBench b;
  sensors({"A1", "B2", "C3"}, "2.1");
  fs::create_directories(kParams);
  // A file of a sensor that is not in the serial list shows that a failed download does not clean
  // out the directory.
  write_file(kParams + "SNZ9_calibPara2.1.yaml", "another sensor");
  service().on("POST", kUrlsPath, Reply::json(200, {{"urls", {url("/files/1"), url("/files/2"), url("/files/3")}}}));
  // The second file answers 404, so one download succeeds before the failure and one would follow
  // it.
  serve_files({"2"});

  testing::LogCapture logs;
  expect_page(b.post("/download_calib_params"), PortalStatus{});
  EXPECT_EQ(logs.messages().back(), "Failed to download from url: " + url("/files/2"));
  // The failed download is logged at INFO, not as a warning; the message check above does not
  // cover the level.
  EXPECT_EQ(logs.lines().back().rfind("INFO ", 0), 0u);
  EXPECT_EQ(file_requests(), (Journal{"/files/1", "/files/2"}));
  EXPECT_EQ(read_file(kParams + "SNA1_calibPara2.1.yaml"), "params of 1\n");
  // The 404 reply has a body, "gone", which must not end up stored as B2's parameters.
  EXPECT_FALSE(fs::exists(kParams + "SNB2_calibPara2.1.yaml"));
  EXPECT_FALSE(fs::exists(kParams + "SNC3_calibPara2.1.yaml"));
  EXPECT_EQ(read_file(kParams + "SNZ9_calibPara2.1.yaml"), "another sensor");
}

// The calculation with its report, for both outcomes of the computation.
TEST_F(CalibDataTest, CalculationImportsOnlyAfterCodeZeroAndReportsEitherWay) {
  struct Case {
    const char* name;
    int code;
    int service_status;
    Journal at_report;           // the journal when the report arrives
    std::optional<json> errors;  // the "errors" field
    std::string page_slot;
  };
  // Only code 0 leads to the import, and the import comes before the report. Neither journal
  // contains the release, so the scanner is still held when the report arrives. The service
  // refuses the second report with 500, yet the page must show the code of the computation.
  const Case cases[] = {
      {"code 0",
       0,
       200,
       {"utils.init_scanner()", "scanner.scannerCalibration()", "scanner.importCalibrationData()"},
       std::nullopt,
       "OK"},
      {"code 3, report refused",
       3,
       500,
       {"utils.init_scanner()", "scanner.scannerCalibration()"},
       json{{"err_code", 3}},
       "Error: 3"},
  };
  ActionBench b;
  fs::create_directories(kSamples);
  write_file(kSamples + "ir_l1_S1.png", "png bytes");
  write_file(kSamples + "serials.txt", "00 S1\n");
  std::set<std::string> tids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().clear_requests();
    FaultPlan::instance().clear_journal();
    FaultPlan::instance().set("scanner.scannerCalibration", Fault::returns(c.code, 1));
    // Taken on the service's thread when the report arrives.
    auto at_report = std::make_shared<std::promise<Journal>>();
    // The promise is shared because the handler has to be copyable and a promise is not. Each case
    // makes a new one, since a promise takes a value only once.
    service().on("POST", std::string("/api/v1/scanners/") + kDeviceId + "/calibration/*/finished",
                 [at_report, status = c.service_status](const RecordedRequest&) {
                   at_report->set_value(journal());
                   return Reply::status_only(status);
                 });

    testing::LogCapture logs;
    expect_page(b.post("/scanner_calib"), PortalStatus{.calibrated = c.code});

    std::vector<RecordedRequest> reports = service().requests();
    ASSERT_EQ(reports.size(), 1u);
    const RecordedRequest& report = reports[0];
    EXPECT_TRUE(report.client_cert_verified);
    std::string tid = report.path.substr(std::string("/api/v1/scanners/scanner-0001/calibration/").size());
    // What follows the prefix is the id, a slash and "finished"; cutting at the first slash leaves
    // the id.
    tid = tid.substr(0, tid.find('/'));
    EXPECT_TRUE(is_v1_uuid_text(tid)) << tid;
    tids.insert(tid);
    EXPECT_TRUE(logs.contains("INFO", "Upload calibration images with uuid: " + tid));
    // Waiting here cannot hang for want of a report, as the check for exactly one has already
    // passed. Reading the journal only now would also show the release, which the next line checks
    // separately.
    EXPECT_EQ(at_report->get_future().get(), c.at_report);
    EXPECT_EQ(journal().back(), "utils.uninit_scanner()");
    const testing::FormPartRecord* errors = report.part("errors");
    if (c.errors) {
      ASSERT_NE(errors, nullptr);
      EXPECT_EQ(json::parse(errors->data), *c.errors);
    } else {
      EXPECT_EQ(errors, nullptr);
    }
    const testing::FormPartRecord* images = report.part("images");
    ASSERT_NE(images, nullptr);
    EXPECT_EQ(images->data, read_file(b.samples_zip()));  // the archive stays
    // A later GET must show the same result, so the code is kept in the portal's status and not
    // just in the answer to the action.
    EXPECT_NE(parse_response(b.bench().get("/").response).body.find(c.page_slot), std::string::npos);
  }
  EXPECT_EQ(tids.size(), 2u);  // a fresh transaction id for every report
}

TEST_F(CalibDataTest, ReportTakesPngThenYamlRegularFilesAndTheSerialList) {
  ActionBench b;
  // Each name tests one rule. A directory is no regular file, whatever its name; ".PNG", ".yml"
  // and ".png.bak" do not match; ".png" does, although std::filesystem sees no extension in it, so
  // a test by extension() would drop it.
  fs::create_directories(kSamples + "e.png");
  write_file(kSamples + "a.png", "image a");
  write_file(kSamples + "b.PNG", "image b");
  write_file(kSamples + "c.yaml", "data c");
  write_file(kSamples + "d.yml", "data d");
  write_file(kSamples + ".png", "a whole name");
  write_file(kSamples + "f.png.bak", "backup");
  write_file(kSamples + "serials.txt", "00 S1\n");
  // Link targets are relative to the directory of the link. The first link leads to a regular file
  // and is taken; the second leads nowhere and must be passed over without an error.
  fs::create_symlink("a.png", kSamples + "g.png");
  fs::create_symlink("missing.png", kSamples + "h.png");
  service().on("POST", "/api/v1/scanners/*/calibration/*/finished", Reply::status_only(200));

  testing::LogCapture logs;
  expect_page(b.post("/scanner_calib"), PortalStatus{.calibrated = 0});

  // Listing order is the directory's: compare as sets within each group,
  // the groups in order.
  std::string record;
  for (const std::string& m : logs.messages("DEBUG")) {
    if (m.rfind("upload calib files:\n", 0) == 0) record = m;
  }
  ASSERT_FALSE(record.empty());
  std::vector<std::string> listed;
  std::string rest = record.substr(std::string("upload calib files:\n").size());
  // Each turn takes the text before a separator and erases it with the separator's two characters.
  // The last path has none after it, so it is added once the loop ends.
  for (std::size_t at; (at = rest.find(",\n")) != std::string::npos; rest.erase(0, at + 2)) {
    listed.push_back(rest.substr(0, at));
  }
  listed.push_back(rest);
  ASSERT_EQ(listed.size(), 5u) << record;
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.begin() + 3),
            (std::set<std::string>{kSamples + "a.png", kSamples + ".png", kSamples + "g.png"}));
  EXPECT_EQ(listed[3], kSamples + "c.yaml");
  EXPECT_EQ(listed[4], kSamples + "serials.txt");

  std::vector<RecordedRequest> reports = service().requests();
  ASSERT_EQ(reports.size(), 1u);
  const testing::FormPartRecord* images = reports[0].part("images");
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(images->filename, "images.zip");
  write_file(b.dir() / "uploaded.zip", images->data);
  auto entries = zip_entries(b.dir() / "uploaded.zip", b.dir());
  std::vector<std::pair<std::string, std::string>> expected;
  for (const std::string& path : listed) {
    // The archive holds bare file names in the order of the log record. Reading follows links, so
    // the entry for g.png is expected to hold "image a".
    expected.emplace_back(fs::path(path).filename().string(), read_file(path));
  }
  EXPECT_EQ(entries, expected);
}

// Before any parameter download there is no serial list file: the report
// goes without it. The archive is the device's own, owner-only file even
// when a link to another file was planted at its path.
TEST_F(CalibDataTest, ReportBeforeAnyDownloadGoesWithoutTheSerialList) {
  ActionBench b;
  fs::create_directories(kSamples);
  write_file(kSamples + "a.png", "image a");
  // A code other than 0 still has to produce a report, here with nothing but the one image in it.
  FaultPlan::instance().set("scanner.scannerCalibration", Fault::returns(5));
  write_file(b.dir() / "victim", "not the portal's");
  fs::permissions(b.dir() / "victim", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Writing through this link would overwrite the victim, whose text is checked below. Its mode
  // also differs from the one expected of the archive, so the two cannot be confused.
  fs::create_symlink(b.dir() / "victim", b.samples_zip());
  service().on("POST", "/api/v1/scanners/*/calibration/*/finished", Reply::status_only(200));

  expect_page(b.post("/scanner_calib"), PortalStatus{.calibrated = 5});

  std::vector<RecordedRequest> reports = service().requests();
  ASSERT_EQ(reports.size(), 1u);
  const testing::FormPartRecord* images = reports[0].part("images");
  ASSERT_NE(images, nullptr);
  write_file(b.dir() / "uploaded.zip", images->data);
  EXPECT_EQ(zip_entries(b.dir() / "uploaded.zip", b.dir()),
            (std::vector<std::pair<std::string, std::string>>{{"a.png", "image a"}}));
  EXPECT_EQ(read_file(b.dir() / "victim"), "not the portal's");
  // The link itself is examined, not its target; a plain status call would report a regular file
  // even if the link were still there.
  auto st = fs::symlink_status(b.samples_zip());
  EXPECT_EQ(st.type(), fs::file_type::regular);
  EXPECT_EQ(st.permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(b.samples_zip()), images->data);
}

TEST_F(CalibDataTest, ErrorsEndTheActionWithoutAnswerAfterReleasingTheScanner) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> arrange;
    int calibrated;  // as the page shows it afterwards
  };
  // The status carries over from case to case.
  const Case cases[] = {
      {"URL query cannot connect", "/download_calib_params",
       [] {
         // The sensors answer as usual, so the action gets as far as the query before it fails.
         // The domain name set here stays in force until the loop puts it back.
         sensors({"A1"}, "1");
         cloud_api::testing::set_domain_name("https://127.0.0.1:1");  // nothing listens there
       },
       PortalStatus::kNotCalibrated},
      {"report without a samples directory", "/scanner_calib", [] {}, 0},
      {"computation raises, so no report", "/scanner_calib",
       [] {
         fs::create_directories(kSamples);
         write_file(kSamples + "serials.txt", "00 S1\n");
         FaultPlan::instance().set("scanner.scannerCalibration", Fault::raise("solver diverged"));
       },
       PortalStatus::kNotCalibrated},
  };
  ActionBench b;
  service().on("POST", "/api/v1/scanners/*/calibration/*/finished", Reply::status_only(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults, journal, requests and files of the case before are removed ahead of the new setup. A
    // leftover samples directory would let the second case send its report.
    FaultPlan::instance().clear();
    FaultPlan::instance().clear_journal();
    service().clear_requests();
    fs::remove_all("configs");
    c.arrange();

    expect_no_answer(b.post(c.path));
    EXPECT_EQ(journal().back(), "utils.uninit_scanner()");
    EXPECT_EQ(service().requests().size(), 0u);
    EXPECT_FALSE(fs::exists(b.samples_zip()));

    // The service must be reachable again before the next case, which would otherwise fail for the
    // wrong reason.
    cloud_api::testing::set_domain_name(service().base_url());
    EXPECT_EQ(parse_response(b.bench().get("/").response).body,
              render_control_page(PortalStatus{.calibrated = c.calibrated}));
  }
}

TEST_F(CalibDataTest, ResetAfterACompleteProcedureClearsEightFieldsAndKeepsTheToolkit) {
  ActionBench b;
  // The toolkit has to be found first: its device is the one field that the reset must keep, and
  // the later checks need it to be set.
  b.probe(true);
  sensors({"A1"}, "3");
  service().on("POST", kUrlsPath, Reply::json(200, {{"urls", {url("/files/a")}}}));
  serve_files();
  service().on("POST", "/api/v1/scanners/*/calibration/*/finished", Reply::status_only(200));
  // Each action has to succeed, since one that failed would leave its field unset and the reset
  // with less to clear.
  for (const char* path : {"/download_calib_params", "/capture_l1", "/capture_l2", "/capture_ground", "/scanner_calib",
                           "/capture_ref_spot"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(testing::parse_response(b.post(path).response).status_line, "HTTP/1.0 200 OK");
  }
  const std::string dev = b.toolkit.device();
  // A form without fields: the page as the status stands.
  expect_page(b.send(testing::post_request("/test_sensor", "", "Content-Type: text/plain\r\n")),
              PortalStatus{true, true, true, true, true, true, 0, true, dev});

  FaultPlan::instance().clear_journal();
  std::size_t toolkit_bytes = b.toolkit.received().size();
  // The expected status sets the toolkit's device and leaves the other eight fields at their
  // defaults. The reset also makes no scanner call, waits for nothing and sends the toolkit no
  // byte, as the journal and the byte count show.
  expect_page(b.post("/reset"), PortalStatus{.toolkit_dev = dev});
  EXPECT_EQ(journal(), Journal{});
  EXPECT_EQ(b.toolkit.received().size(), toolkit_bytes);
}

}  // namespace
}  // namespace zembra::portal
