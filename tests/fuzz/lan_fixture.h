// A served directory for the LAN file server's targets, made once in the
// scratch directory, which becomes the working directory (the server takes
// its directory relative to it): scan files, a file below a sub-directory, a
// directory and a FIFO named like scan files, links leading inside, outside
// and nowhere, and scan files outside it, one in a sibling directory whose
// name starts with the served one's.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "lan/server_handler.h"

namespace zembra::fuzz {

inline const std::filesystem::path& served_dir() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path root = scratch_dir();
    if (::chdir(root.c_str()) != 0) fail("cannot enter the scratch directory");
    fs::create_directories("output/sub");
    fs::create_directories("output/dir.qmf");
    fs::create_directories("output-old");
    write_file("output/1234.qmf", "scan file");
    write_file("output/sub/5678.qmf", "scan file below");
    write_file("output/.qmf", "hidden");
    write_file("secret.qmf", "outside");
    write_file("output-old/9999.qmf", "sibling");
    if (::mkfifo("output/fifo.qmf", 0600) != 0) fail("cannot make a FIFO");
    fs::create_symlink("1234.qmf", "output/inside.qmf");
    fs::create_symlink("../secret.qmf", "output/outside.qmf");
    fs::create_symlink("../output-old", "output/old");
    fs::create_symlink("/etc", "output/etc");
    fs::create_symlink("missing.qmf", "output/dangling.qmf");
    fs::create_symlink(".", "output/self");
    return fs::canonical("output");
  }();
  return dir;
}

// The handler the session builds, on the served directory as the server
// names it (relative).
inline const lan::ServerHandler& lan_handler() {
  static const lan::ServerHandler handler = [] {
    served_dir();
    return lan::ServerHandler("output", std::chrono::seconds(900), lan::system_wall_clock);
  }();
  return handler;
}

// No answer may name a file outside the served directory, nor anything but
// a regular file.
inline void check_answer(const lan::Answer& answer) {
  namespace fs = std::filesystem;
  if (!answer.file) {
    check(answer.status != 200, "200 without a file");
    return;
  }
  check(answer.status == 200, "a file with a status other than 200");
  const std::string path = answer.file->path.string();
  const std::string dir = served_dir().string() + "/";
  check(path.rfind(dir, 0) == 0 && path.size() > dir.size(),
        "answer names a file outside the served directory: " + path);
  std::error_code ec;
  check(fs::canonical(answer.file->path, ec) == answer.file->path && !ec, "answer names an unresolved path: " + path);
  struct stat st {};
  check(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "answer names no regular file: " + path);
  check(st.st_dev == answer.file->device && st.st_ino == answer.file->inode, "answer's identity is not its file's");
}

}  // namespace zembra::fuzz
