/*
 * Collects log messages in memory between construction and destruction of a LogCapture, so that
 * tests can query them. The constructor attaches a sink to the log's output, and the destructor
 * detaches it. Queries work on a copy of the records taken under the sink's mutex, so logging may
 * go on meanwhile.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "core/log.h"

namespace zembra::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> snapshot() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // base_sink::log() calls this with mutex_ already held, so locking it here again would deadlock.
  // The strings are copied because msg only views the caller's buffers.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({log::level_name(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::set_level(spdlog::level::debug);
  log::output()->add_sink(sink_);
}

LogCapture::~LogCapture() { log::output()->remove_sink(sink_); }

std::vector<LogRecord> LogCapture::records() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const LogRecord& r : records()) {
    // An empty level selects every record; contains() instead compares the level exactly.
    if (level.empty() || r.level == level) out.push_back(r.message);
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const LogRecord& r : records()) out.push_back(r.level + " " + r.message);
  return out;
}

bool LogCapture::contains(const std::string& level, const std::string& message) const {
  // Both iterators must come from one vector, and each records() call returns a new one.
  auto rs = records();
  return std::any_of(rs.begin(), rs.end(),
                     [&](const LogRecord& r) { return r.level == level && r.message == message; });
}

bool LogCapture::any_contains(const std::string& needle) const {
  auto rs = records();
  return std::any_of(rs.begin(), rs.end(),
                     [&](const LogRecord& r) { return r.message.find(needle) != std::string::npos; });
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace zembra::testing
