#include "unit/portal/portal_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/deployment.h"
#include "support/test_deployment.h"

extern char** environ;

namespace zembra::testing {
namespace {

int connect_loopback(int port, std::chrono::milliseconds timeout, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // The watchdog of every client: no read or write waits longer.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  return fd;
}

void use_identity(SSL_CTX* ctx, const Identity& id) {
  BIO* b = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("client identity could not be loaded");
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class TermiosLine final : public portal::SerialLine {
 public:
  TermiosLine(int fd, std::function<void(std::uint8_t)> hook) : fd_(fd), hook_(std::move(hook)) {}
  ~TermiosLine() override { ::close(fd_); }

  void write_byte(std::uint8_t byte) override {
    if (hook_) hook_(byte);
    if (::write(fd_, &byte, 1) != 1) throw portal::SerialError("pty write failed");
  }

  std::optional<std::uint8_t> read_byte(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0) throw portal::SerialError("pty poll failed");
    if (n == 0) return std::nullopt;
    std::uint8_t byte = 0;
    if (::read(fd_, &byte, 1) != 1) throw portal::SerialError("pty read failed");
    return byte;
  }

 private:
  int fd_;
  std::function<void(std::uint8_t)> hook_;
};

struct PortalEnvironment : ::testing::Environment {
  void SetUp() override {
    char pattern[] = "/tmp/zembra-portal-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir() = pattern;
    ::setenv("TMPDIR", pattern, 1);
    deployment::install(test_deployment());
    // A client writing to a connection that the portal reset gets EPIPE, not
    // a signal that ends the test program.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir(), ec);
  }
  static std::filesystem::path& dir() {
    static std::filesystem::path d;
    return d;
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PortalEnvironment);

}  // namespace

namespace {

// Bytes sent after the request once `wait` has returned, before the answer
// is read.
struct Afterwards {
  std::function<void()> wait;
  std::string bytes;
};

ClientResult tls_exchange(int port, const std::optional<Identity>& identity, const std::string& request,
                          std::chrono::milliseconds timeout, SSL_SESSION** session,
                          const std::optional<Afterwards>& afterwards = std::nullopt, int receive_buffer = 0) {
  ClientResult result;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (identity) use_identity(ctx.get(), *identity);
  int fd = connect_loopback(port, timeout, receive_buffer);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (session && *session) SSL_set_session(ssl.get(), *session);
  if (SSL_connect(ssl.get()) == 1) {
    result.handshake_ok = true;
    result.resumed = SSL_session_reused(ssl.get()) == 1;
    bool sent = SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0;
    if (sent && afterwards) {
      afterwards->wait();
      sent = SSL_write(ssl.get(), afterwards->bytes.data(), static_cast<int>(afterwards->bytes.size())) > 0;
    }
    if (sent) {
      char buf[4096];
      for (;;) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
          result.response.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        int err = SSL_get_error(ssl.get(), n);
        bool timed_out = err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
        result.closed = !timed_out;
        break;
      }
    }
    // Without our close alert OpenSSL marks the session as not resumable.
    SSL_shutdown(ssl.get());
    // TLS 1.3 tickets arrive after the handshake, so the session is taken
    // once the answer has been read.
    if (session) {
      if (SSL_SESSION* fresh = SSL_get1_session(ssl.get())) {
        SSL_SESSION_free(*session);
        *session = fresh;
      }
    }
  }
  ERR_clear_error();
  ::close(fd);
  return result;
}

}  // namespace

ClientResult tls_request(int port, const std::optional<Identity>& identity, const std::string& request,
                         std::chrono::milliseconds timeout) {
  return tls_exchange(port, identity, request, timeout, nullptr);
}

ClientResult tls_request_then_send(int port, const Identity& identity, const std::string& request,
                                   const std::function<void()>& before_sending, const std::string& after,
                                   int receive_buffer) {
  return tls_exchange(port, identity, request, 10000ms, nullptr, Afterwards{before_sending, after}, receive_buffer);
}

int tls_request_left_open(int port, const Identity& identity, const std::string& request, std::string* response,
                          int receive_buffer) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  use_identity(ctx.get(), identity);
  int fd = connect_loopback(port, 5000ms, receive_buffer);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_quiet_shutdown(ssl.get(), 1);  // freeing it sends nothing
  if (SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0 &&
      response) {
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) response->append(buf, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  return fd;
}

ResumingClient::ResumingClient(int port, Identity identity) : port_(port), identity_(std::move(identity)) {}

ResumingClient::~ResumingClient() { SSL_SESSION_free(static_cast<SSL_SESSION*>(session_)); }

ClientResult ResumingClient::request(const std::string& request) {
  auto* session = static_cast<SSL_SESSION*>(session_);
  ClientResult result = tls_exchange(port_, identity_, request, 5000ms, &session);
  session_ = session;
  return result;
}

ClientResult plain_request(int port, const std::string& request, std::chrono::milliseconds timeout) {
  ClientResult result;
  int fd = connect_loopback(port, timeout);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      result.response.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    result.closed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  ::close(fd);
  return result;
}

IdleConnection::IdleConnection(int port) : fd_(connect_loopback(port, 5000ms)) {}
IdleConnection::~IdleConnection() { ::close(fd_); }
void IdleConnection::send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return std::nullopt;
}

