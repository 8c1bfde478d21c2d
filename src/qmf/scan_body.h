// The body of a scan file, made as its record stream comes: one zlib
// stream, filled with zeros to whole 128-byte chunks, each chunk encrypted
// by one of the two cipher chains and written out in order. Optionally on a
// thread of its own, fed through a bounded queue. Internal to the qmf
// library.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "qmf/byte_file.h"
#include "qmf/qmfconverter.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zembra::qmf {

// Both cipher chains of one body, with the IVs drawn when it is made. Each
// chunk is encrypted by the chain of its turn (even chunks key 1, odd
// chunks key 2), each chain running on from its own previous chunk, and
// then its first two bytes are scrambled.
class BodyCipher {
 public:
  BodyCipher(AesCipher mode, const QmfKeys& keys, std::size_t chunk);

  std::span<const std::uint8_t, 16> iv() const { return std::span<const std::uint8_t, 16>(iv_); }
  std::span<const std::uint8_t, 16> iv2() const { return std::span<const std::uint8_t, 16>(iv2_); }

  // Encrypts the next `length` bytes of the body in place: whole chunks,
  // except that the body's last may be shorter, though whole AES blocks.
  void encrypt(std::uint8_t* data, std::size_t length);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  static CipherCtx make_chain(AesCipher mode, const std::string& key, const unsigned char* iv);

  const std::size_t chunk_;
  const std::uint8_t xor_key_;
  std::uint8_t iv_[16];
  std::uint8_t iv2_[16];
  CipherCtx cipher_;
  CipherCtx cipher2_;
  std::uint64_t chunks_ = 0;
};

// Streamed deflate of the record stream into `out`, through `cipher`. The
// pieces are fed without flushing and the stream is finished with the
// parameters compress2 uses at the default level, so the zlib stream is
// byte for byte the one-shot compression of the pieces joined. Deflate's
// output collects in a buffer of whole chunks that is encrypted and written
// each time it is full. One thread at a time.
class ScanBody {
 public:
  ScanBody(ByteFile& out, BodyCipher& cipher);
  ~ScanBody();
  ScanBody(const ScanBody&) = delete;
  ScanBody& operator=(const ScanBody&) = delete;

  void feed(std::span<const std::uint8_t> records);
  // Ends the zlib stream, fills it to a whole chunk and writes the rest.
  CompressResult finish();

 private:
  void deflate_into_buffer(std::span<const std::uint8_t> in, int flush);
  void write_buffer(std::size_t length);

  ByteFile& out_;
  BodyCipher& cipher_;
  z_stream zs_{};
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t written_ = 0;  // bytes of the zlib stream written out
};

// A ScanBody fed from the caller's thread and run on a thread of its own,
// so that compressing overlaps the making of the record stream. Pieces wait
// in a queue of a few; the caller waits for room. The thread is joined
// exactly once, by finish(), stop() or the destructor, whichever comes
// first. An error of the thread is rethrown as itself to the caller, at
// the next push, finish() or stop().
class CompressingThread {
 public:
  explicit CompressingThread(ScanBody& body);
  ~CompressingThread();
  CompressingThread(const CompressingThread&) = delete;
  CompressingThread& operator=(const CompressingThread&) = delete;

  void push(MemoryFile&& piece);
  // No more pieces: the body is finished on the thread.
  CompressResult finish();
  // The caller failed: the pieces already queued are still compressed and
  // written, so that an error of theirs, which came first in the input, is
  // the one reported (thrown here); otherwise returns and the caller throws
  // its own.
  void stop();

 private:
  static constexpr std::size_t kQueued = 4;

  void run();
  void close(bool complete);
  void join();

  ScanBody& body_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<MemoryFile> queue_;
  bool closed_ = false;     // no more pieces
  bool complete_ = false;   // ... and the body is to be finished
  bool cancelled_ = false;  // ... and those queued are dropped
  bool failed_ = false;
  std::exception_ptr error_;
  CompressResult result_{};
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace zembra::qmf
