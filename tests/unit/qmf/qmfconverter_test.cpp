#include "qmf/qmfconverter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fault_injecting_env.h"
#include "core/file_io.h"
#include "core/log.h"
#include "no_sigpipe.h"
#include "qmf_reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/user_namespace.h"

namespace zembra::qmf {
namespace {

namespace fs = std::filesystem;
using testing::qmf::Item;
using testing::qmf::ReaderKeys;
using testing::qmf::ScanFile;
using Bytes = std::vector<std::uint8_t>;

// The process log exists before any converter makes its logger, as in the
// daemon, so the module logger picks up the root's sinks.
const auto kRootFirst = log::root();

const QmfKeys kKeys{"0123456789abcdef", "fedcba9876543210", 0x5a};
const ReaderKeys kReaderKeys{"0123456789abcdef", "fedcba9876543210", 0x5a};

Bytes hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c == ' ' || c == ',') continue;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

Bytes zlib_one_shot(const Bytes& data) {
  uLongf length = compressBound(data.size());
  Bytes out(length);
  EXPECT_EQ(compress2(out.data(), &length, data.data(), data.size(), Z_DEFAULT_COMPRESSION), Z_OK);
  out.resize(length);
  return out;
}

Bytes bytes_of(const MemoryFile& f) { return Bytes(f.bytes().begin(), f.bytes().end()); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Items in a compact form: "Iv2(1,2,3)" is an I item of type v whose count
// is 2, "P(13,-113,0)" a P item.
std::string describe(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) {
    if (!out.empty()) out += ' ';
    std::vector<std::string> values;
    if (item.key) {
      out += fmt::format("I{}{}", item.type, item.count);
      for (float f : item.floats) values.push_back(fmt::format("{:g}", f));
      for (auto u : item.ints) values.push_back(std::to_string(u));
    } else {
      out += 'P';
      for (auto d : item.diffs) values.push_back(std::to_string(d));
    }
    out += fmt::format("({})", fmt::join(values, ","));
  }
  return out;
}

using Threading = QmfConverter::Threading;
// The conversion as it runs; all on the caller's thread; compression on a
// second thread from the first item on, each item a piece of its own.
const Threading kDefault;
const Threading kOneThread{.second_thread_from = std::numeric_limits<std::uint64_t>::max()};
const Threading kTwoThreads{.second_thread_from = 0, .piece_size = 1};

class ConverterTest : public ::testing::Test {
 protected:
  // Converts `text` and reads the result back, checking the invariants the
  // reader does not know about: the body is zlib's one-shot output at the
  // default level, and nothing but the scan file is left in the directory.
  // The other ways (compressing on a second thread or not, the record
  // stream in pieces or in one) must give the same record stream and zlib
  // stream.
  ScanFile convert(const std::string& text, bool point_cloud = false) {
    testing::write_file(obj_, text);
    QmfConverter(kKeys).convert2Qmf(obj_, out_, point_cloud);
    ScanFile scan = testing::qmf::read_scan_file(out_, kReaderKeys);
    EXPECT_EQ(scan.zlib_stream, zlib_one_shot(scan.records));
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.obj", "out.qmf"}));

    for (const Threading& threading : {kOneThread, kTwoThreads}) {
      QmfConverter(kKeys).convert(obj_, out_, point_cloud, threading);
      const ScanFile other = testing::qmf::read_scan_file(out_, kReaderKeys);
      EXPECT_EQ(other.records, scan.records);
      EXPECT_EQ(other.zlib_stream, scan.zlib_stream);
    }
    return scan;
  }

