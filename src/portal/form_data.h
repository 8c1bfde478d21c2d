// Form bodies of the portal's requests: URL-encoded and multipart/form-data.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "portal/http_exchange.h"

namespace zembra::portal {

// A form that cannot be read: no "content-type", a "content-length" that is
// missing, not a decimal number or longer than the body, a multipart type
// without boundary, a multipart body without its closing boundary.
class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each field name with its values, in the order they stand in the body.
using FormFields = std::map<std::string, std::vector<std::string>>;

// A "content-type" value split at its semicolons: the type (trimmed, case
// kept) and its parameters (names lower-cased, values trimmed and freed of
// enclosing double quotes).
struct ContentType {
  std::string type;
  std::map<std::string, std::string> params;
};
ContentType parse_content_type(std::string_view header);

// "a=1&b=&c": names and values with plus signs and percent escapes decoded;
// a field without "=" or with nothing after it has one empty value. Empty
// pieces between ampersands are skipped; a "%" not followed by two
// hexadecimal digits stays as it is.
FormFields decode_urlencoded(std::string_view body);

// The parts of a multipart/form-data body up to its closing delimiter, each
// by the name of its Content-Disposition (parts without a name are
// skipped). Throws FormError when the body holds no closing delimiter or a
// part has no blank line after its headers.
FormFields decode_multipart(std::string_view body, std::string_view boundary);

// Reads the request's form as the sensor test does: multipart/form-data with
// its boundary, the whole body up to the closing delimiter; or
// application/x-www-form-urlencoded, exactly "content-length" bytes of the
// body. The types compare exactly, case included; any other type is a form
// without fields and its body is not read. Throws FormError.
FormFields read_form(HttpExchange& request);

}  // namespace zembra::portal
