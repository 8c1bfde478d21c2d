#include "controller/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/log.h"
#include "core/unique_fd.h"

extern char** environ;

namespace zembra::controller {
namespace {

// One datagram per record to a local syslog socket: "<PRI>" and the
// formatted record, nothing else. The socket is connected at construction,
// so a missing or refusing socket fails the set-up. A restarted syslog
// daemon makes its socket anew: a failed send reconnects and sends the
// record once more, as the C library's syslog does.
//
// A daemon that stops reading must not hold the threads that log (nor the
// stop of the program): a full socket is waited for a short while only,
// then records are dropped at once and counted until the socket takes one
// again; the count is sent first. Records that cannot be sent are not
// reported through the logging tree, which would feed the same sink.
class SyslogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SyslogSink(const std::string& path) : path_(path) {
    if (path.size() >= sizeof addr_.sun_path) throw std::invalid_argument("syslog socket path too long");
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    if (int err = connect_socket(); err != 0) {
      throw std::system_error(err, std::generic_category(), "cannot use the system log socket \"" + path_ + "\"");
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (dropped_ > 0) {
      const std::string count = fmt::format("{} log records dropped while the system log took none", dropped_);
      const spdlog::details::log_msg notice(spdlog::source_loc{__FILE__, __LINE__, "sink_it_"}, "root",
                                            spdlog::level::warn, count);
      if (!deliver(datagram_of(notice), false)) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    if (!deliver(datagram_of(msg), true)) ++dropped_;
  }
  void flush_() override {}

 private:
  // How long a record waits for room in a full socket.
  static constexpr int kFullSocketWaitMs = 250;

  static int severity(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return 7;
      case spdlog::level::info:
        return 6;
      case spdlog::level::warn:
        return 4;
      case spdlog::level::err:
        return 3;
      default:
        return 2;
    }
  }

  std::string datagram_of(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view text(formatted.data(), formatted.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    constexpr int kUserFacility = 1 << 3;
    std::string datagram = fmt::format("<{}>", kUserFacility + severity(msg.level));
    datagram.append(text.data(), text.size());
    return datagram;
  }

  // A fresh socket connected to the path; 0 or the errno of the failure.
  int connect_socket() {
    fd_.reset();  // before the new socket: its errno must survive
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_) return errno;
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      int err = errno;
      fd_.reset();
      return err;
    }
    return 0;
  }

  // 0 or the errno of the failure; never blocks.
  int send_now(const std::string& datagram) {
    if (!fd_) return ENOTCONN;
    ssize_t n;
    do {
      n = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? 0 : errno;
  }

  // Whether the daemon made room within the wait.
  bool room_within_wait() {
    pollfd p{fd_.get(), POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, kFullSocketWaitMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & POLLOUT) != 0;
  }

  // Sends one datagram, reconnecting once after a failure other than a full
  // socket; with `may_wait`, a full socket is given kFullSocketWaitMs.
  bool deliver(const std::string& datagram, bool may_wait) {
    int err = send_now(datagram);
    if (err != 0 && err != EAGAIN && connect_socket() == 0) err = send_now(datagram);
    if (err == EAGAIN && may_wait && room_within_wait()) err = send_now(datagram);
    return err == 0;
  }

  std::string path_;
  UniqueFd fd_;
  sockaddr_un addr_{};
  std::size_t dropped_ = 0;  // since the socket last took a record
};

// The stream handler: one line per record, flushed after each.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

void use_only(std::shared_ptr<spdlog::sinks::sink> sink, const char* pattern) {
  sink->set_formatter(log::make_formatter(pattern));
  log::output()->set_sinks({std::move(sink)});
}

void start_logger_child_on_stdio() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe for logger");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  char arg0[] = "logger";
  char arg1[] = "-t orvo_zembra";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "logger", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    throw std::system_error(rc, std::generic_category(), "cannot start logger");
  }
  // Nobody waits for the child; it ends with its input.
  if (::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) {
    int err = errno;
    ::close(fds[1]);
    throw std::system_error(err, std::generic_category(), "cannot duplicate the logger pipe");
  }
  ::close(fds[1]);
}

}  // namespace

void setup_logger(bool to_stdout, const std::string& syslog_socket) {
  // Writes to a peer that went away (the logger child, a socket) must fail
  // with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::set_level(spdlog::level::debug);
  if (to_stdout) {
    use_only(std::make_shared<LineSink>(), kStdoutFormat);
    return;
  }
  use_only(std::make_shared<SyslogSink>(syslog_socket), kSyslogFormat);
  start_logger_child_on_stdio();
  // Kept for the rest of the run and never destroyed: the standard streams
  // flush them while the process exits.
  std::cout.rdbuf(new StreamToLoggerBuf(StreamToLogger(log::named("STDOUT"), spdlog::level::info)));
  std::cerr.rdbuf(new StreamToLoggerBuf(StreamToLogger(log::named("STDERR"), spdlog::level::err)));
}

StreamToLogger::StreamToLogger(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum log_level)
    : logger_(std::move(logger)), log_level_(log_level) {}

void StreamToLogger::write(std::string_view buf) {
  constexpr std::string_view kWhite = " \t\n\r\v\f";
  auto end = buf.find_last_not_of(kWhite);
  if (end == std::string_view::npos) return;
  buf = buf.substr(0, end + 1);
  std::size_t pos = 0;
  while (pos <= buf.size()) {
    std::size_t brk = buf.find_first_of("\r\n", pos);
    std::string_view line = buf.substr(pos, brk == std::string_view::npos ? std::string_view::npos : brk - pos);
    auto last = line.find_last_not_of(kWhite);
    line = last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
    logger_->log(spdlog::source_loc{__FILE__, __LINE__, "write"}, log_level_, "{}", line);
    if (brk == std::string_view::npos) break;
    pos = brk + (buf[brk] == '\r' && brk + 1 < buf.size() && buf[brk + 1] == '\n' ? 2 : 1);
  }
}

StreamToLoggerBuf::int_type StreamToLoggerBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  stream_.write(std::string_view(&ch, 1));
  return c;
}

std::streamsize StreamToLoggerBuf::xsputn(const char* s, std::streamsize n) {
  stream_.write(std::string_view(s, static_cast<std::size_t>(n)));
  return n;
}

}  // namespace zembra::controller