  // The message of what the conversion throws with `threading`.
  std::string error_of(bool point_cloud, const Threading& threading) {
    try {
      QmfConverter(kKeys).convert(obj_, out_, point_cloud, threading);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  testing::TempDir dir_;
  fs::path obj_ = dir_ / "in.obj";
  fs::path out_ = dir_ / "out.qmf";
};

// Words and spaces, `bytes` long: a line far longer than any line that makes
// a record may be.
std::string words(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "scan of the left side ";
  text.resize(bytes);
  return text;
}

// ---- the worked example ----------------------------------------------------

const std::string kWorkedExample =
    "# four vertices and one face\n"
    "v 1.0 2.0 3.0\n"
    "v 1.125 0.875 3.0\n"
    "v 1.25 2.0 3.0\n"
    "v 400.0 2.0 3.0\n"
    "f 1 2 3\n";

TEST_F(ConverterTest, WorkedExampleByteForByte) {
  const ScanFile scan = convert(kWorkedExample);

  const Bytes expected =
      hex("00003D02 76 02000000 0000803F 00000040 00004040"
          "0D00 8FFF 0000"
          "1900 0000 0000"
          "00003D02 76 00000000 0000C843 00000040 00004040"
          "00003D02 66 00000000 01000000 02000000 03000000");
  ASSERT_EQ(expected.size(), 75u);
  EXPECT_EQ(scan.records, expected);

  const std::string file = testing::read_file(out_);
  const std::size_t z = scan.zlib_stream.size();
  Bytes header(file.begin(), file.begin() + 34);
  Bytes want = hex("716D6630 0100 22000000");
  for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>((32 + z) >> (8 * i)));
  want.resize(34, 0);
  EXPECT_EQ(header, want);
  EXPECT_EQ(file.size(), 34 + 32 + 128 * ((z + 127) / 128));

  // A reader adding 13/100 to the stored 1.0 lands half a unit from 1.125.
  EXPECT_NEAR(scan.decoded[1].values[0], 1.13, 1e-12);
}

// ---- record encoding -------------------------------------------------------

struct EncodingCase {
  const char* name;
  bool point_cloud;
  std::string text;
  std::string items;
};

class EncodingTest : public ConverterTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(EncodingTest, Items) {
  const ScanFile scan = convert(GetParam().text, GetParam().point_cloud);
  EXPECT_EQ(describe(scan.items), GetParam().items);
  EXPECT_EQ(scan.length_field, 32 + scan.zlib_stream.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodingTest,
    ::testing::Values(
        EncodingCase{"VertexDifferenceOf32767StaysAP", false, "v 0 0 0\nv 327.67 -327.67 0\n",
                     "Iv1(0,0,0) P(32767,-32767,0)"},
        EncodingCase{"VertexDifferenceOf32768IsAnI", false, "v 0 0 0\nv 327.68 0 0\nv 327.68 -327.68 0\n",
                     "Iv0(0,0,0) Iv0(327.68,0,0) Iv0(327.68,-327.68,0)"},
        EncodingCase{"FaceThreshold", false, "f 1 2 3\nf 32768 2 3\nf 32769 2 3\n",
                     "If1(1,2,3) P(32767,0,0) If0(32769,2,3)"},
        EncodingCase{"PointsRoundHalvesAwayAndUseThousandths", true,
                     "0 0 0 0 0 0\n"
                     "0.0625 -0.0625 32.767 -32.767 0.0004 -0.0004\n"
                     "32.768 0 0 0 0 0\n",
                     "Ip1(0,0,0,0,0,0) P(63,-63,32767,-32767,0,0) Ip0(32.768,0,0,0,0,0)"},
        EncodingCase{"EveryTypeSwitchStartsAnI", false, "v 1 2 3\nf 1 2 3\nv 1 2 3\nf 1 2 3\n",
                     "Iv0(1,2,3) If0(1,2,3) Iv0(1,2,3) If0(1,2,3)"},
        EncodingCase{"CommentsAndShortLinesStartNoI", false,
                     "v 1 2 3\n# a comment of words\nvt 0.5 0.5\n\n \t \nv 1 2\nv 1.01 2 3\n", "Iv1(1,2,3) P(1,0,0)"},
        EncodingCase{"FaceKeepsItsFirstThreeIndices", false, "f 1 2 3 4\nf 2 3 4 5 6\n", "If1(1,2,3) P(1,1,1)"},
        EncodingCase{"DifferencesComeFromTheNewIAfterAJump", false, "v 0 0 0\nv 500 0 0\nv 500.5 0 0\nv 0.5 0 0\n",
                     "Iv0(0,0,0) Iv1(500,0,0) P(50,0,0) Iv0(0.5,0,0)"},
        EncodingCase{"PointLineUsesItsFirstSixTokens", true, "1 2 3 4 5 6 7 8\n1 2 3 4 5 6.001 x\n",
                     "Ip1(1,2,3,4,5,6) P(0,0,0,0,0,1)"},
        EncodingCase{"NumberSyntaxes", false, "v +1.5 .5 1e2\nv 1.5e0 5E-1 100.\nv -0 -.0 1E+2\n",
                     "Iv2(1.5,0.5,100) P(0,0,0) P(-150,-50,0)"},
        EncodingCase{"TabsAndCarriageReturnsAreWhiteSpace", false, "v\t1 2 3\r\nv 1.02\v2\f3\r\n\r\n",
                     "Iv1(1,2,3) P(2,0,0)"},
        EncodingCase{"LastLineWithoutLineFeed", false, "v 1 2 3\nv 1 2 3.5", "Iv1(1,2,3) P(0,0,50)"},
        EncodingCase{"LongDigitRuns", false,
                     "v 0 0 0\nv 0.12500000000 00000000.125 -0.125000000000000000\n"
                     "v 123456789.5 0 0\n",
                     "Iv1(0,0,0) P(13,13,-13) Iv0(1.23457e+08,0,0)"},
        EncodingCase{"FaceIndexOfEightDigits", false, "f 1 2 3\nf 12345678 2 3\nf 12345679 2 3\n",
                     "If0(1,2,3) If1(12345678,2,3) P(1,0,0)"},
        // Where an item ends: after one line, a face of another item, blanks
        // in front of a line.
        EncodingCase{"RunsOfOneLineAreItemsWithoutDifferences", false, "v 1 2 3\nf 1 2 3\nf 2 3 4\nv 4 5 6\n",
                     "Iv0(1,2,3) If1(1,2,3) P(1,1,1) Iv0(4,5,6)"},
        EncodingCase{"FacesWithBlanksInFrontOrAFourthIndex", false,
                     " f 1 2 3\n\tf 1 2 3 9\nf  40000 2 3\r\nf 40001 2 3",
                     "If1(1,2,3) P(0,0,0) If1(40000,2,3) P(1,0,0)"},
        EncodingCase{"PointCommentsBlankAndShortLinesInsideAnItem", true,
                     "# scan\n1 2 3 4 5 6\n\n# a b\r\n1 2\n 1 2 3 4 5 6.001\r\n\r\n1 2 3 4 5 6",
                     "Ip2(1,2,3,4,5,6) P(0,0,0,0,0,1) P(0,0,0,0,0,0)"},
        EncodingCase{"ValuesUpToFltMaxPlusHalfAnUlpRoundToFltMax", false,
                     "v 3.4028235e38 -3.40282347e+38 0\nv 3.4028235e38 -3.40282347e+38 0.01\n",
                     "Iv1(3.40282e+38,-3.40282e+38,0) P(0,0,1)"},
        // A comment is skipped whatever its length; one of three tokens or
        // fewer is a short line like any other.
        EncodingCase{"CommentsLongerThanTheLineBound", false,
                     "v 1 2 3\n# " + words(5 << 20) + "\n#" + std::string(3 << 20, 'x') + "\nv 1.01 2 3\n#" +
                         std::string(3 << 20, ' ') + "a b c",
                     "Iv1(1,2,3) P(1,0,0)"},
        EncodingCase{"EmptyInput", false, "", ""},
        EncodingCase{"OnlyCommentsAndShortLines", false, "# nothing to see here\nv 1 2\n\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConverterTest, RecordFreeInputStillMakesAWholeFile) {
  const ScanFile scan = convert("# no records at all\n");
  EXPECT_TRUE(scan.records.empty());
  EXPECT_EQ(scan.zlib_stream, zlib_one_shot({}));
  EXPECT_EQ(scan.length_field, 32 + zlib_one_shot({}).size());
  EXPECT_EQ(scan.chunks, 1u);
}

// ---- unsupported lines -----------------------------------------------------

struct UnsupportedCase {
  const char* name;
  std::string text;
  std::string message;
};

class UnsupportedTest : public ConverterTest, public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(UnsupportedTest, ReportsCountedLineAndLeavesOutputAlone) {
  testing::write_file(obj_, GetParam().text);
  testing::write_file(out_, "previous scan file");
  try {
    QmfConverter(kKeys).convert2Qmf(obj_, out_);
    FAIL() << "no exception";
  } catch (const InvalidFormatException& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
    EXPECT_EQ(e.message(), GetParam().message);
    EXPECT_EQ(e.error_code(), 0);
  }
  EXPECT_EQ(testing::read_file(out_), "previous scan file");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.obj", "out.qmf"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsupportedTest,
    ::testing::Values(
        UnsupportedCase{"FirstLineIsLineZero", "vn 0 0 1\n", "Unsupported format in obj file at line 0: vn 0 0 1\n"},
        UnsupportedCase{"LongCommentIsNotCounted", "# a b c\nv 1 2 3\nv 1 2 3\nvt 0 0 1\n",
                        "Unsupported format in obj file at line 2: vt 0 0 1\n"},
        UnsupportedCase{"ShortCommentIsCounted", "# a b\nv 1 2 3\nv 1 2 3\nvt 0 0 1\n",
                        "Unsupported format in obj file at line 3: vt 0 0 1\n"},
        UnsupportedCase{"AfterTheWorkedExample", kWorkedExample + "vn 0.0 0.0 1.0\n",
                        "Unsupported format in obj file at line 5: vn 0.0 0.0 1.0\n"},
        UnsupportedCase{"CarriageReturnIsKept", "V 1 2 3\r\n", "Unsupported format in obj file at line 0: V 1 2 3\r\n"},
        UnsupportedCase{"LastLineWithoutTerminator", "v 1 2 3\n\nusemtl a b c",
                        "Unsupported format in obj file at line 2: usemtl a b c"},
        UnsupportedCase{"LongCommentsCountAsShorterOnes",
                        "#" + std::string(3 << 20, 'x') + "\n# " + words(3 << 20) + "\nvt 0 0 1\n",
                        "Unsupported format in obj file at line 1: vt 0 0 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- other bad input -------------------------------------------------------

struct BadInputCase {
  const char* name;
  bool point_cloud;
  std::string text;
  std::string needle;  // part of the message
};

class BadInputTest : public ConverterTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, FailsClearlyAndLeavesOutputAlone) {
  testing::write_file(obj_, GetParam().text);
  testing::write_file(out_, "previous scan file");
  try {
    QmfConverter(kKeys).convert2Qmf(obj_, out_, GetParam().point_cloud);
    FAIL() << "no exception";
  } catch (const InvalidFormatException& e) {
    FAIL() << "not an unsupported line: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().needle), std::string::npos) << e.what();
  }
  EXPECT_EQ(testing::read_file(out_), "previous scan file");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.obj", "out.qmf"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(BadInputCase{"NotANumber", false, "v 1 2 3\nv 1 x 3\n",
                                   "Not a number in obj file at input line 2: \"x\""},
                      BadInputCase{"SlashedFace", false, "f 1/1 2/2 3/3\n", "Not a number"},
                      BadInputCase{"DoubleSign", false, "v +-1 0 0\n", "Not a number"},
                      BadInputCase{"Infinity", false, "v 1 2 3\nv 1 inf 3\n", "Value out of range"},
                      BadInputCase{"NotANumberValue", false, "v nan 0 0\n", "Value out of range"},
                      BadInputCase{"OverflowingText", false, "v 1e400 0 0\n", "Value out of range"},
                      BadInputCase{"OverflowingDifference", false, "v 1e307 0 0\n", "Value out of range"},
                      BadInputCase{"BeyondFloat32", false, "v 1e39 0 0\n", "Value beyond float32"},
                      BadInputCase{"JustBeyondFloat32", false, "v 3.4028236e38 0 0\n", "Value beyond float32"},
                      BadInputCase{"NegativeFaceIndex", false, "f -1 2 3\n", "Face index outside uint32"},
                      BadInputCase{"FaceIndexPastUint32", false, "f 1 2 4294967296\n", "Face index outside uint32"},
                      BadInputCase{"FractionalFaceIndexInAnI", false, "f 1 2.5 3\n", "Face index is not an integer"},
                      BadInputCase{"PointLineOfFour", true, "1 2 3 4\n", "Point line with 4 values"},
                      BadInputCase{"PointLineOfFive", true, "1 2 3 4 5\n", "Point line with 5 values"},
                      BadInputCase{"HashStartsNoCommentInPointCloud", true, "# a b c d e\n", "Not a number"},
                      BadInputCase{"OverlongLineWithoutEnd", false, std::string(3 << 20, 'a'), "Line longer than"},
                      BadInputCase{"OverlongLine", false, "v 1 2 3\nv 1 2 3" + std::string(2 << 20, ' ') + "\n",
                                   "Line longer than 1048576 bytes in obj file at input line 2"},
                      BadInputCase{"OverlongLineAfterALongComment", false,
                                   "# " + words(3 << 20) + "\nv 1 2 3" + std::string(2 << 20, ' ') + "\n",
                                   "Line longer than 1048576 bytes in obj file at input line 2"},
                      BadInputCase{"HashStartsNoLongCommentInPointCloud", true, "#" + std::string(3 << 20, 'x'),
                                   "Line longer than 1048576 bytes in obj file at input line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConverterTest, MissingInputAndUnwritableOutputFailWithoutLeftovers) {
  EXPECT_THROW(QmfConverter(kKeys).convert2Qmf(dir_ / "missing.obj", out_), std::system_error);
  testing::write_file(obj_, kWorkedExample);
  EXPECT_THROW(QmfConverter(kKeys).convert2Qmf(obj_, dir_ / "no-such-dir" / "out.qmf"), std::system_error);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"in.obj"});
}

TEST_F(ConverterTest, BadKeysFailWithoutShowingThem) {
  testing::write_file(obj_, kWorkedExample);
  QmfKeys keys = kKeys;
  keys.aes_key2 = "0123456789abcde";
  try {
    QmfConverter(keys).convert2Qmf(obj_, out_);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "qmf_aes_key2 must be 16 characters");
  }
  EXPECT_FALSE(fs::exists(out_));
}

// A new scan file has the mode any new file gets, not that of a private
// temporary file; one that replaces another keeps the other's.
TEST_F(ConverterTest, NewFilesGetTheUsualModeAndReplacedOnesKeepTheirs) {
  const ScanFile scan = convert(kWorkedExample);
  EXPECT_EQ(scan.records.size(), 75u);
  testing::write_file(dir_ / "plain", "");
  const fs::perms usual = fs::status(dir_ / "plain").permissions();
  fs::remove(dir_ / "plain");
  EXPECT_EQ(fs::status(out_).permissions(), usual);

  fs::permissions(out_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(convert(kWorkedExample).records, scan.records);
  EXPECT_EQ(fs::status(out_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// ---- errors of the output file, on one thread and on two ---------------------

std::string large_mesh(int vertices, int jump_every);

// The small input converts on one thread unless told otherwise; the large
// one (past kSecondThreadFrom) compresses on a second thread by default, and its
// body takes several output buffers, written while the input is read.
const std::string& input_of(bool large) {
  static const std::string small = "v 1.0 2.0 3.0\nv 1.125 0.875 3.0\nf 1 2 3\n";
  static const std::string big = large_mesh(300000, 0);
  return large ? big : small;
}

struct ThreadingCase {
  const char* name;
  bool large;
  Threading threading;
};

const ThreadingCase kThreadings[] = {{"small input, one thread", false, kDefault},
                                     {"small input, two threads", false, kTwoThreads},
                                     {"large input, one thread", true, kOneThread},
                                     {"large input, two threads", true, kDefault}};

// A directory at the output path is refused before the input is read,
// however the path is spelt, and left as it is.
TEST_F(ConverterTest, DirectoryAtTheOutputPathIsRefused) {
  fs::create_directory(out_);
  testing::write_file(out_ / "kept", "x");
  testing::write_file(obj_, input_of(true));
  for (const fs::path& out : {out_, fs::path(out_.string() + "/")}) {
    try {
      QmfConverter(kKeys).convert2Qmf(obj_, out);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot create scan file " + out.string() + ": Is a directory");
    }
    EXPECT_EQ(names_in(out_), std::vector<std::string>{"kept"});
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.obj", "out.qmf"}));
  }
}

// Runs `setup` and then the conversion of `in` into `out` in a child
// process; returns the conversion's message ("no error" when it succeeds,
// "skip" when the setup fails) followed by the names of any files left
// beside `out`.
std::string error_in_child(const std::function<bool()>& setup, const fs::path& in, const fs::path& out,
                           const Threading& threading) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string message = "skip";
    if (setup()) {
      message = "no error";
      try {
        QmfConverter(kKeys).convert(in, out, false, threading);
      } catch (const std::exception& e) {
        message = e.what();
      }
      for (const auto& entry : fs::directory_iterator(out.parent_path())) {
        if (entry.path() != out && entry.path() != in) message += "; left " + entry.path().filename().string();
      }
    }
    const bool sent = write(fds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    _exit(sent ? 0 : 2);
  }
  close(fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return message;
}

// A write that fails reaches the caller with its errno and leaves no
// temporary file. Past the file size limit (EFBIG, SIGXFSZ ignored), the
// small input fails at the end, the large one while its input is read, on
// the thread that writes.
TEST_F(ConverterTest, WriteBeyondTheFileSizeLimitFailsWithEfbig) {
  for (const ThreadingCase& c : kThreadings) {
    SCOPED_TRACE(c.name);
    testing::write_file(obj_, input_of(c.large));
    const rlim_t size = c.large ? 60000 : 100;
    const std::string message = error_in_child(
        [&] {
          signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{size, size};
          return setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        obj_, out_, c.threading);
    EXPECT_EQ(message, "Cannot write scan file " + out_.string() + ": File too large");
    EXPECT_FALSE(fs::exists(out_));
  }
}

// Takes a mount namespace of the calling (single-threaded) process's own,
// its mounts private: directly with the privilege for it, otherwise inside
// a user namespace in which the process is root.
bool own_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM || !testing::enter_user_namespace().empty() || unshare(CLONE_NEWNS) != 0) return false;
  }
  return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A full file system (ENOSPC): a small tmpfs, mounted in a mount namespace
// of the child's own.
TEST_F(ConverterTest, WriteToAFullFileSystemFailsWithEnospc) {
  const fs::path full = dir_ / "full";
  fs::create_directory(full);
  const fs::path out = full / "out.qmf";
  testing::write_file(obj_, input_of(true));
  for (const ThreadingCase& c : kThreadings) {
    if (!c.large) continue;  // a tmpfs holds at least a page
    SCOPED_TRACE(c.name);
    const std::string message = error_in_child(
        [&] { return own_mount_namespace() && mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") == 0; }, obj_, out,
        c.threading);
    ASSERT_NE(message, "skip") << "no mount namespace for a small tmpfs: neither the privilege nor a user namespace";
    EXPECT_EQ(message, "Cannot write scan file " + out.string() + ": No space left on device");
  }
}

// A failed call of the file layer, at the first or the last write of the
// scan file, its sync or close (where a full disk or a failing device may
// show first), its naming, its rename, the creation of its temporary file or
// a read of the input: the caller gets the message that names the step and
// the call's own errno, and no file is left but the input. Only a failed
// sync of the directory comes after the file took its place.
TEST_F(ConverterTest, FileErrorsReachTheCallerAsThemselves) {
  using Op = file_io::FaultInjectingEnv::Op;
  struct Case {
    const char* name;
    Op op;
    int nth;  // 0: the last call of its kind, -1 the one before it
    int error;
    const char* message;
  };
  const Case cases[] = {
      {"first write", Op::kWrite, 1, EIO, "Cannot write scan file OUT: Input/output error"},
      {"last write", Op::kWrite, 0, EIO, "Cannot write scan file OUT: Input/output error"},
      {"sync", Op::kSync, 1, EIO, "Cannot write scan file OUT: Input/output error"},
      {"close", Op::kClose, -1, ENOSPC, "Cannot write scan file OUT: No space left on device"},
      {"naming", Op::kLink, 1, ENOSPC, "Cannot replace scan file OUT: No space left on device"},
      {"rename", Op::kRename, 1, EXDEV, "Cannot replace scan file OUT: Invalid cross-device link"},
      {"creation", Op::kOpen, 2, EMFILE, "Cannot create scan file OUT: Too many open files"},
      {"input read", Op::kRead, 1, EIO, "Cannot read obj file IN: Input/output error"},
      {"directory sync", Op::kSyncDirectory, 1, EIO, "Cannot sync the directory of scan file OUT: Input/output error"},
  };
  for (const ThreadingCase& t : kThreadings) {
    testing::write_file(obj_, input_of(t.large));
    file_io::FaultInjectingEnv counting;
    {
      file_io::ScopedEnv scoped(counting);
      QmfConverter(kKeys).convert(obj_, out_, false, t.threading);
    }
    fs::remove(out_);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ", " + c.name);
      file_io::FaultInjectingEnv faults;
      faults.fail(c.op, c.nth > 0 ? c.nth : counting.calls(c.op) + c.nth, c.error);
      std::string message;
      {
        file_io::ScopedEnv scoped(faults);
        message = error_of(false, t.threading);
      }
      std::string expected = c.message;
      expected.replace(expected.find(c.op == Op::kRead ? "IN" : "OUT"), c.op == Op::kRead ? 2 : 3,
                       (c.op == Op::kRead ? obj_ : out_).string());
      EXPECT_EQ(message, expected);
      if (c.op == Op::kSyncDirectory) {
        EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.obj", "out.qmf"}));
        fs::remove(out_);
      }
      EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"in.obj"});
    }
  }
}

// ---- inputs that are no regular file ---------------------------------------

// `text` written into a pipe by a thread of its own while `read` runs on
// the path of the pipe's reading end.
void through_pipe(const std::string& text, const std::function<void(const fs::path&)>& read) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    // A reader that stops early makes the writer's next write fail, no more.
    testing::NoSigpipe no_sigpipe;
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;  // the reader gave up
      done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  read(fmt::format("/proc/self/fd/{}", fds[0]));
  close(fds[0]);
  writer.join();
}

std::string large_cloud(int points, int jump_every);

// The input is read once, front to back: a pipe gives the scan file, or the
// error, that the same bytes give from a regular file, whatever the threading
// (the size of a pipe is only known as it is read).
TEST_F(ConverterTest, PipeGivesWhatARegularFileGives) {
  struct Case {
    std::string text;
    bool point_cloud;
  };
  const Case cases[] = {
      {kWorkedExample, false},
      {large_mesh(150000, 300), false},
      {large_cloud(150000, 0), true},
      {large_mesh(150000, 300) + "v 1 2 x\n", false},
      {large_cloud(150000, 0) + "1 2 3 4\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    testing::write_file(obj_, c.text);
    const std::string file_error = error_of(c.point_cloud, kDefault);
    const Bytes from_file =
        file_error == "no error" ? testing::qmf::read_scan_file(out_, kReaderKeys).records : Bytes();
    for (const Threading& threading : {kDefault, kOneThread, kTwoThreads}) {
      fs::remove(out_);
      std::string pipe_error = "no error";
      through_pipe(c.text, [&](const fs::path& input) {
        try {
          QmfConverter(kKeys).convert(input, out_, c.point_cloud, threading);
        } catch (const std::exception& e) {
          pipe_error = e.what();
        }
      });
      EXPECT_EQ(pipe_error, file_error);
      if (file_error == "no error") {
        EXPECT_EQ(testing::qmf::read_scan_file(out_, kReaderKeys).records, from_file);
      }
    }
  }
}

TEST_F(ConverterTest, FifoGivesWhatARegularFileGives) {
  const std::string text = large_mesh(150000, 300);
  const Bytes from_file = convert(text).records;
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    testing::NoSigpipe no_sigpipe;
    testing::write_file(fifo, text);
  });
  fs::remove(out_);
  QmfConverter(kKeys).convert2Qmf(fifo, out_);
  writer.join();
  EXPECT_EQ(testing::qmf::read_scan_file(out_, kReaderKeys).records, from_file);
}

// ---- round trips -----------------------------------------------------------

// Values as the text gives them, read by the C library, not by the encoder.
struct TextRecord {
  char type;
  std::vector<double> values;
};

// Each decoded value lies within half a unit of its text plus the float32
// rounding of its I item's value; key records hold the float32 of the text.
void expect_round_trip(const ScanFile& scan, const std::vector<TextRecord>& text) {
  ASSERT_EQ(scan.decoded.size(), text.size());
  std::vector<double> key_error;
  std::size_t keys = 0;
  for (std::size_t r = 0; r < text.size(); ++r) {
    const auto& got = scan.decoded[r];
    const auto& want = text[r];
    ASSERT_EQ(got.type, want.type) << "record " << r;
    ASSERT_EQ(got.values.size(), want.values.size());
    const double half_unit = 0.5 / testing::qmf::ratio_of(want.type);
    if (got.key) {
      ++keys;
      key_error.assign(want.values.size(), 0.0);
      for (std::size_t i = 0; i < want.values.size(); ++i) {
        const double stored = want.type == 'f' ? want.values[i] : static_cast<float>(want.values[i]);
        ASSERT_EQ(got.values[i], stored) << "record " << r << " value " << i;
        key_error[i] = std::fabs(stored - want.values[i]);
      }
    } else {
      for (std::size_t i = 0; i < want.values.size(); ++i) {
        const double bound = want.type == 'f' ? 0 : half_unit + key_error[i] + 1e-9;
        ASSERT_LE(std::fabs(got.values[i] - want.values[i]), bound) << "record " << r << " value " << i;
      }
    }
  }
  // The stream is mostly differences, or the delta coding is not working.
  EXPECT_LT(keys * 10, text.size());
}

std::string format_value(std::mt19937& rng, double v) {
  switch (rng() % 4) {
    case 0:
      return fmt::format("{:.6f}", v);
    case 1:
      return fmt::format("{:.3f}", v);
    case 2:
      return fmt::format("{:e}", v);
    default:
      return fmt::format("{}", v);
  }
}

TEST_F(ConverterTest, GeneratedMeshRoundTrips) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  std::string obj = "# generated mesh\n";
  std::vector<TextRecord> want;
  const int side = 50;
  for (int block = 0; block < 2; ++block) {  // v, f, v, f: every switch starts an I item
    for (int i = 0; i < side * side / 2; ++i) {
      const int row = i / side;
      const int col = i % side;
      double p[3] = {col * 0.7 + jitter(rng), row * 0.7 + jitter(rng), 40 * std::sin(col * 0.2)};
      if (i % 211 == 0) p[0] += 400;  // far from its I item: forces a new one
      TextRecord rec{'v', {}};
      std::string texts[3];
      for (int k = 0; k < 3; ++k) {
        texts[k] = format_value(rng, p[k]);
        rec.values.push_back(std::strtod(texts[k].c_str(), nullptr));
      }
      obj += fmt::format("v {} {} {}\n", texts[0], texts[1], texts[2]);
      want.push_back(rec);
      if (i % 97 == 0) obj += "# a comment line between vertices\n\n";
    }
    for (int i = 0; i < side * side; ++i) {
      std::uint32_t a = static_cast<std::uint32_t>(i / 2 + 1 + (i % 300 == 299 ? 40000 : 0));
      std::uint32_t f[3] = {a, a + 1, a + side};
      obj += fmt::format("f {} {} {}{}\n", f[0], f[1], f[2], i % 5 == 0 ? " 7" : "");
      want.push_back({'f', {double(f[0]), double(f[1]), double(f[2])}});
    }
  }
  const ScanFile scan = convert(obj);
  expect_round_trip(scan, want);

