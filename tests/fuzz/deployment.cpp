// The deployment settings reader, on a settings text. Values of the seed
// files carry the marker "SECRET"; no error message may ever show a value.
#include "core/deployment.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = "configs/deployment.json";
  try {
    const zembra::deployment::Settings s = zembra::deployment::parse(zembra::fuzz::text_of(data, size), name);
    zembra::fuzz::check(s.qmf_aes_key1.size() == 16 && s.qmf_aes_key2.size() == 16,
                        "a scan file key of a wrong length");
    zembra::fuzz::check(s.soft_ap_default_passphrase.size() == 8, "an access point pass phrase of a wrong length");
  } catch (const zembra::deployment::DeploymentError& e) {
    const std::string what = e.what();
    zembra::fuzz::check(what.rfind(name + ": ", 0) == 0, "an error that does not name the file");
    zembra::fuzz::check(what.find("SECRET") == std::string::npos, "an error message shows a setting's value");
  }
  return 0;
}
