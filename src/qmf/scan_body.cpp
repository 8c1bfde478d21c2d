#include "qmf/scan_body.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zembra::qmf {

namespace {

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return fmt::format("{}: {}", what, reason);
}

[[noreturn]] void zlib_failed(int rc) {
  throw std::runtime_error(fmt::format("Cannot compress the record stream (zlib error {})", rc));
}

static_assert(ScanBody::kBlock % AES_BLOCK_SIZE == 0);

}  // namespace

// ---- encryption by chunks --------------------------------------------------

void BodyCipher::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

BodyCipher::CipherCtx BodyCipher::make_chain(AesCipher mode, const std::string& key, const unsigned char* iv) {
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

BodyCipher::BodyCipher(AesCipher mode, const QmfKeys& keys, std::size_t chunk) : chunk_(chunk), xor_key_(keys.xor_key) {
  if (RAND_bytes(iv_, sizeof iv_) != 1 || RAND_bytes(iv2_, sizeof iv2_) != 1) {
    throw std::runtime_error(openssl_error("Cannot draw the scan file IVs"));
  }
  cipher_ = make_chain(mode, keys.aes_key1, iv_);
  cipher2_ = make_chain(mode, keys.aes_key2, iv2_);
}

void BodyCipher::encrypt(std::uint8_t* data, std::size_t length) {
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

// ---- streamed deflate ------------------------------------------------------

ScanBody::ScanBody(ByteFile& out, BodyCipher& cipher) : out_(out), cipher_(cipher) {
  // compress2's own parameters at the default level.
  const int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) zlib_failed(rc);
  next_block();
}

ScanBody::~ScanBody() { deflateEnd(&zs_); }

void ScanBody::feed(std::span<const std::uint8_t> records) { deflate_into_block(records, Z_NO_FLUSH); }

CompressResult ScanBody::finish() {
  deflate_into_block({}, Z_FINISH);
  const std::size_t used = kBlock - zs_.avail_out;
  const std::uint64_t length = deflated_ + used;
  const std::size_t padding = (AES_BLOCK_SIZE - length % AES_BLOCK_SIZE) % AES_BLOCK_SIZE;
  // A full block has gone, so the fill always has room.
  std::memset(block_.get() + used, 0, padding);
  write(block_.get(), used + padding);
  return {length, padding};
}

void ScanBody::deflate_into_block(std::span<const std::uint8_t> in, int flush) {
  do {
    // avail_in is 32 bits wide: a huge piece goes in parts.
    const std::size_t part = std::min<std::size_t>(in.size(), std::size_t{1} << 30);
    zs_.next_in = const_cast<Bytef*>(in.data());
    zs_.avail_in = static_cast<uInt>(part);
    const int part_flush = part == in.size() ? flush : Z_NO_FLUSH;
    int rc;
    do {
      rc = deflate(&zs_, part_flush);
      if (rc == Z_STREAM_ERROR) zlib_failed(rc);
      if (zs_.avail_out == 0) {
        deflated_ += kBlock;
        if (sink_) {
          sink_(std::move(block_));
        } else {
          write(block_.get(), kBlock);
        }
        next_block();
      }
    } while (zs_.avail_in != 0 || (part_flush == Z_FINISH && rc != Z_STREAM_END));
    in = in.subspan(part);
  } while (!in.empty());
}

void ScanBody::write(std::uint8_t* data, std::size_t length) {
  cipher_.encrypt(data, length);
  out_.write(data, length);
}

void ScanBody::next_block() {
  if (!block_) block_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  zs_.next_out = block_.get();
  zs_.avail_out = kBlock;
}

// ---- compression on a thread of its own ------------------------------------

CompressingThread::CompressingThread(ScanBody& body) : body_(body) {
  body_.divert([this](ScanBody::Block&& block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
    room_.notify_one();
  });
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    body_.divert(nullptr);
    throw;
  }
}

CompressingThread::~CompressingThread() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cancelled_ = true;
  }
  ready_.notify_one();
  join();
  body_.divert(nullptr);
}

void CompressingThread::push(MemoryFile&& piece) {
  std::unique_lock lock(mutex_);
  for (;;) {
    write_blocks(lock);
    if (done_) {
      // The thread stopped early: it failed.
      lock.unlock();
      join();
      std::rethrow_exception(error_);
    }
    if (queue_.size() < kQueued) break;
    room_.wait(lock, [&] { return queue_.size() < kQueued || !blocks_.empty() || done_; });
  }
  queue_.push_back(std::move(piece));
  ready_.notify_one();
}

void CompressingThread::finish() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  ready_.notify_one();
  for (;;) {
    room_.wait(lock, [&] { return !blocks_.empty() || done_; });
    const bool done = done_;
    write_blocks(lock);
    if (done) break;
  }
  lock.unlock();
  join();
  body_.divert(nullptr);
  if (error_) std::rethrow_exception(error_);
}

void CompressingThread::write_blocks(std::unique_lock<std::mutex>& lock) {
  while (!blocks_.empty()) {
    ScanBody::Block block = std::move(blocks_.front());
    blocks_.pop_front();
    lock.unlock();
    try {
      body_.write_block(block.get());
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
  }
}

void CompressingThread::join() {
  if (thread_.joinable()) thread_.join();
}

void CompressingThread::run() {
  try {
    for (;;) {
      MemoryFile piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (cancelled_ || queue_.empty()) break;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      body_.feed(piece.bytes());
    }
  } catch (...) {
    error_ = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  room_.notify_one();
}

}  // namespace zembra::qmf