  // The same text with other white space takes the encoder's general path
  // for every line; the stream must not differ by a byte.
  std::string spaced;
  for (char c : obj) {
    if (c == ' ') {
      spaced += " \t";
    } else if (c == '\n') {
      spaced += " \r\n";
    } else {
      spaced += c;
    }
  }
  EXPECT_EQ(convert(spaced).records, scan.records);
}

TEST_F(ConverterTest, GeneratedPointCloudRoundTrips) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> step(-0.004, 0.004);
  std::uniform_real_distribution<double> normal(-1, 1);
  std::string text;
  std::vector<TextRecord> want;
  double pos[3] = {0.1, -0.2, 0.3};
  for (int i = 0; i < 4000; ++i) {
    for (double& c : pos) c += step(rng);
    if (i % 500 == 250) pos[2] += 40;  // beyond 32.767: a new I item
    TextRecord rec{'p', {pos[0], pos[1], pos[2], normal(rng), normal(rng), normal(rng)}};
    std::string line;
    for (std::size_t k = 0; k < 6; ++k) {
      std::string v = format_value(rng, rec.values[k]);
      rec.values[k] = std::strtod(v.c_str(), nullptr);
      line += (k ? " " : "") + v;
    }
    if (i % 7 == 0) line += " 255";  // a seventh token is ignored
    text += line + (i % 3 == 0 ? "\r\n" : "\n");
    want.push_back(rec);
  }
  const ScanFile scan = convert(text, true);
  expect_round_trip(scan, want);
  std::string tabbed = text;
  std::replace(tabbed.begin(), tabbed.end(), ' ', '\t');
  EXPECT_EQ(convert(tabbed, true).records, scan.records);
}

