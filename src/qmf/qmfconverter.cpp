// The conversion's entry points: the converter object, its logger, the two
// body operations of the format (one-shot compress, encryptQmf) and the
// conversion, which runs the record encoder into the scan body.
#include "qmf/qmfconverter.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/log_level.h"
#include "qmf/record_encoder.h"
#include "qmf/scan_body.h"
#include "text/obj_text.h"

namespace zembra::qmf {

namespace detail {

void field_out_of_range(const char* field, std::int64_t item) {
  throw std::out_of_range(fmt::format("{} field cannot hold {}", field, item));
}

void float_out_of_range(double item) { throw std::out_of_range(fmt::format("float32 field cannot hold {}", item)); }

}  // namespace detail

namespace {

// The converter's own logger, made once per process: one standard-error
// handler however many converters are built, so records are never repeated.
std::shared_ptr<spdlog::logger> module_logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<log::LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    auto stream = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stream->set_level(spdlog::level::info);
    stream->set_formatter(std::move(formatter));

    if (auto existing = spdlog::get("qmfconverter")) {
      existing->sinks().push_back(stream);
      return existing;
    }
    std::vector<spdlog::sink_ptr> sinks{stream};
    // The process log: the root's sinks keep their own formats.
    if (auto root = spdlog::get("root")) {
      sinks.insert(sinks.end(), root->sinks().begin(), root->sinks().end());
    }
    auto logger = std::make_shared<spdlog::logger>("qmfconverter", sinks.begin(), sinks.end());
    spdlog::register_logger(logger);
    return logger;
  }();
  return instance;
}

// What a converter built without a logger carries: the module logger, its
// level (back) at INFO.
std::shared_ptr<spdlog::logger> default_logger() {
  auto logger = module_logger();
  logger->set_level(spdlog::level::info);
  return logger;
}

void check_keys(const QmfKeys& keys) {
  // The message names the setting, never its value.
  if (keys.aes_key1.size() != 16) throw std::invalid_argument("qmf_aes_key1 must be 16 characters");
  if (keys.aes_key2.size() != 16) throw std::invalid_argument("qmf_aes_key2 must be 16 characters");
}

constexpr std::uint64_t kLenToDataLen = 10;
constexpr std::uint64_t kHeaderLen = kLenToDataLen + 4 + 20;

}  // namespace

// ---- QmfConverter ----------------------------------------------------------

QmfConverter::QmfConverter(QmfKeys keys, std::shared_ptr<spdlog::logger> given)
    : qmf_version(CONVERTER_VERSION),
      aes_cipher(AES_CIPHER),
      aes_block_size(AES_BLOCK_SIZE),
      logger(given ? std::move(given) : default_logger()),
      keys_(std::move(keys)) {}

std::string logger_text(const spdlog::logger& logger) {
  return fmt::format("<Logger {} ({})>", logger.name(), log::level_name(logger.level()));
}

std::string QmfConverter::to_string() const { return "QmfConverter, logger=" + logger_text(*logger); }

CompressResult QmfConverter::compress(MemoryFile& inF, MemoryFile& outF) {
  std::span<const std::uint8_t> source = inF.rest();
  inF.seek(inF.size());
  const std::uint64_t start = outF.tell();
  uLongf length = compressBound(static_cast<uLong>(source.size()));
  std::uint8_t* dest = outF.extend(length);
  int rc = compress2(dest, &length, source.data(), static_cast<uLong>(source.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) {
    throw std::runtime_error(fmt::format("Cannot compress the record stream (zlib error {})", rc));
  }
  outF.truncate(start + length);
  outF.seek(start + length);
  const std::uint64_t padding = (128 - length % 128) % 128;
  std::memset(outF.extend(padding), 0, padding);
  outF.seek(0);
  return {length, padding};
}

std::uint64_t QmfConverter::encryptQmf(ByteFile& inF, ByteFile& outF, std::uint64_t headerLen) const {
  check_keys(keys_);
  const auto block = static_cast<std::size_t>(aes_block_size);
  BodyCipher cipher(aes_cipher, keys_, block);
  outF.seek(headerLen);
  outF.write(cipher.iv());
  outF.write(cipher.iv2());
  std::uint64_t curPos = headerLen + 32;

  std::vector<std::uint8_t> chunk(block);
  for (;;) {
    std::size_t length = inF.read(std::span(chunk.data(), block));
    if (length == 0) break;
    while (length < block) {
      std::size_t more = inF.read(std::span(chunk.data() + length, block - length));
      if (more == 0) break;
      length += more;
    }
    cipher.encrypt(chunk.data(), length);
    outF.seek(curPos);
    outF.write(chunk.data(), length);
    outF.seek(curPos + length);
    curPos += length;
  }
  return curPos - headerLen;
}

void QmfConverter::convert2Qmf(const std::filesystem::path& objFile, const std::filesystem::path& outFile,
                               bool isPointCloud) const {
  convert(objFile, outFile, isPointCloud, Threading{});
}

// The scan file is made in one pass: the record encoder hands each piece of
// closed items to the scan body, whose deflate runs behind it, on this
// thread or, once the input is large enough for the overlap to pay, on a
// second one; the blocks deflate fills are encrypted and written on this
// thread. The input's size is taken from what has
// been read so far where it is not known up front (a pipe).
void QmfConverter::convert(const std::filesystem::path& objFile, const std::filesystem::path& outFile,
                           bool isPointCloud, const Threading& threading) const {
  using C = QmfConverter;
  check_keys(keys_);
  text::BlockReader input(objFile);
  OutputFile out(outFile);
  BodyCipher cipher(aes_cipher, keys_, static_cast<std::size_t>(aes_block_size));

  // Header, its length field still 0, then the IVs.
  C::writeStr(QMF_FORMAT_MAGIC, out);
  C::writeUShort(CONVERTER_VERSION, out);
  C::writeUInt(static_cast<std::int64_t>(kHeaderLen), out);
  for (int i = 0; i < 6; ++i) C::writeUInt(0, out);
  out.write(cipher.iv());
  out.write(cipher.iv2());

  ScanBody body(out, cipher);
  std::optional<CompressingThread> compressing;
  RecordEncoder encoder(input, isPointCloud, threading.piece_size, [&](MemoryFile&& piece, bool last) {
    // Past the end of the input nothing is left to overlap: the last piece
    // is compressed here, where it was made, once the queue is through.
    if (!compressing && !last && std::max(input.size_hint(), input.bytes_read()) >= threading.second_thread_from) {
      compressing.emplace(body);
    }
    if (compressing && !last) {
      compressing->push(std::move(piece));
      return;
    }
    if (compressing) compressing->finish();
    body.feed(piece.bytes());
  });
  try {
    encoder.run();
  } catch (...) {
    if (compressing) compressing->finish();
    throw;
  }
  const CompressResult compressed = body.finish();

  // The length field counts the IVs and the zlib stream, not its zero fill.
  out.seek(kLenToDataLen);
  C::writeUInt(static_cast<std::int64_t>(32 + compressed.dataLen), out);
  out.commit();
}

void convert_mesh(const std::filesystem::path& obj_path, const std::filesystem::path& qmf_path, const QmfKeys& keys) {
  QmfConverter(keys).convert2Qmf(obj_path, qmf_path, false);
}

}  // namespace zembra::qmf
