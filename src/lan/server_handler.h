// The LAN file server's request-to-response decision, kept apart from the
// connection so it can be driven without sockets. It only inspects the file
// system (no file is opened here); the session opens and sends what it allows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zembra::lan {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The wall clock the age test reads. Whole nanoseconds, so that the age
// limit is compared exactly. Tests replace it to pin the boundary.
using WallClock = std::function<WallTime()>;
WallTime system_wall_clock();

// A file that passed every test, and the identity it had when tested: the
// session refuses to send a different file that took its place meanwhile.
struct CheckedFile {
  std::filesystem::path path;  // symbolic links resolved
  dev_t device = 0;
  ino_t inode = 0;
};

struct Answer {
  unsigned status = 404;            // HTTP status of the answer
  std::optional<CheckedFile> file;  // status 200 only: the body to send
};

// One request's handler. Cheap to build; the session builds one per
// connection. Any thread, one call at a time per object.
class ServerHandler {
 public:
  // `output_dir` is the only directory served from (relative paths are taken
  // from the working directory at each call); `max_age` the offer time.
  ServerHandler(std::filesystem::path output_dir, std::chrono::seconds max_age, WallClock clock);

  // Dispatch by method: GET goes to do_GET; every other method is answered
  // 501 without looking at the target.
  Answer handle(std::string_view method, std::string_view target) const;

  // GET of `target`, the request target exactly as received (not decoded):
  // 404 for ".." anywhere, a target not ending in "qmf", a name that does not
  // lead to a regular file inside the output directory, or a file whose
  // status-change time lies more than `max_age` back; else 200 with the file.
  Answer do_GET(std::string_view target) const;

  WallTime now() const { return clock_(); }

 private:
  std::filesystem::path output_dir_;
  std::chrono::nanoseconds max_age_;
  WallClock clock_;
};

// An HTTP date (IMF-fixdate, always in English and GMT), for the Date header.
std::string http_date(WallTime time);

}  // namespace zembra::lan
