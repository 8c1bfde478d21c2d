#include "core/json_parse.h"

namespace zembra {
namespace {

// Ends the parse at the first container too deep, so that a large hostile
// document costs no more than its first levels.
struct TooDeep {};

}  // namespace

CheckedJson parse_json_checked(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  // `depth` counts the arrays and objects that enclose the one starting.
  auto check = [](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth) throw TooDeep{};
    return true;
  };
  try {
    CheckedJson doc{nlohmann::json::parse(text, check, false)};
    if (doc.value.is_discarded()) doc.refusal = JsonRefusal::not_json;
    return doc;
  } catch (const TooDeep&) {
    return {nlohmann::json(nlohmann::json::value_t::discarded), JsonRefusal::too_deep};
  }
}

nlohmann::json parse_json(std::string_view text) { return parse_json_checked(text).value; }

}  // namespace zembra
