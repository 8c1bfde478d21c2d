// The table logic of the sensor setup tool, driven through the enumeration
// seam with real files in a temporary working directory.
#include "sensor_setup/sensor_setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sensor_layout.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zembra::sensor_setup {
namespace {

namespace fs = std::filesystem;
using testing::kLayout;
using testing::kLayoutTable;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedCwd;
using testing::sensor;
using testing::TempDir;
using testing::write_file;

// Relative on purpose: it resolves against the working directory at the moment of use, so each
// access must happen while a ScopedCwd points into a temporary directory.
const fs::path kTable = "configs/configuration/configuration.ini";

// The list lives inside the returned callable and each call hands out a copy, so one enumerator
// can be asked repeatedly and gives the same devices in the same order.
UsbEnumerator devices(std::vector<UsbDevice> list) {
  return [list = std::move(list)] { return list; };
}

std::vector<UsbDevice> with_foreign(std::vector<UsbDevice> sensors) {
  // Foreign devices between the sensors, not only around them.
  std::vector<UsbDevice> out;
  auto foreign = testing::foreign_devices();
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    // One foreign device goes before sensors 0, 4, 8 and 12, as long as the foreign list lasts;
    // the sensors keep their relative order.
    if (i % 4 == 0 && i / 4 < foreign.size()) out.push_back(foreign[i / 4]);
    out.push_back(sensors[i]);
  }
  // Runs for an empty sensor list too, so "no sensors" still means a bus with one foreign device
  // on it. back() needs foreign_devices() to be non-empty.
  out.push_back(foreign.back());
  return out;
}

// For text whose lines each end in a newline: "a\nb\n" gives {"a", "b"}, without an empty entry at
// the end, because pos then equals text.size().
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Gives the first `count` lines with their newlines restored. Zero gives an empty string, and a
// count beyond the table gives the whole table.
std::string lines_up_to(const std::string& table, int count) {
  std::string out;
  for (const std::string& line : split_lines(table)) {
    if (count-- == 0) break;
    out += line + "\n";
  }
  return out;
}

class SensorSetupTest : public ::testing::Test {
 protected:
  // The order of these members matters: cwd takes its path from dir, and destruction runs in
  // reverse, so cwd goes before the directory object does.
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  LogCapture logs;
};

// --- the sequence method and the table ------------------------------------

TEST_F(SensorSetupTest, LayoutGivesTheSameTableInAnyEnumerationOrder) {
  // Six orders of the same sixteen sensors: as listed, reversed, three shuffles and by address.
  // The fixed seeds keep a failure repeatable.
  std::vector<std::vector<UsbDevice>> orders;
  orders.push_back(testing::layout_sensors());
  orders.push_back(testing::layout_sensors());
  std::reverse(orders.back().begin(), orders.back().end());
  for (unsigned seed : {1u, 7u, 42u}) {
    orders.push_back(testing::layout_sensors());
    std::shuffle(orders.back().begin(), orders.back().end(), std::mt19937(seed));
  }
  orders.push_back(testing::layout_sensors());
  std::sort(orders.back().begin(), orders.back().end(),
            [](const UsbDevice& a, const UsbDevice& b) { return a.address < b.address; });

  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(fmt::format("order {}", i));
    // The capture spans the whole loop; without this an ERROR from one order would be blamed on
    // the next ones as well.
    logs.clear();
    EXPECT_TRUE(generate_uri_config(devices(orders[i])));
    // From the second order on the file already exists, so each pass also has to replace the table
    // before it.
    EXPECT_EQ(read_file(kTable), kLayoutTable);
    EXPECT_TRUE(logs.messages("ERROR").empty());
  }
  // The sensor on bus 3, port 1, address 7 is index 13, the fourteenth line.
  auto lines = split_lines(read_file(kTable));
  // ASSERT rather than EXPECT, since lines[13] below must not be read from a shorter vector.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[13], "13 1d27/0600@3/7");
}

TEST_F(SensorSetupTest, LogsEachLineAtInfoBeforeWriting) {
  ASSERT_TRUE(generate_uri_config(devices(testing::layout_sensors())));
  std::vector<std::string> expected = {"INFO Generating uris:"};
  for (const std::string& line : split_lines(kLayoutTable)) expected.push_back("INFO " + line);
  // The whole log is compared, so a missing, extra or reordered line fails, not only a wrong one.
  EXPECT_EQ(logs.lines(), expected);
}

