// The LAN file server's request reading and answer, from the bytes a client
// sends, with the session's parser and limits, against the served
// directory of lan_fixture.h.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.h"
#include "lan/file_server.h"
#include "lan_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (zembra::fuzz::quiet_logging(), true);
  (void)quiet;
  const std::optional<zembra::lan::Answer> answer =
      zembra::lan::answer_request(zembra::fuzz::text_of(data, size), zembra::fuzz::lan_handler());
  if (!answer) return 0;
  const unsigned s = answer->status;
  zembra::fuzz::check(s == 200 || s == 400 || s == 404 || s == 413 || s == 431 || s == 501,
                      "an answer status the server does not give");
  zembra::fuzz::check_answer(*answer);
  return 0;
}
