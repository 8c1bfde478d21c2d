#include "qmf/qmfconverter.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qmf/obj_text.h"

namespace zembra::qmf {

namespace detail {

void field_out_of_range(const char* field, std::int64_t item) {
  throw std::out_of_range(fmt::format("{} field cannot hold {}", field, item));
}

void float_out_of_range(double item) { throw std::out_of_range(fmt::format("float32 field cannot hold {}", item)); }

}  // namespace detail

namespace {

using text::BlockReader;
using text::kMaxLineLength;
using text::parse_double_slow;
using text::parse_integer;
using text::quick_indices;
using text::quick_values;
using text::scan_line;
using text::Token;

// ---- logging ---------------------------------------------------------------

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The converter's own logger, made once per process: one standard-error
// handler however many converters are built, so records are never repeated.
std::shared_ptr<spdlog::logger> module_logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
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

// ---- keys and cipher -------------------------------------------------------

void check_keys(const QmfKeys& keys) {
  // The message names the setting, never its value.
  if (keys.aes_key1.size() != 16) throw std::invalid_argument("qmf_aes_key1 must be 16 characters");
  if (keys.aes_key2.size() != 16) throw std::invalid_argument("qmf_aes_key2 must be 16 characters");
}

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return fmt::format("{}: {}", what, reason);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx make_cipher(AesCipher mode, const std::string& key, const unsigned char* iv) {
  const EVP_CIPHER* type = nullptr;
  switch (mode) {
    case AesCipher::CBC:
      type = EVP_aes_128_cbc();
      break;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || type == nullptr ||
      EVP_EncryptInit_ex(ctx.get(), type, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw std::runtime_error(openssl_error("Cannot set up the scan file cipher"));
  }
  return ctx;
}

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

struct RecordType {
  char letter;
  std::size_t n;
  double ratio;
};
constexpr RecordType kVertex{'v', 3, 100.0};
constexpr RecordType kFace{'f', 3, 1.0};
constexpr RecordType kPoint{'p', 6, 1000.0};

constexpr std::uint64_t kLenToDataLen = 10;

}  // namespace

// ---- QmfConverter ----------------------------------------------------------

QmfConverter::QmfConverter(QmfKeys keys, std::shared_ptr<spdlog::logger> given)
    : qmf_version(CONVERTER_VERSION),
      aes_cipher(AES_CIPHER),
      aes_block_size(AES_BLOCK_SIZE),
      logger(given ? std::move(given) : default_logger()),
      keys_(std::move(keys)) {}

std::string logger_text(const spdlog::logger& logger) {
  return fmt::format("<Logger {} ({})>", logger.name(), level_name(logger.level()));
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

namespace {

// The two cipher chains of a scan file body, with its IVs drawn at the
// start: chunk after chunk, in order, each encrypted in place by the chain
// of its turn (even chunks key 1, odd chunks key 2) and its first two bytes
// scrambled.
class BodyCipher {
 public:
  BodyCipher(AesCipher mode, const QmfKeys& keys, std::size_t chunk) : chunk_(chunk), xor_key_(keys.xor_key) {
    if (RAND_bytes(iv_, sizeof iv_) != 1 || RAND_bytes(iv2_, sizeof iv2_) != 1) {
      throw std::runtime_error(openssl_error("Cannot draw the scan file IVs"));
    }
    cipher_ = make_cipher(mode, keys.aes_key1, iv_);
    cipher2_ = make_cipher(mode, keys.aes_key2, iv2_);
  }

  std::span<const std::uint8_t, 16> iv() const { return std::span<const std::uint8_t, 16>(iv_); }
  std::span<const std::uint8_t, 16> iv2() const { return std::span<const std::uint8_t, 16>(iv2_); }

  // Encrypts the next `length` bytes of the body in place: whole chunks,
  // except that the body's last may be shorter, though whole AES blocks.
  void encrypt(std::uint8_t* data, std::size_t length) {
    for (std::size_t done = 0; done < length; done += chunk_) {
      const std::size_t n = std::min(chunk_, length - done);
      if (n % 16 != 0) {
        throw std::runtime_error(fmt::format("Scan file body ends in a chunk of {} bytes, not whole AES blocks", n));
      }
      std::uint8_t* p = data + done;
      EVP_CIPHER_CTX* ctx = chunks_++ % 2 == 0 ? cipher_.get() : cipher2_.get();
      int out_length = 0;
      // The chain keeps its own copy of the cipher text, so the scramble
      // below does not reach the next chunk.
      if (EVP_EncryptUpdate(ctx, p, &out_length, p, static_cast<int>(n)) != 1 ||
          static_cast<std::size_t>(out_length) != n) {
        throw std::runtime_error(openssl_error("Cannot encrypt the scan file"));
      }
      p[0] ^= xor_key_;
      p[1] ^= p[0];
    }
  }

 private:
  const std::size_t chunk_;
  const std::uint8_t xor_key_;
  std::uint8_t iv_[16];
  std::uint8_t iv2_[16];
  CipherCtx cipher_;
  CipherCtx cipher2_;
  std::uint64_t chunks_ = 0;
};

}  // namespace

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

// ---- record stream ---------------------------------------------------------

namespace {

// Item counts as the look finds them, handed from its thread to the
// parser's item by item. The look stays at most kAhead items ahead, so
// that an input of very many short items holds little memory here.
class Precounts {
 public:
  void push(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return counts_.size() < kAhead || abandoned_; });
    counts_.push_back(count);
    changed_.notify_all();
  }
  // No more counts; `whole` is false when the look gave up.
  void finish(bool whole) {
    std::lock_guard lock(mutex_);
    done_ = true;
    whole_ = whole;
    changed_.notify_all();
  }
  // The count of item `k`, asked for in order (items before it are
  // dropped); nothing when the look found no such item.
  std::optional<std::uint64_t> at(std::uint64_t k) {
    std::unique_lock lock(mutex_);
    std::optional<std::uint64_t> count;
    while (!look_up(k, count)) changed_.wait(lock);
    return count;
  }
  // at() without waiting: false when the look has not got that far yet.
  bool try_at(std::uint64_t k, std::optional<std::uint64_t>& count) {
    std::lock_guard lock(mutex_);
    return look_up(k, count);
  }
  // Whether the look found exactly `items` items.
  bool total_is(std::uint64_t items) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ || taken_ + counts_.size() > items; });
    return done_ && whole_ && taken_ + counts_.size() == items;
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  static constexpr std::size_t kAhead = 4096;

