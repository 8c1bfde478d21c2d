// The request decision on its own, for what a socket cannot carry.
#include "lan/server_handler.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"

namespace zembra::lan {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

TEST(ServerHandlerTest, NulInTargetIsNotFoundEvenWhenThePrefixExists) {
  TempDir dir;
  write_file(dir / "output/1234.qmf", "scan");
  const ServerHandler handler(dir / "output", 900s, system_wall_clock);
  ASSERT_EQ(handler.do_GET("/1234.qmf").status, 200u);
  const Answer a = handler.do_GET(std::string_view("/1234.qmf\0.qmf", 14));
  EXPECT_EQ(a.status, 404u);
  EXPECT_FALSE(a.file);
}

TEST(ServerHandlerTest, HttpDateIsImfFixdateInGmt) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  for (const Case c :
       {Case{0, "Thu, 01 Jan 1970 00:00:00 GMT"}, Case{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        Case{951825599, "Tue, 29 Feb 2000 11:59:59 GMT"}}) {
    EXPECT_EQ(http_date(WallTime(std::chrono::seconds(c.seconds)) + 999ms), c.text);
  }
}

}  // namespace
}  // namespace zembra::lan
