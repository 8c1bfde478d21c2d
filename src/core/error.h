// Text forms of errors for the log.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace zembra {

// A listening socket could not be bound or listened on. The controller
// retries the binding of its two local servers on this error alone.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message of the error held by `error`, or a fixed text for errors that
// are not std::exception.
std::string error_message(const std::exception_ptr& error);

// A trace of `error` for one log record: its kind and message, then, for
// errors raised with std::throw_with_nested, each cause it passed through.
std::string error_trace(const std::exception_ptr& error);

}  // namespace zembra