  // Under the lock: drops the counts before item `k`; then true when the
  // count of `k` is known, or known to be missing (`count` empty).
  bool look_up(std::uint64_t k, std::optional<std::uint64_t>& count) {
    if (taken_ < k && !counts_.empty()) {
      while (taken_ < k && !counts_.empty()) {
        counts_.pop_front();
        ++taken_;
      }
      changed_.notify_all();
    }
    if (taken_ == k && !counts_.empty()) {
      count = counts_.front();
      return true;
    }
    count.reset();
    return done_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> counts_;  // from item taken_ on
  std::uint64_t taken_ = 0;
  bool done_ = false;
  bool whole_ = false;
  bool abandoned_ = false;
};

// Lines a run of vertex lines ("v " at the start) or of point lines (a
// first byte that is neither white space, a control byte nor '#') takes in
// the kRunWindow bytes at `p`, a line start of that run, found sixteen
// bytes at a time: when every line that starts in the window after `p` is
// of the run too, the number of line feeds in it, with `after` the start
// of the line behind the last; otherwise 0, and the caller goes line by
// line. `p` + kRunWindow + 2 bytes must be readable.
constexpr std::size_t kRunWindow = 2048;

std::size_t lines_of_run(const char* p, bool points, const char*& after) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  auto load = [](const char* q) {
    Bytes v;
    std::memcpy(&v, q, sizeof v);
    return v;
  };
  // Counted in bytes: a window has 128 rounds, so no lane passes 255.
  static_assert(kRunWindow / sizeof(Bytes) < 256);
  Bytes feeds{};
  Bytes of_run{};
  for (std::size_t i = 0; i < kRunWindow; i += sizeof(Bytes)) {
    const Bytes a = load(p + i);
    const Bytes b = load(p + i + 1);
    const auto feed = a == '\n';
    const auto next = points ? (b > ' ') & (b != '#') : (b == 'v') & (load(p + i + 2) == ' ');
    feeds -= reinterpret_cast<const Bytes&>(feed);
    const auto both = feed & next;
    of_run -= reinterpret_cast<const Bytes&>(both);
  }
  unsigned total = 0;
  unsigned total_of_run = 0;
  for (std::size_t i = 0; i < sizeof(Bytes); ++i) {
    total += feeds[i];
    total_of_run += of_run[i];
  }
  if (total == 0 || total != total_of_run) return 0;
  after = static_cast<const char*>(memrchr(p, '\n', kRunWindow)) + 1;
  return total;
}

