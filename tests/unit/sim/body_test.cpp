/*
 * Builds one simulated body mesh and checks its size, its face indices, that its surface is
 * closed, and its height.
 */
#include "sim/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

namespace zembra {
namespace {

using device::Mesh;

TEST(MeshTest, BodyIsClosedAndHumanSized) {
  Mesh body = device::make_body(240, 160, 1);
  EXPECT_GT(body.vertices.size(), 30000u);
  EXPECT_GT(body.faces.size(), 60000u);
  for (const auto& f : body.faces) {
    for (auto i : f) ASSERT_LT(i, body.vertices.size());
  }
  // Closed: every edge is shared by exactly two faces, in opposite directions.
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (const auto& f : body.faces) {
    // A face (a, b, c) counts the directed edges ab, bc and ca; the modulo closes the loop.
    for (int k = 0; k < 3; ++k) ++edges[{f[k], f[(k + 1) % 3]}];
  }
  for (const auto& [e, n] : edges) {
    // A count of 2 would mean two faces wound the same way along one edge.
    ASSERT_EQ(n, 1);
    ASSERT_EQ(edges.count({e.second, e.first}), 1u);
  }
  float top = 0;
  for (const auto& v : body.vertices) top = std::max(top, v[2]);
  EXPECT_NEAR(top, 1.75, 0.01);
}

}  // namespace
}  // namespace zembra
