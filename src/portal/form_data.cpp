/*
 * Turns the body of a posted form into a map from field names to lists of values. read_form picks
 * the decoder by the content type, collects the body chunk by chunk from the request and hands it
 * over in one piece, because the decoders search the whole text for separators. The decoders walk
 * a string_view that moves through the body and copy names and values into the result, which
 * therefore outlives the body. Nothing is kept between calls, and a FormError leaves no partial
 * result.
 */
#include "portal/form_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace zembra::portal {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";
constexpr std::size_t kReadChunk = 64 * 1024;

std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  // Some character outside the set was found above, so this search cannot come back with npos.
  std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so bytes above 0x7f have to pass
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never looks at its own output again: "%2541" gives "%41", not "A".
std::string unquote_plus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // The condition has checked both digits, so the sum lies between 0 and 255. "%2B" gives 2 *
      // 16 + 11 = 43, a real plus sign that does not become a space.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// "name=value; name2=value2" after a leading value: the parameters of a
// Content-Type or Content-Disposition header.
std::map<std::string, std::string> parse_params(std::string_view rest) {
  std::map<std::string, std::string> params;
  while (!rest.empty()) {
    std::size_t semicolon = rest.find(';');
    // Without a semicolon the count is npos and the piece is all that remains; the next line then
    // empties rest, which ends the loop.
    std::string_view piece = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name = lower(trim(piece.substr(0, equals)));
    std::string_view value = trim(piece.substr(equals + 1));
    // The size test leaves a lone quote as it is, which would otherwise count as both the opening
    // and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // emplace does not overwrite, so the first of several parameters with the same name wins.
    if (!name.empty()) params.emplace(std::move(name), std::string(value));
  }
  return params;
}

// The value of "content-length" as a byte count: decimal digits only,
// surrounding white space allowed.
std::size_t content_length(const std::optional<std::string>& header) {
  if (!header) throw FormError("URL-encoded form without content-length");
  std::string_view digits = trim(*header);
  // Without this check a header of nothing but white space would pass as length 0.
  if (digits.empty()) throw FormError("empty content-length");
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw FormError(fmt::format("content-length is no byte count: {}", *header));
    std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, because the product itself could wrap. With a maximum of 255,
    // value 25 and digit 5 pass, as (255 - 5) / 10 = 25, while digit 6 fails, as (255 - 6) / 10 =
    // 24.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      throw FormError("content-length out of range");
    }
    value = value * 10 + digit;
  }
  return value;
}

// The part's headers up to the blank line: the name of its
// Content-Disposition, none when it names none.
std::optional<std::string> part_name(std::string_view headers) {
  while (!headers.empty()) {
    std::size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    std::string_view value = line.substr(colon + 1);
    std::size_t semicolon = value.find(';');
    // The first Content-Disposition decides: if it has no parameters, later header lines are not
    // searched.
    if (semicolon == std::string_view::npos) return std::nullopt;
    auto params = parse_params(value.substr(semicolon + 1));
    auto it = params.find("name");
    if (it == params.end()) return std::nullopt;
    // An empty name is still a name here, so name="" files the part under the empty string.
    return it->second;
  }
  return std::nullopt;
}

}  // namespace

ContentType parse_content_type(std::string_view header) {
  ContentType out;
  std::size_t semicolon = header.find(';');
  out.type = std::string(trim(header.substr(0, semicolon)));
  if (semicolon != std::string_view::npos) out.params = parse_params(header.substr(semicolon + 1));
  return out;
}

FormFields decode_urlencoded(std::string_view body) {
  FormFields fields;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    // The split comes before the decoding, so escaped separators stay data: "a%3Db=1" is the field
    // "a=b" with the value "1".
    std::string name = unquote_plus(piece.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : unquote_plus(piece.substr(equals + 1));
    // operator[] creates the list on first sight of a name; a repeated name adds to it, so
    // "a=1&a=2" gives "1" and "2".
    fields[name].push_back(std::move(value));
  }
  return fields;
}