TEST_F(SensorSetupTest, NewAddressesKeepEverySensorsIndex) {
  // Re-plugged sensors get new addresses; the sort puts bus and port first,
  // so only the addresses in the URIs change.
  std::vector<UsbDevice> replugged;
  std::string expected;
  for (const auto& s : kLayout) {
    // Index 0 gets address 60 and index 15 gets 15, so all the addresses stay positive and
    // distinct.
    int address = 60 - 3 * s.index;  // reverses the address order
    replugged.push_back(sensor(s.bus, s.port, address));
    expected += fmt::format("{} 1d27/0600@{}/{}\n", s.index, s.bus, address);
  }
  // Shuffled, so that the expected indices cannot come from the enumeration order.
  std::shuffle(replugged.begin(), replugged.end(), std::mt19937(3));
  ASSERT_TRUE(generate_uri_config(devices(replugged)));
  EXPECT_EQ(read_file(kTable), expected);
}

TEST_F(SensorSetupTest, SensorsOffTheLayoutGetIndicesBySortedPosition) {
  // Eight sensors on each of buses 1 and 2, addresses falling as ports rise.
  std::vector<UsbDevice> sensors;
  // Buses and ports are both pushed in falling order, the exact reverse of the sorted order. Bus 1
  // gets addresses 22 (port 8) to 29 (port 1), bus 2 gets 42 to 49.
  for (int bus : {2, 1}) {
    for (int port = 8; port >= 1; --port) sensors.push_back(sensor(bus, port, bus * 20 + 10 - port));
  }
  // Counted in ascending order of bus, port and address, position 0 is (1, 1, 29) and lands at
  // index 13, position 1 is (1, 2, 28) at index 12, and position 8 is (2, 1, 49) at index 15.
  // Sorting by address before port would put 1/22 at index 13 instead.
  const std::vector<std::string> expected = {
      "1d27/0600@1/22", "1d27/0600@1/23", "1d27/0600@2/42", "1d27/0600@2/43", "1d27/0600@1/24", "1d27/0600@1/25",
      "1d27/0600@2/44", "1d27/0600@2/45", "1d27/0600@1/26", "1d27/0600@1/27", "1d27/0600@2/46", "1d27/0600@2/47",
      "1d27/0600@1/28", "1d27/0600@1/29", "1d27/0600@2/48", "1d27/0600@2/49",
  };
  EXPECT_EQ(generate_uri_by_sequence(devices(sensors)), expected);
  // None of them sits on a layout position.
  EXPECT_EQ(generate_uri_by_index(devices(sensors)), std::vector<std::string>(16));
}

TEST_F(SensorSetupTest, SensorsOnOneBusAndPortAreOrderedByAddress) {
  // Index 12's sensor sits behind another hub on bus 3 port 1 instead, with
  // a lower address than index 13's sensor (3, 1, 7).
  std::vector<UsbDevice> sensors = testing::layout_sensors();
  // This also leaves the layout position of index 12 without a sensor, which the lookup checks
  // below depend on.
  sensors[12] = sensor(3, 1, 5);
  const UsbDevice first = sensors[12];
  const UsbDevice second = sensors[13];

  struct Case {
    const char* name;
    bool swap;
    const char* by_index_13;  // the later of the two in enumeration order
  };
  for (const Case& c :
       {Case{"lower address first", false, "1d27/0600@3/7"}, Case{"higher address first", true, "1d27/0600@3/5"}}) {
    SCOPED_TRACE(c.name);
    // Only the enumeration order of the two changes between the cases; the set of devices is the
    // same.
    sensors[12] = c.swap ? second : first;
    sensors[13] = c.swap ? first : second;
    auto uris = generate_uri_by_sequence(devices(sensors));
    ASSERT_EQ(uris.size(), 16u);
    // (3, 1, 5) sorts before (3, 1, 7), so address 5 takes index 13 and address 7 index 12,
    // whichever was enumerated first.
    EXPECT_EQ(uris[13], "1d27/0600@3/5");
    EXPECT_EQ(uris[12], "1d27/0600@3/7");

    // The lookup sees only bus and port, so both sensors claim slot 13 and the later one is what
    // remains there. Slot 12 stays empty, as nothing sits on its position.
    auto by_index = generate_uri_by_index(devices(sensors));
    EXPECT_EQ(by_index[13], c.by_index_13);
    EXPECT_EQ(by_index[12], "");
  }
}

// --- what is and is not a sensor ------------------------------------------

TEST_F(SensorSetupTest, ForeignDevicesAreNeitherListedNorCounted) {
  std::vector<UsbDevice> all = with_foreign(testing::layout_sensors());
  std::vector<SensorDescriptor> expected;
  for (const auto& s : kLayout) expected.push_back({s.bus, s.port, s.address});
  EXPECT_EQ(get_devs(devices(all)), expected);  // enumeration order kept

  ASSERT_TRUE(generate_uri_config(devices(all)));
  EXPECT_EQ(read_file(kTable), kLayoutTable);
}

