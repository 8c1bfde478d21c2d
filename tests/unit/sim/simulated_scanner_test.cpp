#include "sim/simulated_scanner.h"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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
#include <type_traits>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/fault_injecting_env.h"
#include "core/shared_state.h"
#include "device/utils.h"
#include "sim/body.h"
#include "sim/fault_injecting.h"
#include "sim/fault_plan.h"
#include "sim/simulated_device.h"
#include "sim/simulated_device_ops.h"
#include "support/digest.h"
#include "support/file_limits.h"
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

// A save past the file size limit (the kernel's EFBIG, as a full disk
// gives ENOSPC) fails at the mesh, before the point cloud is written, with
// the error in the log; nothing is left of either file.
TEST_F(SimulatedScannerTest, ASaveBeyondTheFileSizeLimitFailsWithNothingLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool clean = [] {
          TempDir out;
          testing::LogCapture log;
          device::SimulatedScanner scanner;
          if (!scanner.openSensors() || !scanner.fastScan() || !testing::limit_file_size(64 * 1024)) return false;
          const bool saved = scanner.saveObj(false, (out / "t_raw.obj").string(), (out / "t_raw.txt").string());
          for (const std::string& line : log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
          return !saved && testing::names_in(out.path()).empty();
        }();
        std::_Exit(clean ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "ERROR Scanner could not save the mesh: cannot write mesh file /.*/t_raw\\.obj: File too large");
}

// A failed step of either file (a failing device at a write, a full disk
// at a close or after a few short writes, a rename across devices) fails
// the save with the error in the log; the file that failed leaves nothing,
// a point cloud that fails after its mesh leaves the mesh whole, and the
// capture stays for another try.
TEST_F(SimulatedScannerTest, FileErrorsFailTheSaveNamingTheErrno) {
  using Op = file_io::FaultInjectingEnv::Op;
  device::SimulatedScanner scanner;
  ASSERT_TRUE(scanner.openSensors());
  ASSERT_TRUE(scanner.fastScan());
  const std::string obj = (dir / "t_raw.obj").string(), pc = (dir / "t_raw.txt").string();
  // The first capture's mesh, written as a save writes it.
  int mesh_writes = 0;
  std::string whole_mesh;
  {
    TempDir scratch;
    file_io::FaultInjectingEnv counting;
    file_io::ScopedEnv scoped(counting);
    device::write_obj(device::make_body(240, 160, 1), (scratch / "m.obj").string());
    mesh_writes = counting.calls(Op::kWrite);
    whole_mesh = testing::read_file(scratch / "m.obj");
  }
  struct Case {
    const char* name;
    Op op;
    int nth;
    int error;
    std::size_t write_limit;
    std::string line;  // the ERROR line
    std::vector<std::string> left;
  };
  const std::string mesh_error = "Scanner could not save the mesh: cannot write mesh file " + obj + ": ";
  const std::string cloud_error = "Scanner could not save the point cloud: ";
  const Case cases[] = {
      {"mesh_write", Op::kWrite, 1, EIO, 0, mesh_error + "Input/output error", {}},
      {"mesh_short_writes_then_full", Op::kWrite, 3, ENOSPC, 4096, mesh_error + "No space left on device", {}},
      {"mesh_close", Op::kClose, 1, ENOSPC, 0, mesh_error + "No space left on device", {}},
      {"cloud_write",
       Op::kWrite,
       mesh_writes + 1,
       EIO,
       0,
       cloud_error + "cannot write " + pc + ": Input/output error",
       {"t_raw.obj"}},
      {"cloud_close",
       Op::kClose,
       2,
       ENOSPC,
       0,
       cloud_error + "cannot finish " + pc + ": No space left on device",
       {"t_raw.obj"}},
      {"cloud_rename",
       Op::kRename,
       2,
       EXDEV,
       0,
       cloud_error + "cannot replace " + pc + ": Invalid cross-device link",
       {"t_raw.obj"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(obj);
    testing::LogCapture log;
    {
      file_io::FaultInjectingEnv faults;
      file_io::ScopedEnv scoped(faults);
      faults.fail(tc.op, tc.nth, tc.error);
      faults.limit_writes(tc.write_limit);
      EXPECT_FALSE(scanner.saveObj(false, obj, pc));
    }
    EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{tc.line});
    EXPECT_EQ(testing::names_in(dir.path()), tc.left);
    if (!tc.left.empty()) {
      EXPECT_TRUE(testing::read_file(obj) == whole_mesh) << "the mesh is whole";
    }
  }
  EXPECT_TRUE(scanner.saveObj(false, obj, pc));
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"t_raw.obj", "t_raw.txt"}));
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