// The counts of P items that the I items of `objFile` will carry, found by
// a fast look at the lines: every run of lines of one kind (v or f, or any
// point line) is one I item followed by P items, except that a face whose
// index is beyond int16 of its I item's starts a new one; face indices are
// read as the parser reads them, as they are cheap and large meshes split
// their faces that way all the time. Comments and blank lines belong to no
// run. This is the parser's count for nearly every valid input; it is not
// when a vertex or point is beyond int16 of its I item, or a v or point
// line has fewer than four tokens. The parser checks every count.
// Stops early once `counts` is abandoned; throws what BlockReader throws.
void precount_items(const std::filesystem::path& objFile, bool isPointCloud, Precounts& counts) {
  BlockReader input(objFile);
  char kind = 0;
  std::uint64_t lines = 0;  // of the current item
  double base[3] = {0, 0, 0};
  const double maxRange = SHORT_MAX + 0.5;
  Token tokens[6];
  const char* block = nullptr;
  const char* block_end = nullptr;
  auto start_item = [&](char line_kind) {
    if (kind != 0) counts.push(lines - 1);
    kind = line_kind;
    lines = 0;
  };
  while (input.next(block, block_end) && !counts.abandoned()) {
    for (const char* p = block; p < block_end;) {
      // Long runs of vertices or points go by windows, not lines.
      if ((kind == 'v' || kind == 'p') && static_cast<std::size_t>(block_end - p) >= kRunWindow + 2 &&
          (isPointCloud ? text::class_of(p) == text::kOther && *p != '#' && static_cast<unsigned char>(*p) > ' '
                        : p[0] == 'v' && p[1] == ' ')) {
        const char* after = nullptr;
        if (const std::size_t n = lines_of_run(p, isPointCloud, after); n != 0) {
          lines += n;
          p = after;
          continue;
        }
      }
      const char* line = p;
      while (p < block_end && text::class_of(p) == text::kBlank) ++p;
      char line_kind = 0;
      if (p < block_end && text::class_of(p) == text::kOther) {
        if (isPointCloud) {
          line_kind = *p == '#' ? 0 : 'p';
        } else if (*p == 'v' && p + 1 < block_end && text::class_of(p + 1) == text::kBlank) {
          line_kind = 'v';
        } else if (*p == 'f' && p + 1 < block_end && text::class_of(p + 1) == text::kBlank) {
          double x[3];
          const char* q = p + 2;
          const char* next = nullptr;
          bool read = p == line && quick_indices(q, block_end, x);
          if (read) {
            next = q;
          } else if (scan_line(line, block_end, tokens, next) >= 4) {
            read = true;
            for (std::size_t i = 0; i < 3; ++i) {
              if (tokens[i + 1].number) {
                x[i] = tokens[i + 1].value;
              } else if (!parse_double_slow(tokens[i + 1].text, x[i])) {
                x[i] = 0;  // the parser fails on it
              }
            }
          }
          if (read) {
            bool fits = kind == 'f';
            for (std::size_t i = 0; i < 3; ++i) fits &= std::fabs(x[i] - base[i]) < maxRange;
            if (fits) {
              ++lines;
            } else {
              start_item('f');
              std::copy(x, x + 3, base);
              ++lines;
            }
            p = next;
            continue;
          }
          p = next;  // fewer than four tokens: not a record
          continue;
        }
      }
      if (line_kind != 0) {
        if (line_kind != kind) start_item(line_kind);
        ++lines;
      }
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(block_end - p));
      p = nl != nullptr ? static_cast<const char*>(nl) + 1 : block_end;
    }
  }
  if (kind != 0) counts.push(lines - 1);
}

