/*
 * Builds a closed triangle mesh from rings of vertices stacked along z, each radius taken from a
 * fixed profile plus a little noise. Vertices are stored from the bottom pole, ring by ring, up to
 * the top pole, and the faces refer to them purely by that order, so a change to one half must be
 * matched in the other.
 */
#include "sim/body.h"

#include <cmath>
#include <iterator>
#include <numbers>
#include <random>

namespace zembra::device {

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
        // Smoothstep is flat at both ends, so the outline has no kink at a knot: z = 0.25 lies
        // halfway between 0.05 and 0.45, which gives s = 0.5 and a radius of 0.135.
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
    // Dividing by rings + 1 keeps the rings off the poles: three rings sit at 0.4375, 0.875 and
    // 1.3125.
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
  // The 1 skips the bottom pole and the modulo closes the seam: with 8 segments, at(2, 8) is 9,
  // the same vertex as at(2, 0).
  auto at = [&](int ring, int s) { return static_cast<std::uint32_t>(1 + (ring - 1) * segments + (s % segments)); };
  // Here and in the faces below, corners run counterclockwise seen from outside, so the normals
  // point outwards.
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
