// Runs a shell command line in a test and returns its output.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace zembra::testing {

struct CommandResult {
  int status;
  std::string output;
};

inline CommandResult run_command(const std::string& command_line) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command_line + " 2>&1").c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  int status = ::pclose(pipe.release());
  return {status, out};
}

}  // namespace zembra::testing
