#include "device/mesh.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string_view>

#include <meshoptimizer.h>

namespace zembra::device {
namespace {

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

template <class T>
bool parse(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Mesh read_obj(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MeshError("cannot open mesh file " + path);
  Mesh mesh;
  std::string line;
  std::size_t line_no = 0;
  auto fail = [&](const std::string& why) -> MeshError {
    return MeshError(path + ":" + std::to_string(line_no) + ": " + why);
  };
  std::vector<std::uint32_t> corners;
  while (std::getline(in, line)) {
    ++line_no;
    auto tokens = split(line);
    if (tokens.empty()) continue;
    if (tokens[0] == "v") {
      if (tokens.size() < 4) throw fail("vertex line with fewer than three coordinates");
      std::array<float, 3> v;
      for (int i = 0; i < 3; ++i) {
        if (!parse(tokens[i + 1], v[i]) || !std::isfinite(v[i])) throw fail("vertex coordinate is not a number");
      }
      mesh.vertices.push_back(v);
    } else if (tokens[0] == "f") {
      if (tokens.size() < 4) throw fail("face line with fewer than three corners");
      corners.clear();
      for (std::size_t i = 1; i < tokens.size(); ++i) {
        std::string_view t = tokens[i].substr(0, tokens[i].find('/'));
        long long index = 0;
        if (!parse(t, index) || index == 0) throw fail("face index is not a non-zero integer");
        long long n = static_cast<long long>(mesh.vertices.size());
        long long zero_based = index > 0 ? index - 1 : n + index;
        if (zero_based < 0 || zero_based >= n) throw fail("face index out of range");
        corners.push_back(static_cast<std::uint32_t>(zero_based));
      }
      for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
        mesh.faces.push_back({corners[0], corners[i], corners[i + 1]});
      }
    }
  }
  if (in.bad()) throw MeshError("cannot read mesh file " + path);
  if (mesh.faces.empty()) throw MeshError("mesh file " + path + " holds no face");
  return mesh;
}

void write_obj(const Mesh& mesh, const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw MeshError("cannot write mesh file " + path);
  std::vector<char> buffer(1 << 16);
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
  std::fprintf(f.get(), "# zembra mesh, %zu vertices, %zu faces\n", mesh.vertices.size(), mesh.faces.size());
  for (const auto& v : mesh.vertices) std::fprintf(f.get(), "v %.6f %.6f %.6f\n", v[0], v[1], v[2]);
  for (const auto& t : mesh.faces) std::fprintf(f.get(), "f %u %u %u\n", t[0] + 1, t[1] + 1, t[2] + 1);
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
  std::size_t out_count = meshopt_simplify(out.data(), welded_indices.data(), index_count,
                                           reinterpret_cast<const float*>(welded.data()), welded_count,
                                           sizeof(float) * 3, target, 1.0f, 0, nullptr);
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
  static constexpr Knot profile[] = {
      {0.00, 0.05}, {0.05, 0.12}, {0.45, 0.15}, {0.85, 0.18}, {0.95, 0.17}, {1.10, 0.15},
      {1.30, 0.19}, {1.42, 0.22}, {1.47, 0.12}, {1.52, 0.06}, {1.56, 0.09}, {1.66, 0.10},
      {1.72, 0.08}, {1.75, 0.02}};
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
      mesh.vertices.push_back({static_cast<float>(rr * std::cos(a)), static_cast<float>(0.65 * rr * std::sin(a)),
                               static_cast<float>(z)});
    }
  }
  mesh.vertices.push_back({0.0f, 0.0f, static_cast<float>(height)});
  const auto top = static_cast<std::uint32_t>(mesh.vertices.size() - 1);
  auto at = [&](int ring, int s) {
    return static_cast<std::uint32_t>(1 + (ring - 1) * segments + (s % segments));
  };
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
