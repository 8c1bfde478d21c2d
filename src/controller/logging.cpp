#include "controller/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/unique_fd.h"

extern char** environ;

namespace zembra::controller {
namespace {

using Clock = std::chrono::steady_clock;

// The standard error the program had before the set-up took descriptor 2
// over; what the system log cannot be told goes there. -1 when none.
int g_original_stderr = -1;

void write_to_original_stderr(const std::string& text) {
  if (g_original_stderr < 0) return;
  const std::string line = "zembra: " + text + "\n";
  ssize_t n;
  do {
    n = ::write(g_original_stderr, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

// Starts `body` on a detached thread that takes no signal: SIGINT and SIGTERM
// belong to the controller's watcher, and these threads start before it.
template <class Body>
void start_signal_free_thread(Body body) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::string dropped_records_text(std::size_t n) {
  return fmt::format("{} log records dropped while the system log took none", n);
}
std::string too_large_records_text(std::size_t n) {
  return fmt::format("{} log records dropped as too large for the system log", n);
}
std::string dropped_lines_text(std::size_t n) {
  return fmt::format("{} lines of child output dropped while the system log took none", n);
}

// One datagram per record to a local syslog socket: "<PRI>" and the
// formatted record, nothing else. The socket is connected at construction,
// so a missing or refusing socket fails the set-up. A restarted syslog
// daemon makes its socket anew: a failed send reconnects and sends the
// record once more, as the C library's syslog does.
//
// A slow or stopped daemon must not hold the threads that log (nor the stop
// of the program). A record is sent at once when the socket takes it and
// nothing waits before it, so records normally leave before the call
// returns; otherwise it joins a small queue that one sender thread empties,
// waiting for room as long as it takes. When the queue is full the oldest
// record goes. Every record lost (to a full queue, a daemon that is gone, a
// datagram too large) is counted, and the count goes out before the next
// record the daemon takes (under a daemon that stays slow, once in a while
// only). Records that cannot be sent are not reported through the logging
// tree, which would feed the same sink.
//
// The base sink's mutex guards the queue, the counts and the flags, and the
// socket whenever the sender thread is not sending.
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

  // The sender keeps the sink alive; it ends with finish().
  static std::shared_ptr<SyslogSink> make(const std::string& path) {
    auto sink = std::make_shared<SyslogSink>(path);
    start_signal_free_thread([sink] { sink->send_queued(); });
    return sink;
  }

  // Gives the queued records until `deadline`, then takes the socket back
  // from the sender for good: from then on a record is sent only if the
  // socket takes it at once. Returns the reports of what was lost and not
  // yet reported.
  std::vector<std::string> finish(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    idle_.wait_until(lock, deadline, [&] { return finished_ || (queue_.empty() && !sending_); });
    finished_ = true;
    work_.notify_all();
    idle_.wait(lock, [&] { return !sending_; });  // at most one wait step of the sender
    closed_ = true;
    lost_ += queue_.size();
    queue_.clear();
    queued_bytes_ = 0;
    return take_reports();
  }

  // Sends `text` as one WARNING record if the socket takes it at once;
  // otherwise writes it to the program's original standard error.
  void report(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (deliver_now(datagram_of(notice_of(text))) != 0) write_to_original_stderr(text);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string datagram = datagram_of(msg);
    if (closed_) {
      if (int err = deliver_now(datagram); err != 0) {
        write_to_original_stderr(err == EMSGSIZE ? too_large_records_text(1) : dropped_records_text(1));
      }
      return;
    }
    if (queue_.empty() && !sending_ && lost_ == 0 && too_large_ == 0) {
      int err = deliver_now(datagram);
      if (err != EAGAIN) {
        count_failure(err);
        return;
      }
    }
    while (!queue_.empty() && (queue_.size() >= kQueueRecords || queued_bytes_ + datagram.size() > kQueueBytes)) {
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
      ++lost_;
    }
    queued_bytes_ += datagram.size();
    queue_.push_back(std::move(datagram));
    work_.notify_one();
  }
  void flush_() override {}

 private:
  // What the queue holds at most: enough for a burst while a live daemon
  // catches up, little memory when it does not.
  static constexpr std::size_t kQueueRecords = 256;
  static constexpr std::size_t kQueueBytes = 256 * 1024;
  // How long the sender waits for room before it looks whether the program
  // is ending.
  static constexpr int kWaitStepMs = 50;
  static constexpr std::chrono::seconds kReportEvery{10};
  static constexpr std::chrono::seconds kReportSoonest{1};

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

  static spdlog::details::log_msg notice_of(const std::string& text) {
    return spdlog::details::log_msg(spdlog::source_loc{__FILE__, __LINE__, "notice"}, "root", spdlog::level::warn,
                                    text);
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

  void count_failure(int err) {
    if (err == EMSGSIZE) {
      ++too_large_;
    } else if (err != 0) {
      ++lost_;
    }
  }

  // The reports of the counts, which restart at 0.
  std::vector<std::string> take_reports() {
    std::vector<std::string> reports;
    if (lost_ > 0) reports.push_back(dropped_records_text(std::exchange(lost_, 0)));
    if (too_large_ > 0) reports.push_back(too_large_records_text(std::exchange(too_large_, 0)));
    return reports;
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

  // Sends one datagram without waiting, reconnecting once after a failure
  // other than a full socket or a datagram too large for it; 0 or the errno.
  int deliver_now(const std::string& datagram) {
    int err = send_now(datagram);
    if (err != 0 && err != EAGAIN && err != EMSGSIZE && connect_socket() == 0) err = send_now(datagram);
    return err;
  }

  // As deliver_now, but a full socket is waited for until it takes the
  // datagram or the program ends (EAGAIN then). Runs without the lock;
  // `waited` tells whether the socket was full.
  int deliver_waiting(const std::string& datagram, bool& waited) {
    for (;;) {
      int err = deliver_now(datagram);
      if (err != EAGAIN || finished_) return err;
      waited = true;
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, kWaitStepMs) < 0 && errno != EINTR) return errno;
    }
  }

  // The sender thread: what is due to be reported first, then the queue,
  // in order. Formats under the lock: the formatter is not thread-safe.
  void send_queued() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return finished_ || !queue_.empty(); });
      if (finished_) return;
      // Under a log that stays slow the reports must not take its room: one
      // each kReportEvery, sooner (but one a second at most) when the log
      // has room again, and at once when it has caught up (this record the
      // last queued), so that the count comes before the records that follow
      // the gap, also when the report before was made while the log was full.
      const auto since_report = Clock::now() - last_report_;
      const bool report =
          since_report >= kReportEvery || queue_.size() == 1 || (since_report >= kReportSoonest && !log_was_full_);
      const std::size_t lost = report ? std::exchange(lost_, 0) : 0;
      const std::size_t too_large = report ? std::exchange(too_large_, 0) : 0;
      if (lost > 0 || too_large > 0) last_report_ = Clock::now();
      const std::string lost_report = lost > 0 ? datagram_of(notice_of(dropped_records_text(lost))) : "";
      const std::string too_large_report =
          too_large > 0 ? datagram_of(notice_of(too_large_records_text(too_large))) : "";
      const std::string record = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= record.size();
      sending_ = true;
      lock.unlock();
      bool waited = false;
      const int lost_err = lost > 0 ? deliver_waiting(lost_report, waited) : 0;
      const int too_large_err = too_large > 0 ? deliver_waiting(too_large_report, waited) : 0;
      const int err = deliver_waiting(record, waited);
      lock.lock();
      sending_ = false;
      log_was_full_ = waited || err != 0;
      // A report that did not go out stays due.
      if (lost_err != 0) lost_ += lost;
      if (too_large_err != 0) too_large_ += too_large;
      count_failure(err);
      idle_.notify_all();
    }
  }

