/*
 * Feeds each fuzz input to convert_one with point_cloud on, returning its result.
 */
#include "qmf_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zembra::fuzz::convert_one(data, size, /*point_cloud=*/true);
}
