// The LAN file server over real loopback sockets, with a raw client that
// sees every byte and curl as an independent one.
#include "lan/file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zembra::lan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write_file;

// ---- a raw HTTP client -------------------------------------------------

class Connection {
 public:
  // A `receive_buffer` of some kilobytes keeps most of a large answer queued
  // at the server while this client does not read.
  explicit Connection(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the server closes (or `limit` bytes); a watchdog ends the
  // test's wait after `timeout` with timed_out set.
  struct Received {
    std::string bytes;
    bool closed = false;
    bool timed_out = false;
  };
  Received receive(std::chrono::milliseconds timeout = 5s, std::size_t limit = SIZE_MAX) {
    Received out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (out.bytes.size() < limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        out.timed_out = true;
        break;
      }
      const std::size_t want = std::min(sizeof buffer, limit - out.bytes.size());
      const ssize_t n = ::recv(fd_, buffer, want, 0);
      if (n <= 0) {
        out.closed = true;
        break;
      }
      out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // What one read gives within `timeout`: some bytes, or none once the
  // server has closed (or the time is up: timed_out).
  Received receive_some(std::chrono::milliseconds timeout = 5s) {
    Received out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      out.timed_out = true;
      return out;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.bytes.assign(buffer, static_cast<std::size_t>(n));
    } else {
      out.closed = true;
    }
    return out;
  }

  // Reads until the answer is complete by its Content-Length, as most
  // clients do, and no further.
  Received receive_to_length(std::chrono::milliseconds timeout = 5s) {
    Received out;
    for (;;) {
      const std::size_t end = out.bytes.find("\r\n\r\n");
      const std::size_t field = out.bytes.find("Content-Length: ");
      if (end != std::string::npos && field != std::string::npos && field < end) {
        const std::size_t length = std::stoul(out.bytes.substr(field + 16));
        if (out.bytes.size() >= end + 4 + length) return out;
      }
      const Received r = receive(timeout, out.bytes.size() + 1);
      out.bytes += r.bytes;
      out.closed = r.closed;
      out.timed_out = r.timed_out;
      if (r.closed || r.timed_out) return out;
    }
  }

  // Reads `chunk` bytes, then pauses for `pause`, and so on until the server
  // closes or `timeout` has passed: a reader at a steady rate.
  Received receive_paced(std::size_t chunk, std::chrono::milliseconds pause, std::chrono::milliseconds timeout) {
    Received out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!out.closed && !out.timed_out) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const Received r = receive(left, chunk);
      out.bytes += r.bytes;
      out.closed = r.closed;
      out.timed_out = r.timed_out;
      std::this_thread::sleep_for(pause);
    }
    return out;
  }

  // True once the first byte of the answer is here, which it leaves for
  // receive(): the server has read the request by then.
  bool answer_started(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::recv(fd_, &byte, 1, MSG_PEEK) == 1;
  }

  // Ends this side: the server reads end of file, and this client may go
  // on reading.
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next close() aborts the connection (RST) instead of ending it.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

 private:
  int fd_;
};

struct Response {
  std::vector<std::string> head;  // status line, then the header lines in order
  std::string body;
  bool closed = false;
};

Response parse(const Connection::Received& received) {
  Response out;
  out.closed = received.closed;
  const std::size_t end = received.bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end of the header block in: " << received.bytes;
    return out;
  }
  std::string head = received.bytes.substr(0, end + 2);
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t eol = head.find("\r\n", at);
    out.head.push_back(head.substr(at, eol - at));
    at = eol + 2;
  }
  out.body = received.bytes.substr(end + 4);
  return out;
}

Response request_once(int port, std::string_view request) {
  Connection c(port);
  c.send(request);
  Connection::Received r = c.receive();
  EXPECT_FALSE(r.timed_out) << "no answer to " << request;
  return parse(r);
}

Response get(int port, std::string_view target) {
  return request_once(port, "GET " + std::string(target) + " HTTP/1.0\r\n\r\n");
}

