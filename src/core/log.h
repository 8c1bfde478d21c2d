// Process-wide logging tree: the "root" logger and its named children all
// write to one dispatching sink, so the controller can swap the output
// (syslog or standard output) in one place and tests can listen beside it.
#pragma once

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "core/log_level.h"

namespace zembra::log {

// The root logger. Until the controller sets logging up it passes WARNING and
// above to standard error, message text only.
std::shared_ptr<spdlog::logger> root();

// A named logger ("STDOUT", "STDERR", ...) that shares the root's sink and
// level. Made on first use; the same object is returned afterwards.
std::shared_ptr<spdlog::logger> named(const std::string& name);

// The one sink every logger of the tree writes to. Its children are the
// real outputs; adding or removing them is safe from any thread.
std::shared_ptr<spdlog::sinks::dist_sink_mt> output();

// Threshold of every logger of the tree.
void set_level(spdlog::level::level_enum level);

// A formatter for `pattern` that also knows the flag %* (level_name).
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern);

}  // namespace zembra::log

// Records carry the source file and line, so these are macros.
#define ZLOG_DEBUG(...) SPDLOG_LOGGER_DEBUG(::zembra::log::root(), __VA_ARGS__)
#define ZLOG_INFO(...) SPDLOG_LOGGER_INFO(::zembra::log::root(), __VA_ARGS__)
#define ZLOG_WARNING(...) SPDLOG_LOGGER_WARN(::zembra::log::root(), __VA_ARGS__)
#define ZLOG_ERROR(...) SPDLOG_LOGGER_ERROR(::zembra::log::root(), __VA_ARGS__)
#define ZLOG_CRITICAL(...) SPDLOG_LOGGER_CRITICAL(::zembra::log::root(), __VA_ARGS__)
