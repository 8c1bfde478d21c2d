// The one parser of JSON text that comes from outside the program: the
// service's replies and the configuration files.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace zembra {

// Deeper nesting is refused: far beyond anything the service or a
// configuration file holds, and well inside what the recursive copies and
// comparisons of nlohmann::json can take on a thread's stack.
inline constexpr int kMaxJsonDepth = 64;

// The document `text` holds, or a discarded value (is_discarded()) when it
// is no valid JSON or nests arrays and objects deeper than kMaxJsonDepth.
// Neither parsing nor the depth check recurses.
nlohmann::json parse_json(std::string_view text);

// Why a text was refused: the parse stops at the first fault it meets, so a
// text both broken and too deep gets the one that comes first.
enum class JsonRefusal { none, not_json, too_deep };

struct CheckedJson {
  nlohmann::json value;  // discarded when refused
  JsonRefusal refusal = JsonRefusal::none;
};

// As parse_json, with the reason of a refusal.
CheckedJson parse_json_checked(std::string_view text);

}  // namespace zembra
