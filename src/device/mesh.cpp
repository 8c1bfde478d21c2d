#include "device/mesh.h"

#include <fmt/format.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/file_io.h"
#include "text/obj_text.h"

// The quick coordinate reader and format_fixed6 are exact only under the
// strict floating-point rules: -ffast-math may contract, reassociate or
// flush subnormals.
#ifdef __FAST_MATH__
#error "mesh.cpp must not be built with -ffast-math"
#endif

namespace zembra::device {
namespace {

using text::class_of;
using text::kBlank;
using text::kNewline;
using text::kOther;

template <class T>
bool parse(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f};

// The white-space separated tokens of one line of a BlockReader block, read
// one by one up to its line feed. Numbers in their usual short forms are
// read in the same pass, eight bytes at a time (the block's padding makes
// those loads safe); the others as whole tokens.
class Tokens {
 public:
  Tokens(const char* begin, const char* end) : p_(begin), end_(end) {}
  bool next(std::string_view& token) {
    if (!skip_blanks()) return false;
    token = take();
    return true;
  }
  // The next token as a coordinate; `number` tells whether it is a finite
  // one. False at the line's end.
  bool next_coordinate(float& value, bool& number) {
    if (!skip_blanks()) return false;
    number = quick_coordinate(value) || (parse(take(), value) && std::isfinite(value));
    return true;
  }
  // The next token as a face corner: its index before any '/'.
  bool next_index(long long& value, bool& number) {
    if (!skip_blanks()) return false;
    const char* q = p_;
    std::uint64_t n = 0;
    while (q - p_ < 10 && static_cast<unsigned>(*q - '0') < 10) n = n * 10 + static_cast<unsigned>(*q++ - '0');
    if (q != p_ && q - p_ < 10 && (q == end_ || class_of(q) != kOther || *q == '/')) {
      p_ = q;
      take();  // what follows a '/'
      value = static_cast<long long>(n);
      number = true;
      return true;
    }
    const std::string_view t = take();
    number = parse(t.substr(0, t.find('/')), value);
    return true;
  }
  // Where the next line starts.
  const char* next_line() const {
    if (p_ < end_ && class_of(p_) == kNewline) return p_ + 1;  // the usual case: all read
    const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
    return nl != nullptr ? static_cast<const char*>(nl) + 1 : end_;
  }

 private:
  bool skip_blanks() {
    while (p_ < end_ && class_of(p_) == kBlank) ++p_;
    return p_ != end_ && class_of(p_) != kNewline;
  }
  std::string_view take() {
    const char* start = p_;
    while (p_ < end_ && class_of(p_) == kOther) ++p_;
    return {start, static_cast<std::size_t>(p_ - start)};
  }

  // A plain decimal ([-] digits [. digits]) at p_ that ends the token and
  // spells, in at most nine digits, an integer m <= 2^24 with k fraction
  // digits: m and 10^k are exact floats, so m / 10^k is one correctly
  // rounded division and gives the nearest float, as from_chars does.
  // Moves past it; false (and p_ unchanged) for any other form.
  bool quick_coordinate(float& value) {
    using namespace text;
    const char* q = p_;
    const bool negative = *q == '-';
    q += negative;
    const std::uint64_t int_word = load8(q);
    const std::size_t count = run_length(int_word);
    if (count == 0 || count == 8) return false;
    const std::uint64_t int_digits = aligned_digits(int_word, count);
    q += count;
    std::size_t fraction = 0;
    std::uint64_t m;
    if (*q == '.') {
      ++q;
      const std::uint64_t fraction_word = load8(q);
      fraction = run_length(fraction_word);
      if (fraction == 0 || count + fraction > 9) return false;
      const std::uint64_t fraction_digits = aligned_digits(fraction_word, fraction);
      m = count + fraction <= 8 ? eight_digits((int_digits >> (8 * fraction)) | fraction_digits)
                                : eight_digits(int_digits) * kPow10Int[fraction] + eight_digits(fraction_digits);
      q += fraction;
    } else {
      m = eight_digits(int_digits);
    }
    if ((q != end_ && class_of(q) == kOther) || m > (std::uint64_t{1} << 24)) return false;
    const float magnitude = static_cast<float>(m) / kPow10f[fraction];
    value = negative ? -magnitude : magnitude;
    p_ = q;
    return true;
  }

