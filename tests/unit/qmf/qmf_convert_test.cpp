// The qmf_convert tool, run as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "no_sigpipe.h"
#include "qmf_reader.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond what any run here takes on a loaded machine: a tool that hangs
// fails its test instead of holding up the suite.
constexpr auto kDeadline = 120s;

struct ToolRun {
  int status = -1;  // the exit status; -1 when ended by a signal, -2 when killed at the deadline
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The tool running with `args`: its standard input a pipe the test feeds,
// its standard output and error files in `dir`. `in_child` runs in the
// child before the tool starts (a resource limit).
class Tool {
 public:
  Tool(const testing::TempDir& dir, std::vector<std::string> args, const std::function<void()>& in_child = {})
      : out_(dir / "tool.stdout"), err_(dir / "tool.stderr") {
    args.insert(args.begin(), std::string(ZEMBRA_BINARY_DIR) + "/bin/qmf_convert");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || dup2(fds[0], 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      if (in_child) in_child();
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[0]);
    input_ = fds[1];
  }
  ~Tool() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `data` to the tool's standard input; false once the tool has
  // stopped reading.
  bool feed(const std::string& data) {
    testing::NoSigpipe no_sigpipe;
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = write(input_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Ends the input (unless `end_input` is false: a tool that is to end by
  // itself, as on a signal, must not see the end of its input first), waits
  // for the tool to end (killing it at the deadline) and reads what it
  // printed.
  ToolRun wait(bool end_input = true) {
    if (end_input && input_ >= 0) {
      close(input_);
      input_ = -1;
    }
    ToolRun run;
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        waited_ = true;
        run.status = -2;
        return run;
      }
      std::this_thread::sleep_for(5ms);
    }
    waited_ = true;
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = testing::read_file(out_);
    run.err = testing::read_file(err_);
    fs::remove(out_);
    fs::remove(err_);
    return run;
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool waited_ = false;
};

ToolRun run_tool(const testing::TempDir& dir, std::vector<std::string> args, const std::string& input = "",
                 const std::function<void()>& in_child = {}) {
  Tool tool(dir, std::move(args), in_child);
  tool.feed(input);
  return tool.wait();
}

// Whether process `pid` holds a descriptor of a file in `dir` (named or
// not: an unnamed file shows as "<dir>/#<inode> (deleted)").
bool holds_file_in(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) return true;
  }
  return false;
}

class QmfConvertTool : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_deployment(dir_.path(), testing::test_deployment_json());
    testing::write_file(mesh_, "v 1 2 3\nv 1.5 2 3\nf 1 2 3\n");
    testing::write_file(points_, "0 0 0 0 0 1\n0.001 0 0 0 0 1\n");
    fs::create_directory(out_dir_);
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
  // A directory for outputs alone, to see what a run leaves.
  fs::path out_dir_ = dir_ / "out";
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
  // The key is the text's bytes: upper case would be another key.
  auto upper_settings = testing::test_deployment_json();
  upper_settings["qmf_aes_key2"] = "FEDCBA9876543210";
  testing::write_file(dir_ / "upper.json", upper_settings.dump());
  const Case cases[] = {
      {{mesh_, out_}, 2, "--settings is required"},
      {{"--settings", settings_, mesh_}, 2, "expected INPUT and OUTPUT"},
      {{"--settings", settings_, "--fast", mesh_, out_}, 2, "unknown option --fast"},
      {{"--settings", dir_ / "none.json", mesh_, out_}, 2, "none.json"},
      {{"--settings", dir_ / "bad.json", mesh_, out_}, 2, "qmf_aes_key1"},
      {{"--settings", dir_ / "upper.json", mesh_, out_}, 2, "key \"qmf_aes_key2\" is malformed"},
      {{"--settings", settings_, dir_ / "bad.obj", out_}, 1, "Unsupported format in obj file at line 0: vn 0 0 1\n"},
      {{"--settings", settings_, "--point-cloud", mesh_, out_}, 1, "Point line with 4 values"},
      // An endless line of NUL bytes ends at the line bound.
      {{"--settings", settings_, "/dev/zero", out_}, 1, "Line longer than 1048576 bytes in obj file at input line 1"},
      {{"--settings", settings_, mesh_, out_dir_},
       1,
       "Cannot create scan file " + out_dir_.string() + ": Is a directory"},
      {{"--settings", settings_, mesh_, out_dir_.string() + "/"},
       1,
       "Cannot create scan file " + out_dir_.string() + "/: Is a directory"},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_tool(dir_, c.args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out_)) << c.message;
    EXPECT_TRUE(names_in(out_dir_).empty()) << c.message;
    expect_no_secret(run);
    EXPECT_EQ(run.err.find("not-hexadecimal!"), std::string::npos);
    EXPECT_EQ(run.err.find("FEDCBA9876543210"), std::string::npos);
  }
}