// A count found by the parser differs from its precount: the speculative
// stream is wrong and must be dropped.
struct PrecountMismatch {};

// The record stream of `objFile` in pieces.
//
// Without `precounts`, a piece is handed on once it holds at least
// `piece_size` bytes and the next I item starts, so that every count in it
// is final (the open item's count is patched in place).
//
// With `precounts`, every I item's header carries its precount (patched in
// before its piece goes when the look is behind), so a piece is handed on
// after any block of lines that makes it reach `piece_size`. At each item's close the parser's own count must equal the
// precount, and the number of items the number of precounts; otherwise
// PrecountMismatch is thrown, before the last piece is handed on.
//
// The last piece (possibly empty) comes at the end of the input.
class RecordEncoder {
 public:
  using HandOff = std::function<void(MemoryFile&&)>;

  RecordEncoder(const std::filesystem::path& objFile, bool isPointCloud, std::size_t piece_size,
                const HandOff& hand_off, Precounts* precounts)
      : input_(objFile),
        point_cloud_(isPointCloud),
        piece_size_(piece_size),
        hand_off_(hand_off),
        precounts_(precounts) {}

  // Encodes the whole input.
  void run() {
    const char* block = nullptr;
    const char* block_end = nullptr;
    while (input_.next(block, block_end)) {
      physical_ = 0;
      for (const char* line = block; line < block_end;) {
        if (!quick_record(line, block_end)) full_record(line, block_end);
        ++physical_;
      }
      input_.line_base += physical_;
      // While the look is behind, the piece grows: its open item's count
      // is not known yet.
      if (precounts_ != nullptr && out_.size() >= piece_size_ && settle_count(false)) hand_on();
    }
    finish();
  }

 private:
  // Where the records of one kind stand: the values of the I item they
  // are differences to, and whether the next record must open one.
  struct Item {
    const RecordType& type;
    double base[6] = {0, 0, 0, 0, 0, 0};
    bool first = true;
  };

  // |round(y)| <= SHORT_MAX exactly when |y| < SHORT_MAX + 0.5 (halves go
  // away from zero), so the test needs no rounding of its own.
  static constexpr double kMaxRange = SHORT_MAX + 0.5;

