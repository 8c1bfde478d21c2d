#include "qmf/record_encoder.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "qmf/qmfconverter.h"

namespace zembra::qmf {

namespace {

using text::kMaxLineLength;
using text::parse_double_slow;
using text::parse_integer;
using text::quick_indices;
using text::quick_values;
using text::scan_line;
using text::Token;

// |round(y)| <= SHORT_MAX exactly when |y| < SHORT_MAX + 0.5 (halves go
// away from zero), so the test needs no rounding of its own.
constexpr double kMaxRange = SHORT_MAX + 0.5;

// Round to the nearest integer, halves away from zero, for |y| < 2^31.
inline std::int32_t round_half_away(double y) {
  const auto i = static_cast<std::int32_t>(y);
  const double rest = y - i;
  // The fraction is as likely below a half as above: no branch on it.
  return i + static_cast<std::int32_t>(rest >= 0.5) - static_cast<std::int32_t>(rest <= -0.5);
}

std::string shown(std::string_view token) {
  constexpr std::size_t kShown = 40;
  if (token.size() <= kShown) return std::string(token);
  return std::string(token.substr(0, kShown)) + "...";
}

}  // namespace

RecordEncoder::RecordEncoder(text::BlockReader& input, bool isPointCloud, std::size_t piece_size, HandOff hand_off)
    : input_(input), point_cloud_(isPointCloud), piece_size_(piece_size), hand_off_(std::move(hand_off)) {
  // Only a mesh has comments, which may be of any length.
  if (!point_cloud_) input_.allow_long_lines();
}

void RecordEncoder::run() {
  const char* block = nullptr;
  const char* block_end = nullptr;
  while (input_.next(block, block_end)) {
    physical_ = 0;
    if (input_.partial()) {
      read_long_line(block, block_end);
      continue;
    }
    const char* line = block;
    if (in_long_line_) {
      // The block starts with the rest of the long line.
      const void* nl = std::memchr(block, '\n', static_cast<std::size_t>(block_end - block));
      line = nl != nullptr ? static_cast<const char*>(nl) + 1 : block_end;
      read_long_line(block, line);
      end_long_line();
      ++physical_;
    }
    while (line < block_end) {
      if (!quick_record(line, block_end)) full_record(line, block_end);
      ++physical_;
    }
    input_.line_base += physical_;
  }
  if (in_long_line_) end_long_line();  // the input ended inside it
  finish();
}

// The common line, a P item of plain decimals continuing the record before
// it, written at once; moves `line` past it. False (nothing done) for
// anything else: an I item is due, a value is not a plain decimal or a
// difference does not fit, so full_record reads the line from its start.
bool RecordEncoder::quick_record(const char*& line, const char* block_end) {
  const char* p = line;
  if (point_cloud_) {
    double x[6];
    if (!quick_values(p, block_end, x) || !try_p_item(x, point_)) return false;
  } else {
    const char c0 = *line;
    // Same type as the record before: no new I item is due for the switch.
    if (item_type_ == 0 || c0 != item_type_ || block_end - line <= 2 || line[1] != ' ') return false;
    p += 2;
    double x[3];
    const bool vertex = c0 == 'v';
    if (!(vertex ? quick_values(p, block_end, x) : quick_indices(p, block_end, x)) ||
        !try_p_item(x, vertex ? vertex_ : face_)) {
      return false;
    }
  }
  line = p;
  return true;
}

// Any line: split into tokens, checked and written as an I item or a P
// item, skipped (a comment, fewer than four tokens) or refused.
void RecordEncoder::full_record(const char*& line, const char* block_end) {
  const char* next = nullptr;
  const std::size_t count = scan_line(line, block_end, tokens_, next);
  const std::string_view text(line, static_cast<std::size_t>(next - line));
  line = next;
  if (text.size() > kMaxLineLength && (point_cloud_ || count == 0 || tokens_[0].text[0] != '#')) {
    input_.too_long(physical_);
  }
  if (count < 4) {
    ++line_count_;
    return;
  }
  const Token* values = nullptr;
  Item* item = item_of_line(count, text, values);
  if (item == nullptr) return;  // a comment
  item_type_ = item->type.letter;

  const std::size_t n = item->type.n;
  double x[6];
  double y[6];
  bool fits = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i].number) {
      x[i] = values[i].value;
    } else if (!parse_double_slow(values[i].text, x[i])) {
      throw bad_value("Not a number", values[i].text);
    }
    y[i] = (x[i] - item->base[i]) * item->type.ratio;
    if (!std::isfinite(y[i])) throw bad_value("Value out of range", values[i].text);
    if (!(std::fabs(y[i]) < kMaxRange)) fits = false;
  }
  if (item->first || !fits) {
    open_item(*item, values, x);
  } else {
    write_p_item(y, n);
  }
  ++line_count_;
}

