// What the fuzz targets share: quiet logging, a scratch directory of their
// own, whole-file writes, and the check that turns a broken promise into a
// finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace zembra::fuzz {

// The input as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Lets every record of the logging tree be formatted (as the program would)
// and writes none of them.
void quiet_logging();

// A fresh directory under the temporary directory (TMPDIR), made on first use
// and removed when the process ends normally.
const std::filesystem::path& scratch_dir();

// Replaces `path` with exactly `bytes`; aborts when that fails.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A violated property of the code under test: reports `what` and aborts, so
// both libFuzzer and the regression run take it for a crash.
[[noreturn]] void fail(std::string_view what);

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// Whether `error` is an E (or derived from one).
template <class E>
bool is_a(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zembra::fuzz
