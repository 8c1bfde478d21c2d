// Scan file encoder benchmark: converts a generated mesh of 1,000,000
// vertices and 1,996,002 faces, and a generated cloud of 2,000,000 points,
// and compares each conversion with its floor, zlib's one-shot compression
// of the same record stream at the default level.
//
//   qmf_bench [WORK_DIR]
//
// Each case runs in a child process of its own so that its peak resident
// memory is its own. Targets: conversion <= 1.05 x floor (medians of
// alternating runs); peak memory <= record stream + compressed body + 32 MB.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/malloc_options.h"
#include "qmf/qmfconverter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSide = 1000;       // mesh: kSide x kSide vertices
constexpr int kPointRows = 2000;  // cloud: kPointRows x kPointCols points
constexpr int kPointCols = 1000;
constexpr int kRepeats = 7;  // alternating runs; medians

class Writer {
 public:
  explicit Writer(const fs::path& path) : out_(std::fopen(path.c_str(), "wb")) {
    if (out_ == nullptr) throw std::runtime_error("cannot write " + path.string());
  }
  ~Writer() {
    flush();
    std::fclose(out_);
  }
  fmt::memory_buffer& buf() {
    if (buf_.size() > (1 << 20)) flush();
    return buf_;
  }

 private:
  void flush() {
    std::fwrite(buf_.data(), 1, buf_.size(), out_);
    buf_.clear();
  }
  std::FILE* out_;
  fmt::memory_buffer buf_;
};

// A height field in millimetres, 0.2 mm apart, written as OBJ text.
void make_mesh(const fs::path& path) {
  Writer w(path);
  fmt::format_to(std::back_inserter(w.buf()), "# generated mesh\n");
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      double x = (c - kSide / 2) * 0.2;
      double y = (r - kSide / 2) * 0.2;
      double z = 30 * std::sin(x / 20) * std::cos(y / 15) + 0.01 * ((r * 7 + c * 13) % 5);
      fmt::format_to(std::back_inserter(w.buf()), "v {:.6f} {:.6f} {:.6f}\n", x, y, z);
    }
  }
  for (int r = 0; r + 1 < kSide; ++r) {
    for (int c = 0; c + 1 < kSide; ++c) {
      int a = r * kSide + c + 1;
      fmt::format_to(std::back_inserter(w.buf()), "f {} {} {}\nf {} {} {}\n", a, a + 1, a + kSide, a + 1, a + kSide + 1,
                     a + kSide);
    }
  }
}

// Scan lines of a surface in metres with its normals: six values a line.
void make_cloud(const fs::path& path) {
  Writer w(path);
  for (int r = 0; r < kPointRows; ++r) {
    for (int c = 0; c < kPointCols; ++c) {
      double x = (c - kPointCols / 2) * 0.0002;
      double y = (r - kPointRows / 2) * 0.0002;
      double z = 0.5 + 0.03 * std::sin(x * 40) * std::cos(y * 30);
      double nx = -1.2 * std::cos(x * 40) * std::cos(y * 30);
      double ny = 0.9 * std::sin(x * 40) * std::sin(y * 30);
      double len = std::sqrt(nx * nx + ny * ny + 1);
      fmt::format_to(std::back_inserter(w.buf()), "{:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f}\n", x, y, z, nx / len,
                     ny / len, 1 / len);
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/self/status in MB.
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024;
  }
  return 0;
}

void run_case(const char* name, const fs::path& input, const fs::path& output, bool point_cloud) {
  const zembra::qmf::QmfConverter converter({"0123456789abcdef", "fedcba9876543210", 0x5a});
  const double input_mb = static_cast<double>(fs::file_size(input)) / 1e6;
  const double base_rss = status_mb("VmRSS:");

  // A first conversion before anything else grows the heap: the peak it
  // leaves is its own.
  auto start = Clock::now();
  converter.convert2Qmf(input, output, point_cloud);
  double conversion = seconds_since(start);
  const double peak = status_mb("VmHWM:");

  // The record stream the conversion makes, for the floor.
  zembra::qmf::MemoryFile records = zembra::qmf::encode_records(input, point_cloud);
  const auto stream = records.bytes();
  const uLong bound = compressBound(stream.size());
  uLongf z = 0;

  // Conversion and floor take turns, best of each, so that a busy machine
  // slows both alike.
  std::vector<double> conversions;
  std::vector<double> floors;
  std::vector<double> encodes;
  for (int i = 0; i < kRepeats; ++i) {
    start = Clock::now();
    converter.convert2Qmf(input, output, point_cloud);
    conversions.push_back(seconds_since(start));

    // One-shot compress2 into a new buffer, as any caller of it has to
    // provide one: its pages are first touched by zlib, as in the
    // conversion.
    z = bound;
    start = Clock::now();
    {
      std::unique_ptr<unsigned char[]> compressed(new unsigned char[bound]);
      if (compress2(compressed.get(), &z, stream.data(), stream.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("compress2 failed");
      }
    }
    floors.push_back(seconds_since(start));

    start = Clock::now();
    zembra::qmf::MemoryFile again = zembra::qmf::encode_records(input, point_cloud);
    encodes.push_back(seconds_since(start));
  }
  conversion = median(conversions);
  const double floor = median(floors);
  const double encode = median(encodes);

  const double stream_mb = static_cast<double>(stream.size()) / (1 << 20);
  const double body_mb = static_cast<double>(z) / (1 << 20);
  const double budget = stream_mb + body_mb + 32;
  const double ratio = conversion / floor;
  fmt::print(
      "{}\n"
      "  input {:.1f} MB, record stream {:.1f} MiB, zlib stream {:.1f} MiB, scan file {:.1f} MiB\n"
      "  conversion     {:.3f} s   ({:.0f} MB/s of input)\n"
      "  zlib floor     {:.3f} s\n"
      "  ratio          {:.2f}      (medians; target <= 1.05: {})\n"
      "  records alone  {:.3f} s   (reading and encoding the text)\n"
      "  peak RSS       {:.1f} MiB (process at start {:.1f} MiB; budget {:.1f} MiB: {})\n",
      name, input_mb, stream_mb, body_mb, static_cast<double>(fs::file_size(output)) / (1 << 20), conversion,
      input_mb / conversion, floor, ratio, ratio <= 1.05 ? "met" : "MISSED", encode, peak, base_rss, budget,
      peak <= budget ? "met" : "MISSED");
  std::fflush(stdout);
}

int in_child(const char* name, const fs::path& input, const fs::path& output, bool point_cloud) {
  pid_t pid = fork();
  if (pid == 0) {
    try {
      run_case(name, input, output, point_cloud);
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}: {}\n", name, e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  zembra::set_malloc_options();
  std::string dir_template = (fs::temp_directory_path() / "qmf-bench-XXXXXX").string();
  fs::path dir;
  bool own_dir = argc < 2;
  if (own_dir) {
    if (mkdtemp(dir_template.data()) == nullptr) return 1;
    dir = dir_template;
  } else {
    dir = argv[1];
    fs::create_directories(dir);
  }

  auto start = Clock::now();
  make_mesh(dir / "mesh.obj");
  make_cloud(dir / "cloud.txt");
  fmt::print("generated inputs in {:.1f} s under {}\n\n", seconds_since(start), dir.string());
  std::fflush(stdout);

  int rc = in_child("mesh (1,000,000 vertices, 1,996,002 faces)", dir / "mesh.obj", dir / "mesh.qmf", false);
  rc |= in_child("point cloud (2,000,000 points)", dir / "cloud.txt", dir / "cloud.qmf", true);
  if (own_dir) fs::remove_all(dir);
  return rc;
}