// Inputs of some megabytes of records: parsing hands them to compression in
// many pieces (an I item every few hundred lines) or in one long run (a
// single I item per type); either way the body must be the one-shot zlib
// stream of the whole record stream, which convert() checks.
std::string large_mesh(int vertices, int jump_every) {
  std::string obj;
  for (int i = 0; i < vertices; ++i) {
    const double x = (i % 1000) * 0.2 + (jump_every != 0 && i % jump_every == 0 ? 500 : 0);
    fmt::format_to(std::back_inserter(obj), "v {:.6f} {:.6f} {:.6f}\n", x, (i / 1000) * 0.2, 10 * std::sin(i * 0.01));
  }
  for (int i = 0; i + 1001 < vertices; ++i) {
    const int a = i + 1 + (jump_every != 0 && i % jump_every == 0 ? 40000 : 0);
    fmt::format_to(std::back_inserter(obj), "f {} {} {}\nf {} {} {}\n", a, a + 1, a + 1000, a + 1, a + 1001, a + 1000);
  }
  return obj;
}

std::string large_cloud(int points, int jump_every) {
  std::string text;
  for (int i = 0; i < points; ++i) {
    const double jump = jump_every != 0 && i % jump_every == 0 ? 40 : 0;
    const double z = 0.5 + 0.01 * std::sin(i * 0.003) + jump;
    fmt::format_to(std::back_inserter(text), "{:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f}\n", (i % 1000) * 0.0002,
                   (i / 1000) * 0.0002, z, std::cos(i * 0.01), std::sin(i * 0.01), 0.3);
  }
  return text;
}

