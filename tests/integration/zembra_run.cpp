/*
 * Runs the program under test as a child process and gathers what it leaves behind: exit status,
 * output, stub calls and log datagrams. ZembraRun::start() writes the provisioning files and then
 * forks; wait_exit() reaps the child, and stop() signals it first, with pid_ telling whether there
 * is one to reap. A SyslogListener receives on a thread of its own and shares records_ with the
 * test's thread under mutex_. Its waiting calls poll copies of those records through eventually().
 */
#include "zembra_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_deployment.h"

namespace zembra::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The string lives inside the function so that it is built on first use, whatever the order of
// static initialisation.
std::string& namespace_failure() {
  static std::string why;
  return why;
}

void require_own_namespaces() {
  if (!namespace_failure().empty()) throw std::runtime_error(namespace_failure());
}

}  // namespace

void set_namespace_failure(std::string why) { namespace_failure() = std::move(why); }

detail::OwnNamespacesRequired::OwnNamespacesRequired() { require_own_namespaces(); }

SyslogListener::SyslogListener(fs::path path) : path_(std::move(path)) {
  // Checked before the bind, so that a refused listener has not touched the path.
  if (path_ == "/dev/log") require_own_namespaces();
  if (!bind_path()) throw std::runtime_error("cannot listen on " + path_.string() + ": " + std::strerror(errno));
}

// fd_ and the thread are set up last: after a failure the object still counts as closed, and errno
// tells why for the callers' messages.
bool SyslogListener::bind_path() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  const int one = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
    // close() may overwrite errno, so the reason is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  // The 100 ms receive time-out lets an idle receive_loop() come back to look at stopping_;
  // without it close() could wait in join() for a datagram that never comes.
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The offset is taken once per bind. With the wall clock at 1000 s and the steady one at 40 s it
  // is 960 s, so a datagram stamped 1002 s is recorded at 42 s.
  wall_minus_steady_ =
      std::chrono::system_clock::now().time_since_epoch() - std::chrono::steady_clock::now().time_since_epoch();
  // Both must be set before the thread starts: the loop reads fd_ without a lock, and close() has
  // left stopping_ true when this is a reopen.
  fd_ = fd;
  stopping_ = false;
  thread_ = std::thread([this] { receive_loop(); });
  return true;
}

SyslogListener::~SyslogListener() { close(); }

void SyslogListener::close() {
  // A second close(), such as the destructor's after an explicit one, does nothing.
  if (fd_ < 0) return;
  stopping_ = true;
  // The thread ends before the descriptor is closed, so that the loop cannot read from a closed or
  // reused number.
  thread_.join();
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

void SyslogListener::reopen() {
  close();
  // Cleared after close() has joined the thread; a datagram still being received could otherwise
  // be added after the clearing.
  clear();
  if (!bind_path()) throw std::runtime_error("cannot bind " + path_.string() + " again");
}

void SyslogListener::receive_loop() {
  char buf[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  while (!stopping_) {
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // Set anew on each round, because recvmsg() overwrites it with the length it delivered.
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    // A time-out, an error and an empty datagram all lead back to the check of stopping_.
    if (n <= 0) continue;
    // Stands when the datagram carries no kernel time stamp.
    auto at = std::chrono::steady_clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec sent{};
      std::memcpy(&sent, CMSG_DATA(c), sizeof sent);
      const auto since_epoch = std::chrono::seconds(sent.tv_sec) + std::chrono::nanoseconds(sent.tv_nsec);
      at = std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_epoch - wall_minus_steady_));
    }
    {
      std::lock_guard lock(mutex_);
      records_.push_back({at, std::string(buf, static_cast<size_t>(n))});
    }
    // pace_ is read once, so a change to 0 between the test and the division does no harm. A pace
    // of 50 sleeps 20000 microseconds, with the mutex already released; further datagrams wait in
    // the socket meanwhile.
    if (int pace = pace_; pace > 0) std::this_thread::sleep_for(std::chrono::microseconds(1000000 / pace));
  }
}

std::vector<std::string> SyslogListener::datagrams() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.datagram);
  return out;
}

std::vector<SyslogListener::Record> SyslogListener::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// For "<14>orvo_zembra[7]: INFO (a.cpp:3) - [core] ready" the result is "ready". The search for "]
// " starts behind ") - [", so the bracket after the 7 cannot end it.
std::string record_message(const std::string& d) {
  if (d.find(">orvo_zembra[") == std::string::npos) return "";
  auto pos = d.find(") - [");
  if (pos == std::string::npos) return "";
  auto end = d.find("] ", pos + 5);
  return end == std::string::npos ? "" : d.substr(end + 2);
}

