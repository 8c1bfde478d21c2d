/*
 * Decodes a scan file strictly, throwing ReaderError at the first thing that does not fit the
 * format. read_scan_bytes checks the header and sizes, then passes the body through decryption,
 * inflation, record parsing and the rebuilding of absolute values, keeping the result of each
 * stage in the ScanFile. The order matters, since later stages index on the strength of earlier
 * checks. Decryption, parsing and decoding can also be called on their own.
 */
#include "qmf_reader.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>

namespace zembra::testing::qmf {
namespace {

// 4 bytes of magic, 2 of version, 4 of header length, 4 of length field and five reserved 32-bit
// fields: 4 + 2 + 4 + 4 + 20 = 34.
constexpr std::size_t kHeader = 34;
constexpr std::size_t kChunk = 128;
constexpr std::size_t kIvs = 32;

// Being noreturn, it lets a switch end in fail() without a return value after it.
[[noreturn]] void fail(const std::string& what) { throw ReaderError(what); }

// Reads a T at `offset`, failing if it would run past the end. The bytes ff ff read as int16_t
// give 65535, which the final cast turns into -1.
template <class T>
T get(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset + sizeof(T) > bytes.size()) fail("field runs past the end at " + std::to_string(offset));
  // Little-endian, assembled byte by byte so the reader does not rely on the host.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  }
  if constexpr (std::is_same_v<T, float>) {
    std::uint32_t raw = static_cast<std::uint32_t>(value);
    float f;
    std::memcpy(&f, &raw, 4);
    return f;
  } else {
    return static_cast<T>(value);
  }
}

std::size_t values_of(char type) {
  switch (type) {
    case 'v':
    case 'f':
      return 3;
    case 'p':
      return 6;
    default:
      fail(std::string("unknown type letter ") + std::to_string(static_cast<unsigned char>(type)));
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::unique_ptr<EVP_CIPHER_CTX, CtxFree> decryptor(const std::string& key, const std::uint8_t* iv) {
  if (key.size() != 16) fail("key is not 16 characters");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         iv) != 1) {
    fail("cannot set up AES");
  }
  // With padding on, OpenSSL would hold back the last block of an update, so the output would be
  // shorter than the input and decrypt_body would reject it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Requires the zlib stream to end exactly where `stream` does: both missing and surplus bytes are
// errors.
std::vector<std::uint8_t> inflate_exactly(std::span<const std::uint8_t> stream) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) fail("inflateInit");
  std::vector<std::uint8_t> out;
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  std::uint8_t buffer[65536];
  int rc = Z_OK;
  // Input that is cut short ends the loop with Z_BUF_ERROR, as inflate can make no more progress;
  // the check for Z_STREAM_END then rejects it.
  while (rc == Z_OK) {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  std::size_t left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) fail("zlib stream is damaged or cut short (" + std::to_string(rc) + ")");
  if (left != 0) fail("zlib stream ends " + std::to_string(left) + " bytes before the length field says");
  return out;
}

}  // namespace

// The divisor that turns a stored 16-bit difference back into units of the value: 50 means 0.5 for
// 'v' but 0.05 for 'p'.
double ratio_of(char type) {
  switch (type) {
    case 'v':
      return 100.0;
    case 'f':
      return 1.0;
    case 'p':
      return 1000.0;
    default:
      fail("unknown type");
  }
}

// Undoes two interleaved AES-CBC streams. Even chunks belong to key1 and the first IV, odd ones to
// key2 and the second. Each context carries its chain over the other's chunks, so chunk 2
// continues from the last ciphertext block of chunk 0.
std::vector<std::uint8_t> decrypt_body(std::span<const std::uint8_t> body, const ReaderKeys& keys) {
  if (body.size() < kIvs) fail("body shorter than its two IVs");
  auto stream1 = decryptor(keys.key1, body.data());
  auto stream2 = decryptor(keys.key2, body.data() + 16);
  std::vector<std::uint8_t> plain;
  plain.reserve(body.size() - kIvs);
  std::vector<std::uint8_t> c(kChunk);
  // One block of slack, as a decrypting update may in general write up to a block more than it is
  // given.
  std::vector<std::uint8_t> p(kChunk + 16);
  std::size_t j = 0;
  for (std::size_t at = kIvs; at < body.size(); at += kChunk, ++j) {
    std::size_t length = std::min(kChunk, body.size() - at);
    if (length % 16 != 0) fail("chunk of " + std::to_string(length) + " bytes");
    const std::uint8_t* s = body.data() + at;
    std::memcpy(c.data(), s, length);
    // The first two ciphertext bytes are masked and must be restored before AES. Both lines read
    // the untouched `s`: with xor_key 0x5a, the bytes 10 33 become 4a 23. Using the restored c[0]
    // for c[1] would give a wrong byte.
    c[1] = static_cast<std::uint8_t>(s[1] ^ s[0]);
    c[0] = static_cast<std::uint8_t>(s[0] ^ keys.xor_key);
    int out = 0;
    EVP_CIPHER_CTX* ctx = j % 2 == 0 ? stream1.get() : stream2.get();
    if (EVP_DecryptUpdate(ctx, p.data(), &out, c.data(), static_cast<int>(length)) != 1 ||
        static_cast<std::size_t>(out) != length) {
      fail("AES decryption failed");
    }
    plain.insert(plain.end(), p.begin(), p.begin() + out);
  }
  return plain;
}