// The kind of record a line of `count` (at least four) tokens is, with its
// values; nothing for a comment. Throws for a short point line and for a
// mesh line of any other kind.
RecordEncoder::Item* RecordEncoder::item_of_line(std::size_t count, std::string_view text, const Token*& values) {
  if (point_cloud_) {
    if (count < 6) {
      throw std::runtime_error(fmt::format("Point line with {} values in obj file at input line {}: six are needed",
                                           count, input_.line_base + physical_ + 1));
    }
    values = tokens_;
    return &point_;
  }
  const std::string_view kind = tokens_[0].text;
  values = tokens_ + 1;
  if (kind.size() == 1 && (kind[0] == 'v' || kind[0] == 'f')) {
    Item& item = kind[0] == 'v' ? vertex_ : face_;
    // A switch of type opens a new I item.
    if (item_type_ != kind[0]) item.first = true;
    return &item;
  }
  if (kind[0] == '#') return nullptr;
  throw InvalidFormatException(fmt::format("Unsupported format in obj file at line {}: {}", line_count_, text));
}

// A record of `item`'s kind whose values `x` (of tokens `values`) are the
// new base: the item before it closes, then the I item header (magic,
// letter, count) and the values, face indices as uint32, coordinates as
// float32.
void RecordEncoder::open_item(Item& item, const Token* values, const double* x) {
  using C = QmfConverter;
  item.first = false;
  close_item();
  if (out_.size() >= piece_size_) hand_on(false);
  C::writeIMagic(out_);
  C::writeStr(std::string_view(&item.type.letter, 1), out_);
  count_offset_ = out_.tell();
  C::writeUInt(0, out_);
  item_open_ = true;
  for (std::size_t i = 0; i < item.type.n; ++i) {
    if (&item == &face_) {
      std::int64_t index = 0;
      bool overflow = false;
      if (!parse_integer(values[i].text, index, overflow)) {
        throw bad_value("Face index is not an integer", values[i].text);
      }
      if (overflow || index < 0 || index > std::numeric_limits<std::uint32_t>::max()) {
        throw bad_value("Face index outside uint32", values[i].text);
      }
      item.base[i] = static_cast<double>(index);
      C::writeUInt(index, out_);
    } else {
      if (!(std::fabs(x[i]) < kFloat32Bound)) throw bad_value("Value beyond float32", values[i].text);
      item.base[i] = x[i];
      C::writeFloat(x[i], out_);
    }
  }
  p_items_ = 0;
}

// The P item of values `x` read quickly, when `item` has an open I item and
// every difference fits; false (nothing done) otherwise.
template <std::size_t N>
bool RecordEncoder::try_p_item(const double (&x)[N], const Item& item) {
  if (item.first) return false;
  double y[N];
  bool fits = true;
  for (std::size_t i = 0; i < N; ++i) {
    y[i] = (x[i] - item.base[i]) * item.type.ratio;
    fits &= std::fabs(y[i]) < kMaxRange;
  }
  if (!fits) return false;
  write_p_item(y, N);
  ++line_count_;
  return true;
}

// A P item: the differences as int16 (writeShort of each, in one step: they
// all fit), counted for the open I item.
void RecordEncoder::write_p_item(const double* y, std::size_t n) {
  if (p_items_ == std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("Too many difference records after one key record");
  }
  ++p_items_;
  std::uint8_t* dest = out_.append(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<std::int16_t>(round_half_away(y[i]));
    std::memcpy(dest + 2 * i, &d, 2);
  }
}

// The open I item gets its count: nothing more will be added to it.
void RecordEncoder::close_item() {
  if (!item_open_) return;
  std::memcpy(out_.data() + count_offset_, &p_items_, 4);
  item_open_ = false;
}

// Gives the piece away and starts the next one empty, whatever the receiver
// does with it.
void RecordEncoder::hand_on(bool last) {
  MemoryFile piece = std::move(out_);
  piece.seek(0);
  hand_off_(std::move(piece), last);
}

// The end of the input: the last item closes and the last piece goes.
void RecordEncoder::finish() {
  close_item();
  hand_on(true);
}

// A part of a line longer than the reader's bound: only a comment may be so
// long (its first token begins with '#'), and it is skipped as it comes,
// keeping no more of it than its first tokens' count.
void RecordEncoder::read_long_line(const char* begin, const char* end) {
  in_long_line_ = true;
  LongLine& l = long_line_;
  for (const char* p = begin; p < end; ++p) {
    const bool blank = text::class_of(p) != text::kOther;
    if (!blank && !l.in_token) {
      if (l.tokens == 0) l.first = *p;
      if (l.tokens < 4) ++l.tokens;
    }
    l.in_token = !blank;
  }
  if (l.tokens != 0 && l.first != '#') input_.too_long(0);
}

// The long line has ended: a comment of three tokens or fewer counts as a
// short line, a longer one is not counted, as for any comment.
void RecordEncoder::end_long_line() {
  if (long_line_.first != '#') input_.too_long(0);
  if (long_line_.tokens < 4) ++line_count_;
  in_long_line_ = false;
  long_line_ = LongLine{};
}

std::runtime_error RecordEncoder::bad_value(const char* what, std::string_view token) const {
  return std::runtime_error(
      fmt::format("{} in obj file at input line {}: \"{}\"", what, input_.line_base + physical_ + 1, shown(token)));
}

MemoryFile encode_records(const std::filesystem::path& objFile, bool isPointCloud) {
  text::BlockReader input(objFile);
  MemoryFile whole;
  RecordEncoder(input, isPointCloud, std::numeric_limits<std::size_t>::max(), [&](MemoryFile&& piece, bool) {
    whole = std::move(piece);
  }).run();
  return whole;
}

}  // namespace zembra::qmf