// Moves from one delimiter line to the next and takes what lies between as a part. With boundary
// "B" and a body that starts with "--B" and CRLF, after and eol are both 3 and the part begins at
// 5. The part ends where the next CRLF plus "--B" begins, so that CRLF belongs to the delimiter
// and not to the content.
FormFields decode_multipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) throw FormError("multipart form without boundary");
  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner_delimiter = "\r\n" + delimiter;

  // The first delimiter opens the body, or follows a preamble on a line of
  // its own.
  std::size_t at = body.substr(0, delimiter.size()) == delimiter ? 0 : body.find(inner_delimiter);
  if (at == std::string_view::npos) throw FormError("multipart form without its boundary");
  if (at != 0) at += 2;

  FormFields fields;
  for (;;) {
    // `at` is the start of a delimiter line.
    std::size_t after = at + delimiter.size();
    // Whatever follows the closing delimiter is ignored.
    if (body.substr(after, 2) == "--") return fields;  // the closing delimiter
    std::size_t eol = body.find("\r\n", after);
    if (eol == std::string_view::npos) throw FormError("multipart form without its closing boundary");
    // Only transport padding may follow the boundary on its line.
    if (body.substr(after, eol - after).find_first_not_of(" \t") != std::string_view::npos) {
      throw FormError("multipart delimiter followed by other text");
    }
    // The search starts at eol, not behind it, because the CRLF that ends this delimiter line may
    // also be the one that opens the next delimiter.
    std::size_t next = body.find(inner_delimiter, eol);
    if (next == std::string_view::npos) throw FormError("multipart form without its closing boundary");
    // When next equals eol there is no part in between, and the length next - eol - 2 would wrap
    // around. Otherwise next is at least eol + 2, since a CRLF cannot start on the line feed of
    // another.
    if (next > eol) {
      std::string_view part = body.substr(eol + 2, next - eol - 2);
      std::string_view headers;
      std::string_view content;
      // The blank line comes first, so headers stays empty, part_name finds no name and the
      // content is dropped.
      if (part.substr(0, 2) == "\r\n") {
        content = part.substr(2);  // a part without headers
      } else if (std::size_t blank = part.find("\r\n\r\n"); blank != std::string_view::npos) {
        headers = part.substr(0, blank);
        content = part.substr(blank + 4);
      } else {
        throw FormError("multipart part without the end of its headers");
      }
      if (std::optional<std::string> name = part_name(headers)) {
        fields[*name].emplace_back(content);
      }
    }
    // Steps over the CRLF, so that the next round starts on the dashes.
    at = next + 2;
  }
}

FormFields read_form(HttpExchange& request) {
  std::optional<std::string> header = request.getheader("content-type");
  if (!header) throw FormError("form without content-type");
  ContentType type = parse_content_type(*header);
  if (type.type == "multipart/form-data") {
    auto boundary = type.params.find("boundary");
    if (boundary == type.params.end() || boundary->second.empty()) {
      throw FormError("multipart form without boundary");
    }
    std::string body;
    // content-length plays no part for multipart: an empty chunk marks the end of the body.
    for (std::string chunk = request.read(kReadChunk); !chunk.empty(); chunk = request.read(kReadChunk)) {
      body += chunk;
    }
    return decode_multipart(body, boundary->second);
  }
  if (type.type == "application/x-www-form-urlencoded") {
    std::size_t length = content_length(request.getheader("content-length"));
    std::string body;
    while (body.size() < length) {
      // Never asks for more than is still due: a length of 150000 is read as 65536, 65536 and
      // 18928 bytes when each read is filled.
      std::string chunk = request.read(std::min(length - body.size(), kReadChunk));
      // An empty chunk means the body has ended; without the throw the loop would never finish.
      if (chunk.empty()) throw FormError("form body shorter than its content-length");
      body += chunk;
    }
    return decode_urlencoded(body);
  }
  return {};
}

}  // namespace zembra::portal
