#include "controller/output_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/transaction.h"
#include "events/on_delete_qmf.h"

namespace zembra::controller {
namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_intermediate(const std::string& name) {
  // "_raw.obj" ends in ".obj" too.
  for (const char* suffix : {".tmp", ".obj", "_raw.txt", "_pc.tar.bz2"}) {
    if (ends_with(name, suffix)) return true;
  }
  return false;
}

}  // namespace

Sweep sweep_output(const std::filesystem::path& dir, std::chrono::seconds max_age,
                   std::chrono::system_clock::time_point now) {
  Sweep sweep;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = it->path().filename().string();
    const std::chrono::system_clock::time_point changed{std::chrono::seconds(st.st_ctim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
    // No file is offered for longer than a new one: with the clock set back
    // at start (no real-time clock, the time not yet synchronised) a file's
    // times lie ahead, and its removal would wait for years.
    const auto offered_for = std::min<std::chrono::system_clock::duration>(changed + max_age - now, max_age);
    if (is_intermediate(name) || offered_for < offered_for.zero()) {
      std::error_code remove_ec;
      if (std::filesystem::remove(it->path(), remove_ec)) ++sweep.removed;
    } else if (ends_with(name, ".qmf")) {
      // Not before the server stops offering it.
      sweep.scan_files.push_back({it->path(), std::chrono::ceil<std::chrono::milliseconds>(offered_for)});
    }
  }
  return sweep;
}

void schedule_deletions(Handler& queue, const std::string& scanner_id, const std::vector<KeptScanFile>& files,
                        LocalTime now) {
  for (const KeptScanFile& file : files) {
    // The removal waits out a delay, not a time of day: the time is what the
    // clock says now, however right that is.
    const LocalTime at = std::chrono::ceil<std::chrono::seconds>(now + file.offered_for);
    ZLOG_INFO("Keep scan file {} until {}, removed in {} seconds", file.path.string(), format_local_time(at),
              std::chrono::ceil<std::chrono::seconds>(file.offered_for).count());
    auto trans = std::make_shared<ScanTransaction>(scanner_id, file.path.stem().string());
    trans->qmf_file_path = file.path.string();
    EventArgs args;
    args.trans = std::move(trans);
    queue.push_event_delayed(std::make_shared<events::OnDeleteQmf>(std::move(args)), file.offered_for.count());
  }
}

}  // namespace zembra::controller