  // The common line, a P item of plain decimals continuing the record
  // before it, written at once; moves `line` past it. False (nothing done)
  // for anything else: an I item is due, a value is not a plain decimal or
  // a difference does not fit, so full_record reads the line from its start.
  bool quick_record(const char*& line, const char* block_end) {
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
  void full_record(const char*& line, const char* block_end) {
    const char* next = nullptr;
    const std::size_t count = scan_line(line, block_end, tokens_, next);
    const std::string_view text(line, static_cast<std::size_t>(next - line));
    line = next;
    if (text.size() > kMaxLineLength) input_.too_long(physical_);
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

  // The kind of record a line of `count` (at least four) tokens is, with
  // its values; nothing for a comment. Throws for a short point line and
  // for a mesh line of any other kind.
  Item* item_of_line(std::size_t count, std::string_view text, const Token*& values) {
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
  // new base: the I item header (magic, letter, count) and the values, face
  // indices as uint32, coordinates as float32.
  void open_item(Item& item, const Token* values, const double* x) {
    using C = QmfConverter;
    item.first = false;
    check_closed_item();
    if (out_.size() >= piece_size_) hand_on();
    C::writeIMagic(out_);
    C::writeStr(std::string_view(&item.type.letter, 1), out_);
    count_offset_ = out_.tell();
    C::writeUInt(static_cast<std::int64_t>(precount_of_new_item()), out_);
    ++items_;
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
        if (std::fabs(x[i]) > std::numeric_limits<float>::max()) {
          throw bad_value("Value beyond float32", values[i].text);
        }
        item.base[i] = x[i];
        C::writeFloat(x[i], out_);
      }
    }
    p_items_ = 0;
  }

  // The count the header of the item about to open carries: its precount;
  // or 0, to be patched as its P items come or, when the look has not got
  // that far yet, by settle_count before the piece goes.
  std::uint64_t precount_of_new_item() {
    if (precounts_ == nullptr) return 0;
    std::optional<std::uint64_t> count;
    if (!precounts_->try_at(items_, count)) {
      count_pending_ = true;
      return 0;
    }
    take_precount(count);
    return expected_;
  }

  void take_precount(const std::optional<std::uint64_t>& count) {
    if (!count || *count > std::numeric_limits<std::uint32_t>::max()) throw PrecountMismatch{};
    expected_ = *count;
  }

  // Puts the open item's precount into its header once the look has it;
  // with `wait`, waits for it. False when it is still to come.
  bool settle_count(bool wait) {
    if (!count_pending_) return true;
    std::optional<std::uint64_t> count;
    if (wait) {
      count = precounts_->at(items_ - 1);
    } else if (!precounts_->try_at(items_ - 1, count)) {
      return false;
    }
    take_precount(count);
    const auto value = static_cast<std::uint32_t>(expected_);
    std::memcpy(out_.data() + count_offset_, &value, 4);
    count_pending_ = false;
    return true;
  }

  // The P item of values `x` read quickly, when `item` has an open I item
  // and every difference fits; false (nothing done) otherwise.
  template <std::size_t N>
  bool try_p_item(const double (&x)[N], const Item& item) {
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

  // A P item: the differences as int16 (writeShort of each, in one step:
  // they all fit), then the owning I item's count, kept current after every
  // P item.
  void write_p_item(const double* y, std::size_t n) {
    if (p_items_ == std::numeric_limits<std::uint32_t>::max()) {
      throw std::runtime_error("Too many difference records after one key record");
    }
    ++p_items_;
    std::uint8_t* dest = out_.append(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = static_cast<std::int16_t>(round_half_away(y[i]));
      std::memcpy(dest + 2 * i, &d, 2);
    }
    if (precounts_ == nullptr) std::memcpy(out_.data() + count_offset_, &p_items_, 4);
  }

  // With precounts, the item that closes must have had its precount.
  void check_closed_item() {
    if (precounts_ == nullptr || items_ == 0) return;
    settle_count(true);
    if (expected_ != p_items_) throw PrecountMismatch{};
  }

  // Gives the piece away and starts the next one empty, whatever the
  // receiver does with it.
  void hand_on() {
    MemoryFile piece = std::move(out_);
    hand_off_(std::move(piece));
  }

  // The end of the input: the last item closes and the last piece goes.
  void finish() {
    check_closed_item();
    if (precounts_ != nullptr && !precounts_->total_is(items_)) throw PrecountMismatch{};
    out_.seek(0);
    hand_off_(std::move(out_));
  }

  std::runtime_error bad_value(const char* what, std::string_view token) const {
    return std::runtime_error(
        fmt::format("{} in obj file at input line {}: \"{}\"", what, input_.line_base + physical_ + 1, shown(token)));
  }

  BlockReader input_;
  const bool point_cloud_;
  const std::size_t piece_size_;
  const HandOff& hand_off_;
  Precounts* const precounts_;

  MemoryFile out_;
  Item vertex_{kVertex};
  Item face_{kFace};
  Item point_{kPoint};
  Token tokens_[6];
  char item_type_ = 0;            // of the last record, 0 before the first
  std::uint64_t line_count_ = 0;  // records and short lines, as messages count them
  std::uint64_t physical_ = 0;    // lines of the current block before this one
  std::uint32_t p_items_ = 0;     // of the open I item
  std::size_t count_offset_ = 0;  // of the open I item's count in out_
  std::size_t items_ = 0;         // I items opened so far
  std::uint64_t expected_ = 0;    // the open item's precount
  bool count_pending_ = false;    // that precount is still to come
};

void encode_records_in_pieces(const std::filesystem::path& objFile, bool isPointCloud, std::size_t piece_size,
                              const RecordEncoder::HandOff& hand_off, Precounts* precounts = nullptr) {
  RecordEncoder(objFile, isPointCloud, piece_size, hand_off, precounts).run();
}

}  // namespace

MemoryFile encode_records(const std::filesystem::path& objFile, bool isPointCloud) {
  MemoryFile whole;
  encode_records_in_pieces(objFile, isPointCloud, std::numeric_limits<std::size_t>::max(),
                           [&](MemoryFile&& piece) { whole = std::move(piece); });
  return whole;
}

// ---- overlapped conversion -------------------------------------------------

namespace {

// Record stream pieces waiting for deflate: a few at most, so the parser
// never runs far ahead of the compression and a finished piece is freed as
// soon as deflate has read it. One producer, one consumer.
class PieceQueue {
 public:
  // Waits for room. False (the piece dropped) once the consumer has stopped.
  bool push(MemoryFile&& piece) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return pieces_.size() < kPiecesInFlight || stopped_; });
    if (stopped_) return false;
    pieces_.push_back(std::move(piece));
    ready_.notify_one();
    return true;
  }

  // The next piece; nothing when the producer has finished (or given up).
  std::optional<MemoryFile> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !pieces_.empty() || finished_ || cancelled_; });
    if (cancelled_ || pieces_.empty()) return std::nullopt;
    MemoryFile piece = std::move(pieces_.front());
    pieces_.pop_front();
    room_.notify_one();
    return piece;
  }

  void finish() { set(finished_); }
  void cancel() { set(cancelled_); }
  void stop() { set(stopped_); }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  static constexpr std::size_t kPiecesInFlight = 4;

  void set(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    ready_.notify_all();
    room_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<MemoryFile> pieces_;
  bool finished_ = false;   // producer: no more pieces
  bool cancelled_ = false;  // producer: failed, drop everything
  bool stopped_ = false;    // consumer: failed, take no more
};