// "Date: Www, DD Mmm YYYY HH:MM:SS GMT"
bool is_date_header(std::string_view line) {
  constexpr std::string_view shape = "Date: Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (line.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i], got = line[i];
    if (want == '0'   ? !std::isdigit(static_cast<unsigned char>(got))
        : want == 'A' ? !std::isupper(static_cast<unsigned char>(got))
        : want == 'a' ? !std::islower(static_cast<unsigned char>(got))
                      : got != want) {
      return false;
    }
  }
  constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun";
  constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  return days.find(line.substr(6, 3)) != std::string_view::npos &&
         months.find(line.substr(14, 3)) != std::string_view::npos;
}

// Status line, Server and Date, in that order, as every answer starts.
void expect_standard_head(const Response& r, std::string_view status_line) {
  ASSERT_GE(r.head.size(), 3u);
  EXPECT_EQ(r.head[0], status_line);
  EXPECT_EQ(r.head[1], "Server: zembra");
  EXPECT_TRUE(is_date_header(r.head[2])) << r.head[2];
}

// A bare error answer: the three standard lines, the empty line, no body.
void expect_bare(const Response& r, std::string_view status_line) {
  expect_standard_head(r, status_line);
  EXPECT_EQ(r.head.size(), 3u);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.closed);
}

void expect_file(const Response& r, const std::string& content) {
  expect_standard_head(r, "HTTP/1.0 200 OK");
  ASSERT_EQ(r.head.size(), 5u);
  EXPECT_EQ(r.head[3], "Content-type: application/octet-stream");
  EXPECT_EQ(r.head[4], "Content-Length: " + std::to_string(content.size()));
  ASSERT_EQ(r.body.size(), content.size());
  EXPECT_TRUE(r.body == content) << "the body differs";
  EXPECT_TRUE(r.closed);
}

// ---- file opens seen by inotify ---------------------------------------

class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { ::close(fd_); }
  void watch(const fs::path& dir) { ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN); }
  // Names opened in the watched directories since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        names.push_back(e->len ? e->name : ".");
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

// ---- fixture -------------------------------------------------------------

WallTime change_time(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return WallTime(std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_ / "output"); }

  FileServerOptions options() {
    FileServerOptions o;
    o.request_timeout = 300ms;
    o.send_idle_timeout = 2s;
    // Zero: the real clock; else the pinned time in nanoseconds.
    o.clock = [pinned = pinned_] {
      const std::int64_t at = pinned->load();
      return at ? WallTime(std::chrono::nanoseconds(at)) : system_wall_clock();
    };
    return o;
  }
  int start() { return start(options()); }
  int start(FileServerOptions o) {
    server_ = std::make_unique<FileServer>(0, std::move(o));
    server_->start();
    return server_->get_port();
  }
  void pin_clock(WallTime at) { pinned_->store(at.time_since_epoch().count()); }

  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  LogCapture log_;
  std::shared_ptr<std::atomic<std::int64_t>> pinned_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::unique_ptr<FileServer> server_;
};

std::string binary_content(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return s;
}

// ---- answers -------------------------------------------------------------

TEST_F(FileServerTest, ServesAFreshScanFileByItsLanUrl) {
  const std::string content = binary_content(300000) + "\r\n\r\n\0end";
  write_file(dir_ / "output/1234.qmf", content);
  const int port = start();

  expect_file(get(port, "/1234.qmf"), content);
  EXPECT_EQ(log_.messages("DEBUG"), (std::vector<std::string>{
                                        "Get http request, path: /1234.qmf",
                                        "Response file path: output/1234.qmf",
                                    }));

  // curl as an independent client of the same URL.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/1234.qmf";
  const fs::path got = dir_ / "got", headers = dir_ / "headers";
  ASSERT_EQ(std::system(("curl -sS --max-time 10 -o " + got.string() + " -D " + headers.string() + " " + url).c_str()),
            0);
  EXPECT_EQ(read_file(got), content);
  EXPECT_NE(read_file(headers).find("Content-type: application/octet-stream\r\n"), std::string::npos);
}

