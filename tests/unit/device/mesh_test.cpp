/*
 * Checks the OBJ writer, the OBJ reader and the face reduction that turns one OBJ file into
 * another, all through real files in temporary directories. Generated bodies serve where size
 * matters, hand-written texts where a form or an error matters. The failing-write tests keep the
 * bytes of a small mesh at the target path and compare them after a larger write to the same path
 * fails. Fault tests install a FaultInjectingEnv through a ScopedEnv, so the files a case needs
 * are written before that scope opens.
 */
#include "device/mesh.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "support/file_limits.h"
#include "support/temp_dir.h"

namespace zembra {
namespace {

using device::Mesh;
using device::MeshError;
using testing::TempDir;
using testing::write_file;

// A failed ASSERT returns from this helper only, and the calling test goes on; fatal assertions
// also need the void return type. Indices are zero-based once in memory, so the largest one
// allowed is vertices.size() - 1.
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
  // The raw mesh is counted from its file as well, so both counts come through the same reader.
  Mesh raw = device::read_obj((dir / "raw.obj").string());
  Mesh reduced = device::read_obj((dir / "reduced.obj").string());
  expect_valid(reduced);
  // The band around one half is open at both ends and uses integer division after the
  // multiplication: with 1001 raw faces the bounds are 600 and 400, so 401 to 599 faces pass.
  EXPECT_LT(reduced.faces.size(), raw.faces.size() * 6 / 10);
  EXPECT_GT(reduced.faces.size(), raw.faces.size() * 4 / 10);
  EXPECT_LT(reduced.vertices.size(), raw.vertices.size()) << "unused vertices dropped";
  // Only "v" and "f" records (and the comment header) reach the file.
  std::string text = testing::read_file(dir / "reduced.obj");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The space in each prefix matters: a "vn " line fails it, and so does an empty line.
    ASSERT_TRUE(line.rfind("v ", 0) == 0 || line.rfind("f ", 0) == 0 || line.rfind("# ", 0) == 0) << line;
  }
}

TEST(MeshTest, ReadsCommonObjForms) {
  TempDir dir;
  // The vn and vt lines stand between the v lines to show that they take no vertex index. The
  // corners mix the forms with texture and normal indices, and -1 counts back from the last vertex
  // read: with four vertices it is index 3.
  write_file(dir / "quad.obj",
             "# quad\nv 0 0 0\nv 1 0 0\nvn 0 0 1\nvt 0 0\nv 1 1 0\nv 0 1 0\ng side\nf 1/1/1 2/2/1 3/3/1 -1//1\n");
  Mesh m = device::read_obj((dir / "quad.obj").string());
  ASSERT_EQ(m.faces.size(), 2u);
  // The four corners 0, 1, 2, 3 are split as a fan around the first one, giving 0-1-2 and 0-2-3.
  EXPECT_EQ(m.faces[0], (std::array<uint32_t, 3>{0, 1, 2}));
  EXPECT_EQ(m.faces[1], (std::array<uint32_t, 3>{0, 2, 3}));
}

// The text is what printf's "%.6f" makes of every coordinate, including
// halves at the sixth decimal, negative zero and large values; reading it
// back gives the floats those texts name.
TEST(MeshTest, WritesPrintfTextAndReadsItBack) {
  // The standard fixes the engine's numbers but not those of the distributions, so the vertices
  // may differ between standard libraries. That does no harm, as the expected text is made from
  // the same mesh.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> small(-2.0f, 2.0f);
  std::uniform_real_distribution<float> large(-1e7f, 1e7f);
  Mesh mesh;
  // 1/128 and 3/128 are exact ties at the sixth decimal (to even: ...812, ...438).
  const float special[] = {0.0f,     -0.0f,  5e-7f, -5e-7f,     1.0000005f,  2.5e-6f, 0.1f,
                           -3.4e10f, 1e-30f, 1e38f, 0.0078125f, -0.0234375f, 1e18f,   16777215.0f};
  // Tripling 1e38f gives about 3e38, still below the largest float of about 3.4e38, so no infinity
  // gets into the text. Its line takes about 140 characters, which fits the 256 of the buffer
  // below.
  for (float f : special) mesh.vertices.push_back({f, -f, f * 3});
  for (int i = 0; i < 3000; ++i) mesh.vertices.push_back({small(rng), large(rng), small(rng) * 1e-3f});
  // Adding 2 on the left avoids size() - 2, which would wrap around for a mesh of fewer than two
  // vertices. The 14 special and 3000 random vertices give 3012 faces, the last with corners 3011,
  // 3013 and 3012.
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
    // The expected floats come from the printed text and not from v, because six decimals lose
    // digits: 1e-30 is written as 0.000000 and comes back as 0.
    std::sscanf(line, "v %f %f %f", &r[0], &r[1], &r[2]);
    read_back.push_back(r);
  }
  for (const auto& t : mesh.faces) {
    // Corners are one-based in the file and zero-based in memory, hence the + 1 here.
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
  // 16777217 is 2^24 + 1 and lies halfway between two floats; the tie goes to the even one,
  // 16777216. Its neighbours in the list sit at the bound or just past it in value or in number of
  // digits.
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
    // The point is counted from the end, so a leading minus sign does not shift it: "-12345" with
    // point 2 becomes "-123.45". The values 0 and digits leave the number whole, so a digit stands
    // on both sides of every point inserted.
    const auto point = rng() % (digits + 1);
    if (point > 0 && static_cast<int>(point) < digits) t.insert(t.size() - point, ".");
    texts.push_back(t);
  }
  std::string obj;
  // Each text fills all three coordinates, so it is read once before a space, once before a tab
  // and once before the line feed.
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
      // Bits are compared because == takes -0 and 0 for equal and would miss a lost sign.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << texts[i];
    }
  }
}

