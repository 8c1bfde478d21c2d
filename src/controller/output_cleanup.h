// The start-up sweep of the scan output directory.
//
// The deletion jobs of the scan files and the clean-ups of transactions live
// only in memory: after a crash, a kill or a power cut their files stay for
// good. Nothing of an earlier run is still owned at start-up, so the sweep
// removes every intermediate file of a scan and every file too old to be
// offered on the local network, and the scan files still offered get their
// deletion job anew.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/local_time.h"
#include "core/handler.h"

namespace zembra::controller {

// A scan file the sweep kept: the file server offers it for `offered_for`.
struct KeptScanFile {
  std::filesystem::path path;
  std::chrono::milliseconds offered_for;
};

struct Sweep {
  std::size_t removed = 0;
  std::vector<KeptScanFile> scan_files;
};

// Removes from `dir` (not below it) each regular file that is
//  - a temporary file of the scan file encoder (".<name>.<random>.tmp") or
//    any other "*.tmp";
//  - an intermediate file of a scan: "*_raw.obj", "*.obj", "*_raw.txt",
//    "*_pc.tar.bz2";
//  - older than `max_age` at `now`, aged by its status-change time as the
//    file server ages it (a copy or a restore keeps an old modification
//    time, yet the server offers the file).
// Scan files ("*.qmf") younger than that stay: the file server still offers
// them. Links and directories are left alone. A file that cannot be
// removed is skipped.
Sweep sweep_output(const std::filesystem::path& dir, std::chrono::seconds max_age,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Queues an OnDeleteQmf for each kept scan file, delayed until its offer
// ends, as a new scan's own; the record it carries is a scan transaction of
// `scanner_id` named by the file. Logs for each the INFO line "Keep scan
// file <path> until <local time, `now` plus the delay, to the second>,
// removed in <seconds> seconds" (both rounded up).
void schedule_deletions(Handler& queue, const std::string& scanner_id, const std::vector<KeptScanFile>& files,
                        LocalTime now = local_now());

}  // namespace zembra::controller