  const char* p_;
  const char* end_;
};

// The decimal digits of `n` at `p`; returns the end.
char* put_uint(char* p, std::uint64_t n) { return std::to_chars(p, p + 20, n).ptr; }

}  // namespace

std::size_t format_fixed6(float value, char* out) {
  // A float has 24 significant bits and 10^6 is 15625 * 2^6: the product
  // has at most 38 and is exact in a double, so rounding it to an integer
  // (ties to even, as printf rounds) gives printf's digits.
  const double scaled = static_cast<double>(value) * 1e6;
  if (std::isfinite(scaled) && std::fabs(scaled) < 1e18) {
    const auto n = static_cast<std::uint64_t>(std::fabs(std::nearbyint(scaled)));
    char* p = out;
    if (std::signbit(value)) *p++ = '-';
    p = std::to_chars(p, out + kFixed6Size, n / 1000000).ptr;
    *p++ = '.';
    auto fraction = static_cast<unsigned>(n % 1000000);
    for (int i = 5; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    return static_cast<std::size_t>(p + 6 - out);
  }
  return fmt::format_to_n(out, kFixed6Size, "{:.6f}", static_cast<double>(value)).size;
}

Mesh read_obj(const std::string& path) {
  std::optional<text::BlockReader> in;
  try {
    in.emplace(path);
  } catch (const std::system_error& e) {
    throw MeshError("cannot open mesh file " + path + ": " + e.code().message());
  }
  Mesh mesh;
  std::size_t line_no = 0;
  auto fail = [&](const std::string& why) -> MeshError {
    return MeshError(path + ":" + std::to_string(line_no) + ": " + why);
  };
  std::vector<std::uint32_t> corners;
  const char* block = nullptr;
  const char* block_end = nullptr;
  for (;;) {
    try {
      if (!in->next(block, block_end)) break;
    } catch (const std::system_error& e) {
      throw MeshError("cannot read mesh file " + path + ": " + e.code().message());
    } catch (const std::runtime_error&) {
      throw MeshError(path + ":" + std::to_string(line_no + 1) + ": line too long");
    }
    for (const char* line = block; line < block_end;) {
      Tokens tokens(line, block_end);
      ++line_no;
      std::string_view kind;
      if (!tokens.next(kind)) {
        line = tokens.next_line();
        continue;
      }
      if (kind == "v") {
        std::array<float, 3> v;
        for (int i = 0; i < 3; ++i) {
          bool number = false;
          if (!tokens.next_coordinate(v[i], number)) throw fail("vertex line with fewer than three coordinates");
          if (!number) {
            // The count is the first complaint, as it was when whole lines were split.
            std::string_view t;
            for (int j = i + 1; j < 3; ++j) {
              if (!tokens.next(t)) throw fail("vertex line with fewer than three coordinates");
            }
            throw fail("vertex coordinate is not a number");
          }
        }
        mesh.vertices.push_back(v);
      } else if (kind == "f") {
        corners.clear();
        const long long n = static_cast<long long>(mesh.vertices.size());
        bool bad = false;
        bool out_of_range = false;
        for (;;) {
          long long index = 0;
          bool number = false;
          if (bad || out_of_range) {
            std::string_view t;
            if (!tokens.next(t)) break;
            corners.push_back(0);
            continue;
          }
          if (!tokens.next_index(index, number)) break;
          if (!number || index == 0) {
            bad = true;
            corners.push_back(0);
            continue;
          }
          long long zero_based = index > 0 ? index - 1 : n + index;
          if (zero_based < 0 || zero_based >= n) out_of_range = true;
          corners.push_back(static_cast<std::uint32_t>(zero_based));
        }
        if (corners.size() < 3) throw fail("face line with fewer than three corners");
        if (bad) throw fail("face index is not a non-zero integer");
        if (out_of_range) throw fail("face index out of range");
        for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
          mesh.faces.push_back({corners[0], corners[i], corners[i + 1]});
        }
      }
      line = tokens.next_line();
    }
  }
  if (mesh.faces.empty()) throw MeshError("mesh file " + path + " holds no face");
  return mesh;
}

void write_obj(const Mesh& mesh, const std::string& path) {
  try {
    // A mesh is an intermediate of one scan: start-up removes what a power
    // cut leaves of it and the next scan makes it again, so its commit need
    // not wait for the disk.
    file_io::AtomicFile file(path, 0666, {.sync = false});
    file_io::BufferedWriter out(file.fd(), path);
    // The same text as printf's, byte for byte, made without it.
    out.append(fmt::format("# zembra mesh, {} vertices, {} faces\n", mesh.vertices.size(), mesh.faces.size()));
    for (const auto& v : mesh.vertices) {
      char* const line = out.room(2 + 3 * (kFixed6Size + 1));
      char* p = line;
      *p++ = 'v';
      for (float c : v) {
        *p++ = ' ';
        p += format_fixed6(c, p);
      }
      *p++ = '\n';
      out.advance(static_cast<std::size_t>(p - line));
    }
    for (const auto& t : mesh.faces) {
      char* const line = out.room(2 + 3 * 11);
      char* p = line;
      *p++ = 'f';
      for (std::uint32_t i : t) {
        *p++ = ' ';
        p = put_uint(p, static_cast<std::uint32_t>(i + 1));
      }
      *p++ = '\n';
      out.advance(static_cast<std::size_t>(p - line));
    }
    out.flush();
    file.commit();
  } catch (const std::system_error& e) {
    throw MeshError("cannot write mesh file " + path + ": " + e.code().message());
  }
}

Mesh simplify(const Mesh& mesh, double ratio) {
  const std::size_t index_count = mesh.faces.size() * 3;
  const auto* indices = reinterpret_cast<const unsigned*>(mesh.faces.data());
  const auto* positions = reinterpret_cast<const float*>(mesh.vertices.data());

  // Weld duplicate positions first: unwelded seams would hold the
  // simplifier back.
  std::vector<unsigned> remap(mesh.vertices.size());
  std::size_t welded_count = meshopt_generateVertexRemap(remap.data(), indices, index_count, positions,
                                                         mesh.vertices.size(), sizeof(float) * 3);
  std::vector<std::array<float, 3>> welded(welded_count);
  meshopt_remapVertexBuffer(welded.data(), positions, mesh.vertices.size(), sizeof(float) * 3, remap.data());
  std::vector<unsigned> welded_indices(index_count);
  meshopt_remapIndexBuffer(welded_indices.data(), indices, index_count, remap.data());

  std::size_t target = static_cast<std::size_t>(static_cast<double>(mesh.faces.size()) * ratio) * 3;
  std::vector<unsigned> out(index_count);
  std::size_t out_count =
      meshopt_simplify(out.data(), welded_indices.data(), index_count, reinterpret_cast<const float*>(welded.data()),
                       welded_count, sizeof(float) * 3, target, 1.0f, 0, nullptr);
  out.resize(out_count);

  std::vector<unsigned> compact(welded_count);
  std::size_t kept = meshopt_optimizeVertexFetchRemap(compact.data(), out.data(), out.size(), welded_count);
  Mesh result;
  result.vertices.resize(kept);
  meshopt_remapVertexBuffer(result.vertices.data(), welded.data(), welded_count, sizeof(float) * 3, compact.data());
  meshopt_remapIndexBuffer(out.data(), out.data(), out.size(), compact.data());
  result.faces.resize(out.size() / 3);
  for (std::size_t i = 0; i < result.faces.size(); ++i) {
    result.faces[i] = {out[3 * i], out[3 * i + 1], out[3 * i + 2]};
  }
  return result;
}

}  // namespace zembra::device
