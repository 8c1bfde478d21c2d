/*
 * Checks how text written to a StreamToLogger becomes log records, first by direct writes and then
 * through a std::ostream on a StreamToLoggerBuf. LogCapture collects the records in both cases.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "controller/logging.h"
#include "core/log.h"
#include "support/log_capture.h"

namespace zembra {
namespace {

using controller::StreamToLogger;

// One text passed to a single write, with the messages expected from it in order; the name becomes
// the suffix of the test's name.
struct SplitCase {
  const char* name;
  const char* text;
  std::vector<std::string> records;
};

class StreamToLoggerTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(StreamToLoggerTest, SplitsAndStripsAsOneRecordPerLine) {
  testing::LogCapture log;
  StreamToLogger stream(log::named("STDERR"), spdlog::level::err);
  stream.write(GetParam().text);
  auto records = log.records();
  std::vector<std::string> messages;
  for (const auto& r : records) {
    EXPECT_EQ(r.logger, "STDERR");
    EXPECT_EQ(r.level, "ERROR");
    messages.push_back(r.message);
  }
  EXPECT_EQ(messages, GetParam().records);
}

// White space at the end of a text yields no record, yet an empty line between two others does.
// CR, LF and CRLF each count as one break, so "c\r\nd" gives no empty record.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamToLoggerTest,
    ::testing::Values(SplitCase{"word_and_break", "word\n", {"word"}}, SplitCase{"lone_break", "\n", {}},
                      SplitCase{"empty", "", {}}, SplitCase{"white_only", " \t\r\n\v\f", {}},
                      SplitCase{"blank_line_inside", "first\n\nsecond\n", {"first", "", "second"}},
                      SplitCase{"trailing_blanks_dropped_leading_kept", "  indented \t\n", {"  indented"}},
                      SplitCase{"cr_lf_crlf", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
                      SplitCase{"placeholders_unchanged", "100% done {} %s %d\n", {"100% done {} %s %d"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamToLoggerBufTest, EachOutputOperationIsOneWrite) {
  testing::LogCapture log;
  controller::StreamToLoggerBuf buf(StreamToLogger(log::named("STDOUT")));
  std::ostream out(&buf);
  out << "hello " << 42 << std::endl;
  out << "two\nlines\n";
  // Each << is split by itself: "hello " loses its trailing blank, 42 becomes a second record and
  // the break from endl adds none.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"hello", "42", "two", "lines"}));
  out.flush();
  EXPECT_EQ(log.messages().size(), 4u) << "flush never yields a record";
}

}  // namespace
}  // namespace zembra
