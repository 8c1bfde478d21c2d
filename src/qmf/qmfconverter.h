// The scan file encoder: turns OBJ mesh text (or point-cloud text of six
// numbers a line) into the scanner's encrypted scan file (".qmf").
//
// A scan file is a 34-byte header, then IV 1 and IV 2 (16 bytes each), then
// the zlib stream of the delta-coded record stream, filled with zero bytes to
// whole 128-byte chunks, each chunk AES-128-CBC encrypted by one of two
// alternating cipher chains (even chunks: key 1, odd chunks: key 2) and its
// first two bytes scrambled. All fields are little-endian.
//
// The library depends on nothing else of ours but core's file layer, the
// log level names and the OBJ text reader. The two key texts and the
// scramble byte are deployment settings; the caller hands them in.
//
// Use from the device layer:
//   zembra::qmf::convert_mesh(obj_path, qmf_path,
//       {s.qmf_aes_key1, s.qmf_aes_key2, s.qmf_xor_key});   // s = deployment::get()
#pragma once

#include <spdlog/logger.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qmf/byte_file.h"

namespace zembra::qmf {

// Constants of the scan file format.
inline constexpr std::string_view QMF_FORMAT_MAGIC = "qmf0";
inline constexpr int CONVERTER_VERSION = 1;
inline constexpr std::string_view I_ITEM_MAGIC_NUMBER_1 = "0x00";
inline constexpr std::string_view I_ITEM_MAGIC_NUMBER_2 = "0x00";
inline constexpr std::string_view I_ITEM_MAGIC_NUMBER_3 = "0x3d";
inline constexpr std::string_view I_ITEM_MAGIC_NUMBER_4 = "0x02";
// Largest magnitude of a difference a P item holds.
inline constexpr int SHORT_MAX = 32767;
// <openssl/aes.h> defines a macro of this name (16, the AES block); ours is
// the encrypted chunk, eight AES blocks.
#pragma push_macro("AES_BLOCK_SIZE")
#undef AES_BLOCK_SIZE
inline constexpr int AES_BLOCK_SIZE = 128;
#pragma pop_macro("AES_BLOCK_SIZE")

enum class AesCipher { CBC };
inline constexpr AesCipher AES_CIPHER = AesCipher::CBC;

// The deployment's scan file keys (QMF_AES_KEY1, QMF_AES_KEY2, XOR_KEY). The
// AES keys are the ASCII bytes of the two 16-character texts, not their
// hexadecimal value. Every conversion and every reader must use the same.
struct QmfKeys {
  std::string aes_key1;
  std::string aes_key2;
  std::uint8_t xor_key = 0;
};

// A mesh-mode input line the encoder does not accept. error_code is 0
// wherever the encoder raises it.
class InvalidFormatException : public std::runtime_error {
 public:
  explicit InvalidFormatException(const std::string& message, int error_code = 0)
      : std::runtime_error(message), message_(message), error_code_(error_code) {}

  const std::string& message() const { return message_; }
  int error_code() const { return error_code_; }

 private:
  std::string message_;
  int error_code_;
};

// The two results of QmfConverter::compress.
struct CompressResult {
  std::uint64_t dataLen;     // z: length of the zlib stream
  std::uint64_t paddingLen;  // p: zero bytes after it, up to a multiple of 128
};

class QmfConverter {
 public:
  // Without a logger (nullptr) the converter carries the process-wide logger
  // "qmfconverter" (level INFO, its own standard-error handler, plus the
  // sinks of the "root" logger when one was registered when it was made).
  // A given logger is kept as it is.
  explicit QmfConverter(QmfKeys keys, std::shared_ptr<spdlog::logger> logger = nullptr);

  // "QmfConverter, logger=<Logger NAME (LEVEL)>"
  std::string to_string() const;

  // Converts the text file `objFile` into the scan file `outFile` (mesh mode,
  // or point-cloud mode when `isPointCloud`). The input is opened once and
  // read once, front to back, so a pipe, a FIFO or /dev/stdin gives the
  // same scan file, or the same error, as a regular file. The scan file is
  // written to a temporary file in the output's directory (unnamed where
  // the file system allows it) while the input is encoded; once the input
  // is encoded in full, it is synced and put in the output's place in one
  // rename, and the directory synced. On any error nothing is left at the
  // output path that was not there before and no temporary file remains
  // (but for a failed sync of the directory, which comes once the file is
  // in its place).
  // The output path is taken as opening it would take it: a symbolic link
  // leads to the file it names; a device or FIFO is written in place (and
  // so receives what was written before an error); a file of several links
  // is written into at the end, so it keeps them; a file replaced keeps its
  // mode and, where the process may, its owner. A directory is refused at
  // once. From kSecondThreadFrom bytes of input on, compression runs on a
  // second thread while this one parses, a piece of closed I items at a
  // time (an input that is one item is compressed once it is read); below
  // that no thread is started.
  // Throws InvalidFormatException for an unsupported mesh-mode line;
  // std::runtime_error for anything else wrong with the input (a value that
  // is not a number or not finite, a face index outside uint32, a point line
  // short of six values, a line longer than 1 MiB other than a comment);
  // std::system_error for a file that cannot be read or written, with the
  // errno of the call that failed (a failed write, sync, close or rename
  // included).
  void convert2Qmf(const std::filesystem::path& objFile, const std::filesystem::path& outFile,
                   bool isPointCloud = false) const;

