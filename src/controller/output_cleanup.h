// The start-up sweep of the scan output directory.
//
// The deletion jobs of the scan files and the clean-ups of transactions live
// only in memory: after a crash, a kill or a power cut their files stay for
// good. Nothing of an earlier run is still owned at start-up, so the sweep
// removes every intermediate file of a scan and every file too old to be
// offered on the local network.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace zembra::controller {

// Removes from `dir` (not below it) each regular file that is
//  - a temporary file of the scan file encoder (".<name>.<random>.tmp") or
//    any other "*.tmp";
//  - an intermediate file of a scan: "*_raw.obj", "*.obj", "*_raw.txt",
//    "*_pc.tar.bz2";
//  - last modified more than `max_age` before `now`.
// Scan files younger than that stay: the file server still offers them.
// Links and directories are left alone. A file that cannot be removed is
// skipped. Returns how many were removed.
std::size_t remove_leftovers(const std::filesystem::path& dir, std::chrono::seconds max_age,
                             std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace zembra::controller
