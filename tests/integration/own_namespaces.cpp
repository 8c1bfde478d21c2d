#include "own_namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/user_namespace.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// What the running test mounted: only that is taken away after it, never
// a mount of the machine's.
struct Mounted {
  bool dev = false;
  bool tmp = false;
};

Mounted& mounted() {
  static Mounted m;
  return m;
}

// /dev afresh: a tmpfs with the machine's harmless nodes bound back, so
// that the test's "/dev/log" is its own and the machine's is out of sight.
std::string private_dev() {
  const char* nodes[] = {"null", "zero", "full", "random", "urandom", "tty", "pts"};
  // Opened before the tmpfs hides them; bound from the descriptors.
  int fds[std::size(nodes)];
  for (std::size_t i = 0; i < std::size(nodes); ++i) {
    fds[i] = ::open(("/dev/" + std::string(nodes[i])).c_str(), O_PATH | O_CLOEXEC);
  }
  auto close_all = [&] {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::mount("testdev", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
    close_all();
    return failed("cannot mount a tmpfs over /dev");
  }
  mounted().dev = true;
  std::string error;
  for (std::size_t i = 0; i < std::size(nodes) && error.empty(); ++i) {
    if (fds[i] < 0) continue;  // the machine has none either
    const std::string target = "/dev/" + std::string(nodes[i]);
    struct stat st {};
    const bool dir = ::fstat(fds[i], &st) == 0 && S_ISDIR(st.st_mode);
    const bool made = dir ? ::mkdir(target.c_str(), 0755) == 0 : ::mknod(target.c_str(), S_IFREG | 0644, 0) == 0;
    const std::string source = "/proc/self/fd/" + std::to_string(fds[i]);
    if (!made || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error = failed("cannot bind " + target);
    }
  }
  close_all();
  if (!error.empty()) return error;
  if (::mkdir("/dev/shm", 01777) != 0 ||
      ::mount("testshm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failed("cannot mount /dev/shm");
  }
  ::mkdir("/dev/mqueue", 0755);
  const char* links[][2] = {{"/proc/self/fd", "/dev/fd"},
                            {"/proc/self/fd/0", "/dev/stdin"},
                            {"/proc/self/fd/1", "/dev/stdout"},
                            {"/proc/self/fd/2", "/dev/stderr"},
                            {"pts/ptmx", "/dev/ptmx"}};
  for (const auto& [to, link] : links) {
    if (::symlink(to, link) != 0) return failed(std::string("cannot link ") + link);
  }
  return "";
}

// The trees the tests run from (the sources with their scripts, the build
// with the programs) that lie under /tmp: a checkout there must stay in
// sight under the test's own /tmp. The outer one only, when one holds the
// other.
std::vector<fs::path> trees_under_tmp() {
  std::vector<fs::path> trees;
  for (const char* dir : {ZEMBRA_SOURCE_DIR, ZEMBRA_BINARY_DIR}) {
    std::error_code ec;
    const fs::path tree = fs::weakly_canonical(dir, ec);
    if (ec || !tree.is_absolute()) continue;
    const fs::path relative = tree.lexically_relative("/tmp");
    if (relative.empty() || *relative.begin() == "..") continue;
    trees.push_back(tree);
  }
  auto inside = [](const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
  };
  if (trees.size() == 2 && inside(trees[1], trees[0])) trees.pop_back();
  if (trees.size() == 2 && inside(trees[0], trees[1])) trees.erase(trees.begin());
  return trees;
}

// /tmp afresh, a tmpfs, so that the fixed paths the controller writes there
// ("/tmp/calib_samples.zip") are the test's own too, and whatever a test
// leaves there goes with its namespace, even when the test is killed. The
// trees the tests run from, where they lie under /tmp, are bound back.
std::string private_tmp() {
  const std::vector<fs::path> trees = trees_under_tmp();
  // Opened before the tmpfs hides them; bound from the descriptors.
  std::vector<int> fds;
  for (const fs::path& tree : trees) fds.push_back(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto close_all = [&] {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  };
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (fds[i] < 0) {
      std::string why = failed("cannot open " + trees[i].string());
      close_all();
      return why;
    }
  }
  if (::mount("testtmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    close_all();
    return failed("cannot mount a tmpfs over /tmp");
  }
  mounted().tmp = true;
  std::string error;
  for (std::size_t i = 0; i < trees.size() && error.empty(); ++i) {
    std::error_code ec;
    fs::create_directories(trees[i], ec);
    const std::string source = "/proc/self/fd/" + std::to_string(fds[i]);
    if (ec) {
      error = "cannot make " + trees[i].string() + " under the test's own /tmp: " + ec.message();
    } else if (::mount(source.c_str(), trees[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      error = failed("cannot bind " + trees[i].string() + " back under the test's own /tmp");
    }
  }
  close_all();
  return error;
}

std::string loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = failed("cannot read the flags of lo");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = failed("cannot bring lo up");
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string enter_own_namespaces() {
  if (const std::size_t n = thread_count(); n != 1) {
    return "the process runs " + std::to_string(n) + " threads; only a process of one thread can change its mounts";
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    if (errno != EPERM) return failed("unshare(mount, network)");
    // Root of its own user namespace, the process keeps the privilege for
    // the later calls: one user namespace, not one a test.
    const std::string as_user = failed("unshare(mount, network)");
    if (std::string why = enter_user_namespace(); !why.empty()) {
      return as_user + "; and no user namespace to make them in: " + why;
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare(mount, network) in a user namespace");
  }
  // Nothing mounted here may reach the namespace this one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("cannot make the mounts private");
  if (std::string why = private_dev(); !why.empty()) return why;
  if (std::string why = private_tmp(); !why.empty()) return why;
  return loopback_up();
}

void leave_own_namespaces() {
  // Below the test's own mounts are the machine's /dev and /tmp again.
  Mounted& m = mounted();
  if (m.dev) ::umount2("/dev", MNT_DETACH);
  if (m.tmp) ::umount2("/tmp", MNT_DETACH);
  m = {};
}

}  // namespace zembra::testing