TEST_F(FileServerTest, EmptyFileHasZeroLengthAndNoBody) {
  write_file(dir_ / "output/empty.qmf", "");
  expect_file(get(start(), "/empty.qmf"), "");
}

struct TargetCase {
  std::string target;
  const char* served;  // content expected, or nullptr for 404
};

// The target rules, on the raw target. Every 404 row must be answered
// without any file being opened (watched with inotify), even where a
// decoded or normalised form of the target names an existing file.
TEST_F(FileServerTest, TargetRules) {
  write_file(dir_ / "output/1234.qmf", "scan");
  write_file(dir_ / "output/1234qmf", "no dot");
  write_file(dir_ / "output/a%2Eqmf", "percent");
  write_file(dir_ / "output/a.qmf", "decoded");
  write_file(dir_ / "output/sub/x.qmf", "below");
  write_file(dir_ / "secret.qmf", "outside");
  fs::create_directory(dir_ / "output/dir.qmf");
  fs::create_symlink("../secret.qmf", dir_ / "output/out.qmf");
  fs::create_symlink(dir_ / "output", dir_ / "output/loop.qmf");
  fs::create_symlink("1234.qmf", dir_ / "output/in.qmf");
  ASSERT_EQ(::mkfifo((dir_ / "output/fifo.qmf").c_str(), 0600), 0);
  const std::string outside = (dir_ / "secret.qmf").string();

  const std::vector<TargetCase> cases = {
      {"/1234.qmf", "scan"},           {"/1234qmf", "no dot"},
      {"/a%2Eqmf", "percent"},                               // not decoded
      {"/sub/x.qmf", "below"},         {"/in.qmf", "scan"},  // a link that stays inside
      {"x1234.qmf", "scan"},                                 // the first character is dropped, whatever it is
      {"/1234.qmf?x=1", nullptr},      {"/1234.QMF", nullptr},
      {"/1234.qmf/", nullptr},         {"/missing.qmf", nullptr},
      {"/dir.qmf", nullptr},           {"/fifo.qmf", nullptr},
      {"/loop.qmf", nullptr},          {"/out.qmf", nullptr},
      {"/" + outside, nullptr},                                        // doubled leading slash: an absolute name
      {"/../secret.qmf", nullptr},     {"/sub/../1234.qmf", nullptr},  // ".." anywhere, even when it stays inside
      {"/%2e%2e/secret.qmf", nullptr}, {"/a%2eqmf", nullptr},
  };

  const int port = start();
  OpenWatch opens;
  opens.watch(dir_.path());
  opens.watch(dir_ / "output");
  opens.watch(dir_ / "output/sub");
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    opens.take();
    const Response r = get(port, c.target);
    if (c.served) {
      expect_file(r, c.served);
    } else {
      expect_bare(r, "HTTP/1.0 404 Not Found");
      EXPECT_EQ(opens.take(), std::vector<std::string>{});
    }
  }
}

TEST_F(FileServerTest, OfferEndsStrictlyAfter900SecondsOfChangeTime) {
  write_file(dir_ / "output/t.qmf", "scan");
  const WallTime changed = change_time(dir_ / "output/t.qmf");
  const int port = start();

  pin_clock(changed + 900s);
  expect_file(get(port, "/t.qmf"), "scan");
  EXPECT_FALSE(log_.any_contains("expired"));

  pin_clock(changed + 900s + 1ns);
  expect_bare(get(port, "/t.qmf"), "HTTP/1.0 404 Not Found");
  EXPECT_TRUE(log_.contains("DEBUG", "File output/t.qmf expired"));
  EXPECT_TRUE(fs::exists(dir_ / "output/t.qmf"));
}

