#include "text/obj_text.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/file_io.h"

namespace zembra::text {

BlockReader::BlockReader(const std::filesystem::path& path)
    // Not zeroed: a small input touches only the pages it fills. fill()
    // defines the padding behind what it reads.
    : path_(path), buffer_(std::make_unique_for_overwrite<char[]>(kReadBufferSize + kScanPadding)) {
  if (const std::error_code ec = file_io::open_read(path, fd_)) {
    throw std::system_error(ec, "Cannot open obj file " + path.string());
  }
  struct stat st;
  if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) size_hint_ = static_cast<std::uint64_t>(st.st_size);
}

bool BlockReader::next(const char*& begin, const char*& end) {
  // Keep the unfinished line of the last block and read on behind it.
  const std::size_t kept = end_ - begin_;
  std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
  begin_ = 0;
  end_ = kept;
  // A last line without a line feed still ends before a non-digit, also
  // once it has moved to the front.
  if (eof_) buffer_[end_] = '\0';
  partial_ = false;
  std::size_t searched = 0;
  for (;;) {
    const char* base = buffer_.get();
    const void* last = memrchr(base + searched, '\n', end_ - searched);
    if (last != nullptr) {
      begin = base;
      end = static_cast<const char*>(last) + 1;
      begin_ = static_cast<std::size_t>(end - base);
      return true;
    }
    if (end_ > kMaxLineLength) {
      if (!long_lines_) too_long(0);
      // A part of a long line: all that is buffered.
      begin = base;
      end = base + end_;
      begin_ = end_;
      partial_ = true;
      return true;
    }
    if (eof_) {
      if (end_ == 0) return false;
      begin = base;
      end = base + end_;
      begin_ = end_;
      return true;
    }
    searched = end_;
    fill();
  }
}

void BlockReader::too_long(std::uint64_t line) const {
  throw std::runtime_error(
      fmt::format("Line longer than {} bytes in obj file at input line {}", kMaxLineLength, line_base + line + 1));
}

void BlockReader::fill() {
  const std::size_t room = kReadBufferSize - end_;
  std::size_t n = 0;
  if (const std::error_code ec = file_io::read_all(fd_, std::span(buffer_.get() + end_, room), n)) {
    throw std::system_error(ec, "Cannot read obj file " + path_.string());
  }
  end_ += n;
  bytes_read_ += n;
  // Every byte the scanner may load behind the data is defined.
  std::memset(buffer_.get() + end_, 0, kScanPadding);
  if (n < room) eof_ = true;
}

std::size_t more_digits(const char*& p, std::uint64_t& mantissa, std::size_t count) {
  for (;;) {
    const std::uint64_t word = load8(p);
    const std::size_t length = run_length(word);
    mantissa = mantissa * kPow10Int[length] + eight_digits(aligned_digits(word, length));
    p += length;
    count += length;
    if (length < 8) return count;
  }
}

bool parse_double_slow(std::string_view s, double& out) {
  const char* p = s.data();
  const char* end = p + s.size();
  if (p < end && *p == '+') {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) return false;
  }
  if (p == end) return false;
  auto [ptr, ec] = std::from_chars(p, end, out, std::chars_format::general);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero or a subnormal.
    out = std::strtod(std::string(p, end).c_str(), nullptr);
    return true;
  }
  return ec == std::errc();
}

bool parse_integer(std::string_view s, std::int64_t& out, bool& overflow) {
  const char* p = s.data();
  const char* end = p + s.size();
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end) return false;
  std::uint64_t value = 0;
  overflow = false;
  for (; p < end; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (digit >= 10) return false;
    if (value > (std::uint64_t{1} << 40)) {
      overflow = true;  // far beyond uint32; keep checking the syntax
    } else {
      value = value * 10 + digit;
    }
  }
  out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return true;
}

}  // namespace zembra::text
