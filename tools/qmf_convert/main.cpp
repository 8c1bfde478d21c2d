// qmf_convert --settings FILE [--point-cloud] INPUT OUTPUT
//
// Converts an OBJ mesh (or, with --point-cloud, a point cloud of six numbers
// a line) into a scan file with the keys of the deployment settings FILE.
// Exit 0 on success; a message on standard error and exit 1 on any error,
// 2 on bad usage or unusable settings. No setting value is ever printed.
// Ended by SIGTERM, SIGINT or SIGHUP, or stopped by a file size limit, it
// leaves no file behind.
#include <fmt/core.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment.h"
#include "core/file_io.h"
#include "qmf/qmfconverter.h"

namespace {

constexpr const char* kUsage = "usage: qmf_convert --settings FILE [--point-cloud] INPUT OUTPUT\n";

int usage(const std::string& problem) {
  fmt::print(stderr, "qmf_convert: {}\n{}", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string settings;
  bool point_cloud = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--settings") {
      if (i + 1 >= argc) return usage("--settings needs a file");
      settings = argv[++i];
    } else if (arg == "--point-cloud") {
      point_cloud = true;
    } else if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (arg.starts_with("--")) {
      return usage(fmt::format("unknown option {}", arg));
    } else {
      paths.emplace_back(arg);
    }
  }
  if (settings.empty()) return usage("--settings is required");
  if (paths.size() != 2) return usage("expected INPUT and OUTPUT");

  zembra::deployment::Settings s;
  try {
    s = zembra::deployment::load_file(settings);
  } catch (const zembra::deployment::DeploymentError& e) {
    fmt::print(stderr, "qmf_convert: {}\n", e.what());
    return 2;
  }
  try {
    // Past a file size limit a write fails with EFBIG, reported as any
    // other write error, instead of the signal ending the process there.
    std::signal(SIGXFSZ, SIG_IGN);
    zembra::file_io::remove_temporary_files_on_signals();
    zembra::qmf::QmfConverter converter({s.qmf_aes_key1, s.qmf_aes_key2, s.qmf_xor_key});
    converter.convert2Qmf(paths[0], paths[1], point_cloud);
  } catch (const std::exception& e) {
    fmt::print(stderr, "qmf_convert: {}\n", e.what());
    return 1;
  }
  return 0;
}
