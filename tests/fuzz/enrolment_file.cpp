// The enrolment file's reading once its key is derived: the Fernet token,
// then the split into certificate and key. The first byte picks whether the
// rest is the file's text or the plaintext of a token made here, so that
// the split is reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/errors.h"
#include "cloud/service_request.h"
#include "fuzz_support.h"
#include "token_maker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zembra::EnrolmentFileError;
  using zembra::cloud_api::detail::decode_enrolment_file;
  if (size == 0) return 0;
  const std::string_view rest = zembra::fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    try {
      decode_enrolment_file(rest, zembra::fuzz::kFernetKey);
    } catch (const EnrolmentFileError&) {
    }
    return 0;
  }
  const std::string token = zembra::fuzz::make_token(rest, "enrolment-iv-16b") + "\n";
  const std::size_t at = rest.find("\n=\n");
  try {
    const auto pair = decode_enrolment_file(token, zembra::fuzz::kFernetKey);
    zembra::fuzz::check(at != std::string_view::npos, "a plaintext without separator was split");
    zembra::fuzz::check(pair.cert == rest.substr(0, at) && pair.key == rest.substr(at + 3),
                        "certificate and key not split at the first separator");
  } catch (const EnrolmentFileError&) {
    zembra::fuzz::check(at == std::string_view::npos, "a valid enrolment file was refused");
  }
  return 0;
}
