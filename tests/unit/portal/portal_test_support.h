// Peers for the portal tests: a TLS client built on OpenSSL, plain sockets,
// and a calibration toolkit played over a pseudo-terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "portal/calib_portal.h"
#include "portal/toolkit_link.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace zembra::testing {

using namespace std::chrono_literals;

// What a client received on one connection.
struct ClientResult {
  bool handshake_ok = false;
  bool resumed = false;  // the handshake resumed an earlier session
  std::string response;  // every byte of HTTP the server sent, up to its close
  bool closed = false;   // the server closed (no time-out of the client)
};

// Connects to 127.0.0.1:`port` over TLS, presenting `identity` when given,
// sends `request` and reads until the server closes or `timeout` passes.
// The server's certificate is not checked (it is self-signed).
ClientResult tls_request(int port, const std::optional<Identity>& identity, const std::string& request,
                         std::chrono::milliseconds timeout = 5000ms);

// Like tls_request with `identity`, from a socket with a receive buffer of
// `receive_buffer` bytes, that sends `after` once `before_sending` has
// returned, and only then reads the answer.
ClientResult tls_request_then_send(int port, const Identity& identity, const std::string& request,
                                   const std::function<void()>& before_sending, const std::string& after,
                                   int receive_buffer);

// Connects over TLS with `identity`, from a socket with a receive buffer of
// `receive_buffer` bytes (0: the system's), sends `request` and, when
// `response` is given, reads the answer into it up to the server's close
// notice. Returns the socket without sending a close notice of its own or
// closing it: a client that never ends its side. The caller closes it.
int tls_request_left_open(int port, const Identity& identity, const std::string& request,
                          std::string* response = nullptr, int receive_buffer = 0);

// A client that keeps its TLS session between connections and offers it for
// resumption on the next one.
class ResumingClient {
 public:
  ResumingClient(int port, Identity identity);
  ~ResumingClient();
  ResumingClient(const ResumingClient&) = delete;
  ResumingClient& operator=(const ResumingClient&) = delete;
  ClientResult request(const std::string& request);

 private:
  int port_;
  Identity identity_;
  void* session_ = nullptr;  // SSL_SESSION
};

// The same over plain TCP.
ClientResult plain_request(int port, const std::string& request, std::chrono::milliseconds timeout = 5000ms);

// An open TCP connection that sends nothing; closed with the object.
class IdleConnection {
 public:
  explicit IdleConnection(int port);
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  // Sends raw bytes (a partial TLS record, say).
  void send(const std::string& bytes);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Response {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};
// Splits an HTTP answer at its first blank line. Throws when there is none.
Response parse_response(const std::string& raw);

std::string get_request(const std::string& path);  // "GET <path> HTTP/1.0", no headers

// Runs `argv` and waits; returns its exit status. Standard output and error
// go to `output` when given.
int run_command(const std::vector<std::string>& argv, const std::filesystem::path* output = nullptr);

// A toolkit at the far end of a pseudo-terminal. Each byte that arrives is
// recorded and answered with `answers[byte]`; a byte without an entry gets
// no answer.
class PtyToolkit {
 public:
  explicit PtyToolkit(std::map<char, std::string> answers);
  ~PtyToolkit();
  PtyToolkit(const PtyToolkit&) = delete;
  PtyToolkit& operator=(const PtyToolkit&) = delete;

  const std::string& device() const { return device_; }
  std::string received() const;
  // Answers from now on.
  void set_answers(std::map<char, std::string> answers);

 private:
  void serve();

  std::map<char, std::string> answers_;
  int master_ = -1;
  int slave_keepalive_ = -1;  // keeps the master from seeing a hang-up between exchanges
  std::string device_;
  mutable std::mutex mutex_;
  std::string received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Serial ports for tests: a fixed enumeration, and ports opened by path with
// termios (libserialport cannot open a pseudo-terminal). Safe to inspect from
// the test thread while the portal's thread uses it.
class PtySerialPorts final : public portal::SerialPorts {
 public:
  explicit PtySerialPorts(std::vector<portal::SerialPortInfo> ports = {});

  std::vector<portal::SerialPortInfo> list_ports() override;
  std::unique_ptr<portal::SerialLine> open(const std::string& name, int baudrate) override;

  void set_ports(std::vector<portal::SerialPortInfo> ports);
  std::vector<std::string> opened() const;  // names, in order of opening
  int listings() const;                     // calls of list_ports
  // Called with each byte that a line opened from now on sends, before it
  // goes out.
  void set_write_hook(std::function<void(std::uint8_t)> hook);

 private:
  mutable std::mutex mutex_;
  std::function<void(std::uint8_t)> write_hook_;
  std::vector<portal::SerialPortInfo> ports_;
  std::vector<std::string> opened_;
  int listings_ = 0;
};

// Short time-outs, so the tests of stalled clients stay quick.
portal::PortalLimits quick_limits();

// A started portal on a port of the system's choice, its calibration CA
// (file in a temporary directory), a client of that CA and the test serial
// ports it probes (none listed at first). `options` gives the rest of the
// portal's options; its ports and limits are the bench's.
class PortalBench {
 public:
  explicit PortalBench(portal::PortalLimits limits = quick_limits(), bool start = true,
                       portal::PortalOptions options = {});

  int port() const { return portal->get_port(); }
  ClientResult get(const std::string& path) { return tls_request(port(), client, get_request(path)); }
  ClientResult send(const std::string& request) { return tls_request(port(), client, request); }

  TempDir dir;
  TestCa ca{"Zembra Calibration Test CA"};
  Identity client;
  std::filesystem::path ca_file;
  std::shared_ptr<PtySerialPorts> ports = std::make_shared<PtySerialPorts>();
  std::unique_ptr<portal::CalibPortal> portal;
};

// The process's temporary directory for the portal tests (TMPDIR points
// here), and the deployment settings installed for them.
const std::filesystem::path& portal_tmpdir();
// The regular files in `dir`, sorted.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir);

}  // namespace zembra::testing
