#include "device/mesh.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/fault_injecting_env.h"
#include "device/platform.h"
#include "sim/body.h"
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

TEST(MeshTest, ReductionHalvesTheFacesAndKeepsIndicesValid) {
  TempDir dir;
  device::write_obj(device::make_body(120, 80, 7), (dir / "raw.obj").string());
  device::platform::polygon_reduction((dir / "raw.obj").string(), (dir / "reduced.obj").string());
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

// Every form of number the reader takes is read to the float from_chars
// gives: the short decimals it reads itself (up to 2^24 in nine digits)
// and the rest it hands on, around that bound.
TEST(MeshTest, ReadsEveryDecimalAsFromChars) {
  std::vector<std::string> texts = {"0",         "-0",        "-0.000000",   "1.",          "1.5",
                                    "16777216",  "16777217",  "-16777216.0", "0.1",         "0.16777216",
                                    "1.6777217", "123456789", "1234567890",  "000000001.5", "1e-3",
                                    "-2.5E+2",   "9.999999",  "0.000001",    "1.234567",    "3.4028234e38"};
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // Up to nine digits with the point anywhere among them, either sign.
    const int digits = 1 + static_cast<int>(rng() % 9);
    std::string t = rng() % 2 != 0 ? "-" : "";
    for (int d = 0; d < digits; ++d) t += static_cast<char>('0' + rng() % 10);
    const auto point = rng() % (digits + 1);
    if (point > 0 && static_cast<int>(point) < digits) t.insert(t.size() - point, ".");
    texts.push_back(t);
  }
  std::string obj;
  for (const auto& t : texts) obj += "v " + t + " " + t + "\t" + t + "\n";
  obj += "f 1 2 3\n";
  TempDir dir;
  write_file(dir / "in.obj", obj);
  Mesh m = device::read_obj((dir / "in.obj").string());
  ASSERT_EQ(m.vertices.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    float want = 0;
    std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), want);
    for (float got : m.vertices[i]) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << texts[i];
    }
  }
}

// A write that fails while the text is made (more than the buffer holds)
// or at its end is an error naming the file.
TEST(MeshTest, AFailedWriteRaises) {
  if (!std::filesystem::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (int rings : {2, 200}) {
    SCOPED_TRACE(rings);
    try {
      device::write_obj(device::make_body(rings, 80, 1), "/dev/full");
      ADD_FAILURE() << "accepted";
    } catch (const MeshError& e) {
      EXPECT_STREQ(e.what(), "cannot write mesh file /dev/full: No space left on device");
    }
  }
  EXPECT_THROW(device::write_obj(device::make_body(2, 8, 1), "/nonexistent/m.obj"), MeshError);
}

// A failed open, write or close (a full disk shows at the close, a failing
// device at a write): the real error, naming the file, and no other file.
TEST(MeshTest, FileErrorsAreReported) {
  using Op = file_io::FaultInjectingEnv::Op;
  struct Case {
    const char* name;
    Op op;
    int nth;
    int error;
  };
  const Mesh body = device::make_body(200, 80, 1);
  TempDir dir;
  const std::string path = (dir / "m.obj").string();
  int writes = 0;
  {
    file_io::FaultInjectingEnv counting;
    file_io::ScopedEnv scoped(counting);
    device::write_obj(body, path);
    writes = counting.calls(Op::kWrite);
  }
  ASSERT_GE(writes, 3) << "several blocks";
  const Case cases[] = {
      {"open", Op::kOpen, 1, EMFILE},
      {"first_write", Op::kWrite, 1, EIO},
      {"last_write", Op::kWrite, writes, EIO},
      {"close", Op::kClose, 1, ENOSPC},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    file_io::FaultInjectingEnv faults;
    file_io::ScopedEnv scoped(faults);
    faults.fail(tc.op, tc.nth, tc.error);
    try {
      device::write_obj(body, path);
      ADD_FAILURE() << "accepted";
    } catch (const MeshError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write mesh file " + path + ": " + std::strerror(tc.error));
    }
    EXPECT_EQ(faults.calls(Op::kWrite), tc.op == Op::kOpen ? 0 : tc.op == Op::kWrite ? tc.nth : writes);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path(), path) << "another file";
    }
  }
}

TEST(MeshTest, ReadErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"v 0 0 0\nv 1 x\n", ":2: vertex line with fewer than three coordinates"},
      {"v 0 x 0\n", ":1: vertex coordinate is not a number"},
      {"v 0 inf 0\n", ":1: vertex coordinate is not a number"},
      {"v +1 0 0\n", ":1: vertex coordinate is not a number"},
      {"v 0 1.5x 0\n", ":1: vertex coordinate is not a number"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3x\n", ":4: face index is not a non-zero integer"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 0003/1\nf 1 2 4/1\n", ":5: face index out of range"},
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
    device::platform::polygon_reduction((dir / "in.obj").string(), (dir / "out.obj").string());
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
  EXPECT_THROW(device::platform::polygon_reduction("/nonexistent/raw.obj", "/tmp/x.obj"), MeshError);
}

}  // namespace
}  // namespace zembra
