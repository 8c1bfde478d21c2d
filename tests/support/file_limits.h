// A real file system that runs out of room, for the tests of writers, and a
// look at what a writer left behind.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace zembra::testing {

// Limits the files this process writes to `bytes` (RLIMIT_FSIZE), with
// SIGXFSZ ignored: a write past the limit fails with EFBIG ("File too
// large"), from the kernel, as a write to a full disk fails with ENOSPC.
// Both stay for the rest of the process, so call it only in a child (the
// statement of a death test, whose captured standard error is a file too:
// keep what it writes there below the limit).
inline bool limit_file_size(rlim_t bytes) {
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// The names of the entries of `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zembra::testing