// A plan for a call that nothing makes would never apply: neither a plan
// of configs/device.json nor one set in code takes it.
TEST_F(SimulatedScannerTest, APlanForACallThatNothingMakesIsRefusedNamingIt) {
  for (const char* call : {"utils.bzip_files", "utils.zip_files", "utils.check_device_file", "scanner.fastscan",
                           "scanner.get_model", "utils.openSensors", "fastScan", "scanner.", ""}) {
    SCOPED_TRACE(call);
    const std::string message = std::string("fault of ") + call + ": no such call";
    FaultPlan::instance().clear();
    nlohmann::json plan = {{"utils.get_ip_addr", {{"value", nullptr}}}, {call, {{"fail", true}}}};
    try {
      FaultPlan::instance().load(plan);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_EQ(FaultPlan::instance().enter("utils.get_ip_addr").value, std::nullopt) << "nothing of the plan applies";
    try {
      FaultPlan::instance().set(call, Fault::fail());
      ADD_FAILURE() << "set accepted it";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_FALSE(FaultPlan::instance().enter(call).fail);
  }
}

// Calls `function` (a free function or, with its object, a method) with a
// value-initialised argument of each parameter's type.
template <class Result, class... Parameters>
void call_with_plain_arguments(Result (*function)(Parameters...)) {
  function(std::decay_t<Parameters>{}...);
}
template <class Object, class Result, class Class, class... Parameters>
void call_with_plain_arguments(Object& object, Result (Class::*method)(Parameters...)) {
  (object.*method)(std::decay_t<Parameters>{}...);
}

// Each call of the list, made through the fault layer (the scanner's
// methods, and the operations from utils), is planned under its own name.
TEST_F(SimulatedScannerTest, EachCallOfTheListIsPlannedUnderItsName) {
  testing::ScopedCwd cwd(dir.path());
  // Should a call miss its plan, the advertisement's commands are stand-ins.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (std::string(ZEMBRA_SOURCE_DIR) + "/scripts/stubs:" + path).c_str(), 1);
  ::setenv("ZEMBRA_STUB_LOG", (dir / "stubs.log").c_str(), 1);
  for (std::string_view call : device::kCallNames)
    FaultPlan::instance().set(std::string(call), Fault::raise("planned"));
  device::FaultInjectingScanner scanner(std::make_shared<device::SimulatedScanner>());
  const std::vector<std::pair<std::string, std::function<void()>>> calls{
#define ZEMBRA_SCANNER_CALL(name, ...) \
  {"scanner." #name, [&scanner] { call_with_plain_arguments(scanner, &device::Scanner::name); }},
#define ZEMBRA_UTILS_CALL(name, ...) {"utils." #name, [] { call_with_plain_arguments(&utils::name); }},
#include "device/device_calls.def"
  };
  std::vector<std::string> names;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    names.push_back(name);
    FaultPlan::instance().clear_journal();
    EXPECT_THROW(call(), device::SimulatedFault);
    const std::vector<std::string> journal = FaultPlan::instance().journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].substr(0, journal[0].find('(')), name);
  }
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("ZEMBRA_STUB_LOG");
  EXPECT_EQ(names, std::vector<std::string>(device::kCallNames.begin(), device::kCallNames.end()));
  EXPECT_FALSE(std::filesystem::exists(dir / "stubs.log")) << "a planned call reached the commands";
}

// A calibration capture leaves a whole image per sensor in the samples
// directory. One whose images cannot be written fails with the error in the
// log, and leaves no partial image.
TEST_F(SimulatedScannerTest, CalibrationCapturesWriteTheirImagesOrFail) {
  using Op = file_io::FaultInjectingEnv::Op;
  testing::ScopedCwd cwd(dir.path());
  const std::filesystem::path samples{std::string(config::CALIBRATION_SAMPLES_DIR)};
  device::SimulatedScanner scanner;
  ASSERT_TRUE(scanner.captureForCalibration(2, 0));
  std::vector<std::string> names = testing::names_in(samples);
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "depth_l2_SIM00001000.png");
  const std::string image = testing::read_file(samples / names.front());
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  testing::LogCapture log;
  {
    file_io::FaultInjectingEnv faults;
    file_io::ScopedEnv scoped(faults);
    faults.fail(Op::kWrite, 3, ENOSPC);
    faults.limit_writes(10);  // the third image's first write: a full disk after a short write
    EXPECT_FALSE(scanner.captureGroundForCalibration());
  }
  EXPECT_EQ(log.messages("ERROR"),
            std::vector<std::string>{"Scanner could not save the calibration images: cannot write " +
                                     (samples / "ground_SIM00001000.png").string() + ": No space left on device"});
  names = testing::names_in(samples);
  EXPECT_EQ(names.size(), 16u) << "no partial image, no temporary file";
  for (const std::string& name : names) EXPECT_EQ(testing::read_file(samples / name), image) << name;

  log.clear();
  std::filesystem::remove_all("configs");
  testing::write_file("configs", "in the way");
  EXPECT_FALSE(scanner.captureForCalibration(1, 1));
  ASSERT_EQ(log.messages("ERROR").size(), 1u);
  EXPECT_NE(log.messages("ERROR")[0].find("Not a directory"), std::string::npos) << log.messages("ERROR")[0];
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