// Parsing hands on pieces of about this size.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;

[[noreturn]] void zlib_failed(int rc) {
  throw std::runtime_error(fmt::format("Cannot compress the record stream (zlib error {})", rc));
}

// The compressed body as deflate writes it: blocks of whole chunks, each
// handed from deflate to the encryption once full and freed once written,
// so that encrypting and writing overlap compressing. The last block holds
// the rest and the zero fill to a whole chunk. One writer, one reader.
class CompressedBody {
 public:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  static_assert(kBlock % AES_BLOCK_SIZE == 0);

  // Writer: a new block for the output that follows.
  std::uint8_t* open_block() {
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
    std::uint8_t* data = block.get();
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
    return data;
  }
  // Writer: the last block opened is full.
  void close_block() {
    std::lock_guard lock(mutex_);
    ++closed_;
    changed_.notify_all();
  }
  // Writer: the stream ended `used` bytes into the last block opened (none
  // open: 0), which is filled with zeros to a whole chunk.
  CompressResult finish(std::size_t used) {
    std::lock_guard lock(mutex_);
    const std::uint64_t length = closed_ * kBlock + used;
    const std::uint64_t padding = (AES_BLOCK_SIZE - length % AES_BLOCK_SIZE) % AES_BLOCK_SIZE;
    if (closed_ < blocks_.size()) std::memset(blocks_.back().get() + used, 0, padding);
    last_ = used + padding;
    finished_ = true;
    changed_.notify_all();
    return {length, padding};
  }
  // Writer: no more blocks will come.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

