// Polygon reduction's mesh reader, the simplifier on what it accepted, and
// the writer, whose output the reader must take back with the same faces.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/mesh.h"
#include "fuzz_support.h"

namespace {

using zembra::device::Mesh;
using zembra::device::MeshError;
using zembra::fuzz::check;

// The writer's six decimals: an absolute error of half a millionth, plus
// the float's own rounding.
bool near(float written, float read) {
  // Relative to the size of the written value: for 1000 the tolerance is 5e-7 + 1e-3, about 0.001,
  // while near zero only the 5e-7 remains. A NaN on either side compares false and so counts as
  // moved.
  return std::fabs(static_cast<double>(written) - read) <= 5e-7 + 1e-6 * std::fabs(static_cast<double>(written));
}

// Faces must match exactly and in the same order; vertices only need to stay in order and within
// the tolerance of near().
void check_round_trip(const Mesh& mesh, const std::string& path) {
  zembra::device::write_obj(mesh, path);
  Mesh again;
  try {
    again = zembra::device::read_obj(path);
  } catch (const MeshError& e) {
    zembra::fuzz::fail(std::string("the reader refuses what the writer wrote: ") + e.what());
  }
  check(again.faces == mesh.faces, "faces changed on the way through a file");
  // Compared before the loop, which uses one index for both vertex lists.
  check(again.vertices.size() == mesh.vertices.size(), "vertex count changed on the way through a file");
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    for (int k = 0; k < 3; ++k) check(near(mesh.vertices[i][k], again.vertices[i][k]), "vertex moved");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = zembra::fuzz::scratch_dir();
  const std::string input = (dir / "raw.obj").string();
  const std::string output = (dir / "reduced.obj").string();
  zembra::fuzz::write_file(input, zembra::fuzz::text_of(data, size));

  Mesh mesh;
  try {
    // MeshError is the reader's normal refusal and ends the input quietly; any other exception
    // escapes and counts as a finding.
    mesh = zembra::device::read_obj(input);
  } catch (const MeshError&) {
    return 0;
  }
  check(!mesh.faces.empty(), "a mesh without faces was accepted");
  for (const auto& face : mesh.faces) {
    // The index is unsigned, so the upper bound is the only one to test.
    for (std::uint32_t index : face) check(index < mesh.vertices.size(), "face index outside the vertices");
  }
  check_round_trip(mesh, output);

  const Mesh reduced = zembra::device::simplify(mesh, 0.5);
  check(reduced.faces.size() <= mesh.faces.size(), "simplification added faces");
  for (const auto& face : reduced.faces) {
    for (std::uint32_t index : face) check(index < reduced.vertices.size(), "reduced face index outside the vertices");
  }
  // A reduction may end with no faces, and a mesh without faces is one the reader must not accept,
  // so there is nothing to read back.
  if (!reduced.faces.empty()) check_round_trip(reduced, output);
  return 0;
}
