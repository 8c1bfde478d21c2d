/*
 * Turns a held exception into text by rethrowing it and catching it by type. error_message() gives
 * the message alone, while error_trace() has append_trace() call itself for each nested cause,
 * adding to one string from the outermost error inwards.
 */
#include "core/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zembra {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void append_trace(std::string& out, const std::exception_ptr& error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out += depth == 0 ? "Traceback: " : "\n  caused by ";
    out += demangle(typeid(e).name());
    out += ": ";
    out += e.what();
    try {
      // Returns quietly when `e` carries no cause, which ends the recursion; otherwise it throws
      // the cause into the handler below.
      std::rethrow_if_nested(e);
    } catch (...) {
      append_trace(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    out += depth == 0 ? "Traceback: " : "\n  caused by ";
    // A thrown int, say, has no what(), so its type alone is named.
    const std::type_info* type = abi::__cxa_current_exception_type();
    out += type ? demangle(type->name()) : std::string("unknown error");
  }
}

}  // namespace

std::string error_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string error_trace(const std::exception_ptr& error) {
  std::string out;
  append_trace(out, error, 0);
  return out;
}

}  // namespace zembra
