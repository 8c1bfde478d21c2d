// The LAN file server: offers the finished scan files of the scan output
// directory over HTTP/1.0 for the offer time after they were written.
//
// One serving thread answers one connection at a time, one request per
// connection. Receiving a request is bounded in time and size; sending, and
// the wait after it until the client has the whole answer, give up on a
// client that stops taking data or takes it too slowly, so no client can
// hold the thread. The thread blocks SIGPIPE for itself and takes the signal
// a vanished client raises, so it never reaches the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lan/server_handler.h"

namespace zembra::lan {

struct FileServerOptions {
  // From the accepted connection to the whole request read.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // Sending, until the client has acknowledged the whole answer, is bound
  // by the client's progress, not by the size of the answer: it is cut when
  // the client has taken no byte for send_idle_timeout, or, from a whole
  // send_rate_window after the start on, when it took less than
  // send_min_rate bytes a second over the last send_rate_window. A slow but
  // live reader gets the whole file. What the client sends meanwhile is read
  // and dropped, however much.
  std::chrono::milliseconds send_idle_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds send_rate_window{std::chrono::seconds(30)};
  std::uint64_t send_min_rate = 16 * 1024;
  // Largest request header block and body (a body is read and dropped).
  std::size_t max_header_bytes = 8 * 1024;
  std::size_t max_body_bytes = 4 * 1024;
  WallClock clock = system_wall_clock;
};

// The answer a session gives to `request`, all the bytes a client sent
// before it closed its side, read with the session's parser and `options`'
// limits but from memory: none when no answer is due (nothing sent, the
// connection closed within the request); a bare 400, 413 or 431 for a
// request that cannot be read or is too large; else `handler`'s answer.
// For tests and fuzzing; the clock and time-outs of `options` play no part.
std::optional<Answer> answer_request(std::string_view request, const ServerHandler& handler,
                                     const FileServerOptions& options = {});

class FileServer {
 public:
  // Binds one IPv4 listening socket on all interfaces at `port` (0: the
  // system chooses) and listens at once; the serving thread does not run yet.
  // Files are served from config::SCAN_OUTPUT_DIR relative to the working
  // directory at each request. Throws zembra::SocketError (and keeps no
  // socket open) when binding or listening fails.
  explicit FileServer(int port, FileServerOptions options = {});
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // The port the listening socket is bound to. Fixed from construction on.
  int get_port() const { return port_; }

  // Starts the detached serving thread and returns at once. Once only: a
  // second call throws std::logic_error. The thread serves until the
  // process ends, and keeps what it needs alive beyond this object.
  void start();

  // Does nothing: the server goes on serving until the process ends.
  void stop();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace zembra::lan
