/*
 * Builds the logger tree on first use and hands out its parts. The loggers hold no outputs of
 * their own, only the shared dispatching sink, so a change to that sink's children reaches them
 * all. The tree's mutex keeps the stored level and the loggers' levels in step when named() and
 * set_level() run at once.
 */
#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace zembra::log {
namespace {

struct Tree {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  std::shared_ptr<spdlog::logger> root;
  spdlog::level::level_enum level = spdlog::level::warn;

  Tree() {
    sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto fallback = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    fallback->set_formatter(make_formatter("%v"));
    sink->add_sink(fallback);
    root = std::make_shared<spdlog::logger>("root", sink);
    root->set_level(level);
    root->flush_on(spdlog::level::trace);
    spdlog::register_logger(root);
  }
};

Tree& tree() {
  static Tree* instance = new Tree();  // never destroyed: threads may log at exit
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> root() {
  static std::shared_ptr<spdlog::logger> cached = tree().root;
  return cached;
}

std::shared_ptr<spdlog::logger> named(const std::string& name) {
  Tree& t = tree();
  std::lock_guard lock(t.mutex);
  if (name == "root") return t.root;
  // The lookup and the registration below share one lock, as registering a name twice throws in
  // spdlog.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, t.sink);
  logger->set_level(t.level);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> output() { return tree().sink; }

void set_level(spdlog::level::level_enum level) {
  Tree& t = tree();
  std::lock_guard lock(t.mutex);
  t.level = level;
  t.root->set_level(level);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    // The registry is global to spdlog, so loggers that write elsewhere are left at their own
    // level.
    if (l->sinks().size() == 1 && l->sinks()[0] == t.sink) l->set_level(level);
  });
}

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added first, because set_pattern compiles the pattern with the flags known by
  // then.
  formatter->add_flag<LevelNameFlag>('*').set_pattern(pattern);
  return formatter;
}

}  // namespace zembra::log
