// The controller's own compute between a scan's capture and its finished
// report, step by step as the scanned event runs it: saving the simulated
// capture (mesh and point cloud), the polygon reduction, the scan file
// conversion and the file's MD5. Median of alternating repeats.
//
//   scan_compute [REPEATS]        (default 15; works in a temporary directory)
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/malloc_options.h"
#include "device/utils.h"
#include "qmf/qmfconverter.h"
#include "sim/simulated_device.h"
#include "sim/simulated_scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  zembra::set_malloc_options();
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::string dir_template = (std::filesystem::temp_directory_path() / "scan-bench-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) return 1;
  const std::filesystem::path dir = dir_template;
  const std::string raw = (dir / "t_raw.obj").string();
  const std::string pc = (dir / "t_raw.txt").string();
  const std::string reduced = (dir / "t.obj").string();
  const std::string qmf = (dir / "t.qmf").string();
  const zembra::qmf::QmfKeys keys{"0123456789abcdef", "fedcba9876543210", 0x5a};

  zembra::device::install_simulated_device();
  zembra::device::SimulatedScanner scanner;
  if (!scanner.openSensors()) return 1;
  std::vector<double> save, reduction, conversion, md5, total;
  for (int i = 0; i < repeats; ++i) {
    if (!scanner.fastScan()) return 1;
    auto start = Clock::now();
    if (!scanner.saveObj(false, raw, pc)) return 1;
    save.push_back(ms_since(start));
    auto step = Clock::now();
    zembra::utils::polygon_reduction(raw, reduced);
    reduction.push_back(ms_since(step));
    step = Clock::now();
    zembra::qmf::convert_mesh(reduced, qmf, keys);
    conversion.push_back(ms_since(step));
    step = Clock::now();
    if (!zembra::utils::md5_sum(qmf)) return 1;
    md5.push_back(ms_since(step));
    total.push_back(ms_since(start));
    // The daemon gives a finished job's free pages back before it idles, so
    // every scan starts from a trimmed heap, as here.
    malloc_trim(0);
  }
  fmt::print(
      "scan compute, median of {} (ms): save {:.1f}, reduction {:.1f}, conversion {:.1f}, md5 {:.1f}; "
      "total {:.1f} (target <= 70)\n",
      repeats, median(save), median(reduction), median(conversion), median(md5), median(total));
  std::filesystem::remove_all(dir);
  return 0;
}