  std::string path_;
  UniqueFd fd_;
  sockaddr_un addr_{};
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t lost_ = 0;       // records dropped since the last report, but for...
  std::size_t too_large_ = 0;  // ...those too large for a datagram
  Clock::time_point last_report_ = Clock::now() - kReportEvery;
  bool log_was_full_ = false;           // or unreachable, at the sender's last datagram
  bool sending_ = false;                // the sender owns the socket
  std::atomic<bool> finished_ = false;  // the sender is to give the socket back and end
  bool closed_ = false;                 // it has: records are only sent at once
  std::condition_variable work_;
  std::condition_variable idle_;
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

// Carries what child processes (and any code) write to descriptors 1 and 2
// on to the `logger` child, line by line. A daemon that takes records slowly
// slows the `logger` child, but never the writers: this relay always reads
// its input, keeps a bounded backlog of whole lines for the `logger` child's
// input, and drops the oldest lines beyond it, counting them. The count is
// logged once the backlog is written out. Lines longer than one atomic pipe
// write are passed on in pieces of that size, each ended by a line feed
// (the `logger` utility splits such lines on its own anyway).
class ChildOutputRelay {
 public:
  ChildOutputRelay(UniqueFd in, UniqueFd out) : in_(std::move(in)), out_(std::move(out)) {}

  // The relay keeps itself alive: it is never stopped. It reads until the
  // process ends, also after finish().
  static std::shared_ptr<ChildOutputRelay> start(UniqueFd in, UniqueFd out) {
    auto relay = std::make_shared<ChildOutputRelay>(std::move(in), std::move(out));
    start_signal_free_thread([relay] { relay->run(); });
    return relay;
  }

