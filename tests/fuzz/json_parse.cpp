// The one parser of outside JSON text against nlohmann's own: the same
// verdict and the same value, except that a document nesting arrays and
// objects deeper than the bound is refused. The nesting is measured on the
// text itself, not on either parse.
#include "core/json_parse.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_support.h"

namespace {

// The deepest nesting of arrays and objects in a JSON text that nlohmann
// took: brackets and braces outside strings, one level each, up to the
// first zero byte, where nlohmann's reading ends as at the end of the text.
int nesting_of(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zembra::fuzz::check;
  const std::string_view text = zembra::fuzz::text_of(data, size);
  const nlohmann::json ours = zembra::parse_json(text);
  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);

  if (theirs.is_discarded()) {
    check(ours.is_discarded(), "a text nlohmann refuses was taken");
    return 0;
  }
  if (nesting_of(text) > zembra::kMaxJsonDepth) {
    check(ours.is_discarded(), "a document nested deeper than the bound was taken");
    return 0;
  }
  check(!ours.is_discarded(), "a valid document within the bound was refused");
  // Both are at most kMaxJsonDepth deep here, so the recursive comparison
  // and dump stay shallow.
  check(ours == theirs, "the value differs from nlohmann's");
  check(ours.dump() == theirs.dump(), "the value's text differs from nlohmann's");
  return 0;
}