  // Reader: encrypts, in order, the blocks completed since its last call
  // and writes them to `out`; with `to_end`, waits for and does the same
  // with the rest of the body. False when the writer gave up first.
  bool encrypt(BodyCipher& cipher, ByteFile& out, bool to_end) {
    for (;;) {
      std::uint8_t* data = nullptr;
      std::size_t length = kBlock;
      {
        std::unique_lock lock(mutex_);
        if (to_end) {
          changed_.wait(lock, [&] { return encrypted_ < closed_ || finished_ || abandoned_; });
        }
        if (encrypted_ < closed_) {
          data = blocks_[encrypted_].get();
        } else if (finished_ && encrypted_ < blocks_.size()) {
          data = blocks_[encrypted_].get();
          length = last_;
        } else {
          return !abandoned_;
        }
      }
      cipher.encrypt(data, length);
      out.write(data, length);
      std::lock_guard lock(mutex_);
      blocks_[encrypted_].reset();
      ++encrypted_;
      if (finished_ && encrypted_ == blocks_.size()) return true;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::size_t closed_ = 0;     // full blocks
  std::size_t encrypted_ = 0;  // blocks encrypted
  std::size_t last_ = 0;       // bytes of the last block, once finished
  bool finished_ = false;
  bool abandoned_ = false;
};

// One zlib stream over pieces of the record stream, in order, into `body`,
// then filled with zeros to whole chunks as QmfConverter::compress does.
// The pieces are fed without flushing and the stream is finished at the
// end, with the parameters compress2 uses at the default level, so the zlib
// stream is byte for byte the one-shot compression of the pieces joined.
class StreamDeflater {
 public:
  explicit StreamDeflater(CompressedBody& body) : body_(body) {
    const int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) zlib_failed(rc);
  }
  ~StreamDeflater() { deflateEnd(&zs_); }
  StreamDeflater(const StreamDeflater&) = delete;
  StreamDeflater& operator=(const StreamDeflater&) = delete;

  void feed(std::span<const std::uint8_t> in) { run(in, Z_NO_FLUSH); }

  CompressResult finish() {
    run({}, Z_FINISH);
    return body_.finish(block_ != nullptr ? CompressedBody::kBlock - room_ : 0);
  }

 private:
  void run(std::span<const std::uint8_t> in, int flush) {
    do {
      // avail_in is 32 bits wide: a huge piece goes in parts.
      const std::size_t part = std::min<std::size_t>(in.size(), std::size_t{1} << 30);
      zs_.next_in = const_cast<Bytef*>(in.data());
      zs_.avail_in = static_cast<uInt>(part);
      const int part_flush = part == in.size() ? flush : Z_NO_FLUSH;
      int rc;
      do {
        if (block_ == nullptr) {
          block_ = body_.open_block();
          room_ = CompressedBody::kBlock;
        }
        zs_.next_out = block_ + (CompressedBody::kBlock - room_);
        zs_.avail_out = static_cast<uInt>(room_);
        rc = deflate(&zs_, part_flush);
        if (rc == Z_STREAM_ERROR) zlib_failed(rc);
        room_ = zs_.avail_out;
        if (room_ == 0) {
          body_.close_block();
          block_ = nullptr;
        }
      } while (zs_.avail_out == 0 || (part_flush == Z_FINISH && rc != Z_STREAM_END));
      in = in.subspan(part);
    } while (!in.empty());
  }

  CompressedBody& body_;
  z_stream zs_{};
  std::uint8_t* block_ = nullptr;  // open, with room_ bytes free at its end
  std::size_t room_ = 0;
};

// Deflates the queue's pieces until the producer finishes; nothing when it
// cancelled.
std::optional<CompressResult> deflate_pieces(PieceQueue& queue, CompressedBody& body) {
  StreamDeflater deflater(body);
  for (;;) {
    std::optional<MemoryFile> piece = queue.pop();
    if (!piece) break;
    deflater.feed(piece->bytes());
  }
  if (queue.cancelled()) return std::nullopt;
  return deflater.finish();
}

// Below this input size a second thread costs more than it saves.
constexpr std::uintmax_t kOverlapFrom = std::uintmax_t{4} << 20;

// The record stream of `objFile`, compressed, encrypted and written to
// `out`; returns what the compression gave. The records are parsed here
// and, for a large input, compressed on a thread of its own at the same
// time, so that the conversion takes about as long as the compression
// alone and a piece of the record stream lives only until deflate has read
// it. The blocks deflate completes are encrypted and written here whenever
// a piece is handed on, and the rest at the end. With `precounts` deflate
// starts with the first piece; without, with the first closed item.
CompressResult encode_compress_encrypt(const std::filesystem::path& objFile, bool isPointCloud, BodyCipher& cipher,
                                       ByteFile& out, Precounts* precounts) {
  CompressedBody body;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(objFile, ec);
  if (ec || size < kOverlapFrom) {
    StreamDeflater deflater(body);
    encode_records_in_pieces(
        objFile, isPointCloud, kPieceSize, [&](MemoryFile&& piece) { deflater.feed(piece.bytes()); }, precounts);
    const CompressResult compressed = deflater.finish();
    body.encrypt(cipher, out, true);
    return compressed;
  }

  PieceQueue queue;
  std::optional<CompressResult> compressed;
  std::exception_ptr deflate_error;
  std::thread deflater([&] {
    try {
      compressed = deflate_pieces(queue, body);
    } catch (...) {
      deflate_error = std::current_exception();
    }
    if (!compressed) body.abandon();
    queue.stop();
  });
  try {
    encode_records_in_pieces(
        objFile, isPointCloud, kPieceSize,
        [&](MemoryFile&& piece) {
          body.encrypt(cipher, out, false);
          if (!queue.push(std::move(piece))) {
            throw std::runtime_error("Cannot compress the record stream");
          }
        },
        precounts);
    queue.finish();
    body.encrypt(cipher, out, true);
  } catch (...) {
    queue.cancel();
    deflater.join();
    // A deflate failure is the cause of the producer's.
    if (deflate_error) std::rethrow_exception(deflate_error);
    throw;
  }
  deflater.join();
  if (deflate_error) std::rethrow_exception(deflate_error);
  return *compressed;
}

// The scan file being made: the header with the data length still 0, the
// IVs, then the body as it comes.
struct ScanFileDraft {
  ScanFileDraft(const std::filesystem::path& outFile, AesCipher mode, const QmfKeys& keys, std::size_t chunk)
      : out(outFile), cipher(mode, keys, chunk) {
    using C = QmfConverter;
    C::writeStr(QMF_FORMAT_MAGIC, out);
    C::writeUShort(CONVERTER_VERSION, out);
    C::writeUInt(static_cast<std::int64_t>(kHeaderLen), out);
    for (int i = 0; i < 6; ++i) C::writeUInt(0, out);
    out.write(cipher.iv());
    out.write(cipher.iv2());
  }