TEST_F(FileServerTest, AgeCountsFromChangeTimeNotModificationTime) {
  write_file(dir_ / "output/old.qmf", "old");
  write_file(dir_ / "output/new.qmf", "new");
  // Modification times far back and far ahead; both change times are now.
  const timespec past[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  const timespec future[2] = {{0, UTIME_OMIT}, {4000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "output/old.qmf", past, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, "output/new.qmf", future, 0), 0);
  const int port = start();

  expect_file(get(port, "/old.qmf"), "old");
  pin_clock(change_time(dir_ / "output/new.qmf") + 901s);
  expect_bare(get(port, "/new.qmf"), "HTTP/1.0 404 Not Found");
}

TEST_F(FileServerTest, OtherMethodsRevealNothing) {
  write_file(dir_ / "output/1234.qmf", "scan");
  const int port = start();
  for (const char* request : {
           "HEAD /1234.qmf HTTP/1.0\r\n\r\n",
           "POST /1234.qmf HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
           "PUT /1234.qmf HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
           "DELETE /1234.qmf HTTP/1.0\r\n\r\n",
           "OPTIONS * HTTP/1.0\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    expect_bare(request_once(port, request), "HTTP/1.0 501 Not Implemented");
  }
  EXPECT_TRUE(fs::exists(dir_ / "output/1234.qmf"));
}

// ---- bad clients -------------------------------------------------------

TEST_F(FileServerTest, UnparsableRequestGetsAnErrorAndTheNextIsServed) {
  write_file(dir_ / "output/1234.qmf", "scan");
  const int port = start();
  for (const char* request : {
           "GARBAGE\r\n\r\n",
           "GET /1234.qmf\r\n\r\n",
           "GET /1234.qmf HTTP/1.0\r\nno colon here\r\n\r\n",
           "GET /1234.qmf HTTP/1.0\r\nContent-Length: x\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    expect_bare(request_once(port, request), "HTTP/1.0 400 Bad Request");
    expect_file(get(port, "/1234.qmf"), "scan");
  }
}

TEST_F(FileServerTest, OversizedRequestIsRefused) {
  write_file(dir_ / "output/1234.qmf", "scan");
  FileServerOptions o = options();
  o.max_header_bytes = 1024;
  o.max_body_bytes = 16;
  const int port = start(std::move(o));

  std::string headers = "GET /1234.qmf HTTP/1.0\r\n";
  while (headers.size() < 2048) headers += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  expect_bare(request_once(port, headers + "\r\n"), "HTTP/1.0 431 Request Header Fields Too Large");
  expect_bare(request_once(port, "GET /1234.qmf HTTP/1.0\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b')),
              "HTTP/1.0 413 Payload Too Large");
  expect_file(get(port, "/1234.qmf"), "scan");
}

// A client that sends nothing, or never finishes its request, loses the
// connection after the request time-out; the client behind it is served.
TEST_F(FileServerTest, StalledClientCannotHoldTheServer) {
  write_file(dir_ / "output/1234.qmf", "scan");
  const int port = start();
  for (const char* partial : {"", "GET /1234.qmf HTTP/1.0\r\nX-Slow: y"}) {
    SCOPED_TRACE(partial);
    Connection stalled(port);
    stalled.send(partial);
    const auto begin = std::chrono::steady_clock::now();
    expect_file(get(port, "/1234.qmf"), "scan");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);  // it did wait its turn
    const Connection::Received r = stalled.receive(1s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
  }
}

// Sending follows the client's progress, not the size of the answer: a
// reader at a few times the least rate gets the whole file over several
// rate windows.
TEST_F(FileServerTest, SlowSteadyReaderGetsTheWholeFile) {
  const std::string big = binary_content(6 << 20);
  write_file(dir_ / "output/big.qmf", big);
  FileServerOptions o = options();
  o.send_idle_timeout = 1s;
  o.send_rate_window = 1s;
  o.send_min_rate = 256 << 10;
  const int port = start(std::move(o));

  Connection slow(port, 64 << 10);
  slow.send("GET /big.qmf HTTP/1.0\r\n\r\n");
  // About 1.5 MB a second: four seconds for the file.
  expect_file(parse(slow.receive_paced(64 << 10, 40ms, 30s)), big);
}

// A client that takes nothing, or only a trickle, is cut by the progress
// bound that fits it, and the client behind it is served. Either has taken
// all it ever takes within moments of its request (its kernel fills its
// receive buffer), so the cut comes that bound after the request.
TEST_F(FileServerTest, StalledOrTricklingReaderIsCutAndTheNextIsServed) {
  const std::string big = binary_content(32 << 20);
  write_file(dir_ / "output/big.qmf", big);
  write_file(dir_ / "output/small.qmf", "small");
  FileServerOptions o = options();
  o.send_idle_timeout = 1s;
  o.send_rate_window = 3s;
  o.send_min_rate = 1 << 20;
  const int port = start(std::move(o));

  struct Case {
    const char* name;
    std::size_t chunk;  // bytes read every 100 ms; 0: nothing at all
    std::chrono::milliseconds cut_after;
    const char* reason;
  };
  for (const Case& c : {
           Case{"reads nothing", 0, 1s, "the client took no data for 1000 ms"},
           Case{"reads a trickle", 32 << 10, 3s, "the client took less than 3145728 bytes in 3000 ms"},
       }) {
    SCOPED_TRACE(c.name);
    Connection reader(port);
    reader.send("GET /big.qmf HTTP/1.0\r\n\r\n");
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader.answer_started());
    std::thread reading;
    Connection::Received got;
    if (c.chunk > 0) reading = std::thread([&] { got = reader.receive_paced(c.chunk, 100ms, c.cut_after + 1s); });

    Connection next(port);
    next.send("GET /small.qmf HTTP/1.0\r\n\r\n");
    expect_file(parse(next.receive(10s)), "small");
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, c.cut_after - 100ms);
    EXPECT_LT(waited, c.cut_after + 600ms);
    EXPECT_TRUE(log_.any_contains(c.reason));

    if (reading.joinable()) reading.join();
    // What the server had queued before the cut still arrives, then the close.
    const Connection::Received rest = reader.receive(5s);
    EXPECT_TRUE(rest.closed);
    EXPECT_LT(got.bytes.size() + rest.bytes.size(), big.size());
  }
}

// The client goes away in the middle of a large answer: the serving thread
// takes the write error (and the SIGPIPE it raises) and serves the next one.
TEST_F(FileServerTest, ClientLeavingMidAnswerDoesNotStopServing) {
  const std::string big = binary_content(32 << 20);
  write_file(dir_ / "output/big.qmf", big);
  write_file(dir_ / "output/small.qmf", "small");
  const int port = start();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    Connection leaving(port);
    leaving.send("GET /big.qmf HTTP/1.0\r\n\r\n");
    EXPECT_EQ(leaving.receive(5s, 100000).bytes.size(), 100000u);
    if (reset) leaving.reset();
    leaving.close();
    expect_file(get(port, "/small.qmf"), "small");
  }
}

// ---- what the client sends meanwhile, and the end ------------------------

// The server does not read the rest of what a client sends after its
// request head (a stray byte, a pipelined request, a flood) as a request.
// Closing over such unread bytes would make the kernel reset the connection
// and drop what is still queued of the answer, and leaving them unread would
// block a client that sends before it reads: they are read and dropped,
// however many, while the answer is taken. Nor does a client that ends its
// side lose the rest of its answer. The client sends once its answer has
// begun, and its small receive buffer keeps most of the answer queued at
// the server till the end.
TEST_F(FileServerTest, BytesSentAfterTheRequestDoNotCutTheAnswer) {
  const std::string big = binary_content(8 << 20);
  write_file(dir_ / "output/big.qmf", big);
  const int port = start();
  struct Case {
    const char* name;
    std::string after;
    bool read_meanwhile;    // else all of `after` goes out before the client reads
    bool then_end = false;  // the client ends its side after `after`
  };
  const Case cases[] = {
      {"a stray byte", "x", false},
      {"a pipelined request", "GET /big.qmf HTTP/1.0\r\n\r\n", false},
      {"1 MB while reading", std::string(1 << 20, 'z'), true},
      {"1 MB before reading", std::string(1 << 20, 'z'), false},
      {"a stray byte and its end of file", "x", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection client(port, 8 << 10);
    client.send("GET /big.qmf HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(client.answer_started());
    std::thread sending;
    if (c.read_meanwhile) {
      sending = std::thread([&] { EXPECT_TRUE(client.send(c.after)); });
    } else {
      EXPECT_TRUE(client.send(c.after));
    }
    if (c.then_end) client.end_sending();
    expect_file(parse(client.receive(20s)), big);
    if (sending.joinable()) sending.join();
  }
}

// An answer is the client's only once it has acknowledged all of it: bytes
// that a slow reader sends well after the server queued the last of the
// answer must not cut it either.
TEST_F(FileServerTest, BytesSentLongAfterTheAnswerWasQueuedDoNotCutIt) {
  const int port = start();
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{512} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    const std::string content = binary_content(size);
    write_file(dir_ / "output/queued.qmf", content);
    Connection c(port, 8 << 10);
    c.send("GET /queued.qmf HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(c.answer_started());
    std::this_thread::sleep_for(300ms);  // a slow reader: the answer waits in the server's queue
    c.send("x");
    expect_file(parse(c.receive(10s)), content);
  }
}

// The FIN goes right behind the data: a client that reads until the server
// closes has its end of file as soon as it has the last byte, not once the
// server has seen everything acknowledged. The lag is taken over several
// answers, its median bounded loosely for a loaded machine.
TEST_F(FileServerTest, ReaderToTheCloseHasTheEndRightBehindTheData) {
  const std::string content = binary_content(200000);
  write_file(dir_ / "output/scan.qmf", content);
  const int port = start();
  std::vector<std::chrono::microseconds> lags;
  for (int i = 0; i < 9; ++i) {
    Connection c(port);
    c.send("GET /scan.qmf HTTP/1.0\r\nConnection: close\r\n\r\n");
    std::string bytes;
    std::chrono::steady_clock::time_point last_data;
    for (;;) {
      const Connection::Received r = c.receive_some();
      ASSERT_FALSE(r.timed_out);
      if (r.closed) break;
      bytes += r.bytes;
      last_data = std::chrono::steady_clock::now();
    }
    lags.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - last_data));
    expect_file(parse({bytes, true, false}), content);
  }
  std::sort(lags.begin(), lags.end());
  EXPECT_LT(lags[lags.size() / 2], 8ms) << "median lag of the end behind the data";
}

// A client that has its answer holds the server no longer, whether it stays
// silent without closing or floods it: the next client is served at once.
TEST_F(FileServerTest, ClientThatHasItsAnswerDoesNotHoldTheServer) {
  write_file(dir_ / "output/small.qmf", "small");
  const int port = start();
  struct Case {
    const char* name;
    std::size_t sent_after;  // bytes sent once the answer is in
  };
  for (const Case& c : {Case{"a few bytes, then silence", 16}, Case{"a flood", 4 << 20}}) {
    SCOPED_TRACE(c.name);
    Connection done(port);
    done.send("GET /small.qmf HTTP/1.0\r\n\r\n");
    Connection::Received answer = done.receive_to_length();
    ASSERT_FALSE(answer.timed_out);
    const auto begin = std::chrono::steady_clock::now();
    done.send(std::string(c.sent_after, 'z'));  // fails once the server has closed
    expect_file(get(port, "/small.qmf"), "small");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    answer.closed = true;  // the close is not what this client waits for
    expect_file(parse(answer), "small");
  }
}

// ---- life cycle ------------------------------------------------------------

TEST_F(FileServerTest, PortIsChosenAndStaysAfterStop) {
  write_file(dir_ / "output/1234.qmf", "scan");
  const int port = start();
  EXPECT_GT(port, 0);
  server_->stop();
  EXPECT_EQ(server_->get_port(), port);
  expect_file(get(port, "/1234.qmf"), "scan");
}

TEST_F(FileServerTest, StartTwiceFails) {
  start();
  EXPECT_THROW(server_->start(), std::logic_error);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST_F(FileServerTest, PortInUseRaisesSocketErrorAndKeepsNoSocket) {
  FileServer first(0, options());  // bound and listening, not serving
  const std::size_t before = open_descriptors();
  EXPECT_THROW(FileServer(first.get_port(), options()), SocketError);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace zembra::lan
