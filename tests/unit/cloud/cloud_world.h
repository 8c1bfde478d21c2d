// The one test service of a cloud test binary, started before the first
// test: the service URL is fixed once per process (config's
// SERVER_DOMAIN_NAME), so the deployment settings point at it from the
// start.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cloud/cloud_api.h"
#include "core/config.h"
#include "core/deployment.h"
#include "support/cloud_service/test_cloud_service.h"
#include "support/pki.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"

namespace zembra::testing {

inline constexpr const char* kServiceDomain = "cloud.localhost";

struct CloudWorld {
  TestCa ca{"Zembra Test CA"};
  TempDir dir;
  TestCloudService service{ca, service_options()};
  std::string ca_file = (dir / "ca.pem").string();
  deployment::Settings settings;

  // Names of other hosts that reach the service, for the upload tests.
  static ServiceOptions service_options() {
    ServiceOptions options;
    options.extra_names = {"localhost", "xcloud.localhost", "cloud.localhost.evil.localhost"};
    return options;
  }

  CloudWorld() {
    ca.write_cert(ca_file);
    service.start();
    settings = test_deployment(service.base_url(), kServiceDomain);
    settings.server_ca_file = ca_file;
    deployment::install(settings);
    // Fixed (and logged) now, before any test listens to the log.
    config::SERVER_DOMAIN_NAME();
  }
};

inline CloudWorld* g_world = nullptr;

class CloudWorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_world = new CloudWorld; }
  void TearDown() override {
    delete g_world;
    g_world = nullptr;
  }
};

}  // namespace zembra::testing