  // Where compression runs, for the tests and the benchmark, which try each
  // way: the scan file is the same on all.
  struct Threading {
    // Input size from which compression runs on a second thread: 0 for
    // always (once a piece is handed on before the end of the input),
    // UINT64_MAX for never.
    std::uint64_t second_thread_from = kSecondThreadFrom;
    // The record stream goes to compression in pieces of about this size
    // (whole items).
    std::size_t piece_size = std::size_t{256} << 10;
  };
  static constexpr std::uint64_t kSecondThreadFrom = std::uint64_t{4} << 20;
  void convert(const std::filesystem::path& objFile, const std::filesystem::path& outFile, bool isPointCloud,
               const Threading& threading) const;

  // Writes IV 1, IV 2 and the encrypted, scrambled chunks of `inF` (read from
  // its position to its end) into `outF` from offset `headerLen` on; the
  // bytes before it are left alone. Returns the number of bytes written: 32
  // plus the length of the input. A short last chunk must still be a whole
  // number of 16-byte blocks. Neither file is closed.
  std::uint64_t encryptQmf(ByteFile& inF, ByteFile& outF, std::uint64_t headerLen) const;

  // One-shot zlib compression (default level) of `inF` from its position to
  // its end, written to `outF` and filled with zeros to a multiple of 128
  // bytes; `outF` is left at offset 0.
  static CompressResult compress(MemoryFile& inF, MemoryFile& outF);

  // Field writers: little-endian, at the file's position. An integer outside
  // the field's range throws std::out_of_range and writes nothing.
  template <class File>
  static void writeFloat(double item, File& f);
  template <class File>
  static void writeUInt(std::int64_t item, File& f);
  template <class File>
  static void writeShort(std::int64_t item, File& f);
  template <class File>
  static void writeUShort(std::int64_t item, File& f);
  template <class File>
  static void writeStr(std::string_view item, File& f);
  template <class File>
  static void writeIMagic(File& f);

  const int qmf_version;
  const AesCipher aes_cipher;
  const int aes_block_size;
  const std::shared_ptr<spdlog::logger> logger;

 private:
  QmfKeys keys_;
};

// The text form of a logger, as the converter's text form shows it.
std::string logger_text(const spdlog::logger& logger);

// The record stream of `objFile`, uncompressed, in one piece: the first
// stage of convert2Qmf, with the same errors. Positioned at its start.
MemoryFile encode_records(const std::filesystem::path& objFile, bool isPointCloud);

// The device layer's entry: mesh mode, the process-wide logger.
void convert_mesh(const std::filesystem::path& obj_path, const std::filesystem::path& qmf_path, const QmfKeys& keys);

// The smallest magnitude whose nearest float32 is infinite: FLT_MAX plus
// half its unit in the last place. writeFloat stores any smaller one.
inline constexpr double kFloat32Bound = 0x1.ffffffp127;

// ---------------------------------------------------------------------------

namespace detail {

[[noreturn]] void field_out_of_range(const char* field, std::int64_t item);
[[noreturn]] void float_out_of_range(double item);

template <class File, class T>
inline void write_le(T value, File& f) {
  static_assert(std::endian::native == std::endian::little, "little-endian hosts only");
  f.write(std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof value));
}

}  // namespace detail

template <class File>
void QmfConverter::writeFloat(double item, File& f) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (!(std::fabs(item) < kFloat32Bound)) detail::float_out_of_range(item);
  // Above FLT_MAX, yet below the bound, the nearest float32 is FLT_MAX; the
  // conversion itself is defined only within the range.
  detail::write_le(static_cast<float>(std::clamp(item, -kMax, kMax)), f);
}

template <class File>
void QmfConverter::writeUInt(std::int64_t item, File& f) {
  if (item < 0 || item > std::numeric_limits<std::uint32_t>::max()) {
    detail::field_out_of_range("uint32", item);
  }
  detail::write_le(static_cast<std::uint32_t>(item), f);
}

template <class File>
void QmfConverter::writeShort(std::int64_t item, File& f) {
  if (item < std::numeric_limits<std::int16_t>::min() || item > std::numeric_limits<std::int16_t>::max()) {
    detail::field_out_of_range("int16", item);
  }
  detail::write_le(static_cast<std::int16_t>(item), f);
}

template <class File>
void QmfConverter::writeUShort(std::int64_t item, File& f) {
  if (item < 0 || item > std::numeric_limits<std::uint16_t>::max()) {
    detail::field_out_of_range("uint16", item);
  }
  detail::write_le(static_cast<std::uint16_t>(item), f);
}

template <class File>
void QmfConverter::writeStr(std::string_view item, File& f) {
  f.write(std::span(reinterpret_cast<const std::uint8_t*>(item.data()), item.size()));
}

template <class File>
void QmfConverter::writeIMagic(File& f) {
  // The magic bytes are kept as hexadecimal texts; they are constants, so
  // their values are worked out at compile time.
  constexpr auto hex_byte = [](std::string_view text) {
    std::uint8_t value = 0;
    for (char c : text.substr(2)) {
      value = static_cast<std::uint8_t>(value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10));
    }
    return value;
  };
  static constexpr std::uint8_t magic[4] = {hex_byte(I_ITEM_MAGIC_NUMBER_1), hex_byte(I_ITEM_MAGIC_NUMBER_2),
                                            hex_byte(I_ITEM_MAGIC_NUMBER_3), hex_byte(I_ITEM_MAGIC_NUMBER_4)};
  f.write(std::span(magic, 4));
}

}  // namespace zembra::qmf
