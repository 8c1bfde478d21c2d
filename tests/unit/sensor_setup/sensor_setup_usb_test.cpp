// The real libusb enumeration against fake USB devices from umockdev. Runs
// under umockdev-wrapper, which preloads the library that redirects /sys and
// /dev into each test's own testbed.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include "sensor_layout.h"
#include "sensor_setup/sensor_setup.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "usb_records.h"

namespace zembra::sensor_setup {
namespace {

using testing::kLayout;
using testing::root_hub_record;
using testing::usb_record;

// A fresh testbed per test; libusb is set up anew by every enumeration, so it
// sees exactly the devices added here.
class Testbed {
 public:
  Testbed() : bed_(umockdev_testbed_new()) {}
  ~Testbed() { g_object_unref(bed_); }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  void add(const std::string& records) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, records.c_str(), &error)) {
      std::string message = error->message;
      g_error_free(error);
      FAIL() << "umockdev rejected the records: " << message;
    }
  }

 private:
  UMockdevTestbed* bed_;
};

class SensorSetupUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!umockdev_in_mock_environment()) {
      // ctest always runs this binary under the wrapper; there a missing
      // preload is a broken set-up, not a reason to skip.
      if (std::getenv("ZEMBRA_REQUIRE_UMOCKDEV") != nullptr) FAIL() << "not under umockdev-wrapper";
      GTEST_SKIP() << "run under umockdev-wrapper";
    }
  }
  Testbed bed;
};

using Triple = std::tuple<int, int, int>;

std::set<Triple> triples(const std::vector<SensorDescriptor>& devs) {
  std::set<Triple> out;
  for (const auto& d : devs) out.insert({d.bus, d.port, d.address});
  return out;
}

TEST_F(SensorSetupUsbTest, FindsTheLayoutAmongHubsAndForeignDevices) {
  std::string records;
  std::set<int> buses;
  for (const auto& s : kLayout) buses.insert(s.bus);
  for (int bus : buses) records += root_hub_record(bus);
  for (const auto& s : kLayout) {
    records += usb_record(s.bus, std::to_string(s.port), s.address, testing::kSensorVid, testing::kSensorPid);
  }
  records += usb_record(5, "3", 20, 0x05e3, 0x0608, /*hub=*/true);
  records += usb_record(5, "3.1", 21, 0x1d27, 0x0601);  // sensor vendor, other product
  records += usb_record(9, "3", 22, 0x2bc5, 0x0600);    // other vendor, sensor product
  bed.add(records);

  std::set<Triple> expected;
  for (const auto& s : kLayout) expected.insert({s.bus, s.port, s.address});
  auto devs = get_devs();
  EXPECT_EQ(devs.size(), 16u);
  EXPECT_EQ(triples(devs), expected);

  testing::TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  testing::LogCapture logs;
  EXPECT_TRUE(generate_uri_config());
  EXPECT_EQ(testing::read_file("configs/configuration/configuration.ini"), testing::kLayoutTable);
  EXPECT_TRUE(logs.messages("ERROR").empty());
}

TEST_F(SensorSetupUsbTest, PortIsThePortOnTheParentHub) {
  // Two sensors on port 1 of two hubs on bus 3: both report port 1.
  bed.add(root_hub_record(3) + usb_record(3, "3", 2, 0x05e3, 0x0608, true) +
          usb_record(3, "4", 3, 0x05e3, 0x0608, true) +
          usb_record(3, "3.1", 8, testing::kSensorVid, testing::kSensorPid) +
          usb_record(3, "4.1", 5, testing::kSensorVid, testing::kSensorPid));

  EXPECT_EQ(triples(get_devs()), (std::set<Triple>{{3, 1, 8}, {3, 1, 5}}));
  auto by_index = generate_uri_by_index();
  EXPECT_TRUE(by_index[13] == "1d27/0600@3/8" || by_index[13] == "1d27/0600@3/5") << by_index[13];
}

TEST_F(SensorSetupUsbTest, HubsAloneAreNoSensors) {
  bed.add(root_hub_record(1) + root_hub_record(2) + usb_record(1, "1", 2, 0x1d27, 0x0601));
  testing::TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  testing::LogCapture logs;
  EXPECT_FALSE(generate_uri_config());
  EXPECT_TRUE(logs.contains("ERROR", "Device number does not enough, number of devices: 0"));
  EXPECT_FALSE(std::filesystem::exists("configs"));
}

}  // namespace
}  // namespace zembra::sensor_setup
