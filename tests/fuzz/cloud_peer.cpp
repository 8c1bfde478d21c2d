/*
 * Builds one process-wide cloud service with its own CA on the first call, and points the client's
 * global settings, identity and scanner id at it.
 */
#include "cloud_peer.h"

#include <filesystem>

#include "cloud/cloud_api.h"
#include "core/deployment.h"
#include "core/shared_state.h"
#include "fuzz_support.h"
#include "support/pki.h"
#include "support/test_deployment.h"

namespace zembra::fuzz {
namespace {

struct Peer {
  // Must stay first: members initialise in declaration order, and both `device` and `service` are
  // made from this CA.
  testing::TestCa ca{"Zembra Fuzz Cloud CA"};
  testing::Identity device = ca.issue_client({{"O", "Zembra Scanners"}, {"CN", kDeviceId}}, "", "fuzz-device-pass");
  testing::TestCloudService service{ca};

  Peer() {
    const std::filesystem::path ca_file = scratch_dir() / "cloud-ca.pem";
    ca.write_cert(ca_file);
    service.start();
    deployment::Settings settings = testing::test_deployment(service.base_url(), "cloud.localhost");
    // The client reads the CA from a file, so the certificate is written out before the settings
    // are installed.
    settings.server_ca_file = ca_file.string();
    deployment::install(settings);
    cloud_api::testing::set_domain_name(service.base_url());
    cloud_api::testing::set_identity({device.cert_pem, device.key_pem}, "fuzz-device-pass");
    shared_state::set_scanner_uuid(kDeviceId);
  }
};

}  // namespace

testing::TestCloudService& cloud_peer() {
  // Never destroyed: its serving thread outlives the last input.
  static Peer* const peer = new Peer;
  return peer->service;
}

}  // namespace zembra::fuzz