TEST_F(ConverterTest, LargeInputsCompressAsOneShot) {
  for (int jump_every : {300, 0}) {
    SCOPED_TRACE(jump_every);
    const ScanFile mesh = convert(large_mesh(150000, jump_every));
    EXPECT_GT(mesh.records.size(), std::size_t{2} << 20);
    const ScanFile cloud = convert(large_cloud(250000, jump_every), true);
    EXPECT_GT(cloud.records.size(), std::size_t{2} << 20);
    const auto keys = std::count_if(cloud.items.begin(), cloud.items.end(), [](const Item& item) { return item.key; });
    // A jump starts an I item, and so does the return from it.
    EXPECT_EQ(keys, jump_every == 0 ? 1 : 2 * ((250000 + jump_every - 1) / jump_every));
  }
}

// Many one-line items, each closed by the next: every count is 0, and a
// short line inside or at the end changes nothing.
TEST_F(ConverterTest, ManyShortItemsAndShortLinesAmongThem) {
  std::string obj;
  for (int i = 0; i < 20000; ++i) obj += i % 2 == 0 ? "v 1 2 3\n" : "f 1 2 3\n";
  const ScanFile scan = convert(obj);
  EXPECT_EQ(
      std::count_if(scan.items.begin(), scan.items.end(), [](const Item& item) { return item.key && item.count == 0; }),
      20000);
  EXPECT_EQ(convert("v 1 2 3\nv 1 2\n" + obj.substr(8)).records, scan.records);
  EXPECT_EQ(convert(obj + "v 1 2\n").records, scan.records);
}

