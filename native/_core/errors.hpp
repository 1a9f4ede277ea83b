#pragma once
// How the module's failures become Python exceptions, in one place.
//
// Code under the boundary reports by throwing:
//   - `raise_value`, `raise_type`, `raise_overflow`, `raise_io` for the
//     exception kinds the module raises (ValueError, TypeError,
//     OverflowError, IOError), with their exact text;
//   - `nb::python_error` when a Python C-API call failed (the pending error
//     is carried as it is);
//   - `zorvane_base::InternalError` when the core itself is broken.
// Every entry point from Python catches and calls `set_python_error()`,
// which picks the Python exception. Domain errors (error values of the core
// with a `message()`) go through `raise_domain`: ValueError with that text.

#include <exception>
#include <expected>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

namespace _core {

// An exception to be raised in Python as `type` with `text`.
class PyRaise : public std::exception {
 public:
  PyRaise(PyObject* type, std::string text) : type_(type), text_(std::move(text)) {}
  PyObject* type() const { return type_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  PyObject* type_;  // one of the interpreter's own exception classes
  std::string text_;
};

[[noreturn]] void raise_value(std::string text);
[[noreturn]] void raise_type(std::string text);
[[noreturn]] void raise_overflow(std::string text);
// A file that cannot be read or written, or a failed bind: OSError (IOError).
[[noreturn]] void raise_io(std::string text);

// Throws the pending Python error as `nb::python_error`.
[[noreturn]] void raise_pending();

// Runs the interpreter's signal handlers and throws what they raise (Ctrl-C
// becomes KeyboardInterrupt), taking the interpreter lock for the check.
// Armed with `zorvane_base::InterruptScope` around long native work on the
// caller's thread, whether or not that work released the lock.
void raise_if_interrupted();

// An error value of the core (anything with `message()`): ValueError with
// exactly its text.
template <class E>
[[noreturn]] void raise_domain(const E& error) {
  raise_value(std::string(error.message()));
}

// A refusal that comes already worded (the session's planning answers).
[[noreturn]] inline void raise_domain(const std::string& text) { raise_value(text); }

// The value of a `Result`, or its error raised as ValueError.
template <class T, class E>
T ok_or_raise(std::expected<T, E>&& result) {
  if (!result) raise_domain(result.error());
  return std::move(*result);
}
template <class E>
void ok_or_raise(std::expected<void, E>&& result) {
  if (!result) raise_domain(result.error());
}

// Sets the Python error for the exception being handled; call only from a
// catch block. Never throws.
void set_python_error() noexcept;

// Raises `type` with `text`, the pending Python error becoming its cause
// (`raise ... from ...`). Throws `nb::python_error`.
[[noreturn]] void raise_from_pending(PyObject* type, const std::string& text);

}  // namespace _core
