/*
 * Moves the process into a new user namespace and maps its user and group to 0 there. The ids must
 * be read first, then the namespace made, then the maps written; the first failing step ends the
 * sequence with its reason.
 */
#include "support/user_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace zembra::testing {
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One write call for the whole text, because the kernel takes an id map in a single write.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The kernel settings that may forbid user namespaces, as "name = value",
// for the message when none can be made.
std::string user_namespace_settings() {
  std::string out;
  for (const char* name : {"user/max_user_namespaces", "kernel/unprivileged_userns_clone",
                           "kernel/apparmor_restrict_unprivileged_userns"}) {
    std::ifstream in(std::string("/proc/sys/") + name);
    std::string value;
    // A setting this kernel does not have is left out.
    if (!(in >> value)) continue;
    std::string dotted = name;
    dotted[dotted.find('/')] = '.';
    out += (out.empty() ? "" : ", ") + dotted + " = " + value;
  }
  return out;
}

}  // namespace

std::string enter_user_namespace() {
  // Read before unshare: afterwards the ids are unmapped and would read as the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    // Taken first, since reading the settings may change errno.
    std::string why = failed("unshare(user)");
    std::string settings = user_namespace_settings();
    return settings.empty() ? why : why + " (" + settings + ")";
  }
  // Without this the kernel refuses gid_map to an unprivileged process.
  if (!write_proc("/proc/self/setgroups", "deny")) return failed("/proc/self/setgroups");
  // For user 1000 this is "0 1000 1": one id, 0 inside, 1000 outside.
  if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return failed("/proc/self/uid_map");
  if (!write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return failed("/proc/self/gid_map");
  return "";
}

}  // namespace zembra::testing
