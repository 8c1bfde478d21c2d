/*
 * Runs a table of texts through both parse functions: parse_json, which answers a refused text
 * with a discarded value, and parse_json_checked, which also gives the reason. Accepted texts must
 * equal what the JSON library's own parser makes of them.
 */
#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace zembra {
namespace {

// `levels` arrays (or objects under the key "a") around `inner`.
std::string nested(int levels, bool objects, const std::string& inner = "1") {
  // Two levels of objects around the default give {"a":{"a":1}}.
  std::string text;
  for (int i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += inner;
  text.append(static_cast<std::size_t>(levels), objects ? '}' : ']');
  return text;
}

TEST(JsonParseTest, NestingUpToTheBoundIsKeptDeeperIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    JsonRefusal refusal;
  };
  constexpr JsonRefusal kKept = JsonRefusal::none;
  constexpr JsonRefusal kTooDeep = JsonRefusal::too_deep;
  // A thousand brackets inside a JSON string are text, so they add no depth.
  const std::string deep_string = "\"" + nested(1000, false) + "\"";
  // The bound counts open containers, and an empty one counts too. The mixed case adds two halves
  // and one more: with a bound of 64, 32 objects and 33 arrays make 65. The sibling case puts one
  // outer array around a value that already reaches the bound.
  const std::vector<Case> cases{
      {"arrays_at_bound", nested(kMaxJsonDepth, false), kKept},
      {"objects_at_bound", nested(kMaxJsonDepth, true), kKept},
      {"arrays_past_bound", nested(kMaxJsonDepth + 1, false), kTooDeep},
      {"objects_past_bound", nested(kMaxJsonDepth + 1, true), kTooDeep},
      {"mixed_past_bound", nested(kMaxJsonDepth / 2, true, nested(kMaxJsonDepth / 2 + 1, false)), kTooDeep},
      {"empty_container_past_bound", nested(kMaxJsonDepth, false, "{}"), kTooDeep},
      {"deep_sibling_after_shallow", "[1, [2], " + nested(kMaxJsonDepth, false) + "]", kTooDeep},
      {"brackets_in_text_do_not_count", nested(kMaxJsonDepth - 1, true, deep_string), kKept},
      // About half a megabyte of brackets: refused, not a stack overflow.
      {"very_deep", "{\"cmd\": 1, \"x\": " + nested(262144, false) + "}", kTooDeep},
      {"not_json", "{\"cmd\": ", JsonRefusal::not_json},
      // The parse stops at the first fault.
      {"broken_after_too_deep", nested(kMaxJsonDepth + 1, false) + ",", kTooDeep},
      {"broken_before_too_deep", "[1 2, " + nested(kMaxJsonDepth + 1, false) + "]", JsonRefusal::not_json},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    nlohmann::json doc = parse_json(tc.text);
    EXPECT_EQ(doc.is_discarded(), tc.refusal != kKept);
    CheckedJson checked = parse_json_checked(tc.text);
    EXPECT_EQ(checked.refusal, tc.refusal);
    EXPECT_EQ(checked.value.is_discarded(), tc.refusal != kKept);
    if (tc.refusal == kKept) {
      // Compared only for accepted texts, since the library's parse throws on malformed input.
      EXPECT_EQ(doc, nlohmann::json::parse(tc.text));
    }
  }
}

TEST(JsonParseTest, KeepsEveryValueOfAnOrdinaryDocument) {
  const std::string text = R"({"cmd": 2, "tid": "t-1", "settings": {"name": "n", "list": [1, 2.5, null, true, "x"]}})";
  EXPECT_EQ(parse_json(text), nlohmann::json::parse(text));
  EXPECT_EQ(parse_json("[]"), nlohmann::json::array());
  // A bare string is a whole document too; no outer object or array is needed.
  EXPECT_EQ(parse_json("\"text\""), "text");
}

}  // namespace
}  // namespace zembra