TEST_F(SensorSetupTest, WrongSensorCountLeavesEverythingAsItWas) {
  std::vector<UsbDevice> fifteen = testing::layout_sensors();
  fifteen.pop_back();
  std::vector<UsbDevice> seventeen = testing::layout_sensors();
  // A surplus sensor is refused just like a missing one: the table needs exactly sixteen.
  seventeen.push_back(sensor(19, 1, 3));
  struct Case {
    const char* name;
    std::vector<UsbDevice> sensors;
    // Counts sensors only. The enumerations below also hold foreign devices, which must not show
    // up in the logged number.
    int count;
  };
  const std::vector<Case> cases = {
      {"fifteen", fifteen, 15},
      {"seventeen", seventeen, 17},
      {"none", {}, 0},
  };
  for (const Case& c : cases) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, existing table {}", c.name, existing));
      // A new directory for each pass; in a shared one the old table of the first pass would still
      // be there when `existing` is false.
      TempDir run_dir;
      ScopedCwd run_cwd(run_dir.path());
      if (existing) {
        fs::create_directories(kTable.parent_path());
        write_file(kTable, "old table\n");
      }
      logs.clear();

      EXPECT_TRUE(generate_uri_by_sequence(devices(with_foreign(c.sensors))).empty());
      // Drops whatever the direct call logged, so that the exact comparison below covers
      // generate_uri_config alone.
      logs.clear();
      EXPECT_FALSE(generate_uri_config(devices(with_foreign(c.sensors))));

      // No "Generating uris:" line is expected: the count is refused before any of the table is
      // logged.
      EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                  fmt::format("ERROR Device number does not enough, number of devices: {}", c.count),
                                  "ERROR No enough devices"}));
      if (existing) {
        EXPECT_EQ(read_file(kTable), "old table\n");
      } else {
        // Not even the parent directories may be created when the count is wrong.
        EXPECT_FALSE(fs::exists("configs"));
      }
    }
  }
}

// --- the table file --------------------------------------------------------

TEST_F(SensorSetupTest, WritesTheTableWhateverWasThereBefore) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas capture nothing; kTable is at
    // namespace scope.
    void (*prepare)();
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"configs only", [] { fs::create_directory("configs"); }},
      {"configuration directory", [] { fs::create_directories(kTable.parent_path()); }},
      {"longer old table",
       [] {
         fs::create_directories(kTable.parent_path());
         std::string old;
         // Twenty lines against the sixteen of the new table: a write that did not truncate would
         // leave a tail of the old one.
         for (int i = 0; i < 20; ++i) old += fmt::format("{} 1d27/0600@99/{}\n", i, i);
         write_file(kTable, old);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run_dir;
    ScopedCwd run_cwd(run_dir.path());
    // Has to follow run_cwd, as the preparations use relative paths.
    c.prepare();
    EXPECT_TRUE(generate_uri_config(devices(testing::layout_sensors())));
    EXPECT_EQ(read_file(kTable), kLayoutTable);
  }
}

TEST_F(SensorSetupTest, EmptyUriCutsTheTableBeforeIt) {
  std::vector<std::string> full;
  for (const auto& s : kLayout) full.push_back(fmt::format("1d27/0600@{}/{}", s.bus, s.address));

  // The first entry, one in the middle and the last: the table keeps zero, five or fifteen lines.
  for (int cut : {0, 5, 15}) {
    SCOPED_TRACE(fmt::format("empty entry {}", cut));
    fs::create_directories(kTable.parent_path());
    write_file(kTable, kLayoutTable);  // an older, longer table is cut too
    logs.clear();
    std::vector<std::string> uris = full;
    uris[static_cast<std::size_t>(cut)] = "";

    EXPECT_FALSE(write_uri_table(uris));

    EXPECT_EQ(read_file(kTable), lines_up_to(kLayoutTable, cut));
    std::vector<std::string> expected = {"INFO Generating uris:"};
    for (int i = 0; i < cut; ++i) expected.push_back(fmt::format("INFO {} {}", i, full[static_cast<std::size_t>(i)]));
    // The empty entry is still logged, as its index and a trailing space ("INFO 5 "), before the
    // error; its line does not reach the file.
    expected.push_back(fmt::format("INFO {} ", cut));
    expected.push_back(fmt::format("ERROR Could not find URI for device: {}", cut));
    EXPECT_EQ(logs.lines(), expected);
  }
}

TEST_F(SensorSetupTest, TableThatCannotBeOpenedIsLoggedWithItsPath) {
  fs::create_directories(kTable);  // a directory where the file belongs
  EXPECT_FALSE(generate_uri_config(devices(testing::layout_sensors())));
  // With the whole log compared, this also shows that the file is opened before the first INFO
  // line is written.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "ERROR Could not open config file, path: ./configs/configuration/configuration.ini"});
}

// --- the lookup method -----------------------------------------------------