// Datagrams of other senders are left out, while one of the controller's that does not parse stays
// in as an empty string.
std::vector<std::string> SyslogListener::messages() const {
  std::vector<std::string> out;
  for (const auto& d : datagrams()) {
    if (d.find(">orvo_zembra[") != std::string::npos) out.push_back(record_message(d));
  }
  return out;
}

// The predicate gets the whole list on each poll, so messages from before the call count too
// unless clear() was called.
bool SyslogListener::wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  return eventually([&] { return pred(messages()); }, timeout);
}

bool SyslogListener::wait_for_message(const std::string& message, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<std::string>& ms) {
        for (const auto& m : ms) {
          if (m == message) return true;
        }
        return false;
      },
      timeout);
}

void SyslogListener::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// The predicate runs at least once, even with a zero time-out, and once more after the last sleep
// before the deadline is judged.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Members are built in the order of their declaration: ca and pattern exist before issuer uses
// them. The issuer also outlives the service that holds its handler.
ZembraRun::ZembraRun(const std::string& pattern_format)
    : pattern(pattern_setting(pattern_format)), issuer(ca, pattern, "scanner-e2e-01") {
  service.on("POST", "/api/v1/scanners", issuer.handler());
}

ZembraRun::~ZembraRun() {
  // This runs before the members go, so the child ends ahead of its directory and service. The
  // test matters: kill() with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ZembraRun::start(const nlohmann::json& device) {
  auto settings = test_deployment_json(service.base_url(), "cloud.localhost");
  settings["server_ca_file"] = (work / "ca.crt").string();
  settings["reg_decrypt_key"] = secrets.reg_decrypt_key;
  settings["reg_decrypt_salt"] = secrets.reg_decrypt_salt;
  settings["reg_passphrase"] = secrets.reg_passphrase;
  settings["issued_key_passphrase_pattern"] = pattern;
  // Applied last, so that a test can override or remove whatever was set above.
  for (const auto& [key, value] : settings_changes.items()) {
    if (value.is_null()) {
      settings.erase(key);
    } else {
      settings[key] = value;
    }
  }
  write_deployment(work.path(), settings);
  ca.write_cert(work / "ca.crt");
  calib_ca.write_cert(work / "ssl" / "zembra_calib_ca.crt");
  Identity enrolment = ca.issue_client({{"CN", "enrolment"}}, "", enrolment_key_passphrase(secrets));
  write_enrolment_file(work / "reg.dat", secrets, enrolment_plaintext(enrolment));
  write_file(work / "configs" / "device.json", device.dump());

  std::string binary = std::string(ZEMBRA_BINARY_DIR) + "/bin/zembra";
  std::string stubs = std::string(ZEMBRA_SOURCE_DIR) + "/scripts/stubs";
  std::string path_env = stubs + ":" + std::getenv("PATH");
  std::string stub_log = (work / "stub_calls.log").string();
  std::string cwd = work.path().string();

  pid_ = ::fork();
  if (pid_ == 0) {
    // A failed chdir gives exit status 126 and a failed exec 127. _Exit() skips the exit handlers
    // and stream buffers copied from the test process.
    if (::chdir(cwd.c_str()) != 0) std::_Exit(126);
    ::setenv("PATH", path_env.c_str(), 1);
    ::setenv("ZEMBRA_STUB_LOG", stub_log.c_str(), 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    // The controller's own output goes to the test's log file for debugging.
    int out = ::open((cwd + "/zembra.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The signal mask survives fork and exec; a signal blocked in the test would stay pending in
    // the program and stop() would time out.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

// waitpid() returns 0 while the child runs. On a time-out pid_ is kept, so the caller can wait
// again and the destructor can still kill the child.
std::optional<int> ZembraRun::wait_exit(std::chrono::milliseconds timeout) {
  int status = 0;
  bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) return std::nullopt;
  // The number may be reused once the child is reaped, so it must not be signalled again.
  pid_ = -1;
  // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> ZembraRun::stop(int signal, std::chrono::milliseconds timeout) {
  ::kill(pid_, signal);
  return wait_exit(timeout);
}

// Reads the file afresh on each call, also while the program runs; a missing file gives an empty
// text.
std::string ZembraRun::output() const {
  std::ifstream in(work / "zembra.out");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ZembraRun::stub_calls() const {
  std::vector<std::string> out;
  std::ifstream in(work / "stub_calls.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zembra::testing
