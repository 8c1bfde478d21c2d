// The cloud service of the targets that reach it: the tests' HTTPS stand-in
// on loopback, with a CA of its own that the client trusts, and the device
// enrolled with a client certificate of that CA (its key encrypted), as
// after a successful enrolment. Made once per process, on first use.
#pragma once

#include <string>

#include "support/cloud_service/test_cloud_service.h"

namespace zembra::fuzz {

inline constexpr const char* kDeviceId = "fuzz-device";

// The started service, the deployment settings pointing at it and the
// device's identity installed; the shared state knows the device id.
testing::TestCloudService& cloud_peer();

}  // namespace zembra::fuzz
