// Reading OBJ-style text (meshes and point clouds of numbers a line), shared
// by the scan file encoder and the mesh reader: whole lines through one
// fixed buffer, the byte classes that split them into tokens, and the plain
// decimals that nearly every value is read without a library call. Depends
// on nothing of ours but the file layer (core/file_io.h).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/unique_fd.h"

namespace zembra::text {

// OBJ lines are short; this bounds the memory a line without an end (a
// binary file, say) can take. A longer line is an error, unless the reader
// is asked to hand it on in parts (BlockReader::allow_long_lines).
inline constexpr std::size_t kMaxLineLength = std::size_t{1} << 20;
inline constexpr std::size_t kReadBufferSize = 2 * kMaxLineLength;
// Bytes behind the buffer that the scanner may load (and ignore).
inline constexpr std::size_t kScanPadding = 128;

// Reads a file in large blocks of whole lines through one fixed buffer, so
// the line loop needs no bounds checks of its own beyond the block's end.
// The file is opened once and read once, front to back, so a pipe or a FIFO
// reads as a regular file does.
// Throws std::system_error when the file cannot be opened or read, and
// std::runtime_error for a line longer than kMaxLineLength.
class BlockReader {
 public:
  explicit BlockReader(const std::filesystem::path& path);
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next run of whole lines, each ended by a line feed except a last
  // line of the input that has none; at least kScanPadding readable bytes
  // follow it, and its last line is followed by a non-digit. False at the
  // end of the input.
  bool next(const char*& begin, const char*& end);

  // From now on a line longer than kMaxLineLength is no error: next() hands
  // it on in parts of at least kMaxLineLength bytes, each a block of its
  // own with partial() true (and none of the guarantees above on what
  // follows it); the block after the last such part starts with the rest of
  // that line. A caller that finds a part it does not want reports it with
  // too_long(0).
  void allow_long_lines() { long_lines_ = true; }
  // The block next() gave last ends inside a line.
  bool partial() const { return partial_; }

  // Bytes read so far, and the file's size where it is known up front (a
  // regular file), else 0.
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t size_hint() const { return size_hint_; }

  // Reports a line longer than kMaxLineLength: the `line`th (from 0) of the
  // current block.
  [[noreturn]] void too_long(std::uint64_t line) const;

  // Physical lines in earlier blocks; the caller adds those it has read.
  std::uint64_t line_base = 0;

 private:
  void fill();

  std::filesystem::path path_;
  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t size_hint_ = 0;
  bool eof_ = false;
  bool long_lines_ = false;
  bool partial_ = false;
};

// Byte classes of the line scanner: white space splits tokens, a line feed
// (also white space) ends the line.
enum : std::uint8_t { kOther = 0, kBlank = 1, kNewline = 2 };
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char c : std::string_view(" \t\r\v\f")) table[c] = kBlank;
  table['\n'] = kNewline;
  return table;
}();

inline std::uint8_t class_of(const char* p) { return kClass[static_cast<unsigned char>(*p)]; }

