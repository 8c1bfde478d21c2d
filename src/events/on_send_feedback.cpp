#include "events/on_send_feedback.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "core/shared_state.h"
#include "device/utils.h"

namespace zembra::events {
namespace {

std::mutex g_paths_mutex;
FeedbackPaths g_paths;

FeedbackPaths paths() {
  std::lock_guard lock(g_paths_mutex);
  return g_paths;
}

// The regular files of `dir` whose names begin with `prefix`, in listing
// order; a link counts by its target unless `links_allowed` is false. A
// directory that does not exist gives none, as a device without a crash yet
// has no crash directory; any other listing error escapes.
std::vector<std::string> select(const std::string& dir, const std::string& prefix, bool links_allowed) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw std::filesystem::filesystem_error("cannot list directory", dir, ec);
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string path = dir + "/" + name;
    // An entry that vanished since the listing is left out.
    std::error_code type_ec;
    auto status =
        links_allowed ? std::filesystem::status(path, type_ec) : std::filesystem::symlink_status(path, type_ec);
    if (std::filesystem::is_regular_file(status)) out.push_back(path);
  }
  return out;
}

}  // namespace

void set_feedback_paths_for_testing(FeedbackPaths p) {
  std::lock_guard lock(g_paths_mutex);
  g_paths = std::move(p);
}

void OnSendFeedback::handler(const EventArgs&) {
  const FeedbackPaths where = paths();
  std::vector<std::string> logs = select(where.log_dir, "orvo", true);
  // Anyone may write to the crash directory: a link planted there is no crash
  // report, and following it would send the file it names to the service.
  std::vector<std::string> crashes = select(where.crash_dir, "_usr_orvo_zembra", false);

  std::optional<std::filesystem::path> log_path;
  if (!logs.empty() || !crashes.empty()) {
    log_path = where.archive;
    std::vector<std::string> files = logs;
    files.insert(files.end(), crashes.begin(), crashes.end());
    utils::zip_files(where.archive, files);
  }

  // Only the name is sent; pass phrase and time zone stay on the device.
  const std::string name = shared_state::get_scanner_settings().name;
  const std::string app = utils::get_model();
  const char* title = crashes.empty() ? "Triggered Report" : "Auto Report";
  const std::string model = utils::get_model();
  const std::string serial = utils::get_serial();
  const std::string soft_id = utils::get_soft_id();
  const std::string version = utils::get_sw_version();
  const std::string comments = fmt::format("[{}]\nname: {},\nmodel: {},\nserial: {},\nsoft-id: {}\nversion: {}", title,
                                           name, model, serial, soft_id, version);

  if (!cloud_api::send_feedback(app, comments, log_path)) {
    // The crash reports wait for the next job.
    ZLOG_ERROR("Failed to send feedback\n");
    return;
  }
  ZLOG_INFO("Success to send feedback\n");
  for (const std::string& crash : crashes) {
    ZLOG_INFO("Remove crash report: {}\n", crash);
    std::filesystem::remove(crash);
  }
}

}  // namespace zembra::events
