// The portal's form reading. The first byte picks what the rest is:
//  - a request as the handler sees it: the "content-type" value on the first
//    line, the "content-length" value on the second ("-": no such header),
//    the body after them;
//  - fields (separated by 0x01, name and value by 0x02) that are encoded
//    here as multipart/form-data or URL-encoded, which reading must give
//    back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "portal/form_data.h"

namespace {

using zembra::fuzz::check;
using zembra::portal::FormError;
using zembra::portal::FormFields;

// An exchange held in memory: the reader under test pulls headers and body from it, and whatever
// is sent as an answer is dropped.
class Request final : public zembra::portal::HttpExchange {
 public:
  Request(std::optional<std::string> type, std::optional<std::string> length, std::string body)
      : type_(std::move(type)), length_(std::move(length)), body_(std::move(body)) {}
  const std::string& command() const override { return method_; }
  const std::string& path() const override { return path_; }
  std::optional<std::string> getheader(std::string_view name) const override {
    // Names are matched exactly, in lower case; asking for "Content-Type" would find no header.
    if (name == "content-type") return type_;
    if (name == "content-length") return length_;
    return std::nullopt;
  }
  // Returns at most 1000 bytes per call and moves at_ on by what it gave. A body of 2500 bytes
  // read with a count of 5000 comes as 1000, 1000 and 500 bytes, then as empty strings, which mark
  // the end.
  std::string read(std::size_t count) override {
    // Short reads, as a connection gives them.
    std::string out = body_.substr(std::min(at_, body_.size()), std::min<std::size_t>(count, 1000));
    at_ += out.size();
    return out;
  }
  std::optional<zembra::portal::PeerCertificate> getpeercert() const override { return std::nullopt; }
  void send_response(int) override {}
  void send_header(std::string_view, std::string_view) override {}
  void end_headers() override {}
  void write(std::string_view) override {}

 private:
  std::string method_ = "POST";
  std::string path_ = "/";
  std::optional<std::string> type_;
  std::optional<std::string> length_;
  std::string body_;
  std::size_t at_ = 0;
};

// Cuts the first line off rest, so successive calls give successive lines. From "-\n12\nabc" the
// first call returns nullopt, the second "12", and "abc" is left as the body. Without a newline
// the whole rest is the line; an empty rest gives an empty value, which is a header that is
// present, unlike "-".
std::optional<std::string> header_line(std::string_view& rest) {
  const std::size_t eol = rest.find('\n');
  std::string line(rest.substr(0, eol));
  rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
  if (line == "-") return std::nullopt;
  return line;
}

// "a", 0x02, "1", 0x01, "b" gives the pairs (a, 1) and (b, empty). A separator at the very end
// adds no field, but two in a row give a pair with both parts empty. Only the first 0x02 splits,
// so later ones stay in the value.
std::vector<std::pair<std::string, std::string>> fields_of(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\x01');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t mid = field.find('\x02');
    fields.emplace_back(std::string(field.substr(0, mid)),
                        mid == std::string_view::npos ? std::string() : std::string(field.substr(mid + 1)));
  }
  return fields;
}

// Values of a repeated name are gathered under it in input order, so the comparison also covers
// their order.
FormFields expected_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  FormFields out;
  for (const auto& [name, value] : fields) out[name].push_back(value);
  return out;
}

void multipart_round_trip(std::string_view rest) {
  static constexpr std::string_view kBoundary = "----fuzzBoundary7MA4YWxkTrZu0gW";
  // Every name and value is a piece of rest, so refusing the first eight characters of the
  // boundary here keeps a delimiter from turning up inside a field.
  if (rest.find(kBoundary.substr(0, 8)) != std::string_view::npos) return;
  const auto fields = fields_of(rest);
  std::string body = "preamble\r\n";
  for (const auto& [name, value] : fields) {
    // What a browser would quote or escape in a name is not for this test.
    if (name.find_first_of("\";\r\n\\") != std::string::npos) return;
    // Names that begin or end with a space or tab are left out; blanks inside a name are still
    // tested. The empty test comes first because front() and back() need a character.
    if (!name.empty() && (std::string_view(" \t").find(name.front()) != std::string_view::npos ||
                          std::string_view(" \t").find(name.back()) != std::string_view::npos)) {
      return;
    }
    // The line break after the value belongs to the next delimiter, not to the value. A value that
    // itself ends in a line break must therefore come back with exactly that one.
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\nContent-Type: text/plain\r\n\r\n" + value + "\r\n";
  }
  body += "--" + std::string(kBoundary) + "--\r\nepilogue";
  // No content-length is given, so the reader has to manage without one. The preamble and epilogue
  // around the parts must not show up in the fields.
  Request request("multipart/form-data; boundary=" + std::string(kBoundary), std::nullopt, body);
  check(zembra::portal::read_form(request) == expected_of(fields), "multipart fields do not come back");
}

void urlencoded_round_trip(std::string_view rest) {
  const auto fields = fields_of(rest);
  // Letters, digits and "-_." pass unchanged, a space becomes "+", and other bytes become two hex
  // digits: "a b/" gives "a+b%2F". The loop variable is unsigned because a negative char would
  // break both std::isalnum and the index into kHex.
  auto escape = [](const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (c == ' ') {
        out += '+';
      } else if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string body;
  // Filled in step with body, so it holds just the fields that were encoded. A field with a value
  // but no name is written as "=v" and is expected back under the empty name.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& field : fields) {
    if (field.first.empty() && field.second.empty()) continue;  // an empty piece is skipped
    if (!body.empty()) body += '&';
    body += escape(field.first) + "=" + escape(field.second);
    kept.push_back(field);
  }
  // The length is that of the escaped body, which is what read() delivers, not that of the raw
  // fields.
  Request request("application/x-www-form-urlencoded", std::to_string(body.size()), body);
  check(zembra::portal::read_form(request) == expected_of(kept), "URL-encoded fields do not come back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist before data[0] is read; an input of one byte goes on with an
  // empty rest.
  if (size == 0) return 0;
  std::string_view rest = zembra::fuzz::text_of(data + 1, size - 1);
  // The remainder spreads all byte values over the three cases: 3 picks the raw request, 4
  // multipart, 5 URL-encoded.
  switch (data[0] % 3) {
    case 0: {
      // The order of these two calls sets the input layout, as each one consumes its line; what
      // remains afterwards is the body.
      std::optional<std::string> type = header_line(rest);
      std::optional<std::string> length = header_line(rest);
      Request request(std::move(type), std::move(length), std::string(rest));
      try {
        // Arbitrary input has no expected fields, so the result is ignored. The test is that
        // reading either returns or throws FormError; another exception type is not caught here.
        zembra::portal::read_form(request);
      } catch (const FormError&) {
      }
      break;
    }
    case 1:
      multipart_round_trip(rest);
      break;
    default:
      urlencoded_round_trip(rest);
  }
  return 0;
}
