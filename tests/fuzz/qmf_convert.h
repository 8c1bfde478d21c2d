// The scan file encoder end to end, through its public entry, as the device
// layer and the qmf_convert tool call it: text file in, scan file out, which
// the tests' own reader must read back without a fault.
#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "qmf/qmf_reader.h"
#include "qmf/qmfconverter.h"

namespace zembra::fuzz {

inline int convert_one(const std::uint8_t* data, std::size_t size, bool point_cloud) {
  namespace fs = std::filesystem;
  static const qmf::QmfConverter converter = [] {
    auto logger =
        std::make_shared<spdlog::logger>("qmfconverter-fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    return qmf::QmfConverter({"0123456789abcdef", "fedcba9876543210", 0x5a}, logger);
  }();
  const fs::path dir = scratch_dir();
  const fs::path input = dir / "input.obj";
  const fs::path output = dir / "output.qmf";
  write_file(input, text_of(data, size));

  bool converted = false;
  try {
    converter.convert2Qmf(input, output, point_cloud);
    converted = true;
  } catch (const qmf::InvalidFormatException&) {
  } catch (const std::runtime_error&) {
    // Also std::system_error: the refusals the contract names.
  }

  std::error_code ec;
  if (converted) {
    // Header and the two IVs, then whole encrypted chunks.
    const std::uintmax_t length = fs::file_size(output, ec);
    check(!ec && length >= 66 && (length - 66) % 128 == 0, "scan file of a wrong length");
    try {
      const auto scan = testing::qmf::read_scan_file(output, {"0123456789abcdef", "fedcba9876543210", 0x5a});
      for (const auto& record : scan.decoded) {
        check(point_cloud ? record.type == 'p' : record.type == 'v' || record.type == 'f',
              "a record of a type the mode does not write");
      }
    } catch (const testing::qmf::ReaderError& e) {
      fail(std::string("the scan file does not read back: ") + e.what());
    }
    fs::remove(output, ec);
  } else {
    check(!fs::exists(output), "a refused conversion left a scan file");
  }
  // Nothing but the input may stay behind: no temporary file.
  for (const auto& entry : fs::directory_iterator(dir)) {
    check(entry.path() == input, "conversion left " + entry.path().string());
  }
  return 0;
}

}  // namespace zembra::fuzz