constexpr std::array<double, 23> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::array<std::uint64_t, 9> kPow10Int = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Digit runs are read eight bytes at a time without branches. p + 8 must be
// readable; a run never goes past the end of its block, which ends in a line
// feed or the reader's sentinel.
constexpr std::uint64_t kThrees = 0x3030303030303030ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Length (0 to 8) of the run of digits that `word` starts with.
inline std::size_t run_length(std::uint64_t word) {
  // XOR with '0' turns digits into bytes 0 to 9; any other byte is above 9,
  // so adding 0x76 or its own high bit sets bit 7. A carry out of a byte
  // only reaches bytes after a non-digit, which do not count.
  const std::uint64_t t = word ^ kThrees;
  const std::uint64_t not_digit = ((t + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
  return not_digit == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(not_digit)) >> 3;
}

// The run's digit values as the last `length` bytes of eight, behind zero
// bytes; the shift drops the bytes past the run.
inline std::uint64_t aligned_digits(std::uint64_t word, std::size_t length) {
  const std::uint64_t shifted = (word ^ kThrees) << ((64 - 8 * length) & 63);
  return length != 0 ? shifted : 0;
}

// The number that eight aligned digit bytes spell.
inline std::uint64_t eight_digits(std::uint64_t digits) {
  digits = digits * 10 + (digits >> 8);
  return static_cast<std::uint32_t>((((digits & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
                                     (((digits >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
                                    32);
}

// Goes on reading digits after a full run of eight, into `mantissa`
// (wrapping past 19 digits, which the caller refuses). Returns the count.
std::size_t more_digits(const char*& p, std::uint64_t& mantissa, std::size_t count);

struct Token {
  std::string_view text;
  double value;  // valid when `number`
  bool number;   // read by quick_number
};

// Reads a plain decimal ([sign] digits [. digits]) at `p` and moves `p` past
// the characters that form it; the caller checks what follows. With at most
// 19 digits, a mantissa of at most 2^53 and at most 22 fraction digits,
// mantissa / 10^k is one correctly rounded division of exact values, so the
// result is the nearest double. False for anything else (an exponent, inf,
// nan, more digits), which is then left to from_chars.
inline bool quick_number(const char*& p, const char* end, double& value) {
  // Signs are as likely as not: no branch on them.
  const bool negative = *p == '-';
  p += negative | (*p == '+');
  const std::uint64_t int_word = load8(p);
  std::size_t count = run_length(int_word);
  const std::uint64_t int_digits = aligned_digits(int_word, count);
  p += count;
  std::uint64_t mantissa;
  std::size_t fraction = 0;
  if (count == 8) [[unlikely]] {
    mantissa = eight_digits(int_digits);
    count = more_digits(p, mantissa, count);
    if (p < end && *p == '.') {
      ++p;
      fraction = more_digits(p, mantissa, 0);
      count += fraction;
    }
  } else if (p < end && *p == '.') {
    ++p;
    const std::uint64_t fraction_word = load8(p);
    fraction = run_length(fraction_word);
    const std::uint64_t fraction_digits = aligned_digits(fraction_word, fraction);
    p += fraction;
    if (fraction == 8) [[unlikely]] {
      mantissa = eight_digits(int_digits) * kPow10Int[8] + eight_digits(fraction_digits);
      fraction = more_digits(p, mantissa, fraction);
    } else if (count + fraction <= 8) {
      // Both runs side by side in one word: one conversion for the two.
      mantissa = eight_digits((int_digits >> (8 * fraction)) | fraction_digits);
    } else {
      mantissa = eight_digits(int_digits) * kPow10Int[fraction] + eight_digits(fraction_digits);
    }
    count += fraction;
  } else {
    mantissa = eight_digits(int_digits);
  }
  if (count == 0) return false;
  // Up to 15 digits the mantissa is below 2^53 and the exponent in range.
  if (count > 15 && (count > 19 || fraction > 22 || mantissa > (std::uint64_t{1} << 53))) {
    return false;
  }
  double magnitude = static_cast<double>(mantissa);
  if (fraction != 0) magnitude /= kPow10[fraction];
  value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) | (std::uint64_t{negative} << 63));
  return true;
}

// Splits one line into its first six tokens at runs of white space, reading
// the plain decimals among them on the way. Returns the number of tokens
// kept and sets `line_end` past the line's line feed (or to `end` for a last
// line without one).
inline std::size_t scan_line(const char* p, const char* end, Token (&tokens)[6], const char*& line_end) {
  std::size_t n = 0;
  for (;;) {
    while (p < end && class_of(p) == kBlank) ++p;
    if (p == end || class_of(p) == kNewline) break;
    if (n == 6) {  // nothing looks further; find the end of the line
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      p = nl != nullptr ? static_cast<const char*>(nl) : end;
      break;
    }
    const char* start = p;
    Token& token = tokens[n++];
    token.number = quick_number(p, end, token.value) && (p == end || class_of(p) != kOther);
    if (!token.number) {
      while (p < end && class_of(p) == kOther) ++p;
    }
    token.text = {start, static_cast<std::size_t>(p - start)};
  }
  line_end = p < end ? p + 1 : end;
  return n;
}

// Moves `p` past a line feed or CR LF standing at it; false for anything
// else.
inline bool skip_line_end(const char*& p, const char* end) {
  if (*p == '\r' && end - p >= 2) ++p;
  if (*p != '\n') return false;
  ++p;
  return true;
}

// The values of the lines nearly every input consists of: N plain decimals
// at `p`, single spaces between them, the line ended by a line feed or CR LF.
// On success `p` is past the line. False for any other line, which then goes
// through scan_line.
template <std::size_t N>
inline bool quick_values(const char*& p, const char* end, double (&x)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!quick_number(p, end, x[i]) || p >= end) return false;
    if (i + 1 < N) {
      if (*p != ' ') return false;
      ++p;
    }
  }
  return skip_line_end(p, end);
}

// quick_values for face lines, whose indices are unsigned integers of up
// to seven digits nearly always.
inline bool quick_indices(const char*& p, const char* end, double (&x)[3]) {
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t word = load8(p);
    const std::size_t length = run_length(word);
    if (length == 0 || length == 8) return false;
    x[i] = static_cast<double>(eight_digits(aligned_digits(word, length)));
    p += length;
    if (i < 2) {
      if (*p != ' ') return false;
      ++p;
    }
  }
  return skip_line_end(p, end);
}

// A token quick_number did not read, as a decimal floating-point number in
// full: what from_chars accepts, with a leading '+' allowed.
bool parse_double_slow(std::string_view s, double& out);

// A decimal integer token: an optional sign and digits, nothing else.
// `overflow` is set for a value far beyond 32 bits.
bool parse_integer(std::string_view s, std::int64_t& out, bool& overflow);

}  // namespace zembra::text
