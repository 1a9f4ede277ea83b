#pragma once
// The error convention of the core: caller mistakes and bad input are values
// (`Result<T, E>` = std::expected), a state that means the core itself is
// broken throws InternalError, which the Python boundary turns into
// RuntimeError. Nothing in the core aborts the interpreter.

#include <expected>
#include <stdexcept>
#include <string>

namespace zorvane_base {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace zorvane_base
