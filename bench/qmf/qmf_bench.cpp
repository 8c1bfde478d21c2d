// Scan file encoder benchmark. Converts five inputs and compares each
// conversion with its floor, zlib's one-shot compression (compress2, default
// level) of the same record stream, in the same run:
//
//   mesh       a height field of 1,000,000 vertices and 1,996,002 faces
//   mesh-mm    the same mesh in millimetres (coordinates x 10), so that the
//              vertices split into many I items
//   cloud      2,000,000 points with normals, one I item
//   cloud-far  the same cloud with one far point at its end
//   reduced    the controller's reduced scan mesh (simulated capture, then
//              the polygon reduction), as a scan converts it; made by
//              qmf_reduced_mesh into WORK_DIR/reduced.obj beforehand
//
// For each input: the conversion as it runs (convert2Qmf), the one-thread
// road (no second thread whatever the size) and the floor, taking turns,
// medians of kRepeats; the peak resident memory of a first conversion in a
// process of its own; and the bytes: the independent reader reads back the
// scan file of each road, whose zlib stream must be compress2's of the whole
// record stream. Goals: mesh <= 1.15 x floor, every input <= 1.30 x floor,
// no input slower than the one-thread road beyond noise; peak memory of the
// mesh <= 20 MiB.
//
//   qmf_bench WORK_DIR [CASE...]           the five inputs, or those named
//   qmf_bench --overlap WORK_DIR           one-thread road against the
//                                          overlap, by input size
//
// bench/qmf/run.sh builds both programs and runs them.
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
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/malloc_options.h"
#include "qmf/qmf_reader.h"
#include "qmf/qmfconverter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 7;  // alternating runs; medians
using Threading = zembra::qmf::QmfConverter::Threading;
const Threading kOneThread{.second_thread_from = std::numeric_limits<std::uint64_t>::max()};
const Threading kOverlapped{.second_thread_from = 0};
const zembra::qmf::QmfKeys kKeys{"0123456789abcdef", "fedcba9876543210", 0x5a};
const zembra::testing::qmf::ReaderKeys kReaderKeys{"0123456789abcdef", "fedcba9876543210", 0x5a};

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

// A height field of side x side vertices 0.2 units apart, written as OBJ
// text, its coordinates multiplied by `scale`.
void make_mesh(const fs::path& path, int side, double scale) {
  Writer w(path);
  fmt::format_to(std::back_inserter(w.buf()), "# generated mesh\n");
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      double x = (c - side / 2) * 0.2;
      double y = (r - side / 2) * 0.2;
      double z = 30 * std::sin(x / 20) * std::cos(y / 15) + 0.01 * ((r * 7 + c * 13) % 5);
      fmt::format_to(std::back_inserter(w.buf()), "v {:.6f} {:.6f} {:.6f}\n", x * scale, y * scale, z * scale);
    }
  }
  for (int r = 0; r + 1 < side; ++r) {
    for (int c = 0; c + 1 < side; ++c) {
      int a = r * side + c + 1;
      fmt::format_to(std::back_inserter(w.buf()), "f {} {} {}\nf {} {} {}\n", a, a + 1, a + side, a + 1, a + side + 1,
                     a + side);
    }
  }
}

// Scan lines of a surface in metres with its normals: six values a line;
// with `far`, one more point 50 m off at the end.
void make_cloud(const fs::path& path, bool far) {
  constexpr int kRows = 2000;
  constexpr int kCols = 1000;
  Writer w(path);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      double x = (c - kCols / 2) * 0.0002;
      double y = (r - kRows / 2) * 0.0002;
      double z = 0.5 + 0.03 * std::sin(x * 40) * std::cos(y * 30);
      double nx = -1.2 * std::cos(x * 40) * std::cos(y * 30);
      double ny = 0.9 * std::sin(x * 40) * std::sin(y * 30);
      double len = std::sqrt(nx * nx + ny * ny + 1);
      fmt::format_to(std::back_inserter(w.buf()), "{:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f}\n", x, y, z, nx / len,
                     ny / len, 1 / len);
    }
  }
  if (far) fmt::format_to(std::back_inserter(w.buf()), "50.000000 0.000000 0.500000 0.000000 0.000000 1.000000\n");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return seconds_since(start);
}