// Long runs of vertex or point lines with lines among them that make no
// record or open an item of their own (comments, blank lines, white space
// first, a tab after "v", a jump): the scan file stays what the records
// say.
TEST_F(ConverterTest, OddLinesInsideLongRuns) {
  const std::vector<std::string> odd = {"# note\n", "\n", "  \t\n", "\t", " "};
  std::string mesh;
  std::string cloud;
  for (int i = 0; i < 120000; ++i) {
    const std::string& extra = odd[static_cast<std::size_t>(i / 7) % odd.size()];
    const bool marked = i % 997 == 0;
    if (marked && extra.back() == '\n') {
      mesh += extra;
      cloud += extra;
    }
    const char* lead = marked && extra.back() != '\n' ? extra.c_str() : "";
    fmt::format_to(std::back_inserter(mesh), "{}v{}{:.4f} {:.4f} {:.4f}\n", lead, marked ? "\t" : " ", (i % 500) * 0.2,
                   (i / 500) * 0.2, i % 3001 == 0 ? 900.0 : 1.0);
    fmt::format_to(std::back_inserter(cloud), "{}{:.6f} {:.6f} {:.6f} 0 0 1\n", lead, (i % 500) * 0.0002,
                   (i / 500) * 0.0002, i % 3001 == 0 ? 40.0 : 0.5);
  }
  mesh += "f 1 2 3\nf 2 3 4\n";
  // Every vertex, face and point line is a record; nothing else is.
  EXPECT_EQ(convert(mesh).items.size(), 120002u);
  EXPECT_EQ(convert(cloud, true).items.size(), 120000u);
}

// A line of NUL bytes is bounded as any other line: the conversion stops
// once the bound is passed, long before an endless source (/dev/zero)
// would run out.
TEST_F(ConverterTest, ALineOfNulBytesEndsAtTheLineBound) {
  for (const bool point_cloud : {false, true}) {
    SCOPED_TRACE(point_cloud);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    constexpr std::size_t kEndless = std::size_t{256} << 20;
    std::size_t written = 0;
    std::thread writer([&] {
      testing::NoSigpipe no_sigpipe;
      const std::string zeros(std::size_t{1} << 16, '\0');
      while (written < kEndless) {
        const ssize_t n = write(fds[1], zeros.data(), zeros.size());
        if (n <= 0) break;  // the reader gave up
        written += static_cast<std::size_t>(n);
      }
      close(fds[1]);
    });
    std::string message = "no error";
    try {
      QmfConverter(kKeys).convert2Qmf(fmt::format("/proc/self/fd/{}", fds[0]), out_, point_cloud);
    } catch (const std::exception& e) {
      message = e.what();
    }
    close(fds[0]);
    writer.join();
    EXPECT_EQ(message, "Line longer than 1048576 bytes in obj file at input line 1");
    EXPECT_LT(written, std::size_t{64} << 20);
    EXPECT_FALSE(fs::exists(out_));
  }
}

// After a power cut at any call of the conversion, the scan file is the one
// that was there before or the new one, whole; the new one once the
// conversion returned. No temporary file is left.
TEST_F(ConverterTest, AfterAPowerCutTheScanFileIsTheOldOneOrWhole) {
  const std::string mesh = large_mesh(20000, 300);
  const Bytes records = convert(mesh).records;
  bool old_seen = false;
  bool new_seen = false;
  file_io::for_every_crash([&] { testing::write_file(out_, "previous scan file"); },
                           [&] { QmfConverter(kKeys).convert2Qmf(obj_, out_); },
                           [&](const file_io::Crash& crash) {
                             SCOPED_TRACE(crash.before_call);
                             EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.obj", "out.qmf"}));
                             if (!crash.returned && testing::read_file(out_) == "previous scan file") {
                               old_seen = true;
                               return;
                             }
                             new_seen |= !crash.returned;
                             ScanFile scan;
                             ASSERT_NO_THROW(scan = testing::qmf::read_scan_file(out_, kReaderKeys));
                             EXPECT_EQ(scan.records, records);
                           });
  EXPECT_TRUE(old_seen && new_seen) << "crashes on both sides of the directory's sync";
}

