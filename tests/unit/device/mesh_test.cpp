#include "device/mesh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "device/utils.h"
#include "support/temp_dir.h"

namespace zembra {
namespace {

using device::Mesh;
using device::MeshError;
using testing::TempDir;
using testing::write_file;

void expect_valid(const Mesh& m) {
  ASSERT_FALSE(m.faces.empty());
  for (const auto& f : m.faces) {
    for (auto i : f) ASSERT_LT(i, m.vertices.size());
  }
}

TEST(MeshTest, BodyIsClosedAndHumanSized) {
  Mesh body = device::make_body(240, 160, 1);
  EXPECT_GT(body.vertices.size(), 30000u);
  EXPECT_GT(body.faces.size(), 60000u);
  expect_valid(body);
  // Closed: every edge is shared by exactly two faces, in opposite directions.
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (const auto& f : body.faces) {
    for (int k = 0; k < 3; ++k) ++edges[{f[k], f[(k + 1) % 3]}];
  }
  for (const auto& [e, n] : edges) {
    ASSERT_EQ(n, 1);
    ASSERT_EQ(edges.count({e.second, e.first}), 1u);
  }
  float top = 0;
  for (const auto& v : body.vertices) top = std::max(top, v[2]);
  EXPECT_NEAR(top, 1.75, 0.01);
}

TEST(MeshTest, ReductionHalvesTheFacesAndKeepsIndicesValid) {
  TempDir dir;
  device::write_obj(device::make_body(120, 80, 7), (dir / "raw.obj").string());
  utils::polygon_reduction((dir / "raw.obj").string(), (dir / "reduced.obj").string());
  Mesh raw = device::read_obj((dir / "raw.obj").string());
  Mesh reduced = device::read_obj((dir / "reduced.obj").string());
  expect_valid(reduced);
  EXPECT_LT(reduced.faces.size(), raw.faces.size() * 6 / 10);
  EXPECT_GT(reduced.faces.size(), raw.faces.size() * 4 / 10);
  EXPECT_LT(reduced.vertices.size(), raw.vertices.size()) << "unused vertices dropped";
  // Only "v" and "f" records (and the comment header) reach the file.
  std::string text = testing::read_file(dir / "reduced.obj");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(line.rfind("v ", 0) == 0 || line.rfind("f ", 0) == 0 || line.rfind("# ", 0) == 0) << line;
  }
}

TEST(MeshTest, ReadsCommonObjForms) {
  TempDir dir;
  write_file(dir / "quad.obj",
             "# quad\nv 0 0 0\nv 1 0 0\nvn 0 0 1\nvt 0 0\nv 1 1 0\nv 0 1 0\ng side\nf 1/1/1 2/2/1 3/3/1 -1//1\n");
  Mesh m = device::read_obj((dir / "quad.obj").string());
  ASSERT_EQ(m.faces.size(), 2u);
  EXPECT_EQ(m.faces[0], (std::array<uint32_t, 3>{0, 1, 2}));
  EXPECT_EQ(m.faces[1], (std::array<uint32_t, 3>{0, 2, 3}));
}

// The text is what printf's "%.6f" makes of every coordinate, including
// halves at the sixth decimal, negative zero and large values; reading it
// back gives the floats those texts name.
TEST(MeshTest, WritesPrintfTextAndReadsItBack) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> small(-2.0f, 2.0f);
  std::uniform_real_distribution<float> large(-1e7f, 1e7f);
  Mesh mesh;
  // 1/128 and 3/128 are exact ties at the sixth decimal (to even: ...812, ...438).
  const float special[] = {0.0f,     -0.0f,  5e-7f, -5e-7f,     1.0000005f,  2.5e-6f, 0.1f,
                           -3.4e10f, 1e-30f, 1e38f, 0.0078125f, -0.0234375f, 1e18f,   16777215.0f};
  for (float f : special) mesh.vertices.push_back({f, -f, f * 3});
  for (int i = 0; i < 3000; ++i) mesh.vertices.push_back({small(rng), large(rng), small(rng) * 1e-3f});
  for (std::uint32_t i = 0; i + 2 < mesh.vertices.size(); ++i) mesh.faces.push_back({i, i + 2, i + 1});

