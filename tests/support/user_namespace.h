// A user namespace for tests that need mounts of their own without running
// as root.
#pragma once

#include <string>

namespace zembra::testing {

// Makes the calling process root of a user namespace of its own, its user
// and group mapped to root's; the process must run one thread only. Returns
// why it could not (with the kernel settings that may forbid it), or empty.
std::string enter_user_namespace();

}  // namespace zembra::testing
