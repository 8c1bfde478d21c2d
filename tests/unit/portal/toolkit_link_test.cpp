/*
 * Plays the calibration toolkit over pseudo-terminals and checks how it is found and how its LED
 * is switched. For a probe, Bench turns a table row into peers and an enumeration, and the row is
 * then checked from three sides: the port returned, the ports opened in order, and the bytes that
 * reached the peers. The switch tests skip the enumeration, hand a peer's device path straight to
 * the call and compare the complete log. One last test goes to the system's own serial ports, with
 * no peer at all.
 */
#include "portal/toolkit_link.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/log_capture.h"
#include "unit/portal/portal_test_support.h"

namespace zembra::portal {
namespace {

using testing::PtySerialPorts;
using testing::PtyToolkit;

using Answers = std::map<char, std::string>;

// One enumerated port: a toolkit peer with its answers, or (no answers) a
// path that cannot be opened.
struct PortSpec {
  std::string description;
  // An empty map differs from no map: the port then opens but stays silent, so the probe has to
  // wait it out and move on.
  std::optional<Answers> answers;
};

struct ProbeCase {
  const char* name;
  std::vector<PortSpec> ports;
  // Left empty both when the probe finds nothing and when it throws.
  std::optional<std::size_t> winner;  // index into ports
  std::vector<std::size_t> opened;    // indices, in order
  bool throws = false;
};

class Bench {
 public:
  explicit Bench(const std::vector<PortSpec>& specs) {
    std::vector<SerialPortInfo> infos;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].answers) {
        peers_.push_back(std::make_unique<PtyToolkit>(*specs[i].answers));
        infos.push_back({peers_.back()->device(), specs[i].description});
      } else {
        // The null keeps peers_ aligned with the port list, so index i means the same port in the
        // specs, names_ and peers_.
        peers_.push_back(nullptr);
        infos.push_back({"/dev/zembra-test-missing-" + std::to_string(i), specs[i].description});
      }
    }
    names_ = infos;
    ports_ = std::make_unique<PtySerialPorts>(infos);
  }
  PtySerialPorts& ports() { return *ports_; }
  const std::string& name(std::size_t i) const { return names_[i].name; }
  PtyToolkit* peer(std::size_t i) { return peers_[i].get(); }

 private:
  // Held by pointer because a PtyToolkit can be neither copied nor moved.
  std::vector<std::unique_ptr<PtyToolkit>> peers_;
  std::vector<SerialPortInfo> names_;
  std::unique_ptr<PtySerialPorts> ports_;
};

const Answers kToolkit{{'L', "l"}, {'H', "h"}};

TEST(ToolkitProbe, FindsTheFirstCandidateThatAcknowledgesOff) {
  // In the silent-candidate row, port 0 would answer properly but its description does not match,
  // port 1 opens and says nothing, and port 2 answers "l": winner 2, opened {1, 2}.
  const ProbeCase cases[] = {
      {"no description matches", {{"ttyS0", kToolkit}, {"USB Serial Converter", kToolkit}}, {}, {}},
      {"capitals anywhere in the description", {{"Genuino/ARDUINO Mega 2560", kToolkit}}, 0, {0}},
      {"silent first candidate, then a good one",
       {{"Physical Port", kToolkit}, {"arduino", Answers{}}, {"Arduino Uno", kToolkit}},
       2,
       {1, 2}},
      {"capital L and a wrong byte are no acknowledgement",
       {{"arduino", Answers{{'L', "L"}}}, {"arduino", Answers{{'L', "x"}}}},
       {},
       {0, 1}},
      {"candidates after the winner are not opened", {{"arduino", kToolkit}, {"arduino", kToolkit}}, 0, {0}},
      {"a candidate that cannot be opened stops the probe",
       {{"arduino", std::nullopt}, {"arduino", kToolkit}},
       {},
       {0},
       true},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(c.ports);
    testing::LogCapture logs;
    if (c.throws) {
      EXPECT_THROW(find_calib_toolkit_serial_port(bench.ports()), SerialError);
    } else {
      std::optional<std::string> found = find_calib_toolkit_serial_port(bench.ports());
      if (c.winner) {
        EXPECT_EQ(found, bench.name(*c.winner));
      } else {
        EXPECT_EQ(found, std::nullopt);
      }
    }
    std::vector<std::string> expected_opened;
    for (std::size_t i : c.opened) expected_opened.push_back(bench.name(i));
    // A failed attempt counts as opened too: the row that throws expects {0}, and port 1 must not
    // follow it.
    EXPECT_EQ(bench.ports().opened(), expected_opened);
    // Each opened toolkit got exactly the off command; the others nothing.
    for (std::size_t i = 0; i < c.ports.size(); ++i) {
      if (!bench.peer(i)) continue;
      bool was_opened = std::find(c.opened.begin(), c.opened.end(), i) != c.opened.end();
      EXPECT_EQ(bench.peer(i)->received(), was_opened ? "L" : "") << "port " << i;
    }
    // The probe logs nothing, whether it finds a toolkit, finds none or throws.
    EXPECT_TRUE(logs.records().empty());
  }
}

struct SwitchCase {
  const char* name;
  bool on;
  Answers answers;
  bool acknowledged;
  // The text expected after "calib toolkit return "; empty after a time-out, where the line is
  // still logged.
  std::string logged_answer;
};

TEST(ToolkitSwitch, SendsOneCommandAndComparesTheAnswerExactly) {
  const SwitchCase cases[] = {
      {"on, answered h", true, {{'H', "h"}}, true, "h"},
      {"off, answered l", false, {{'L', "l"}}, true, "l"},
      {"off, no answer within the time-out", false, {}, false, ""},
      {"on, answered in capitals", true, {{'H', "H"}}, false, "H"},
      {"on, answered with the off acknowledgement", true, {{'H', "l"}}, false, "l"},
      {"a control byte is logged escaped", false, {{'L', "\n"}}, false, "\\x0a"},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    PtyToolkit toolkit(c.answers);
    PtySerialPorts ports;
    testing::LogCapture logs;
    EXPECT_EQ(control_toolkit_ir(ports, toolkit.device(), c.on), c.acknowledged);
    EXPECT_EQ(toolkit.received(), c.on ? "H" : "L");
    // Comparing the whole list fixes the order of the two lines and lets no further one through.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{std::string("INFO calib toolkit set led to ") + (c.on ? "ON" : "OFF"),
                                        "INFO calib toolkit return " + c.logged_answer}));
  }
}

TEST(ToolkitSwitch, PortThatCannotBeOpenedRaisesBeforeAnyLogLine) {
  PtySerialPorts ports;
  testing::LogCapture logs;
  EXPECT_THROW(control_toolkit_ir(ports, "/dev/zembra-test-missing", true), SerialError);
  EXPECT_TRUE(logs.records().empty());
}

TEST(SystemSerialPorts, ListsAndRefusesAPortThatDoesNotExist) {
  std::shared_ptr<SerialPorts> ports = system_serial_ports();
  // What is listed depends on the machine, possibly nothing, so only the absence of an exception
  // is checked.
  EXPECT_NO_THROW(ports->list_ports());
  EXPECT_THROW(ports->open("/dev/zembra-test-missing", kToolkitBaudrate), SerialError);
}

}  // namespace
}  // namespace zembra::portal