// A bad line far into the input, after parsing has handed pieces on: the
// compression stops with it and nothing is left behind.
TEST_F(ConverterTest, LateErrorStopsTheCompressionAndLeavesNothing) {
  testing::write_file(out_, "old");
  testing::write_file(obj_, large_mesh(150000, 300) + "v 1 2 x\n");
  EXPECT_THROW(QmfConverter(kKeys).convert2Qmf(obj_, out_), std::runtime_error);
  EXPECT_EQ(testing::read_file(out_), "old");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.obj", "out.qmf"}));
}

// Random bytes and damaged OBJ text: the encoder either fails with an
// exception and leaves nothing, or writes a file the reader accepts.
TEST_F(ConverterTest, RandomAndDamagedInputNeverCrashes) {
  std::mt19937 rng(3);
  const std::string alphabet = "vf#p0123456789.-+eE \t\r\n\n\n\x01\xff/inan";
  std::size_t succeeded = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    switch (round % 3) {
      case 0:  // raw bytes
        for (std::size_t n = rng() % 600; n > 0; --n) text += static_cast<char>(rng());
        break;
      case 1:  // bytes from the input's own alphabet
        for (std::size_t n = rng() % 600; n > 0; --n) text += alphabet[rng() % alphabet.size()];
        break;
      default:  // the worked example with a few bytes changed
        text = kWorkedExample + kWorkedExample;
        for (int k = 0; k < 3; ++k) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    }
    testing::write_file(obj_, text);
    fs::remove(out_);
    const bool point_cloud = rng() % 2 == 0;
    try {
      QmfConverter(kKeys).convert2Qmf(obj_, out_, point_cloud);
    } catch (const std::exception&) {
      ASSERT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in.obj"})) << round;
      continue;
    }
    ++succeeded;
    ASSERT_NO_THROW(testing::qmf::read_scan_file(out_, kReaderKeys)) << round;
  }
  EXPECT_GT(succeeded, 0u);
}

// ---- compression -----------------------------------------------------------

TEST(Compress, FillsTheZlibStreamToWholeChunks) {
  std::mt19937 rng(5);
  Bytes noise(400);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const std::pair<std::size_t, std::uint64_t> cases[] = {{300, 84}, {256, 0}, {129, 127}};
  for (auto [target, padding] : cases) {
    // Noise does not compress: find the length whose zlib stream has the target size.
    std::size_t length = 1;
    while (length < noise.size() &&
           zlib_one_shot(Bytes(noise.begin(), noise.begin() + static_cast<long>(length))).size() != target) {
      ++length;
    }
    ASSERT_LT(length, noise.size());
    const Bytes data(noise.begin(), noise.begin() + static_cast<long>(length));

    MemoryFile in;
    in.write("skipped", 7);  // compress reads from the position on
    in.write(data);
    in.seek(7);
    MemoryFile out;
    const CompressResult result = QmfConverter::compress(in, out);
    EXPECT_EQ(result.dataLen, target);
    EXPECT_EQ(result.paddingLen, padding);
    EXPECT_EQ(out.tell(), 0u);
    EXPECT_EQ(in.tell(), in.size());
    Bytes want = zlib_one_shot(data);
    want.resize(target + padding, 0);
    EXPECT_EQ(bytes_of(out), want);
  }
}

// ---- encryption ------------------------------------------------------------

// AES-128-CBC of `data` as one chain, with OpenSSL used directly.
Bytes cbc(const std::string& key, const std::uint8_t* iv, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size() + 16);
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void scramble(Bytes& chunk, std::uint8_t x) {
  chunk[0] ^= x;
  chunk[1] ^= chunk[0];
}

// An input that hands out its bytes a few at a time.
class Trickle final : public ByteFile {
 public:
  explicit Trickle(Bytes data) : data_(std::move(data)) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{50}});
    std::copy_n(data_.begin() + static_cast<long>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }
  void write(std::span<const std::uint8_t>) override { throw std::logic_error("read only"); }
  void seek(std::uint64_t pos) override { pos_ = pos; }
  std::uint64_t tell() const override { return pos_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(EncryptQmf, TwoChainsOverAlternateChunksAndTheScramble) {
  const Bytes body = random_bytes(384, 1);
  MemoryFile in;
  in.write(body);
  in.seek(0);
  MemoryFile out;
  const Bytes header(34, 0xee);
  out.write(header);

  const QmfConverter converter(kKeys);
  EXPECT_EQ(converter.encryptQmf(in, out, 34), 416u);
  const Bytes file = bytes_of(out);
  ASSERT_EQ(file.size(), 34u + 416u);
  EXPECT_EQ(slice(file, 0, 34), header);

  // Chunks 0 and 2 form one chain from IV 1 (chunk 2 follows chunk 0, not
  // chunk 1), chunk 1 a chain of its own from IV 2.
  const std::uint8_t* iv1 = file.data() + 34;
  const std::uint8_t* iv2 = file.data() + 50;
  const Bytes stream1 = cbc(kKeys.aes_key1, iv1, concat(slice(body, 0, 128), slice(body, 256, 128)));
  const Bytes stream2 = cbc(kKeys.aes_key2, iv2, slice(body, 128, 128));
  Bytes chunk0 = slice(stream1, 0, 128);
  Bytes chunk1 = stream2;
  Bytes chunk2 = slice(stream1, 128, 128);
  for (Bytes* c : {&chunk0, &chunk1, &chunk2}) scramble(*c, kKeys.xor_key);
  EXPECT_EQ(slice(file, 66, 128), chunk0);
  EXPECT_EQ(slice(file, 194, 128), chunk1);
  EXPECT_EQ(slice(file, 322, 128), chunk2);

  // Byte 1 is combined with the stored byte 0, not the encrypted one.
  const Bytes raw = slice(stream1, 0, 128);
  EXPECT_EQ(file[66], raw[0] ^ kKeys.xor_key);
  EXPECT_EQ(file[67], raw[1] ^ file[66]);

  // Every call draws new IVs.
  in.seek(0);
  MemoryFile again;
  again.write(header);
  converter.encryptQmf(in, again, 34);
  EXPECT_NE(slice(bytes_of(again), 34, 32), slice(file, 34, 32));
}

TEST(EncryptQmf, ShortReadsStillMakeWholeChunksAndOnlyTheEndIsShort) {
  const QmfConverter converter(kKeys);
  for (std::size_t size : {0u, 384u, 400u}) {
    const Bytes body = random_bytes(size, 2);
    Trickle in(body);
    MemoryFile out;
    EXPECT_EQ(converter.encryptQmf(in, out, 0), 32 + size);
    EXPECT_EQ(testing::qmf::decrypt_body(bytes_of(out), kReaderKeys), body) << size;
  }
  Trickle ragged(random_bytes(390, 3));
  MemoryFile out;
  EXPECT_THROW(converter.encryptQmf(ragged, out, 0), std::runtime_error);
}

// ---- field writers ---------------------------------------------------------

struct WriterCase {
  const char* name;
  std::function<void(MemoryFile&)> write;
  std::string bytes;  // hexadecimal; empty: the writer refuses
};

class WriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterTest, WritesLittleEndianOrRefuses) {
  MemoryFile f;
  if (GetParam().bytes.empty()) {
    EXPECT_THROW(GetParam().write(f), std::out_of_range);
    EXPECT_EQ(f.size(), 0u);
  } else {
    GetParam().write(f);
    EXPECT_EQ(bytes_of(f), hex(GetParam().bytes));
  }
}

