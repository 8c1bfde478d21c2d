#include "controller/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "cloud/http_client.h"
#include "core/log.h"
#include "core/stop.h"

namespace zembra::controller {
namespace {

std::atomic<int> g_last_signal = 0;

}  // namespace

void install_signal_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      throw std::system_error(rc, std::generic_category(), "cannot block SIGINT and SIGTERM");
    }
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) {
          g_last_signal = sig;
          stop::request();
        }
      }
    }).detach();
    // A held exchange of the main thread (the enrolment, a report of the
    // scan chain) must not keep the program from stopping.
    http_client::interrupt_on_stop_request([] {
      raise_if_stop_requested();
      throw stop::StopRequest{};
    });
  });
}

void signal_handler(int signal) {
  (void)signal;
  ZLOG_INFO("Start to stopping zembra");
  throw stop::StopRequest{};
}

void raise_if_stop_requested() {
  if (stop::requested()) signal_handler(g_last_signal);
}

void sleep_or_stop(std::chrono::milliseconds duration) {
  stop::sleep_for(duration);
  raise_if_stop_requested();
}

}  // namespace zembra::controller
