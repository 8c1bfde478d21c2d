// A world of its own for each end-to-end test: the test process, and so the
// controller it starts, the test HTTPS service and the syslog listener it
// runs, get a mount namespace with a private /dev (its own "/dev/log") and a
// network namespace with its own loopback (its own port 8443). Nothing of the
// machine's syslog daemon, its ports or another test running beside it is
// seen, and nothing of the test reaches them.
#pragma once

#include <string>

namespace zembra::testing {

// Takes a fresh mount and network namespace for the calling process: its
// mounts private, a tmpfs over /dev holding the machine's null, zero, full,
// random, urandom and tty, its pts, a new shm, the fd links; a tmpfs over
// /tmp; the loopback up.
// Without the privilege for that (no CAP_SYS_ADMIN), the process first takes
// a user namespace of its own in which it is root (once; later calls stay in
// it). The process must run one thread only: a process that shares its file
// system attributes with other threads cannot change its mount namespace.
// Returns why it could not, or empty when the namespaces are in place. Each
// call leaves the namespaces of the call before.
std::string enter_own_namespaces();

// After a test whose processes have ended: takes the private /dev and /tmp
// (with what the test left there) away again, so that the next call starts
// from the machine's.
void leave_own_namespaces();

}  // namespace zembra::testing
