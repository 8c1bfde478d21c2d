// The qmf_convert tool, run as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qmf_reader.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"

extern char** environ;

namespace zembra {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `args`; its standard input is a pipe that carries
// `input`.
ToolRun run_tool(const testing::TempDir& dir, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), std::string(ZEMBRA_BINARY_DIR) + "/bin/qmf_convert");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path out = dir / "tool.stdout";
  const fs::path err = dir / "tool.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  pid_t pid = 0;
  ToolRun run;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  close(fds[0]);
  for (std::size_t done = 0; spawned && done < input.size();) {
    const ssize_t n = write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  if (spawned) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = testing::read_file(out);
  run.err = testing::read_file(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

class QmfConvertTool : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_deployment(dir_.path(), testing::test_deployment_json());
    testing::write_file(mesh_, "v 1 2 3\nv 1.5 2 3\nf 1 2 3\n");
    testing::write_file(points_, "0 0 0 0 0 1\n0.001 0 0 0 0 1\n");
  }

  // No setting value may appear in anything the tool prints.
  void expect_no_secret(const ToolRun& run) {
    for (const char* key : {"qmf_aes_key1", "qmf_aes_key2", "reg_decrypt_key", "reg_passphrase", "feedback_api_key"}) {
      const std::string value = testing::test_deployment_json()[key];
      EXPECT_EQ(run.out.find(value), std::string::npos) << key;
      EXPECT_EQ(run.err.find(value), std::string::npos) << key;
    }
  }

  testing::TempDir dir_;
  fs::path settings_ = dir_ / "configs" / "deployment.json";
  fs::path mesh_ = dir_ / "mesh.obj";
  fs::path points_ = dir_ / "points.txt";
  fs::path out_ = dir_ / "scan.qmf";
  const testing::qmf::ReaderKeys keys_{"0123456789abcdef", "fedcba9876543210", 90};
};

TEST_F(QmfConvertTool, ConvertsMeshesAndPointCloudsWithTheDeploymentKeys) {
  ToolRun run = run_tool(dir_, {"--settings", settings_, mesh_, out_});
  EXPECT_EQ(run.status, 0) << run.err;
  expect_no_secret(run);
  auto scan = testing::qmf::read_scan_file(out_, keys_);
  ASSERT_EQ(scan.decoded.size(), 3u);
  EXPECT_EQ(scan.decoded[1].values, (std::vector<double>{1.5, 2, 3}));
  EXPECT_EQ(scan.decoded[2].type, 'f');

  run = run_tool(dir_, {"--settings", settings_, "--point-cloud", points_, out_});
  EXPECT_EQ(run.status, 0) << run.err;
  scan = testing::qmf::read_scan_file(out_, keys_);
  ASSERT_EQ(scan.decoded.size(), 2u);
  EXPECT_EQ(scan.decoded[1].type, 'p');
}

// Standard input read as a file: the same scan file as from the file itself,
// or the same error.
TEST_F(QmfConvertTool, ReadsStandardInputAsItReadsAFile) {
  const std::string mesh = testing::read_file(mesh_);
  ToolRun run = run_tool(dir_, {"--settings", settings_, mesh_, out_});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto from_file = testing::qmf::read_scan_file(out_, keys_).records;
  fs::remove(out_);
  run = run_tool(dir_, {"--settings", settings_, "/dev/stdin", out_}, mesh);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::qmf::read_scan_file(out_, keys_).records, from_file);

  fs::remove(out_);
  run = run_tool(dir_, {"--settings", settings_, "--point-cloud", "/dev/stdin", out_}, mesh);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Point line with 4 values in obj file at input line 1"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(QmfConvertTool, FailsWithAMessageAndNoOutput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  testing::write_file(dir_ / "bad.obj", "vn 0 0 1\n");
  auto bad_settings = testing::test_deployment_json();
  bad_settings["qmf_aes_key1"] = "not-hexadecimal!";
  testing::write_file(dir_ / "bad.json", bad_settings.dump());
  const Case cases[] = {
      {{mesh_, out_}, 2, "--settings is required"},
      {{"--settings", settings_, mesh_}, 2, "expected INPUT and OUTPUT"},
      {{"--settings", settings_, "--fast", mesh_, out_}, 2, "unknown option --fast"},
      {{"--settings", dir_ / "none.json", mesh_, out_}, 1, "none.json"},
      {{"--settings", dir_ / "bad.json", mesh_, out_}, 1, "qmf_aes_key1"},
      {{"--settings", settings_, dir_ / "bad.obj", out_}, 1, "Unsupported format in obj file at line 0: vn 0 0 1\n"},
      {{"--settings", settings_, "--point-cloud", mesh_, out_}, 1, "Point line with 4 values"},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_tool(dir_, c.args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out_)) << c.message;
    expect_no_secret(run);
    EXPECT_EQ(run.err.find("not-hexadecimal!"), std::string::npos);
  }
}

}  // namespace
}  // namespace zembra
