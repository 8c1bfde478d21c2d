// Text forms of errors for the log.
#pragma once

#include <exception>
#include <string>

namespace zembra {

// The message of the error held by `error`, or a fixed text for errors that
// are not std::exception.
std::string error_message(const std::exception_ptr& error);

// A trace of `error` for one log record: its kind and message, then, for
// errors raised with std::throw_with_nested, each cause it passed through.
std::string error_trace(const std::exception_ptr& error);

}  // namespace zembra
