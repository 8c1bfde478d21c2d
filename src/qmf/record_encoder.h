// Lines to records: the first stage of a conversion. Reads OBJ mesh lines
// (or point lines of six numbers) and writes the delta-coded record stream,
// handing it on in pieces of whole items. Internal to the qmf library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "qmf/byte_file.h"
#include "text/obj_text.h"

namespace zembra::qmf {

struct RecordType {
  char letter;
  std::size_t n;
  double ratio;
};
inline constexpr RecordType kVertex{'v', 3, 100.0};
inline constexpr RecordType kFace{'f', 3, 1.0};
inline constexpr RecordType kPoint{'p', 6, 1000.0};

// The record stream of one input, in pieces. An I item's count is known
// only once the item has closed (the next I item opens or the input ends),
// so a piece holds closed items only: it is handed on when an item closes
// and the piece has reached `piece_size` bytes, and the last piece
// (possibly empty) at the end of the input. What was handed on is final;
// memory holds the piece being filled, at least the item still open.
//
// Errors are thrown as convert2Qmf names them, in input order. Not
// thread-safe; the hand-off runs on the caller's thread.
class RecordEncoder {
 public:
  // Takes a piece; `last` for the one at the end of the input.
  using HandOff = std::function<void(MemoryFile&& piece, bool last)>;

  RecordEncoder(text::BlockReader& input, bool isPointCloud, std::size_t piece_size, HandOff hand_off);

  // Encodes the whole input.
  void run();

 private:
  // Where the records of one kind stand: the values of the I item they
  // are differences to, and whether the next record must open one.
  struct Item {
    const RecordType& type;
    double base[6] = {0, 0, 0, 0, 0, 0};
    bool first = true;
  };

  // A line longer than the reader's bound, read in parts (mesh mode only,
  // where a comment may be that long): what is known of its tokens.
  struct LongLine {
    char first = 0;  // first byte of its first token, once `tokens` counts one
    std::size_t tokens = 0;
    bool in_token = false;
  };

  bool quick_record(const char*& line, const char* block_end);
  void full_record(const char*& line, const char* block_end);
  Item* item_of_line(std::size_t count, std::string_view text, const text::Token*& values);
  void open_item(Item& item, const text::Token* values, const double* x);
  template <std::size_t N>
  bool try_p_item(const double (&x)[N], const Item& item);
  void write_p_item(const double* y, std::size_t n);
  void close_item();
  void hand_on(bool last);
  void finish();

  void read_long_line(const char* begin, const char* end);
  void end_long_line();

  std::runtime_error bad_value(const char* what, std::string_view token) const;

  text::BlockReader& input_;
  const bool point_cloud_;
  const std::size_t piece_size_;
  const HandOff hand_off_;

  MemoryFile out_;
  Item vertex_{kVertex};
  Item face_{kFace};
  Item point_{kPoint};
  text::Token tokens_[6];
  char item_type_ = 0;            // of the last record, 0 before the first
  std::uint64_t line_count_ = 0;  // records and short lines, as messages count them
  std::uint64_t physical_ = 0;    // lines of the current block before this one
  bool item_open_ = false;
  std::uint32_t p_items_ = 0;     // of the open I item
  std::size_t count_offset_ = 0;  // of the open I item's count in out_
  bool in_long_line_ = false;
  LongLine long_line_;
};

}  // namespace zembra::qmf
