// The portal's request reading, from the bytes a client sends, with the
// serving loop's parser and limits (small ones, so that they are reached),
// then the form reading of the sensor test on the request read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "portal/calib_portal.h"
#include "portal/form_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zembra::portal::PortalLimits limits = [] {
    zembra::portal::PortalLimits l;
    l.header_limit = 1024;
    l.body_limit = 2048;
    return l;
  }();
  const auto result = zembra::portal::read_request_from_memory(zembra::fuzz::text_of(data, size), limits,
                                                               [](zembra::portal::HttpExchange& request) {
                                                                 try {
                                                                   zembra::portal::read_form(request);
                                                                 } catch (const zembra::portal::FormError&) {
                                                                 }
                                                                 request.send_error(400);
                                                               });
  if (result.error_answer) {
    const int s = *result.error_answer;
    zembra::fuzz::check(!result.handled && (s == 400 || s == 413 || s == 431),
                        "an error answer the portal does not give");
  } else if (result.handled) {
    zembra::fuzz::check(result.answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0) == 0,
                        "the answer does not start with its status line");
  }
  return 0;
}