TEST_F(SensorSetupTest, LookupLeavesFreeLayoutPositionsEmpty) {
  std::vector<UsbDevice> sensors;
  std::vector<std::string> expected(16);
  for (const auto& s : kLayout) {
    // Slots 4 and 11 of `expected` keep the empty strings they were built with.
    if (s.index == 4 || s.index == 11) continue;
    sensors.push_back(sensor(s.bus, s.port, s.address));
    expected[static_cast<std::size_t>(s.index)] = fmt::format("1d27/0600@{}/{}", s.bus, s.address);
  }
  // Sensors whose pair is not on the layout are ignored.
  sensors.insert(sensors.begin() + 3, sensor(3, 3, 40));
  // With the two strays the list is back at sixteen sensors, so the count alone would not reveal
  // the gaps.
  sensors.push_back(sensor(4, 1, 41));
  std::shuffle(sensors.begin(), sensors.end(), std::mt19937(11));

  EXPECT_EQ(generate_uri_by_index(devices(with_foreign(sensors))), expected);
  // A free position is no error for the lookup: it logs nothing and leaves the empty string to its
  // caller.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(generate_uri_by_index(devices({})), std::vector<std::string>(16));
}

// --- the program's outcome -------------------------------------------------

TEST_F(SensorSetupTest, ExitStatusTellsWhetherTheTableWasWritten) {
  std::vector<UsbDevice> fifteen = testing::layout_sensors();
  fifteen.pop_back();
  // The return type has to be spelled out: a body that only throws would be deduced as returning
  // void.
  const UsbEnumerator no_usb = []() -> std::vector<UsbDevice> {
    throw UsbError("libusb_init failed: LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))");
  };
  struct Case {
    const char* name;
    void (*prepare)();
    UsbEnumerator enumerate;
    int status;
    std::string error;  // start of the one ERROR line; empty for none
    bool old_table_kept;
  };
  auto old_table = [] {
    fs::create_directories(kTable.parent_path());
    write_file(kTable, "old table\n");
  };
  // A refusal that generate_uri_config reports as false gives EXIT_TABLE_NOT_WRITTEN, while
  // failures logged with "Sensor URI table not written: " give EXIT_ERROR.
  const std::vector<Case> cases = {
      {"written", old_table, devices(testing::layout_sensors()), EXIT_TABLE_WRITTEN, "", false},
      {"fifteen sensors", old_table, devices(fifteen), EXIT_TABLE_NOT_WRITTEN, "No enough devices", true},
      {"table is a directory", [] { fs::create_directories(kTable); }, devices(testing::layout_sensors()),
       EXIT_TABLE_NOT_WRITTEN, "Could not open config file", false},
      {"libusb fails", old_table, no_usb, EXIT_ERROR,
       "Sensor URI table not written: libusb_init failed: LIBUSB_ERROR_ACCESS", true},
      {"configs is a file", [] { write_file("configs", ""); }, devices(testing::layout_sensors()), EXIT_ERROR,
       "Sensor URI table not written: ", false},
      // Lines that never reach the disk are a failure, not a written table.
      {"disk full",
       [] {
         fs::create_directories(kTable.parent_path());
         // /dev/full can be opened, but writes to it give ENOSPC; the expected message shows that
         // the failure surfaces at the close.
         fs::create_symlink("/dev/full", kTable);
       },
       devices(testing::layout_sensors()), EXIT_ERROR,
       "Sensor URI table not written: Could not close config file, path: "
       "./configs/configuration/configuration.ini: No space left on device",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run_dir;
    ScopedCwd run_cwd(run_dir.path());
    c.prepare();
    logs.clear();

    EXPECT_EQ(run(c.enumerate), c.status);

    auto errors = logs.messages("ERROR");
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(read_file(kTable), kLayoutTable);
    } else {
      ASSERT_FALSE(errors.empty());
      // Only the start of the last ERROR line is compared. Fifteen sensors log two such lines, the
      // count first and "No enough devices" last.
      EXPECT_EQ(errors.back().substr(0, c.error.size()), c.error) << errors.back();
    }
    // False makes no claim about the table; only the kept ones are read back.
    if (c.old_table_kept) {
      EXPECT_EQ(read_file(kTable), "old table\n");
    }
  }
}

TEST_F(SensorSetupTest, EnumerationErrorsLeaveTheOperations) {
  const UsbEnumerator failing = []() -> std::vector<UsbDevice> { throw UsbError("no USB"); };
  // The exception must pass through each operation instead of turning into an empty list or a
  // false.
  EXPECT_THROW(get_devs(failing), UsbError);
  EXPECT_THROW(generate_uri_by_index(failing), UsbError);
  EXPECT_THROW(generate_uri_config(failing), UsbError);
  // Enumeration comes before any directory is created, so a failing one leaves no trace on disk.
  EXPECT_FALSE(fs::exists("configs"));
}

}  // namespace
}  // namespace zembra::sensor_setup
