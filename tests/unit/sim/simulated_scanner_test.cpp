#include "sim/simulated_scanner.h"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fault_injecting_env.h"
#include "core/shared_state.h"
#include "device/utils.h"
#include "sim/body.h"
#include "sim/fault_injecting.h"
#include "sim/fault_plan.h"
#include "sim/simulated_device.h"
#include "sim/simulated_device_ops.h"
#include "support/digest.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zembra {
namespace {

using device::Fault;
using device::FaultPlan;
using testing::TempDir;

class SimulatedScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FaultPlan::instance().clear();
    FaultPlan::instance().clear_journal();
  }
  void TearDown() override {
    FaultPlan::instance().clear();
    shared_state::reset_for_testing();
  }
  TempDir dir;
};

TEST_F(SimulatedScannerTest, CaptureAndSaveWriteAMeshAndAPointCloud) {
  ASSERT_TRUE(utils::init_scanner());
  auto scanner = shared_state::get_scanner();
  ASSERT_NE(scanner, nullptr);
  ASSERT_TRUE(scanner->openSensors());
  ASSERT_TRUE(scanner->fastScan());
  std::string obj = (dir / "t_raw.obj").string(), pc = (dir / "t_raw.txt").string();
  ASSERT_TRUE(scanner->saveObj(false, obj, pc));
  auto mesh = device::read_obj(obj);
  EXPECT_GT(mesh.vertices.size(), 10000u);
  std::ifstream in(pc);
  std::string line;
  std::getline(in, line);
  std::istringstream tokens(line);
  int n = 0;
  for (std::string t; tokens >> t;) ++n;
  EXPECT_EQ(n, 6) << line;

  // The saved capture is gone; the next save needs the next capture.
  std::string obj2 = (dir / "u_raw.obj").string(), pc2 = (dir / "u_raw.txt").string();
  EXPECT_FALSE(scanner->saveObj(false, obj2, pc2));
  ASSERT_TRUE(scanner->fastScan());
  EXPECT_TRUE(scanner->saveObj(false, obj2, pc2));
}

// The point cloud is what printf made of each vertex and its normal, also
// for a vertex on the axis (no normal), ties and negative zero; the capture
// is a full one, several times the writer's buffer.
TEST(PointCloudTest, IsPrintfText) {
  device::Mesh mesh = device::make_body(240, 160, 9);
  mesh.vertices.push_back({0.0f, -0.0f, 1.0f});
  mesh.vertices.push_back({0.0078125f, -0.0078125f, -0.0f});
  mesh.vertices.push_back({3.0f, 4.0f, 1e-7f});
  mesh.vertices.push_back({-1e-30f, 1e-30f, 123456.789f});
  std::string want;
  for (const auto& v : mesh.vertices) {
    double n = std::hypot(v[0], v[1]);
    double nx = n > 0 ? v[0] / n : 0, ny = n > 0 ? v[1] / n : 0;
    char line[512];
    std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.4f %.4f %.4f\n", v[0], v[1], v[2], nx, ny, 0.0);
    want += line;
  }
  testing::TempDir dir;
  device::write_point_cloud(mesh, (dir / "t_raw.txt").string());
  EXPECT_EQ(testing::read_file(dir / "t_raw.txt"), want);
}

// The point cloud's normals rely on fmt writing "{:.4f}" exactly as printf
// writes "%.4f": ties to even at the fourth decimal (1/32, 3/32), values
// just beside them, negative zero and values that round to it, subnormals,
// the largest values, infinities and nan.
TEST(PointCloudTest, FourDecimalsAreThoseOfPrintf) {
  std::vector<double> values = {0.0,      -0.0,
                                0.03125,  -0.03125,
                                0.09375,  0.00005,
                                -0.00005, 0.99995,
                                1.0,      -1e-5,
                                5e-324,   1e-300,
                                0.5,      2.5,
                                1.00005,  0.123456,
                                0x1p47,   0x1p48,
                                0x1p53,   1e17,
                                -1e300,   1.7e308,
                                HUGE_VAL, -HUGE_VAL,
                                NAN,      0x1.fffffffffffffp47};
  values.push_back(std::nextafter(0.03125, 1.0));
  values.push_back(std::nextafter(0.03125, 0.0));
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 200000; ++i) {
    values.push_back(unit(rng));
    values.push_back(std::bit_cast<double>(rng()));
    // Ties (odd k / 32: five decimals ending in 5) and their neighbours.
    const double tie = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 32;
    values.push_back(tie);
    values.push_back(std::nextafter(tie, static_cast<double>(rng() % 3) - 1.0));
  }
  for (double v : values) {
    char want[512];
    std::snprintf(want, sizeof want, "%.4f", v);
    ASSERT_EQ(fmt::format(FMT_COMPILE("{:.4f}"), v), want) << std::hexfloat << v;
  }
}

