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
#include <functional>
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
// output collects in blocks of whole chunks; each full block is encrypted
// and written at once, or, while compression runs on another thread, handed
// to a sink, whose owner writes the blocks in order with write_block().
class ScanBody {
 public:
  // Bytes of an output block: whole chunks, and large enough that the
  // output file takes them without copying.
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  using Block = std::unique_ptr<std::uint8_t[]>;
  using Sink = std::function<void(Block&&)>;

  ScanBody(ByteFile& out, BodyCipher& cipher);
  ~ScanBody();
  ScanBody(const ScanBody&) = delete;
  ScanBody& operator=(const ScanBody&) = delete;

  void feed(std::span<const std::uint8_t> records);
  // Ends the zlib stream, fills it to a whole chunk and writes the rest.
  CompressResult finish();

  // Full blocks go to `sink` from now on (nullptr: written at once again).
  void divert(Sink sink) { sink_ = std::move(sink); }
  // Encrypts and writes a full block handed to the sink.
  void write_block(std::uint8_t* block) { write(block, kBlock); }

 private:
  void deflate_into_block(std::span<const std::uint8_t> in, int flush);
  void write(std::uint8_t* data, std::size_t length);
  void next_block();

  ByteFile& out_;
  BodyCipher& cipher_;
  z_stream zs_{};
  Block block_;
  Sink sink_;
  std::uint64_t deflated_ = 0;  // bytes of the zlib stream in full blocks
};

// Runs a ScanBody's deflate on a thread of its own, so that compressing
// overlaps the making of the record stream; the caller keeps encrypting and
// writing the blocks deflate fills, whenever it hands a piece on and at the
// end. Pieces wait in a queue of a few; the caller waits for room. The
// thread is joined exactly once, by push() once it has failed, by finish()
// or by the destructor, whichever comes first; the caller then has the body
// back. An error of the thread is rethrown as itself to the caller, at the
// next push() or finish(), and so is that of a write. The destructor drops
// the pieces still queued.
class CompressingThread {
 public:
  explicit CompressingThread(ScanBody& body);
  ~CompressingThread();
  CompressingThread(const CompressingThread&) = delete;
  CompressingThread& operator=(const CompressingThread&) = delete;

  void push(MemoryFile&& piece);
  // No more pieces: compresses those queued, writes what they make and
  // joins the thread. Also when the caller has failed: an error of a piece
  // handed on before came first in the input, so it is the one reported
  // (thrown here).
  void finish();

 private:
  static constexpr std::size_t kQueued = 4;

  void run();
  // Writes the blocks deflate has filled; with the lock held on entry and
  // on return.
  void write_blocks(std::unique_lock<std::mutex>& lock);
  void join();

  ScanBody& body_;
  std::mutex mutex_;
  std::condition_variable ready_;  // for the thread: a piece, or the end
  std::condition_variable room_;   // for the caller: room, a block, the end
  std::deque<MemoryFile> queue_;
  std::deque<ScanBody::Block> blocks_;  // filled, to be written
  bool closed_ = false;                 // no more pieces
  bool cancelled_ = false;              // ... and those queued are dropped
  bool done_ = false;                   // the thread has no more to do
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace zembra::qmf