// Past the file size limit (the kernel's EFBIG, as a full disk gives
// ENOSPC), whether the text fails at its one write or after several blocks:
// the error names the file with the errno's text, and the mesh that stood at
// the path stays whole, with nothing beside it.
TEST(MeshTest, AWriteBeyondTheFileSizeLimitKeepsTheMeshThatWasThere) {
  // In this style the child process starts the test binary anew and runs this test from its top to
  // the EXPECT_EXIT concerned. The lowered limit holds in that child alone, and the size checks
  // below run there again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr rlim_t kLimit = 64 * 1024;
  const int one_block = 40, several = 200;  // rings of the body
  {
    TempDir dir;
    device::write_obj(device::make_body(one_block, 80, 1), (dir / "a.obj").string());
    device::write_obj(device::make_body(several, 80, 1), (dir / "b.obj").string());
    // These checks tie the ring counts to the two cases: a.obj passes the limit yet fits in one
    // buffer, while b.obj needs more than two. Should the text format or kBufferSize change, they
    // fail here before both cases could quietly take the same path.
    ASSERT_GT(std::filesystem::file_size(dir / "a.obj"), kLimit);
    ASSERT_LT(std::filesystem::file_size(dir / "a.obj"), file_io::BufferedWriter::kBufferSize);
    ASSERT_GT(std::filesystem::file_size(dir / "b.obj"), 2 * file_io::BufferedWriter::kBufferSize);
  }
  for (int rings : {one_block, several}) {
    SCOPED_TRACE(rings);
    EXPECT_EXIT(
        {
          const bool kept = [rings] {
            // The directory belongs to the lambda because _Exit runs no destructors: it is
            // destroyed when the lambda returns, before the process ends.
            TempDir dir;
            const std::string path = (dir / "m.obj").string();
            device::write_obj(device::make_body(2, 8, 1), path);
            const std::string before = testing::read_file(path);
            // The limit is set only after the small mesh is in place and its bytes are kept. If it
            // cannot be set, the child exits with 1 and the case fails.
            if (!testing::limit_file_size(kLimit)) return false;
            try {
              device::write_obj(device::make_body(rings, 80, 1), path);
            } catch (const MeshError& e) {
              // EXPECT_EXIT matches its pattern against this output. If write_obj threw nothing,
              // stderr would lack the message and the case would fail even with exit code 0.
              std::fprintf(stderr, "%s\n", e.what());
            }
            return testing::read_file(path) == before &&
                   testing::names_in(dir.path()) == std::vector<std::string>{"m.obj"};
          }();
          std::_Exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "cannot write mesh file /.*/m\\.obj: File too large");
  }
}

// A failed open, write, close or rename (a full disk shows at the close, a
// failing device at a write, a disk that fills after a few short writes in
// between): the real error, naming the file; the mesh that was there stays
// whole, and no other file is left.
TEST(MeshTest, FileErrorsAreReportedAndKeepTheMeshThatWasThere) {
  using Op = file_io::FaultInjectingEnv::Op;
  struct Case {
    const char* name;
    Op op;
    int nth;  // 0: the last write
    int error;
    std::size_t write_limit;  // bytes a write takes at most; 0: all
  };
  const Mesh body = device::make_body(200, 80, 1);
  TempDir dir;
  const std::string path = (dir / "m.obj").string();
  device::write_obj(device::make_body(2, 8, 1), path);
  const std::string before = testing::read_file(path);
  int writes = 0;
  {
    // A run without faults counts the writes this body needs, which later gives the number of the
    // last one. It goes to a directory of its own so that the mesh under test stays untouched, and
    // the scope removes the counting environment before the cases install theirs.
    TempDir scratch;
    file_io::FaultInjectingEnv counting;
    file_io::ScopedEnv scoped(counting);
    device::write_obj(body, (scratch / "m.obj").string());
    writes = counting.calls(Op::kWrite);
  }
  // With a single write, the first and the last write would be the same case.
  ASSERT_GE(writes, 3) << "several blocks";
  const Case cases[] = {
      {"open", Op::kOpen, 1, EMFILE, 0},
      {"first_write", Op::kWrite, 1, EIO, 0},
      {"short_writes_then_full", Op::kWrite, 3, ENOSPC, 4096},
      {"last_write", Op::kWrite, 0, EIO, 0},
      {"close", Op::kClose, 1, ENOSPC, 0},
      {"rename", Op::kRename, 1, EXDEV, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Zero stands for the count of the dry run: had that taken 5 writes, last_write would fail the
    // fifth.
    const int nth = tc.nth != 0 ? tc.nth : writes;
    file_io::FaultInjectingEnv faults;
    file_io::ScopedEnv scoped(faults);
    faults.fail(tc.op, nth, tc.error);
    // In the short-write case two writes take at most 4096 bytes each, so no more than 8192 bytes
    // are out when the third one fails.
    faults.limit_writes(tc.write_limit);
    try {
      device::write_obj(body, path);
      ADD_FAILURE() << "accepted";
    } catch (const MeshError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write mesh file " + path + ": " + std::strerror(tc.error));
    }
    // The failing call is counted too. A failed open allows no write, a failure at write 3 leaves
    // the count at 3, and a failure at close or rename comes after as many writes as the dry run
    // made.
    EXPECT_EQ(faults.calls(Op::kWrite), tc.op == Op::kOpen    ? 0
                                        : tc.op == Op::kWrite ? nth
                                                              : writes)
        << "no write after the failure";
    EXPECT_EQ(testing::read_file(path), before);
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"m.obj"});
  }
}

