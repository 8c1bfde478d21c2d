#include "text/obj_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>

#include "support/temp_dir.h"

namespace zembra::text {
namespace {

// The quick reading of plain decimals must give exactly what from_chars
// gives, or hand the token on; it must never read a number differently.
TEST(QuickNumber, AgreesWithFromCharsOrDeclines) {
  std::mt19937 rng(17);
  const std::string after = " \n-e+/x\r";
  std::size_t accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string number;
    switch (rng() % 3) {
      case 0:
        number += '-';
        break;
      case 1:
        if (rng() % 4 == 0) number += '+';
        break;
      default:
        break;
    }
    const int whole = static_cast<int>(rng() % 22) - 2;  // some with no digits
    for (int i = 0; i < whole; ++i) number += static_cast<char>('0' + rng() % 10);
    if (rng() % 3 != 0) {
      number += '.';
      const int fraction = static_cast<int>(rng() % 26) - 2;
      for (int i = 0; i < fraction; ++i) number += static_cast<char>('0' + rng() % 10);
    }
    // What follows the number (a second dot only after a first), then bytes
    // the scanner may load and ignore.
    const char next = number.find('.') != std::string::npos && rng() % 4 == 0 ? '.' : after[rng() % after.size()];
    const std::string buffer = number + next + std::string(16, 'x');
    const char* p = buffer.data();
    double quick = 0;
    if (!quick_number(p, buffer.data() + buffer.size(), quick)) continue;
    ++accepted;
    ASSERT_EQ(p, buffer.data() + number.size()) << number;
    const char* from = number.data() + (number[0] == '+' ? 1 : 0);
    double exact = 0;
    auto [end, ec] = std::from_chars(from, number.data() + number.size(), exact);
    ASSERT_EQ(ec, std::errc()) << number;
    ASSERT_EQ(end, number.data() + number.size()) << number;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(quick), std::bit_cast<std::uint64_t>(exact)) << number;
  }
  EXPECT_GT(accepted, 50000u);
}

// Blocks are whole lines whatever the buffer's fill; together they are the
// file; the byte behind each block is no digit of its last line.
TEST(BlockReader, DeliversWholeLinesAcrossRefills) {
  std::mt19937 rng(4);
  std::string content;
  while (content.size() < 9 * (std::size_t{1} << 20)) {
    const std::size_t length = rng() % 50 == 0 ? 200000 : rng() % 120;
    for (std::size_t i = 0; i < length; ++i) content += static_cast<char>('0' + rng() % 10);
    content += '\n';
  }
  content += "12345";  // a last line without a line feed
  testing::TempDir dir;
  testing::write_file(dir / "in.txt", content);

  BlockReader reader(dir / "in.txt");
  std::string joined;
  const char* begin = nullptr;
  const char* end = nullptr;
  while (reader.next(begin, end)) {
    ASSERT_LT(begin, end);
    std::string block(begin, end);
    joined += block;
    if (joined.size() < content.size()) {
      ASSERT_EQ(block.back(), '\n');
    }
    ASSERT_FALSE(*end >= '0' && *end <= '9' && block.back() != '\n');
  }
  EXPECT_EQ(joined, content);
}

TEST(BlockReader, LineLengthLimit) {
  testing::TempDir dir;
  // Exactly the limit with its line feed, and without one at the end.
  for (const std::string& fine :
       {std::string(kMaxLineLength - 1, 'x') + "\n", "a\n" + std::string(kMaxLineLength, 'x')}) {
    testing::write_file(dir / "in.txt", fine);
    BlockReader reader(dir / "in.txt");
    const char* begin = nullptr;
    const char* end = nullptr;
    std::size_t total = 0;
    while (reader.next(begin, end)) total += static_cast<std::size_t>(end - begin);
    EXPECT_EQ(total, fine.size());
  }
  testing::write_file(dir / "in.txt", "a\n" + std::string(kMaxLineLength + 1, 'x'));
  BlockReader reader(dir / "in.txt");
  const char* begin = nullptr;
  const char* end = nullptr;
  try {
    while (reader.next(begin, end)) reader.line_base += 1;
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Line longer than 1048576 bytes in obj file at input line 2");
  }
}

// Asked to, the reader hands on a line of any length in parts, each at
// least the bound long and flagged, the rest of it at the start of the next
// block; what it reads is read once, and the blocks join into the file.
TEST(BlockReader, LongLinesInParts) {
  testing::TempDir dir;
  const std::string long_line(5 * kMaxLineLength + 7, 'x');
  for (const std::string& content : {"a\n" + long_line + "\nb\n", "a\n" + long_line}) {
    testing::write_file(dir / "in.txt", content);
    BlockReader reader(dir / "in.txt");
    reader.allow_long_lines();
    EXPECT_EQ(reader.size_hint(), content.size());
    const char* begin = nullptr;
    const char* end = nullptr;
    std::string joined;
    std::size_t parts = 0;
    while (reader.next(begin, end)) {
      const std::string block(begin, end);
      if (reader.partial()) {
        ++parts;
        EXPECT_GE(block.size(), kMaxLineLength);
        EXPECT_EQ(block.find('\n'), std::string::npos);
      }
      joined += block;
    }
    EXPECT_GE(parts, 2u);
    EXPECT_EQ(joined, content);
    EXPECT_EQ(reader.bytes_read(), content.size());
  }
}

}  // namespace
}  // namespace zembra::text