// A field of /proc/self/status in MiB.
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024;
  }
  return 0;
}

std::vector<std::uint8_t> one_shot(std::span<const std::uint8_t> stream) {
  uLongf z = compressBound(stream.size());
  std::vector<std::uint8_t> out(z);
  if (compress2(out.data(), &z, stream.data(), stream.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(z);
  return out;
}

// The scan file of one road, read back by the independent reader: its
// record stream and zlib stream must be the expected ones.
bool bytes_hold(const char* road, const fs::path& output, std::span<const std::uint8_t> records,
                const std::vector<std::uint8_t>& zlib_stream) {
  const auto scan = zembra::testing::qmf::read_scan_file(output, kReaderKeys);
  const bool same = std::equal(scan.records.begin(), scan.records.end(), records.begin(), records.end()) &&
                    scan.zlib_stream == zlib_stream;
  if (!same) fmt::print("  BYTES DIFFER on the {}\n", road);
  return same;
}

bool run_case(const char* name, const fs::path& input, const fs::path& output, bool point_cloud) {
  const zembra::qmf::QmfConverter converter(kKeys);
  const double input_mb = static_cast<double>(fs::file_size(input)) / 1e6;
  const double base_rss = status_mib("VmRSS:");

  // A first conversion before anything else grows the heap: the peak it
  // leaves is its own.
  converter.convert2Qmf(input, output, point_cloud);
  const double peak = status_mib("VmHWM:");

  // The record stream, for the floor and the bytes.
  const zembra::qmf::MemoryFile records = zembra::qmf::encode_records(input, point_cloud);
  const auto stream = records.bytes();
  const std::vector<std::uint8_t> zlib_stream = one_shot(stream);
  bool ok = bytes_hold("road taken", output, stream, zlib_stream);
  converter.convert(input, output, point_cloud, kOneThread);
  ok &= bytes_hold("one-thread road", output, stream, zlib_stream);
  converter.convert(input, output, point_cloud, kOverlapped);
  ok &= bytes_hold("overlapped road", output, stream, zlib_stream);

  // The roads and the floor take turns, so that a busy machine slows all
  // alike. The floor compresses into a new buffer, as any caller of
  // compress2 has to provide one: its pages are first touched by zlib, as
  // in the conversion.
  std::vector<double> taken, one_thread, floors, encodes;
  const uLong bound = compressBound(stream.size());
  for (int i = 0; i < kRepeats; ++i) {
    taken.push_back(timed([&] { converter.convert2Qmf(input, output, point_cloud); }));
    one_thread.push_back(timed([&] { converter.convert(input, output, point_cloud, kOneThread); }));
    floors.push_back(timed([&] {
      std::unique_ptr<unsigned char[]> compressed(new unsigned char[bound]);
      uLongf z = bound;
      if (compress2(compressed.get(), &z, stream.data(), stream.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("compress2 failed");
      }
    }));
    encodes.push_back(timed([&] { zembra::qmf::encode_records(input, point_cloud); }));
  }
  const double conversion = median(taken);
  const double plain = median(one_thread);
  const double floor = median(floors);
  const double encode = median(encodes);
  fmt::print(
      "{}\n"
      "  input {:.1f} MB, record stream {:.1f} MiB, zlib stream {:.1f} MiB\n"
      "  conversion {:.3f} s, one-thread road {:.3f} s, compress2 {:.3f} s, records alone {:.3f} s\n"
      "  ratio {:.2f} x compress2 (one-thread road {:.2f} x); {:.2f} x the one-thread road\n"
      "  peak RSS {:.1f} MiB (process at start {:.1f} MiB); bytes {}\n",
      name, input_mb, static_cast<double>(stream.size()) / (1 << 20),
      static_cast<double>(zlib_stream.size()) / (1 << 20), conversion, plain, floor, encode, conversion / floor,
      plain / floor, conversion / plain, peak, base_rss, ok ? "as compress2's" : "DIFFER");
  std::fflush(stdout);
  return ok;
}

// One-thread road against the overlap, for meshes of growing size.
bool run_overlap(const fs::path& dir) {
  const zembra::qmf::QmfConverter converter(kKeys);
  fmt::print("one-thread road against the overlap (medians of {}):\n", 3 * kRepeats);
  std::vector<std::pair<std::string, fs::path>> inputs;
  for (int side : {100, 140, 200, 280, 400, 560}) {
    const fs::path path = dir / fmt::format("mesh{}.obj", side);
    make_mesh(path, side, 1.0);
    inputs.emplace_back(fmt::format("mesh of {} vertices", side * side), path);
  }
  inputs.emplace_back("reduced scan mesh", dir / "reduced.obj");
  const fs::path output = dir / "overlap.qmf";
  // Small inputs hand on few pieces of the usual size: the overlap also
  // with pieces of 16 KiB.
  const Threading fine{.second_thread_from = 0, .piece_size = std::size_t{16} << 10};
  for (const auto& [name, path] : inputs) {
    std::vector<double> one, two, three;
    for (int i = 0; i < 3 * kRepeats; ++i) {
      one.push_back(timed([&] { converter.convert(path, output, false, kOneThread); }));
      two.push_back(timed([&] { converter.convert(path, output, false, kOverlapped); }));
      three.push_back(timed([&] { converter.convert(path, output, false, fine); }));
    }
    fmt::print(
        "  {:<26} {:6.2f} MB   one thread {:7.2f} ms   overlapped {:7.2f} ms ({:.2f} x), in 16 KiB pieces "
        "{:7.2f} ms ({:.2f} x)\n",
        name, static_cast<double>(fs::file_size(path)) / 1e6, 1e3 * median(one), 1e3 * median(two),
        median(two) / median(one), 1e3 * median(three), median(three) / median(one));
    std::fflush(stdout);
  }
  return true;
}

// Runs `work` in a child process of its own, so that its peak resident
// memory is its own.
int in_child(const std::function<bool()>& work) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    try {
      _exit(work() ? 0 : 1);
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}\n", e.what());
      _exit(1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  zembra::set_malloc_options();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool overlap = !args.empty() && args[0] == "--overlap";
  if (overlap) args.erase(args.begin());
  if (args.empty()) {
    fmt::print(stderr, "usage: qmf_bench [--overlap] WORK_DIR [CASE...]\n");
    return 2;
  }
  const fs::path dir = args[0];
  if (overlap) return in_child([&] { return run_overlap(dir); });

  const auto start = Clock::now();
  make_mesh(dir / "mesh.obj", 1000, 1.0);
  make_mesh(dir / "mesh-mm.obj", 1000, 10.0);
  make_cloud(dir / "cloud.txt", false);
  make_cloud(dir / "cloud-far.txt", true);
  fmt::print("generated inputs in {:.1f} s under {}\n\n", seconds_since(start), dir.string());

  struct Case {
    const char* name;
    const char* file;
    bool point_cloud;
  };
  const Case cases[] = {
      {"mesh (1,000,000 vertices, 1,996,002 faces)", "mesh.obj", false},
      {"mesh in millimetres (coordinates x 10)", "mesh-mm.obj", false},
      {"point cloud (2,000,000 points)", "cloud.txt", true},
      {"point cloud with one far point at its end", "cloud-far.txt", true},
      {"reduced scan mesh of the controller", "reduced.obj", false},
  };
  int rc = 0;
  for (const Case& c : cases) {
    const std::string_view file = c.file;
    if (args.size() > 1 && std::find(args.begin() + 1, args.end(), file.substr(0, file.find('.'))) == args.end()) {
      continue;
    }
    rc |= in_child([&] { return run_case(c.name, dir / c.file, dir / "out.qmf", c.point_cloud); });
  }
  return rc;
}