TEST(MeshTest, ReadErrorsNameTheLine) {
  // Each suffix follows the file's path in the message. Blank lines count towards the number, and
  // the first bad corner decides the text: "x 9" is reported as not an integer, "9 x" as out of
  // range. Too few fields win over a bad one, as in "f 1 x". The corner 0003 is read as 3, so that
  // text fails only on its next line, and -3 with two vertices points before the first.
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

// The name becomes the last part of the generated test's name, so it must be unique in the list
// and hold only letters, digits and underscores.
struct BadObj {
  const char* name;
  const char* text;
};

class BadObjTest : public ::testing::TestWithParam<BadObj> {};

// Runs the reduction on one rejected text. Only a MeshError is caught, so an exception of another
// type fails the test as well, and no output file may exist after the error.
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

// The first two inputs have no malformed line: a mesh without faces is itself an error. An index
// of 0 is refused because positive OBJ indices start at 1 and negative ones count back from the
// end.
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

// A mesh that cannot be opened or read: the errno's text with the path.
TEST(MeshTest, FileErrorsOfTheReaderCarryTheErrno) {
  using Op = file_io::FaultInjectingEnv::Op;
  TempDir dir;
  device::write_obj(device::make_body(2, 8, 1), (dir / "m.obj").string());
  // On Linux a directory can be opened for reading and only the read fails with EISDIR, which is
  // why its message below says "cannot read" and not "cannot open".
  std::filesystem::create_directory(dir / "d.obj");
  struct Case {
    const char* name;
    std::string path;
    int fail_read;  // errno of a failing first read; 0: none
    std::string message;
  };
  const Case cases[] = {
      {"missing", "/nonexistent/raw.obj", 0, "cannot open mesh file /nonexistent/raw.obj: No such file or directory"},
      {"directory", (dir / "d.obj").string(), 0,
       "cannot read mesh file " + (dir / "d.obj").string() + ": Is a directory"},
      {"failing_read", (dir / "m.obj").string(), EIO,
       "cannot read mesh file " + (dir / "m.obj").string() + ": Input/output error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    file_io::FaultInjectingEnv faults;
    file_io::ScopedEnv scoped(faults);
    // Only failing_read has its error injected; the other two cases get theirs from the system,
    // with the environment installed but no fault set.
    if (tc.fail_read != 0) faults.fail(Op::kRead, 1, tc.fail_read);
    try {
      device::platform::polygon_reduction(tc.path, (dir / "out.obj").string());
      ADD_FAILURE() << "accepted";
    } catch (const MeshError& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.obj"));
  }
}

}  // namespace
}  // namespace zembra