  // Puts the data length, which counts the IVs and the zlib stream but not
  // its zero fill, into the header, and the file in place.
  void commit(const CompressResult& compressed) {
    out.seek(kLenToDataLen);
    QmfConverter::writeUInt(static_cast<std::int64_t>(32 + compressed.dataLen), out);
    out.commit();
  }

  static constexpr std::uint64_t kHeaderLen = kLenToDataLen + 4 + 20;
  OutputFile out;
  BodyCipher cipher;
};

}  // namespace

// The item counts are taken from a fast look at the lines first, so that
// every header is final when it is written and compression starts with the
// first piece. When the parser finds a count the look got wrong (a
// difference beyond int16 starts an item inside a run of lines), what was
// written is dropped and the input is encoded again with each count
// written once its item has closed. That slower road also reports what
// the look could not read.
void QmfConverter::convert2Qmf(const std::filesystem::path& objFile, const std::filesystem::path& outFile,
                               bool isPointCloud) const {
  check_keys(keys_);
  const auto chunk = static_cast<std::size_t>(aes_block_size);
  {
    Precounts precounts;
    auto run_look = [&] {
      bool whole = false;
      try {
        precount_items(objFile, isPointCloud, precounts);
        whole = !precounts.abandoned();
      } catch (const std::exception&) {
        // An unreadable file or an overlong line: the parser reports it.
      }
      precounts.finish(whole);
    };
    // The look runs ahead of the parser on a thread of its own. Where it is
    // behind (a point cloud is one item, whose count is the whole look), the
    // parser goes on and holds back its first piece until the count comes.
    std::thread look(run_look);
    auto end_look = [&] {
      precounts.abandon();
      look.join();
    };
    try {
      ScanFileDraft draft(outFile, aes_cipher, keys_, chunk);
      const CompressResult compressed =
          encode_compress_encrypt(objFile, isPointCloud, draft.cipher, draft.out, &precounts);
      end_look();
      draft.commit(compressed);
      return;
    } catch (const PrecountMismatch&) {
      end_look();
    } catch (...) {
      end_look();
      throw;
    }
  }
  ScanFileDraft draft(outFile, aes_cipher, keys_, chunk);
  draft.commit(encode_compress_encrypt(objFile, isPointCloud, draft.cipher, draft.out, nullptr));
}

void convert_mesh(const std::filesystem::path& obj_path, const std::filesystem::path& qmf_path, const QmfKeys& keys) {
  QmfConverter(keys).convert2Qmf(obj_path, qmf_path, false);
}

}  // namespace zembra::qmf