  std::string want;
  char line[256];
  std::snprintf(line, sizeof line, "# zembra mesh, %zu vertices, %zu faces\n", mesh.vertices.size(), mesh.faces.size());
  want += line;
  std::vector<std::array<float, 3>> read_back;
  for (const auto& v : mesh.vertices) {
    std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", v[0], v[1], v[2]);
    want += line;
    std::array<float, 3> r;
    std::sscanf(line, "v %f %f %f", &r[0], &r[1], &r[2]);
    read_back.push_back(r);
  }
  for (const auto& t : mesh.faces) {
    std::snprintf(line, sizeof line, "f %u %u %u\n", t[0] + 1, t[1] + 1, t[2] + 1);
    want += line;
  }
  TempDir dir;
  device::write_obj(mesh, (dir / "m.obj").string());
  ASSERT_EQ(testing::read_file(dir / "m.obj"), want);
  Mesh again = device::read_obj((dir / "m.obj").string());
  EXPECT_EQ(again.vertices, read_back);
  EXPECT_EQ(again.faces, mesh.faces);
}

TEST(MeshTest, ReadErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"v 0 0 0\nv 1 x\n", ":2: vertex line with fewer than three coordinates"},
      {"v 0 x 0\n", ":1: vertex coordinate is not a number"},
      {"v 0 inf 0\n", ":1: vertex coordinate is not a number"},
      {"v +1 0 0\n", ":1: vertex coordinate is not a number"},
      {"\n\nv 0 0 0\r\nf 1 1 x 9\n", ":4: face index is not a non-zero integer"},
      {"\n\nv 0 0 0\r\nf 1 1 9 x\n", ":4: face index out of range"},
      {"v 0 0 0\nv 1 0 0\n\tf 1 -3 2\n", ":3: face index out of range"},
      {"v 0 0 0\nf 1 x\n", ":2: face line with fewer than three corners"},
  };
  TempDir dir;
  for (const auto& [text, suffix] : cases) {
    SCOPED_TRACE(text);
    write_file(dir / "in.obj", text);
    try {
      device::read_obj((dir / "in.obj").string());
      ADD_FAILURE() << "accepted";
    } catch (const MeshError& e) {
      EXPECT_EQ(std::string(e.what()), (dir / "in.obj").string() + suffix);
    }
  }
  // A last line without its line feed still counts.
  write_file(dir / "in.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3");
  EXPECT_EQ(device::read_obj((dir / "in.obj").string()).faces.size(), 1u);
}

struct BadObj {
  const char* name;
  const char* text;
};

class BadObjTest : public ::testing::TestWithParam<BadObj> {};

TEST_P(BadObjTest, ReductionRaisesAClearError) {
  TempDir dir;
  write_file(dir / "in.obj", GetParam().text);
  try {
    utils::polygon_reduction((dir / "in.obj").string(), (dir / "out.obj").string());
    FAIL() << "accepted";
  } catch (const MeshError& e) {
    EXPECT_NE(std::string(e.what()).find("in.obj"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.obj"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadObjTest,
                         ::testing::Values(BadObj{"empty", ""}, BadObj{"vertices_only", "v 0 0 0\nv 1 1 1\n"},
                                           BadObj{"bad_number", "v 0 x 0\n"},
                                           BadObj{"index_out_of_range", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"},
                                           BadObj{"index_zero", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"},
                                           BadObj{"short_face", "v 0 0 0\nv 1 0 0\nf 1 2\n"},
                                           BadObj{"binary",
                                                  "\x7f"
                                                  "ELF\x01\x02\x00v \xff\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MeshTest, MissingFileRaises) {
  EXPECT_THROW(utils::polygon_reduction("/nonexistent/raw.obj", "/tmp/x.obj"), MeshError);
}

}  // namespace
}  // namespace zembra
