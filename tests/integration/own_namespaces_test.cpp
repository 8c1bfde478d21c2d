// The namespaces each end-to-end test runs in: this test's own stand in for
// the machine, with a syslog daemon on "/dev/log", a service on port 8443
// and a file at the controller's fixed path in /tmp; a child process takes
// namespaces of its own and must see none of them.
#include "own_namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "zembra_run.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a fresh /tmp holds: only the trees the tests run from, where a
// checkout or build lies under /tmp, bound back in.
std::vector<std::string> names_in_a_fresh_tmp() {
  std::vector<std::string> names;
  for (const char* dir : {ZEMBRA_SOURCE_DIR, ZEMBRA_BINARY_DIR}) {
    const fs::path relative = fs::weakly_canonical(dir).lexically_relative("/tmp");
    if (relative.empty() || *relative.begin() == "..") continue;
    const std::string top = relative.begin()->string();
    if (std::find(names.begin(), names.end(), top) == names.end()) names.push_back(top);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> names_in_tmp() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/tmp")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

sockaddr_un unix_address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  return a;
}

sockaddr_in port_8443(in_addr_t host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8443);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// A listener on 0.0.0.0:8443, as the portal binds it (no address reuse).
int listen_on_8443() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = port_8443(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// What the child found wrong in its namespaces, one line each.
std::string check_world() {
  std::string wrong;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) wrong += what + (errno ? std::string(": ") + std::strerror(errno) : "") + "\n";
    errno = 0;
  };
  expect(!fs::exists(fs::symlink_status("/dev/log")), "the machine's /dev/log is in sight");
  // Its own syslog socket takes a record.
  int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un la = unix_address("/dev/log");
  expect(::bind(log, reinterpret_cast<sockaddr*>(&la), sizeof la) == 0, "cannot bind /dev/log");
  int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  expect(::sendto(sender, "<14>own", 7, 0, reinterpret_cast<sockaddr*>(&la), sizeof la) == 7, "cannot log");
  char got[16] = {};
  expect(::recv(log, got, sizeof got, MSG_DONTWAIT) == 7 && std::string(got) == "<14>own", "no record on /dev/log");
  // Its own port 8443, reached over its own loopback.
  int server = listen_on_8443();
  expect(server >= 0, "cannot listen on 8443");
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ca = port_8443(INADDR_LOOPBACK);
  expect(::connect(client, reinterpret_cast<sockaddr*>(&ca), sizeof ca) == 0, "cannot connect to 127.0.0.1:8443");
  pollfd incoming{server, POLLIN, 0};
  int accepted = ::poll(&incoming, 1, 5000) == 1 ? ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  expect(accepted >= 0, "nothing accepted on 8443");
  // Its own /tmp, empty, and the devices that programs use.
  expect(fs::is_directory("/tmp") && names_in_tmp() == names_in_a_fresh_tmp(), "/tmp is not a fresh one");
  write_file("/tmp/calib_samples.zip", "the test's");
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  expect(null >= 0 && ::write(null, "x", 1) == 1, "/dev/null does not take a write");
  int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  char bytes[16];
  expect(random >= 0 && ::read(random, bytes, sizeof bytes) == sizeof bytes, "/dev/urandom does not read");
  expect(fs::is_directory("/dev/pts") && fs::is_directory("/dev/shm"), "no /dev/pts or /dev/shm");
  for (int fd : {log, sender, server, client, accepted, null, random}) {
    if (fd >= 0) ::close(fd);
  }
  return wrong;
}

// Refuses unshare(2) to this process with EPERM, as a container's default
// seccomp profile does.
bool refuse_unshare() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Becomes an ordinary user ("nobody"), who has no capability. False when
// this process cannot change its user: then it is root of a user namespace
// of its own already, with one user in it, as the suite run by an ordinary
// user is.
bool become_nobody() {
  const gid_t nogroup = 65534;
  // Dumpable again, as a program started by that user is: its /proc/self
  // files are its own then.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(nogroup, nogroup, nogroup) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

enum class Privilege { kAsIs, kNobody, kNoUnshare };

// Runs `privilege`'s child: it enters namespaces of its own, checks them and
// leaves them. Its report: the failure of enter_own_namespaces(), or what it
// found wrong, or empty.
std::string child_report(Privilege privilege) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string report;
    try {
      if (privilege == Privilege::kNobody) become_nobody();
      if (privilege == Privilege::kNoUnshare && !refuse_unshare()) report = "cannot refuse unshare";
      if (report.empty()) report = enter_own_namespaces();
      if (report.empty()) {
        report = check_world();
        leave_own_namespaces();
      }
    } catch (const std::exception& e) {
      report += e.what();  // never back into the test program's own loop
    }
    [[maybe_unused]] auto n = ::write(out[1], report.data(), report.size());
    std::_Exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "the child died";
  return report;
}

TEST(OwnNamespacesTest, ATestSeesNoneOfTheMachinesLogPortOrTmpFilesWithOrWithoutPrivilege) {
  // The machine, as this test's own namespaces hold it.
  SyslogListener daemon;
  int service = listen_on_8443();
  ASSERT_GE(service, 0) << std::strerror(errno);
  write_file("/tmp/calib_samples.zip", "the machine's");

  for (Privilege privilege : {Privilege::kAsIs, Privilege::kNobody}) {
    SCOPED_TRACE(privilege == Privilege::kAsIs ? "as it runs" : "as an ordinary user");
    EXPECT_EQ(child_report(privilege), "");
  }
  EXPECT_TRUE(daemon.datagrams().empty()) << "a record reached the machine's /dev/log";
  pollfd incoming{service, POLLIN, 0};
  EXPECT_EQ(::poll(&incoming, 1, 0), 0) << "a connection reached the machine's 8443";
  ::close(service);
  // What the children wrote to their /tmp stayed there.
  std::vector<std::string> left = names_in_a_fresh_tmp();
  left.push_back("calib_samples.zip");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in_tmp(), left);
  EXPECT_EQ(read_file("/tmp/calib_samples.zip"), "the machine's");
}

TEST(OwnNamespacesTest, WithoutAnyNamespaceTheFailureSaysWhy) {
  const std::string report = child_report(Privilege::kNoUnshare);
  EXPECT_NE(report.find("unshare(mount, network): Operation not permitted"), std::string::npos) << report;
  EXPECT_NE(report.find("no user namespace to make them in: unshare(user): Operation not permitted"), std::string::npos)
      << report;
}

TEST(OwnNamespacesTest, AProcessOfSeveralThreadsIsRefused) {
  std::thread sleeper([] { std::this_thread::sleep_for(200ms); });
  const std::string why = enter_own_namespaces();
  sleeper.join();
  EXPECT_NE(why.find("the process runs 2 threads"), std::string::npos) << why;
}

}  // namespace
}  // namespace zembra::testing
