/*
 * Checks the decoders that turn a POST body into fields, each a name with its list of values, and
 * the reading of the request that comes before them. The first tests call the decoders directly on
 * small bodies. The last one passes raw request bytes through the header and body limits first,
 * and reads a form only if the request got that far.
 */
#include "portal/form_data.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "portal/calib_portal.h"

namespace zembra::portal {
namespace {

TEST(FormData, UrlEncodedKeepsBlankValuesAndOrder) {
  struct Case {
    const char* body;
    FormFields fields;
  };
  // Empty pieces between "&" signs give no field, but a name without "=" gives one with an empty
  // value. "+" becomes a blank before escapes are decoded, so "c+d%2Be" ends as "c d+e" with the
  // escaped plus intact. The "%00x" case needs an explicit length of 2, because a plain string
  // literal would end at the zero byte.
  const Case cases[] = {
      {"sensor=1-1", {{"sensor", {"1-1"}}}},
      {"sensor=1-2&sensor=3-3&x=", {{"sensor", {"1-2", "3-3"}}, {"x", {""}}}},
      {"sensor", {{"sensor", {""}}}},
      {"&&a=1&&", {{"a", {"1"}}}},
      {"a+b=c+d%2Be", {{"a b", {"c d+e"}}}},
      {"v=%zz%4%", {{"v", {"%zz%4%"}}}},  // broken escapes stay as they are
      {"v=a=b", {{"v", {"a=b"}}}},        // only the first "=" separates
      {"%73ensor=%00x", {{"sensor", {std::string("\0x", 2)}}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode_urlencoded(c.body), c.fields);
  }
}

TEST(FormData, MultipartTakesNamedPartsUpToTheClosingDelimiter) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<FormFields> fields;  // none: FormError
  };
  // Ends right after "name=" so that the cases can add the name with or without quotes.
  const std::string cd = "Content-Disposition: form-data; name=";
  // The line break before a delimiter belongs to the delimiter, so the first value is "2-2"
  // without it. A body holding only the closing delimiter is valid and empty, whereas one without
  // any delimiter is an error.
  const Case cases[] = {
      {"two fields, a value with line breaks",
       "--B\r\n" + cd + "\"sensor\"\r\n\r\n2-2\r\n--B\r\nContent-Type: text/plain\r\n" + cd +
           "note\r\n\r\nline 1\r\n--line 2\r\n--B--",
       FormFields{{"sensor", {"2-2"}}, {"note", {"line 1\r\n--line 2"}}}},
      {"preamble, padding after the delimiter, epilogue",
       "ignored\r\n--B  \r\n" + cd + "\"sensor\"; filename=\"s.txt\"\r\n\r\n3-1\r\n--B--\r\ntrailing",
       FormFields{{"sensor", {"3-1"}}}},
      {"parts without a name are skipped", "--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B\r\n\r\ny\r\n--B--",
       FormFields{}},
      {"no parts at all", "--B--\r\n", FormFields{}},
      {"no closing delimiter", "--B\r\n" + cd + "\"sensor\"\r\n\r\n1-1\r\n", std::nullopt},
      {"a longer boundary is not ours", "--B\r\n" + cd + "\"a\"\r\n\r\n1\r\n--BX--", std::nullopt},
      {"headers never end", "--B\r\n" + cd + "\"a\"\r\n--B--", std::nullopt},
      {"no delimiter anywhere", "sensor=1-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fields) {
      EXPECT_EQ(decode_multipart(c.body, "B"), *c.fields);
    } else {
      EXPECT_THROW(decode_multipart(c.body, "B"), FormError);
    }
  }
}

TEST(FormData, ContentTypeSplitsAtSemicolonsWithCaselessParameterNames) {
  // Blanks around the type, the names and the "=" are dropped, quotes are removed, and "junk"
  // vanishes because it has no "=".
  ContentType t = parse_content_type(" multipart/form-data ; Boundary = \"x y\" ;charset=utf-8; junk");
  EXPECT_EQ(t.type, "multipart/form-data");
  EXPECT_EQ(t.params, (std::map<std::string, std::string>{{"boundary", "x y"}, {"charset", "utf-8"}}));
  // The type keeps its case, unlike parameter names, so code that compares it sees the client's
  // spelling.
  EXPECT_EQ(parse_content_type("Application/X-WWW-Form-Urlencoded").type, "Application/X-WWW-Form-Urlencoded");
}

TEST(FormData, RequestBytesAreReadWithThePortalsLimitsBeforeTheForm) {
  // The limits are small so that short inputs cross them: 300 header bytes exceed 256, and a
  // declared body of 17 exceeds 16.
  PortalLimits limits;
  limits.header_limit = 256;
  limits.body_limit = 16;
  struct Case {
    std::string request;
    std::optional<int> error_answer;
    bool handled;
  };
  // Input that ends early, empty or with 3 of 8 body bytes, gets no error answer and no handler
  // call; refused input gets a status code.
  const Case cases[] = {
      {"POST /t HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\nsensor=2",
       std::nullopt, true},
      {"POST /t HTTP/1.0\r\nX: " + std::string(300, 'x') + "\r\n\r\n", 431, false},
      {"POST /t HTTP/1.0\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'), 413, false},
      {"\x01 / HTTP/1.0\r\n\r\n", 400, false},
      {"", std::nullopt, false},
      {"POST /t HTTP/1.0\r\nContent-Length: 8\r\n\r\nsen", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    FormFields fields;
    // The handler answers 400 on purpose. That answer must appear in r.answer, while
    // r.error_answer stays empty because the reading itself did not fail.
    const MemoryRequest r = read_request_from_memory(c.request, limits, [&](HttpExchange& request) {
      fields = read_form(request);
      request.send_error(400);
    });
    EXPECT_EQ(r.error_answer, c.error_answer);
    ASSERT_EQ(r.handled, c.handled);
    if (!r.handled) continue;
    EXPECT_EQ(fields, (FormFields{{"sensor", {"2"}}}));
    // rfind() with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(r.answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
  }
}

}  // namespace
}  // namespace zembra::portal