// Under a file size limit (ulimit -f 64) the tool reports the write that
// failed and leaves nothing, instead of dying of SIGXFSZ.
TEST_F(QmfConvertTool, AFileSizeLimitIsAWriteErrorAndLeavesNothing) {
  // Vertices far apart: each an item of its own, and no pattern to compress.
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> far(-1e4, 1e4);
  std::string mesh;
  for (int i = 0; i < 40000; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "v %.4f %.4f %.4f\n", far(rng), far(rng), far(rng));
    mesh += line;
  }
  testing::write_file(dir_ / "big.obj", mesh);
  const fs::path out = out_dir_ / "o.qmf";
  const ToolRun run = run_tool(dir_, {"--settings", settings_, dir_ / "big.obj", out}, "", [] {
    const rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(run.status, 1) << "signal " << run.signal;
  EXPECT_EQ(run.err, "qmf_convert: Cannot write scan file " + out.string() + ": File too large\n");
  EXPECT_TRUE(names_in(out_dir_).empty());
}

// Ended by a signal while its input still arrives, the tool leaves nothing
// in the output's directory, and ends as that signal ends it.
TEST_F(QmfConvertTool, EndedBySignalsWhileItsInputArrivesItLeavesNothing) {
  const fs::path out = out_dir_ / "o.qmf";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Tool tool(dir_, {"--settings", settings_, "/dev/stdin", out});
    ASSERT_TRUE(tool.feed("v 1 2 3\nv 1.5 2 3\n"));
    // The scan file is made once the input is open.
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (!holds_file_in(tool.pid(), out_dir_) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(holds_file_in(tool.pid(), out_dir_));
    kill(tool.pid(), sig);
    const ToolRun run = tool.wait(false);
    EXPECT_EQ(run.signal, sig) << "status " << run.status << ": " << run.err;
    EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{});
  }
}

// What stands at the output path stays what it is: a link leads to its
// target, a device stays a device, a file keeps its mode and its other
// links.
TEST_F(QmfConvertTool, TheOutputPathIsTakenAsOpeningItWould) {
  fs::create_symlink("/dev/null", out_dir_ / "null");
  testing::write_file(out_dir_ / "private.qmf", "old");
  fs::permissions(out_dir_ / "private.qmf", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("private.qmf", out_dir_ / "link.qmf");
  testing::write_file(out_dir_ / "one.qmf", "old");
  fs::create_hard_link(out_dir_ / "one.qmf", out_dir_ / "two.qmf");

  for (const char* name : {"null", "link.qmf", "one.qmf"}) {
    const ToolRun run = run_tool(dir_, {"--settings", settings_, mesh_, out_dir_ / name});
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink(out_dir_ / "null"));
  EXPECT_TRUE(fs::is_symlink(out_dir_ / "link.qmf"));
  EXPECT_EQ(fs::status(out_dir_ / "private.qmf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::hard_link_count(out_dir_ / "one.qmf"), 2u);
  for (const char* name : {"private.qmf", "two.qmf"}) {
    EXPECT_EQ(testing::qmf::read_scan_file(out_dir_ / name, keys_).decoded.size(), 3u) << name;
  }
  EXPECT_EQ(names_in(out_dir_), (std::vector<std::string>{"link.qmf", "null", "one.qmf", "private.qmf", "two.qmf"}));
}

}  // namespace
}  // namespace zembra