Response parse_response(const std::string& raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no end of headers in: " + raw);
  Response r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (first) {
      r.status_line = line;
      first = false;
    } else {
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  return r;
}

std::string get_request(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

int run_command(const std::vector<std::string>& argv, const std::filesystem::path* output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PtyToolkit::PtyToolkit(std::map<char, std::string> answers) : answers_(std::move(answers)) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  device_ = name;
  slave_keepalive_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_keepalive_ < 0) throw std::runtime_error("cannot open " + device_);
  // Raw from the start: no echo, no line buffering of the one-byte answers.
  termios tio{};
  ::tcgetattr(slave_keepalive_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_keepalive_, TCSANOW, &tio);
  thread_ = std::thread([this] { serve(); });
}

PtyToolkit::~PtyToolkit() {
  stop_ = true;
  thread_.join();
  ::close(slave_keepalive_);
  ::close(master_);
}

void PtyToolkit::set_answers(std::map<char, std::string> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
}

std::string PtyToolkit::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void PtyToolkit::serve() {
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
    char byte = 0;
    if (::read(master_, &byte, 1) != 1) continue;
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      received_ += byte;
      auto it = answers_.find(byte);
      if (it != answers_.end()) answer = it->second;
    }
    if (!answer.empty()) {
      [[maybe_unused]] ssize_t n = ::write(master_, answer.data(), answer.size());
    }
  }
}

PtySerialPorts::PtySerialPorts(std::vector<portal::SerialPortInfo> ports) : ports_(std::move(ports)) {}

std::vector<portal::SerialPortInfo> PtySerialPorts::list_ports() {
  std::lock_guard lock(mutex_);
  ++listings_;
  return ports_;
}

std::unique_ptr<portal::SerialLine> PtySerialPorts::open(const std::string& name, int baudrate) {
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(name);
  }
  if (baudrate != 9600) throw portal::SerialError("unexpected baud rate");
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw portal::SerialError("cannot open " + name + ": " + std::strerror(errno));
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);  // 8 data bits, no parity, no flow control
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  ::tcsetattr(fd, TCSANOW, &tio);
  std::lock_guard lock(mutex_);
  return std::make_unique<TermiosLine>(fd, write_hook_);
}

void PtySerialPorts::set_ports(std::vector<portal::SerialPortInfo> ports) {
  std::lock_guard lock(mutex_);
  ports_ = std::move(ports);
}

std::vector<std::string> PtySerialPorts::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void PtySerialPorts::set_write_hook(std::function<void(std::uint8_t)> hook) {
  std::lock_guard lock(mutex_);
  write_hook_ = std::move(hook);
}

int PtySerialPorts::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

portal::PortalLimits quick_limits() {
  portal::PortalLimits limits;
  limits.handshake_timeout = 500ms;
  limits.request_timeout = 500ms;
  limits.write_timeout = 2000ms;
  return limits;
}

PortalBench::PortalBench(portal::PortalLimits limits, bool start, portal::PortalOptions options)
    : client(ca.issue_client({{"O", "ORVO Studio"}, {"CN", "bench technician"}})),
      ca_file(dir / "ssl/zembra_calib_ca.crt") {
  ca.write_cert(ca_file);
  options.serial_ports = ports;
  options.limits = limits;
  portal = std::make_unique<portal::CalibPortal>(0, ca_file.string(), std::move(options));
  if (start) portal->start();
}

const std::filesystem::path& portal_tmpdir() { return PortalEnvironment::dir(); }

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zembra::testing
