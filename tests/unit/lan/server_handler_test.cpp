// The request decision on its own, for what a socket cannot carry.
#include "lan/server_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "lan/file_server.h"
#include "support/temp_dir.h"

namespace zembra::lan {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

TEST(ServerHandlerTest, NulInTargetIsNotFoundEvenWhenThePrefixExists) {
  // The plain target must answer 200 first, so the 404 below can come only from the NUL. The
  // explicit length 14 covers 9 bytes of path, the NUL and 4 more; without it the view would end
  // at the NUL and equal the good path.
  TempDir dir;
  write_file(dir / "output/1234.qmf", "scan");
  const ServerHandler handler(dir / "output", 900s, system_wall_clock);
  ASSERT_EQ(handler.do_GET("/1234.qmf").status, 200u);
  const Answer a = handler.do_GET(std::string_view("/1234.qmf\0.qmf", 14));
  EXPECT_EQ(a.status, 404u);
  EXPECT_FALSE(a.file);
}

TEST(ServerHandlerTest, RequestBytesGetTheSessionsAnswer) {
  TempDir dir;
  write_file(dir / "output/1234.qmf", "scan");
  const ServerHandler handler(dir / "output", 900s, system_wall_clock);
  FileServerOptions options;
  // Small limits bring both refusals within reach: the 300-byte X header passes 256 and gives 431,
  // a declared body of 9 passes 8 and gives 413, while the body of 3 is accepted.
  options.max_header_bytes = 256;
  options.max_body_bytes = 8;
  struct Case {
    std::string request;
    std::optional<unsigned> status;  // none: no answer at all
  };
  const Case cases[] = {
      {"GET /1234.qmf HTTP/1.0\r\n\r\n", 200},
      {"GET /1234.qmf HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 200},
      {"GET /../output/1234.qmf HTTP/1.0\r\n\r\n", 404},
      {"PUT /1234.qmf HTTP/1.0\r\n\r\n", 501},
      {"GET /1234.qmf HTTP/1.0\r\nX: " + std::string(300, 'x') + "\r\n\r\n", 431},
      {"GET /1234.qmf HTTP/1.0\r\nContent-Length: 9\r\n\r\n123456789", 413},
      {"GET /1234.qmf HTTP/1.0\r\nContent-Length: x\r\n\r\n", 400},
      {"\x01\x02\r\n\r\n", 400},
      {"", std::nullopt},
      {"GET /1234.qmf HTTP/1.0\r\nHost:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::optional<Answer> answer = answer_request(c.request, handler, options);
    // Both sides must agree on whether there is an answer before either optional is read below.
    ASSERT_EQ(answer.has_value(), c.status.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->status, *c.status);
    EXPECT_EQ(answer->file.has_value(), *c.status == 200);
  }
}

TEST(ServerHandlerTest, HttpDateIsImfFixdateInGmt) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  for (const Case c : {Case{0, "Thu, 01 Jan 1970 00:00:00 GMT"}, Case{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                       Case{951825599, "Tue, 29 Feb 2000 11:59:59 GMT"}}) {
    // The added 999 ms show that the fraction is dropped: rounding would turn 11:59:59 into
    // 12:00:00.
    EXPECT_EQ(http_date(WallTime(std::chrono::seconds(c.seconds)) + 999ms), c.text);
  }
}

}  // namespace
}  // namespace zembra::lan
