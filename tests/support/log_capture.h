// Listens to the process's logging tree for the lifetime of the object.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zembra::testing {

struct LogRecord {
  std::string level;   // DEBUG, INFO, WARNING, ERROR, CRITICAL
  std::string logger;  // root, STDOUT, ...
  std::string message;
};

class LogCapture {
 public:
  // Lowers the tree's threshold to DEBUG while it listens.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Messages only, in order; with a level, only records of that level.
  std::vector<std::string> messages(const std::string& level = "") const;
  // "LEVEL message" lines, in order.
  std::vector<std::string> lines() const;
  bool contains(const std::string& level, const std::string& message) const;
  // True when any record's message contains `needle`.
  bool any_contains(const std::string& needle) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zembra::testing
