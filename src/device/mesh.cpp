#include "device/mesh.h"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <meshoptimizer.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>

#include "qmf/obj_text.h"

namespace zembra::device {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The white-space separated tokens of one line, read one by one.
class Tokens {
 public:
  Tokens(const char* begin, const char* end) : p_(begin), end_(end) {}
  bool next(std::string_view& token) {
    while (p_ < end_ && is_space(*p_)) ++p_;
    if (p_ == end_) return false;
    const char* start = p_;
    while (p_ < end_ && !is_space(*p_)) ++p_;
    token = {start, static_cast<std::size_t>(p_ - start)};
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

template <class T>
bool parse(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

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
  std::optional<qmf::text::BlockReader> in;
  try {
    in.emplace(path);
  } catch (const std::system_error&) {
    throw MeshError("cannot open mesh file " + path);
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
    } catch (const std::system_error&) {
      throw MeshError("cannot read mesh file " + path);
    } catch (const std::runtime_error&) {
      throw MeshError(path + ":" + std::to_string(line_no + 1) + ": line too long");
    }
    for (const char* line = block; line < block_end;) {
      const void* nl = std::memchr(line, '\n', static_cast<std::size_t>(block_end - line));
      const char* line_end = nl != nullptr ? static_cast<const char*>(nl) : block_end;
      Tokens tokens(line, line_end);
      line = line_end + (nl != nullptr ? 1 : 0);
      ++line_no;
      std::string_view kind;
      if (!tokens.next(kind)) continue;
      if (kind == "v") {
        std::array<float, 3> v;
        for (int i = 0; i < 3; ++i) {
          std::string_view t;
          if (!tokens.next(t)) throw fail("vertex line with fewer than three coordinates");
          if (!parse(t, v[i]) || !std::isfinite(v[i])) {
            // The count is the first complaint, as it was when whole lines were split.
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
        std::string_view t;
        bool bad = false;
        bool out_of_range = false;
        while (tokens.next(t)) {
          t = t.substr(0, t.find('/'));
          long long index = 0;
          if (bad || out_of_range) {
            corners.push_back(0);
            continue;
          }
          if (!parse(t, index) || index == 0) {
            bad = true;
          } else {
            long long zero_based = index > 0 ? index - 1 : n + index;
            if (zero_based < 0 || zero_based >= n) out_of_range = true;
            corners.push_back(static_cast<std::uint32_t>(zero_based));
            continue;
          }
          corners.push_back(0);
        }
        if (corners.size() < 3) throw fail("face line with fewer than three corners");
        if (bad) throw fail("face index is not a non-zero integer");
        if (out_of_range) throw fail("face index out of range");
        for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
          mesh.faces.push_back({corners[0], corners[i], corners[i + 1]});
        }
      }
    }
  }
  if (mesh.faces.empty()) throw MeshError("mesh file " + path + " holds no face");
  return mesh;
}

void write_obj(const Mesh& mesh, const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw MeshError("cannot write mesh file " + path);
  // The same text as printf's, byte for byte, made without it.
  fmt::memory_buffer buffer;
  fmt::appender out(buffer);
  auto flush = [&](std::size_t above) {
    if (buffer.size() < above) return;
    if (std::fwrite(buffer.data(), 1, buffer.size(), f.get()) != buffer.size()) {
      throw MeshError("cannot write mesh file " + path);
    }
    buffer.clear();
  };
  constexpr std::size_t kFlushAt = 1 << 16;
  fmt::format_to(out, "# zembra mesh, {} vertices, {} faces\n", mesh.vertices.size(), mesh.faces.size());
  for (const auto& v : mesh.vertices) {
    char line[2 + 3 * (kFixed6Size + 1)] = "v";
    std::size_t n = 1;
    for (float c : v) {
      line[n++] = ' ';
      n += format_fixed6(c, line + n);
    }
    line[n++] = '\n';
    buffer.append(line, line + n);
    flush(kFlushAt);
  }
  for (const auto& t : mesh.faces) {
    fmt::format_to(out, FMT_COMPILE("f {} {} {}\n"), t[0] + 1, t[1] + 1, t[2] + 1);
    flush(kFlushAt);
  }
  flush(0);
  if (std::fflush(f.get()) != 0 || std::ferror(f.get())) throw MeshError("cannot write mesh file " + path);
  if (std::fclose(f.release()) != 0) throw MeshError("cannot write mesh file " + path);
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

Mesh make_body(int rings, int segments, std::uint32_t seed) {
  // A surface of revolution with a body's profile (radius over height),
  // flattened front to back, closed by a vertex at each pole.
  struct Knot {
    double z, r;
  };
  static constexpr Knot profile[] = {{0.00, 0.05}, {0.05, 0.12}, {0.45, 0.15}, {0.85, 0.18}, {0.95, 0.17},
                                     {1.10, 0.15}, {1.30, 0.19}, {1.42, 0.22}, {1.47, 0.12}, {1.52, 0.06},
                                     {1.56, 0.09}, {1.66, 0.10}, {1.72, 0.08}, {1.75, 0.02}};
  auto radius = [](double z) {
    for (std::size_t i = 1; i < std::size(profile); ++i) {
      if (z <= profile[i].z) {
        double t = (z - profile[i - 1].z) / (profile[i].z - profile[i - 1].z);
        double s = t * t * (3 - 2 * t);
        return profile[i - 1].r + (profile[i].r - profile[i - 1].r) * s;
      }
    }
    return profile[std::size(profile) - 1].r;
  };
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.0015);
  const double height = 1.75;

  Mesh mesh;
  mesh.vertices.push_back({0.0f, 0.0f, 0.0f});
  for (int ring = 1; ring <= rings; ++ring) {
    double z = height * ring / (rings + 1);
    double r = radius(z);
    for (int s = 0; s < segments; ++s) {
      double a = 2 * std::numbers::pi * s / segments;
      double rr = r + noise(rng);
      mesh.vertices.push_back(
          {static_cast<float>(rr * std::cos(a)), static_cast<float>(0.65 * rr * std::sin(a)), static_cast<float>(z)});
    }
  }
  mesh.vertices.push_back({0.0f, 0.0f, static_cast<float>(height)});
  const auto top = static_cast<std::uint32_t>(mesh.vertices.size() - 1);
  auto at = [&](int ring, int s) { return static_cast<std::uint32_t>(1 + (ring - 1) * segments + (s % segments)); };
  for (int s = 0; s < segments; ++s) mesh.faces.push_back({0, at(1, s + 1), at(1, s)});
  for (int ring = 1; ring < rings; ++ring) {
    for (int s = 0; s < segments; ++s) {
      mesh.faces.push_back({at(ring, s), at(ring, s + 1), at(ring + 1, s + 1)});
      mesh.faces.push_back({at(ring, s), at(ring + 1, s + 1), at(ring + 1, s)});
    }
  }
  for (int s = 0; s < segments; ++s) mesh.faces.push_back({at(rings, s), at(rings, s + 1), top});
  return mesh;
}

}  // namespace zembra::device
