// A scan file reader for tests, written from the format's description and
// sharing no code with the encoder: it decrypts the body, inflates it, walks
// the record stream and checks every invariant of the file on the way.
// Any violation throws ReaderError saying what is wrong.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zembra::testing::qmf {

struct ReaderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ReaderKeys {
  std::string key1;  // 16 characters, used as their ASCII bytes
  std::string key2;
  std::uint8_t xor_key = 0;
};

// One item as stored.
struct Item {
  bool key = false;                 // I item (key record) or P item (difference record)
  char type = 0;                    // 'v', 'f' or 'p' (a P item gets its I item's type)
  std::uint32_t count = 0;          // I item only: P items that follow
  std::vector<float> floats;        // I item 'v'/'p'
  std::vector<std::uint32_t> ints;  // I item 'f'
  std::vector<std::int16_t> diffs;  // P item
  std::size_t offset = 0;           // where it starts in the record stream
};

// One record with its values as a reader rebuilds them: an I item's values,
// or its I item's values plus the differences divided by the ratio.
struct Record {
  char type = 0;
  bool key = false;
  std::vector<double> values;
};

struct ScanFile {
  // Header.
  std::uint16_t version = 0;
  std::uint32_t header_length = 0;
  std::uint32_t length_field = 0;
  // Body.
  std::array<std::uint8_t, 16> iv1{};
  std::array<std::uint8_t, 16> iv2{};
  std::size_t chunks = 0;
  std::vector<std::uint8_t> plaintext;    // decrypted chunks, joined
  std::vector<std::uint8_t> zlib_stream;  // its first z bytes
  std::vector<std::uint8_t> records;      // inflated record stream
  std::vector<Item> items;
  std::vector<Record> decoded;
};

// Reads and checks a whole file.
ScanFile read_scan_file(const std::filesystem::path& path, const ReaderKeys& keys);
ScanFile read_scan_bytes(std::span<const std::uint8_t> file, const ReaderKeys& keys);

// Undoes the scramble and both CBC chains of the chunks that follow the two
// IVs (`body` starts with IV 1). The chunks must be whole 16-byte blocks.
std::vector<std::uint8_t> decrypt_body(std::span<const std::uint8_t> body, const ReaderKeys& keys);

// Walks a record stream; checks magic, type letters, counts and the end.
std::vector<Item> parse_records(std::span<const std::uint8_t> records);

// Values as a reader rebuilds them from the items.
std::vector<Record> decode_records(const std::vector<Item>& items);

// Units of a difference per type: 100 for 'v', 1 for 'f', 1000 for 'p'.
double ratio_of(char type);

}  // namespace zembra::testing::qmf