// Every byte of the first capture's files and of its reduced mesh, as the
// controller has always made them (with this system's meshoptimizer);
// two reductions at once make the same.
TEST_F(SimulatedScannerTest, FirstCaptureFilesKeepTheirBytes) {
  device::SimulatedScanner scanner;
  ASSERT_TRUE(scanner.openSensors());
  ASSERT_TRUE(scanner.fastScan());
  const std::string raw = (dir / "t_raw.obj").string();
  ASSERT_TRUE(scanner.saveObj(false, raw, (dir / "t_raw.txt").string()));
  EXPECT_EQ(testing::md5_hex(testing::read_file(raw)), "f5d858dfda939fd274d335cf7e422608");
  EXPECT_EQ(testing::md5_hex(testing::read_file(dir / "t_raw.txt")), "87ed903410c3cc697ea119e7d42942c3");
  std::vector<std::thread> reductions;
  for (int i = 0; i < 2; ++i) {
    reductions.emplace_back([&, i] { utils::polygon_reduction(raw, (dir / fmt::format("t{}.obj", i)).string()); });
  }
  for (auto& t : reductions) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::md5_hex(testing::read_file(dir / fmt::format("t{}.obj", i))),
              "275d44dcd7d5ce5786560e6d40594cac");
  }
}

// A save that cannot write the mesh fails before the point cloud is
// written; one that cannot write the point cloud fails after the mesh.
TEST_F(SimulatedScannerTest, AFailedWriteFailsTheSave) {
  if (!std::filesystem::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
  device::SimulatedScanner scanner;
  ASSERT_TRUE(scanner.openSensors());
  ASSERT_TRUE(scanner.fastScan());
  EXPECT_FALSE(scanner.saveObj(false, "/dev/full", (dir / "a.txt").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
  EXPECT_FALSE(scanner.saveObj(false, (dir / "b.obj").string(), "/dev/full"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b.obj"));
  // Not saved: the capture is kept for another try.
  EXPECT_TRUE(scanner.saveObj(false, (dir / "c.obj").string(), (dir / "c.txt").string()));
}

// A write of the mesh or a close of the point cloud that fails (a failing
// device, a full disk) fails the save, the mesh's error reaching the log;
// the capture stays for another try.
TEST_F(SimulatedScannerTest, FileErrorsFailTheSave) {
  using Op = file_io::FaultInjectingEnv::Op;
  device::SimulatedScanner scanner;
  ASSERT_TRUE(scanner.openSensors());
  ASSERT_TRUE(scanner.fastScan());
  const std::string obj = (dir / "t_raw.obj").string(), pc = (dir / "t_raw.txt").string();
  testing::LogCapture log;
  file_io::FaultInjectingEnv faults;
  file_io::ScopedEnv scoped(faults);
  faults.fail(Op::kWrite, 1, EIO);
  EXPECT_FALSE(scanner.saveObj(false, obj, pc));
  EXPECT_TRUE(
      log.contains("ERROR", "Scanner could not save the mesh: cannot write mesh file " + obj + ": Input/output error"));
  EXPECT_FALSE(std::filesystem::exists(pc));
  faults.fail(Op::kClose, 2, ENOSPC);  // the mesh's close, then the point cloud's
  EXPECT_FALSE(scanner.saveObj(false, obj, pc));
  EXPECT_TRUE(scanner.saveObj(false, obj, pc));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST_F(SimulatedScannerTest, NothingToSaveWithoutACapture) {
  device::SimulatedScanner scanner;
  EXPECT_FALSE(scanner.saveObj(false, (dir / "a.obj").string(), (dir / "a.txt").string()));
  EXPECT_FALSE(scanner.fastScan()) << "sensors closed";
}

TEST_F(SimulatedScannerTest, FaultPlanFailsThrowsReturnsAndBlocks) {
  device::FaultInjectingScanner scanner(std::make_shared<device::SimulatedScanner>());
  FaultPlan::instance().set("scanner.openSensors", Fault::fail(1));
  EXPECT_FALSE(scanner.openSensors());
  EXPECT_TRUE(scanner.openSensors()) << "the fault was planned once";

  FaultPlan::instance().set("scanner.fastScan", Fault::raise("USB reset"));
  EXPECT_THROW(scanner.fastScan(), device::SimulatedFault);

  FaultPlan::instance().set("scanner.scannerCalibration", Fault::returns(3));
  EXPECT_EQ(scanner.scannerCalibration(), 3);
  FaultPlan::instance().set("scanner.genReviseMatrix", Fault::returns(nlohmann::json::array({1, 2})));
  EXPECT_EQ(scanner.genReviseMatrix().size(), 2u);

  FaultPlan::instance().set("utils.init_scanner", Fault::block(200, 1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(utils::init_scanner());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  auto journal = FaultPlan::instance().journal();
  EXPECT_EQ(journal.front(), "scanner.openSensors()");
  EXPECT_EQ(journal.back(), "utils.init_scanner()");
}

TEST_F(SimulatedScannerTest, LoadsAPlanFromJson) {
  FaultPlan::instance().load(nlohmann::json::parse(
      R"({"utils.get_ip_addr": {"value": null}, "scanner.testSensors": {"fail": true, "times": 1}})"));
  EXPECT_FALSE(utils::get_ip_addr());
  device::FaultInjectingScanner scanner(std::make_shared<device::SimulatedScanner>());
  EXPECT_FALSE(scanner.testSensors().first);
  EXPECT_TRUE(scanner.testSensors().first);
  EXPECT_THROW(FaultPlan::instance().load(nlohmann::json::array()), std::invalid_argument);
}

TEST_F(SimulatedScannerTest, PlanOfTheWrongShapeIsRefusedWholeNamingTheCall) {
  for (const char* spec : {R"({"fail": "yes"})", R"({"throw": 7})", R"({"block_ms": "slow"})", R"({"block_ms": -5})",
                           R"({"times": 0})", R"({"times": 1.5})", R"({"fial": true})", R"("fail")"}) {
    SCOPED_TRACE(spec);
    FaultPlan::instance().clear();
    nlohmann::json plan = {{"utils.get_ip_addr", {{"value", nullptr}}},
                           {"scanner.openSensors", nlohmann::json::parse(spec)}};
    try {
      FaultPlan::instance().load(plan);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("scanner.openSensors"), std::string::npos) << e.what();
    }
    EXPECT_EQ(FaultPlan::instance().enter("utils.get_ip_addr").value, std::nullopt) << "nothing of the plan applies";
  }
}

// A plan for a call that nothing makes would never apply.
TEST_F(SimulatedScannerTest, APlanForACallThatNothingMakesIsRefusedNamingIt) {
  for (const char* call : {"utils.bzip_files", "utils.zip_files", "scanner.fastscan", "fastScan", "scanner.", ""}) {
    SCOPED_TRACE(call);
    FaultPlan::instance().clear();
    nlohmann::json plan = {{"utils.get_ip_addr", {{"value", nullptr}}}, {call, {{"fail", true}}}};
    try {
      FaultPlan::instance().load(plan);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("fault of ") + call + ": no such call"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(FaultPlan::instance().enter("utils.get_ip_addr").value, std::nullopt) << "nothing of the plan applies";
  }
}

// And each name the plan accepts is a call of the layer.
TEST_F(SimulatedScannerTest, EveryCallNameThePlanAcceptsIsACallOfTheLayer) {
  testing::ScopedCwd cwd(dir.path());
  for (std::string_view call : device::kCallNames)
    FaultPlan::instance().set(std::string(call), Fault::raise("planned"));
  device::FaultInjectingScanner scanner(std::make_shared<device::SimulatedScanner>());
  const std::vector<std::function<void()>> calls{
      [&] { scanner.openSensors(); },
      [&] { scanner.fastScan(); },
      [&] { scanner.closeSensors(); },
      [&] { scanner.saveObj(false, "a.obj", "a.txt"); },
      [&] { scanner.testSensors(); },
      [&] { scanner.genReviseMatrix(); },
      [&] { scanner.getSensorCalibVersion(); },
      [&] { scanner.getAllSerials(); },
      [&] { scanner.captureForCalibration(1, 1); },
      [&] { scanner.captureGroundForCalibration(); },
      [&] { scanner.scannerCalibration(); },
      [&] { scanner.importCalibrationData(); },
      [&] { scanner.captureRefSpot(); },
      [&] { scanner.captureRefSpotDepth(1); },
      [&] { scanner.testSensor(0); },
      [] { utils::logrotate_hourly(); },
      [] { utils::get_model(); },
      [] { utils::get_serial(); },
      [] { utils::get_soft_id(); },
      [] { utils::get_fw_version(); },
      [] { utils::get_sw_version(); },
      [] { utils::has_crash_report(); },
      [] { utils::stop_soft_ap(); },
      [] { utils::restart_soft_ap("Scanner A", "12345678"); },
      [] { utils::set_timezone("UTC"); },
      [] { utils::random_session_key(); },
      [] { utils::stop_broadcast_uuid(); },
      [] { utils::start_broadcast_uuid("id", "key", "Scanner A"); },
      [] { utils::init_scanner(); },
      [] { utils::uninit_scanner(); },
      [] { utils::polygon_reduction("a.obj", "b.obj"); },
      [] { utils::convert_to_qmf("b.obj", "b.qmf"); },
      [] { utils::md5_sum("b.qmf"); },
      [] { utils::get_ip_addr(); },
      [] { utils::connect_openvpn("t-1", "https://vpn.example/conf"); },
      [] { utils::connect_vpn("vpn.example", "tech", "secret"); },
  };
  for (const auto& call : calls) EXPECT_THROW(call(), device::SimulatedFault);
  std::set<std::string> made;
  for (const std::string& entry : FaultPlan::instance().journal()) made.insert(entry.substr(0, entry.find('(')));
  EXPECT_EQ(made, std::set<std::string>(device::kCallNames.begin(), device::kCallNames.end()));
}

TEST_F(SimulatedScannerTest, APlanOfTheWrongFormIsRefusedWithoutUndefinedConversions) {
  // Out-of-range numbers once went through float-to-integer casts.
  for (const char* spec :
       {R"({"fail": "yes"})", R"({"throw": 5})", R"({"times": 1e300})", R"({"times": 1.5})", R"({"times": -2})",
        R"({"times": 4294967296})", R"({"block_ms": -1})", R"({"block_ms": 18446744073709551615})"}) {
    SCOPED_TRACE(spec);
    nlohmann::json plan = {{"scanner.fastScan", nlohmann::json::parse(spec)}};
    EXPECT_THROW(FaultPlan::instance().load(plan), std::invalid_argument);
  }
}

TEST_F(SimulatedScannerTest, DeviceJsonOfTheWrongFormIsRefusedNamingTheKey) {
  struct Case {
    const char* text;
    const char* key;
  };
  for (const Case& tc :
       {Case{R"({"model": 16, "serial": "ZB16-0042"})", "\"model\""}, Case{R"({"fw_version": [1]})", "\"fw_version\""},
        Case{R"({"faults": {"scanner.fastScan": {"times": 1e300}}})", "\"faults\""},
        Case{R"([1, 2])", "not a JSON object"}}) {
    SCOPED_TRACE(tc.text);
    try {
      device::read_device_json(tc.text);
      ADD_FAILURE() << "accepted";
    } catch (const utils::DeviceFileError& e) {
      EXPECT_NE(std::string(e.what()).find(tc.key), std::string::npos) << e.what();
    }
  }
  const device::Identity id = device::read_device_json(R"({"serial": "ZB16-0042"})");
  EXPECT_EQ(id.serial, "ZB16-0042");
  EXPECT_EQ(id.model, device::Identity{}.model);
}

TEST_F(SimulatedScannerTest, HealthyAnswersForEveryCall) {
  device::SimulatedScanner scanner;
  auto [ok, result] = scanner.testSensors();
  EXPECT_TRUE(ok);
  EXPECT_EQ(result.size(), 16u);
  EXPECT_EQ(scanner.genReviseMatrix().size(), 16u);
  EXPECT_EQ(scanner.getAllSerials().size(), 16u);
  EXPECT_EQ(scanner.scannerCalibration(), 0);
  EXPECT_TRUE(scanner.captureRefSpot());
  EXPECT_TRUE(scanner.captureRefSpotDepth(1));
}

// The plain scanner and device operations know nothing of the plan: only
// the layer around them fails and journals.
TEST_F(SimulatedScannerTest, ThePlainDeviceIgnoresThePlan) {
  FaultPlan::instance().set("scanner.openSensors", Fault::fail());
  FaultPlan::instance().set("scanner.scannerCalibration", Fault::raise("USB reset"));
  FaultPlan::instance().set("utils.get_ip_addr", Fault::returns("10.0.0.9"));
  FaultPlan::instance().set("utils.init_scanner", Fault::fail());
  device::SimulatedScanner scanner;
  EXPECT_TRUE(scanner.openSensors());
  EXPECT_EQ(scanner.scannerCalibration(), 0);
  device::SimulatedDeviceOps ops;
  EXPECT_NE(ops.get_ip_addr(), std::optional<std::string>("10.0.0.9"));
  EXPECT_TRUE(ops.init_scanner());
  EXPECT_TRUE(FaultPlan::instance().journal().empty());

  device::FaultInjectingScanner layer(std::make_shared<device::SimulatedScanner>());
  EXPECT_FALSE(layer.openSensors());
  EXPECT_THROW(layer.scannerCalibration(), device::SimulatedFault);
  EXPECT_EQ(FaultPlan::instance().journal(),
            (std::vector<std::string>{"scanner.openSensors()", "scanner.scannerCalibration()"}));
}

// A daemon never asks for the journal: its calls leave nothing behind.
TEST(FaultPlanJournalTest, CallsAreNotRecordedUntilATestAsksForThem) {
  // A fresh process: the other tests of this binary turn recording on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 1000; ++i) FaultPlan::instance().enter("utils.get_model");
        std::_Exit(FaultPlan::instance().journal().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zembra