std::vector<Item> parse_records(std::span<const std::uint8_t> records) {
  static constexpr std::uint8_t kMagic[4] = {0x00, 0x00, 0x3d, 0x02};
  std::vector<Item> items;
  std::size_t at = 0;
  while (at < records.size()) {
    if (records.size() - at < 9 || std::memcmp(records.data() + at, kMagic, 4) != 0) {
      fail("no I item magic at " + std::to_string(at));
    }
    Item key;
    key.key = true;
    key.offset = at;
    key.type = static_cast<char>(records[at + 4]);
    const std::size_t n = values_of(key.type);
    key.count = get<std::uint32_t>(records, at + 5);
    at += 9;
    for (std::size_t i = 0; i < n; ++i, at += 4) {
      if (key.type == 'f') {
        key.ints.push_back(get<std::uint32_t>(records, at));
      } else {
        key.floats.push_back(get<float>(records, at));
      }
    }
    // Copied out first, because `key` is moved from on the next push.
    const std::uint32_t count = key.count;
    const char type = key.type;
    items.push_back(std::move(key));
    for (std::uint32_t k = 0; k < count; ++k) {
      // Checked per item, so a huge count fails once the bytes run out instead of reserving memory
      // up front.
      if (records.size() - at < 2 * n) {
        fail("I item at " + std::to_string(items.back().offset) + " counts more P items than follow");
      }
      Item diff;
      diff.type = type;
      diff.offset = at;
      for (std::size_t i = 0; i < n; ++i, at += 2) diff.diffs.push_back(get<std::int16_t>(records, at));
      items.push_back(std::move(diff));
    }
  }
  return items;
}

std::vector<Record> decode_records(const std::vector<Item>& items) {
  std::vector<Record> out;
  std::vector<double> base;
  for (const Item& item : items) {
    Record r;
    r.type = item.type;
    r.key = item.key;
    if (item.key) {
      base.clear();
      for (float f : item.floats) base.push_back(f);
      for (std::uint32_t u : item.ints) base.push_back(u);
      r.values = base;
    } else {
      const double ratio = ratio_of(item.type);
      for (std::size_t i = 0; i < item.diffs.size(); ++i) {
        // With a base of 1 and a stored difference of 50, a 'v' value becomes 1 + 50 / 100 = 1.5.
        r.values.push_back(base[i] + item.diffs[i] / ratio);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

ScanFile read_scan_bytes(std::span<const std::uint8_t> file, const ReaderKeys& keys) {
  ScanFile scan;
  // Makes the fixed header offsets readable and keeps body.size() - kIvs from wrapping below zero.
  if (file.size() < kHeader + kIvs) fail("file shorter than header and IVs");
  if (std::string_view(reinterpret_cast<const char*>(file.data()), 4) != "qmf0") fail("bad magic");
  scan.version = get<std::uint16_t>(file, 4);
  scan.header_length = get<std::uint32_t>(file, 6);
  scan.length_field = get<std::uint32_t>(file, 10);
  if (scan.version != 1) fail("version " + std::to_string(scan.version));
  if (scan.header_length != kHeader) fail("header length " + std::to_string(scan.header_length));
  for (std::size_t at = 14; at < kHeader; at += 4) {
    if (get<std::uint32_t>(file, at) != 0) fail("reserved field at " + std::to_string(at) + " not 0");
  }

  std::span<const std::uint8_t> body = file.subspan(kHeader);
  if ((body.size() - kIvs) % kChunk != 0) fail("body is not whole 128-byte chunks");
  scan.chunks = (body.size() - kIvs) / kChunk;
  if (scan.chunks == 0) fail("no chunk: a zlib stream is never empty");
  std::copy_n(body.begin(), 16, scan.iv1.begin());
  std::copy_n(body.begin() + 16, 16, scan.iv2.begin());

  if (scan.length_field < kIvs) fail("length field below 32");
  const std::size_t z = scan.length_field - kIvs;
  const std::size_t total = scan.chunks * kChunk;
  // The length field counts the IVs and the zlib stream, without filling, and the stream must end
  // in the last chunk. A field of 132 with one chunk gives z = 100 and 28 filling bytes; z = 128
  // with two chunks fails, as the second would be all filling. Testing z > total first keeps the
  // subtraction from wrapping.
  if (z > total || total - z >= kChunk) {
    fail("length field " + std::to_string(scan.length_field) + " does not fit " + std::to_string(scan.chunks) +
         " chunks");
  }

  scan.plaintext = decrypt_body(body, keys);
  for (std::size_t i = z; i < total; ++i) {
    if (scan.plaintext[i] != 0) fail("filling byte at " + std::to_string(i) + " is not zero");
  }
  scan.zlib_stream.assign(scan.plaintext.begin(), scan.plaintext.begin() + static_cast<long>(z));
  scan.records = inflate_exactly(scan.zlib_stream);
  scan.items = parse_records(scan.records);
  scan.decoded = decode_records(scan.items);
  return scan;
}

ScanFile read_scan_file(const std::filesystem::path& path, const ReaderKeys& keys) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path.string());
  // Stream-buffer iterators take every byte as it is, where formatted extraction would skip
  // whitespace.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_scan_bytes(bytes, keys);
}

}  // namespace zembra::testing::qmf