using C = QmfConverter;
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterTest,
    ::testing::Values(WriterCase{"UIntMax", [](MemoryFile& f) { C::writeUInt(4294967295, f); }, "FFFFFFFF"},
                      WriterCase{"UIntThirtyFour", [](MemoryFile& f) { C::writeUInt(34, f); }, "22000000"},
                      WriterCase{"UIntNegative", [](MemoryFile& f) { C::writeUInt(-1, f); }, ""},
                      WriterCase{"UIntTooLarge", [](MemoryFile& f) { C::writeUInt(4294967296, f); }, ""},
                      WriterCase{"Short", [](MemoryFile& f) { C::writeShort(-113, f); }, "8FFF"},
                      WriterCase{"ShortMin", [](MemoryFile& f) { C::writeShort(-32768, f); }, "0080"},
                      WriterCase{"ShortTooLarge", [](MemoryFile& f) { C::writeShort(32768, f); }, ""},
                      WriterCase{"ShortTooSmall", [](MemoryFile& f) { C::writeShort(-32769, f); }, ""},
                      WriterCase{"UShort", [](MemoryFile& f) { C::writeUShort(65535, f); }, "FFFF"},
                      WriterCase{"UShortTooLarge", [](MemoryFile& f) { C::writeUShort(65536, f); }, ""},
                      WriterCase{"FloatRoundsToNearest", [](MemoryFile& f) { C::writeFloat(0.1, f); }, "CDCCCC3D"},
                      WriterCase{"Float", [](MemoryFile& f) { C::writeFloat(400.0, f); }, "0000C843"},
                      WriterCase{"FloatBeyondRange", [](MemoryFile& f) { C::writeFloat(1e39, f); }, ""},
                      WriterCase{"Str", [](MemoryFile& f) { C::writeStr("qmf0", f); }, "716D6630"},
                      WriterCase{"IMagic", [](MemoryFile& f) { C::writeIMagic(f); }, "00003D02"}),
    [](const auto& info) { return std::string(info.param.name); });

// Up to FLT_MAX plus half an ulp, the nearest float32 is FLT_MAX.
INSTANTIATE_TEST_SUITE_P(
    FloatEdges, WriterTest,
    ::testing::Values(WriterCase{"BelowHalfAnUlpAboveMax",
                                 [](MemoryFile& f) { C::writeFloat(std::nextafter(kFloat32Bound, 0.0), f); },
                                 "FFFF7F7F"},
                      WriterCase{"NegativeBelowHalfAnUlpAboveMax",
                                 [](MemoryFile& f) { C::writeFloat(-std::nextafter(kFloat32Bound, 0.0), f); },
                                 "FFFF7FFF"},
                      WriterCase{"AtHalfAnUlpAboveMax", [](MemoryFile& f) { C::writeFloat(kFloat32Bound, f); }, ""},
                      WriterCase{"NotANumber", [](MemoryFile& f) { C::writeFloat(std::nan(""), f); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- converter object and its logger -----------------------------------------

TEST(Converter, ModuleLoggerHasOneHandlerHoweverManyConverters) {
  testing::LogCapture capture;
  const QmfConverter first(kKeys);
  ASSERT_EQ(first.logger->name(), "qmfconverter");
  const std::size_t sinks = first.logger->sinks().size();
  // Its own stream handler plus the process log's sink.
  EXPECT_EQ(sinks, 1 + log::root()->sinks().size());

  first.logger->set_level(spdlog::level::err);
  const QmfConverter second(kKeys, nullptr);
  const QmfConverter third(kKeys);
  EXPECT_EQ(second.logger, first.logger);
  EXPECT_EQ(third.logger->sinks().size(), sinks);
  EXPECT_EQ(third.logger->level(), spdlog::level::info);
  EXPECT_EQ(third.to_string(), "QmfConverter, logger=<Logger qmfconverter (INFO)>");

  ::testing::internal::CaptureStderr();
  SPDLOG_LOGGER_INFO(third.logger, "one record");
  SPDLOG_LOGGER_DEBUG(third.logger, "below the level");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Standard error may also carry the process log's own fallback output;
  // the converter's handler writes its one formatted line.
  std::vector<std::string> ours;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" - qmfconverter - ") != std::string::npos) ours.push_back(line);
  }
  ASSERT_EQ(ours.size(), 1u) << err;
  // "2026-01-02 10:11:12,345 - qmfconverter - INFO - one record"
  const std::string shape = "####-##-## ##:##:##,### - qmfconverter - INFO - one record";
  ASSERT_EQ(ours[0].size(), shape.size()) << ours[0];
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ours[0][i]))) << ours[0];
    } else {
      EXPECT_EQ(ours[0][i], shape[i]) << ours[0];
    }
  }
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"one record"}));
}

TEST(Converter, GivenLoggerIsKeptAsItIs) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout);
  auto mine = std::make_shared<spdlog::logger>("mine", sink);
  mine->set_level(spdlog::level::warn);
  const QmfConverter converter(kKeys, mine);
  EXPECT_EQ(converter.logger, mine);
  EXPECT_EQ(mine->level(), spdlog::level::warn);
  EXPECT_EQ(mine->sinks().size(), 1u);
  EXPECT_EQ(converter.to_string(), "QmfConverter, logger=<Logger mine (WARNING)>");
  EXPECT_EQ(converter.qmf_version, 1);
  EXPECT_EQ(converter.aes_block_size, 128);
  EXPECT_EQ(converter.aes_cipher, AesCipher::CBC);
}

}  // namespace
}  // namespace zembra::qmf
