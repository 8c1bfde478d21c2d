// SIGPIPE held off the calling thread for the object's lifetime, so that a
// write to a pipe whose reader has gone fails with EPIPE instead of ending
// the test binary. A SIGPIPE raised meanwhile is taken before the thread's
// mask is restored: nothing of it is left to the rest of the process, whose
// disposition of the signal is never changed.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace zembra::testing {

class NoSigpipe {
 public:
  NoSigpipe() {
    const sigset_t set = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~NoSigpipe() {
    const sigset_t set = only_sigpipe();
    const timespec now{0, 0};
    while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  static sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }
  sigset_t old_;
};

}  // namespace zembra::testing
