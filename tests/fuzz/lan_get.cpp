// The LAN file server's request-to-answer decision on a request target (and
// a method, when the input holds a space), against the served directory of
// lan_fixture.h.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "lan_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (zembra::fuzz::quiet_logging(), true);
  (void)quiet;
  const auto& handler = zembra::fuzz::lan_handler();
  const std::string_view input = zembra::fuzz::text_of(data, size);
  const std::size_t space = input.find(' ');
  if (space == std::string_view::npos) {
    const zembra::lan::Answer answer = handler.do_GET(input);
    zembra::fuzz::check(answer.status == 200 || answer.status == 404, "GET answered neither 200 nor 404");
    zembra::fuzz::check_answer(answer);
  } else {
    const std::string_view method = input.substr(0, space);
    const zembra::lan::Answer answer = handler.handle(method, input.substr(space + 1));
    zembra::fuzz::check(method == "GET" || answer.status == 501, "a method other than GET not answered 501");
    zembra::fuzz::check_answer(answer);
  }
  return 0;
}