  // Writes out what the `logger` child's input takes at once, a line not
  // yet ended too, and returns the number of lines lost and not yet
  // reported (the rest of the backlog among them). Nothing is reported
  // through the log afterwards.
  std::size_t finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (!carry_.empty()) push(std::exchange(carry_, std::string()) + '\n');
    write_out();
    std::size_t lost = std::exchange(dropped_, 0) + lines_.size();
    lines_.clear();
    backlog_bytes_ = 0;
    return lost;
  }

 private:
  static constexpr std::size_t kPiece = PIPE_BUF - 1;  // a piece and its line feed: one atomic write
  static constexpr std::size_t kBacklogBytes = 64 * 1024;

  void run() {
    char buf[65536];  // on the thread's stack: only the pages a read fills are touched
    for (;;) {
      pollfd p[2] = {{in_.get(), POLLIN, 0}, {-1, POLLOUT, 0}};
      {
        std::lock_guard lock(mutex_);
        if (out_ && !lines_.empty()) p[1].fd = out_.get();
      }
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents != 0) {
        ssize_t n = ::read(in_.get(), buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        if (n == 0) return;  // descriptors 1 and 2 closed everywhere
        if (n > 0) take(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      std::size_t report = 0;
      {
        std::lock_guard lock(mutex_);
        write_out();
        if (lines_.empty() && out_ && !finished_) report = std::exchange(dropped_, 0);
      }
      if (report > 0) ZLOG_WARNING("{}", dropped_lines_text(report));
    }
  }

  void take(std::string_view data) {
    std::lock_guard lock(mutex_);
    while (!data.empty()) {
      const std::size_t brk = data.find('\n');
      const std::size_t room = kPiece - carry_.size();
      if (brk == std::string_view::npos && data.size() <= room) {
        carry_.append(data);
        return;
      }
      const bool whole = brk != std::string_view::npos && brk <= room;
      const std::size_t n = whole ? brk : room;
      carry_.append(data.substr(0, n));
      carry_ += '\n';
      data.remove_prefix(whole ? n + 1 : n);
      push(std::exchange(carry_, std::string()));
    }
  }

  void push(std::string line) {
    if (!out_) {
      ++dropped_;
      return;
    }
    backlog_bytes_ += line.size();
    lines_.push_back(std::move(line));
    while (backlog_bytes_ > kBacklogBytes) {
      backlog_bytes_ -= lines_.front().size();
      lines_.pop_front();
      ++dropped_;
    }
  }

  // Writes whole lines while the `logger` child's input takes them. Once
  // that child has gone, everything is dropped and counted.
  void write_out() {
    while (out_ && !lines_.empty()) {
      const std::string& line = lines_.front();
      ssize_t n = ::write(out_.get(), line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        out_.reset();
        dropped_ += lines_.size();
        lines_.clear();
        backlog_bytes_ = 0;
        return;
      }
      backlog_bytes_ -= line.size();
      lines_.pop_front();
    }
  }

  UniqueFd in_;  // read only by the relay's thread
  std::mutex mutex_;
  UniqueFd out_;  // non-blocking; none once the `logger` child has gone
  std::deque<std::string> lines_;
  std::size_t backlog_bytes_ = 0;
  std::string carry_;  // the line still being written
  std::size_t dropped_ = 0;
  bool finished_ = false;
};

std::shared_ptr<SyslogSink> g_sink;
std::shared_ptr<ChildOutputRelay> g_relay;

// Starts the `logger` child on a pipe of its own, fed by the relay, and
// puts the relay's input on descriptors 1 and 2.
void start_logger_child_on_stdio() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe for logger");
  UniqueFd to_logger(fds[1]);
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
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start logger");
  // Nobody waits for the child; it ends with its input.
  if (::fcntl(to_logger.get(), F_SETFL, O_NONBLOCK) != 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe for logger");
  }
  UniqueFd from_writers(fds[0]);
  UniqueFd writers(fds[1]);
  g_relay = ChildOutputRelay::start(std::move(from_writers), std::move(to_logger));
  g_original_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (::dup2(writers.get(), 1) < 0 || ::dup2(writers.get(), 2) < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot duplicate the logger pipe");
  }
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
  g_sink = SyslogSink::make(syslog_socket);
  use_only(g_sink, kSyslogFormat);
  start_logger_child_on_stdio();
  // Kept for the rest of the run and never destroyed: the standard streams
  // flush them while the process exits.
  std::cout.rdbuf(new StreamToLoggerBuf(StreamToLogger(log::named("STDOUT"), spdlog::level::info)));
  std::cerr.rdbuf(new StreamToLoggerBuf(StreamToLogger(log::named("STDERR"), spdlog::level::err)));
}

void finish_logging(std::chrono::milliseconds drain) {
  if (!g_sink) return;
  const std::size_t lines = g_relay ? g_relay->finish() : 0;
  for (const std::string& text : g_sink->finish(Clock::now() + drain)) g_sink->report(text);
  if (lines > 0) g_sink->report(dropped_lines_text(lines));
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
