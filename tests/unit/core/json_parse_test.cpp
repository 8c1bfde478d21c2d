#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace zembra {
namespace {

// `levels` arrays (or objects under the key "a") around `inner`.
std::string nested(int levels, bool objects, const std::string& inner = "1") {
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
    bool refused;
  };
  const std::string deep_string = "\"" + nested(1000, false) + "\"";
  const std::vector<Case> cases{
      {"arrays_at_bound", nested(kMaxJsonDepth, false), false},
      {"objects_at_bound", nested(kMaxJsonDepth, true), false},
      {"arrays_past_bound", nested(kMaxJsonDepth + 1, false), true},
      {"objects_past_bound", nested(kMaxJsonDepth + 1, true), true},
      {"mixed_past_bound", nested(kMaxJsonDepth / 2, true, nested(kMaxJsonDepth / 2 + 1, false)), true},
      {"empty_container_past_bound", nested(kMaxJsonDepth, false, "{}"), true},
      {"deep_sibling_after_shallow", "[1, [2], " + nested(kMaxJsonDepth, false) + "]", true},
      {"brackets_in_text_do_not_count", nested(kMaxJsonDepth - 1, true, deep_string), false},
      // About half a megabyte of brackets: refused, not a stack overflow.
      {"very_deep", "{\"cmd\": 1, \"x\": " + nested(262144, false) + "}", true},
      {"not_json", "{\"cmd\": ", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    nlohmann::json doc = parse_json(tc.text);
    EXPECT_EQ(doc.is_discarded(), tc.refused);
    if (!tc.refused) {
      EXPECT_EQ(doc, nlohmann::json::parse(tc.text));
    }
  }
}

TEST(JsonParseTest, KeepsEveryValueOfAnOrdinaryDocument) {
  const std::string text = R"({"cmd": 2, "tid": "t-1", "settings": {"name": "n", "list": [1, 2.5, null, true, "x"]}})";
  EXPECT_EQ(parse_json(text), nlohmann::json::parse(text));
  EXPECT_EQ(parse_json("[]"), nlohmann::json::array());
  EXPECT_EQ(parse_json("\"text\""), "text");
}

}  // namespace
}  // namespace zembra
