// The controller's logging set-up: records to the local syslog socket (and
// the process's own output taken over through a `logger` child), or to
// standard output with time stamps.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/config.h"

namespace zembra::controller {

inline constexpr const char* kSyslogFormat = "orvo_zembra[%P][%t] %* (%s:%#) - [%n] %v";
inline constexpr const char* kStdoutFormat = "%Y-%m-%d %H:%M:%S,%e [%P][%t] %* (%s:%#) - [%n] %v";

// Once, on the main thread, before any other thread starts. Syslog mode:
// the root logger's one output sends each record as one datagram to
// `syslog_socket`; what reaches descriptors 1 and 2 goes on, line by line,
// to a `logger -t orvo_zembra` child; std::cout and std::cerr become
// StreamToLogger streams ("STDOUT" at INFO, "STDERR" at ERROR).
// Standard-output mode: records go to standard output, one line each,
// flushed. Errors (the syslog socket is missing or refuses the connection,
// the child cannot start, a descriptor cannot be duplicated) escape with the
// steps before them done.
//
// A slow system log holds no thread that logs and no process that writes
// to descriptors 1 and 2. A record the socket does not take at once waits in
// a small queue that a thread of the sink empties; the oldest records go
// when it is full, and the log is told how many before a later record. The
// descriptors feed a relay thread that keeps a bounded backlog for the
// `logger` child and drops and counts the oldest lines beyond it. Neither
// thread takes a signal.
void setup_logger(bool to_stdout = config::LOG_TO_STDOUT, const std::string& syslog_socket = "/dev/log");

// Once, as the program ends, on any one thread: gives the records still
// queued up to `drain` to reach the system log, then reports the records
// and lines lost and not yet reported, to the log if it takes the report at
// once, else to the standard error the program had before the set-up. From
// then on a record is sent only if the log takes it at once (else counted
// there too). Does nothing in standard-output mode or without the set-up.
void finish_logging(std::chrono::milliseconds drain = std::chrono::milliseconds(250));

// A text stream that logs each written line as one record. It holds no
// buffer: every write() stands alone. Safe from any thread.
class StreamToLogger {
 public:
  explicit StreamToLogger(std::shared_ptr<spdlog::logger> logger,
                          spdlog::level::level_enum log_level = spdlog::level::info);

  // Strips trailing white space, splits at "\n", "\r" or "\r\n", strips each
  // line's trailing white space and logs each line as it stands (never as a
  // format).
  void write(std::string_view buf);
  void flush() {}

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum log_level_;
};

// Puts a StreamToLogger behind a std::ostream: each output operation of the
// stream is one write().
class StreamToLoggerBuf : public std::streambuf {
 public:
  explicit StreamToLoggerBuf(StreamToLogger stream) : stream_(std::move(stream)) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  StreamToLogger stream_;
};

}  // namespace zembra::controller
