// Level names as every record of this system shows them (DEBUG, INFO,
// WARNING, ERROR, CRITICAL), and the pattern flag that writes them.
// Header-only, on spdlog alone, for libraries that use nothing else of core
// (the scan file encoder's own logger).
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <ctime>
#include <memory>
#include <string_view>

namespace zembra::log {

inline const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// Add with formatter->add_flag<LevelNameFlag>('*').
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

}  // namespace zembra::log
