#pragma once
// The module's own argument binder: Python arguments bound to the
// parameters of a text signature, then converted one by one.
//
// `bind_arguments` follows the interpreter's rules and wording for a plain
// Python function with the same signature, the qualified name first
// ("Scene.add_robot() got an unexpected keyword argument 'nme'"). `Args`
// then converts each bound value on request; a conversion refused with
// TypeError is re-raised as TypeError "argument '{}': {}" naming the
// parameter, the original error as its cause. Convert the parameters in
// signature order, all before acting, so the first bad argument is the one
// reported and nothing has changed when it is.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "_core/signature.hpp"

namespace _core {

namespace nb = nanobind;

// One borrowed object per parameter, nullptr where the caller gave none.
using Slots = std::array<PyObject*, Signature::kMaxParams>;

// Binds vectorcall-style arguments: `nargs` positional objects in `args`,
// followed by one value per name in the tuple `kwnames` (may be null).
// Throws TypeError with the interpreter's binding messages. A `**name`
// parameter receives a dict of the keywords no other parameter takes, in
// call order, owned by `extra` (its slot stays empty when there are none).
void bind_arguments(const Callable& callable, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Slots& slots, nb::object* extra = nullptr);
// The same for a tuple of positional arguments and a dict of keywords (may
// be null), as the interpreter hands them to `__init__`.
void bind_arguments(const Callable& callable, PyObject* args, PyObject* kwargs, Slots& slots,
                    nb::object* extra = nullptr);

class Args {
 public:
  Args(const Callable& callable, const Slots& slots) : callable_(callable), slots_(slots) {}
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  const Callable& callable() const { return callable_; }

  // The object bound to `name`, or nullptr when the caller omitted it.
  PyObject* get(std::string_view name) const;
  // Given and not None.
  bool given(std::string_view name) const;
  // The bound object of a parameter without default, unconverted.
  nb::handle object(std::string_view name) const;

  // Each kind in three forms: required (the parameter has no default), with
  // the fallback used when the argument is omitted, and optional (omitted or
  // None: no value).
  std::string text(std::string_view name) const;
  std::string text(std::string_view name, std::string_view fallback) const;
  std::optional<std::string> opt_text(std::string_view name) const;
  // A required text read in place (see `to_text_view`), for texts that may
  // be large and are only read during the call.
  std::string_view text_view(std::string_view name) const;
  // A required text that names a record (a signal, a device, ...): the
  // empty text is refused with "{what} needs a name", as nothing could
  // look the record up again.
  std::string record_name(std::string_view name, std::string_view what) const;

  double number(std::string_view name) const;
  double number(std::string_view name, double fallback) const;
  std::optional<double> opt_number(std::string_view name) const;

  std::int64_t whole(std::string_view name) const;
  std::int64_t whole(std::string_view name, std::int64_t fallback) const;
  std::optional<std::int64_t> opt_whole(std::string_view name) const;

  std::uint64_t unsigned_whole(std::string_view name) const;
  std::uint64_t unsigned_whole(std::string_view name, std::uint64_t fallback) const;
  std::optional<std::uint64_t> opt_unsigned_whole(std::string_view name) const;

  std::uint32_t unsigned32(std::string_view name) const;
  std::uint32_t unsigned32(std::string_view name, std::uint32_t fallback) const;
  std::optional<std::uint32_t> opt_unsigned32(std::string_view name) const;

  // A count (iterations, attempts): an unsigned whole number whose negative
  // value is refused with ValueError "{name} must be a non-negative whole
  // number, got {}" rather than the conversion's OverflowError, which names
  // neither the argument nor the rule.
  std::uint64_t count(std::string_view name, std::uint64_t fallback) const;
  std::optional<std::uint64_t> opt_count(std::string_view name) const;
  std::uint32_t count32(std::string_view name, std::uint32_t fallback) const;
  std::optional<std::uint32_t> opt_count32(std::string_view name) const;

  bool flag(std::string_view name) const;
  bool flag(std::string_view name, bool fallback) const;
  std::optional<bool> opt_flag(std::string_view name) const;

  // Any sequence of exactly three (four) numbers.
  std::array<double, 3> three(std::string_view name) const;
  std::array<double, 3> three(std::string_view name, const std::array<double, 3>& fallback) const;
  std::optional<std::array<double, 3>> opt_three(std::string_view name) const;
  std::array<double, 4> four(std::string_view name) const;
  std::array<double, 4> four(std::string_view name, const std::array<double, 4>& fallback) const;
  std::optional<std::array<double, 4>> opt_four(std::string_view name) const;

  // A `tuple` of exactly three numbers (a list is refused).
  std::array<double, 3> tuple3(std::string_view name) const;
  std::array<double, 3> tuple3(std::string_view name, const std::array<double, 3>& fallback) const;
  std::optional<std::array<double, 3>> opt_tuple3(std::string_view name) const;

  std::vector<double> numbers(std::string_view name) const;
  std::optional<std::vector<double>> opt_numbers(std::string_view name) const;
  std::vector<std::string> texts(std::string_view name) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> text_map(std::string_view name) const;
  std::optional<std::vector<std::pair<std::string, std::string>>> opt_text_map(std::string_view name) const;

  // A `str` or os.PathLike; the path text as given.
  std::string path(std::string_view name) const;
  std::optional<std::string> opt_path(std::string_view name) const;
  // The same as the file name's bytes (convert.hpp `to_fs_path`).
  std::string fs_path(std::string_view name) const;

  // An instance of a class registered with `ClassDef` (registry.hpp);
  // another object is refused as "'{}' object cannot be converted to
  // '{class}'".
  template <class T>
  T& instance(std::string_view name) const {
    return *static_cast<T*>(instance_at(name, nb::type<T>(), false));
  }
  template <class T>
  T* opt_instance(std::string_view name) const {
    return static_cast<T*>(instance_at(name, nb::type<T>(), true));
  }

  // Runs `convert` on the bound object of `name`, re-raising its TypeError
  // as "argument '{}': {}". For kinds not covered above; the object is
  // present (check `get` or `given` first for optional parameters).
  template <class F>
  auto convert(std::string_view name, F&& convert_one) const -> decltype(convert_one(nb::handle())) {
    return guarded(name, present(slot(name)), [&](PyObject* o) { return convert_one(nb::handle(o)); });
  }

 private:
  std::size_t slot(std::string_view name) const;
  PyObject* present(std::size_t i) const;  // the bound object; absent is a fault of the code
  void* instance_at(std::string_view name, nb::handle type, bool optional) const;
  [[noreturn]] void argument_failed(std::string_view name) const;

  // `conv(o)`, its TypeError re-raised as "argument '{}': {}".
  template <class F>
  auto guarded(std::string_view name, PyObject* o, F&& conv) const -> decltype(conv(o)) {
    try {
      return conv(o);
    } catch (...) {
      argument_failed(name);
    }
  }

  template <class T, class F>
  T required(std::string_view name, F conv) const;
  template <class T, class F>
  T defaulted(std::string_view name, const T& fallback, F conv) const;
  template <class T, class F>
  std::optional<T> optional(std::string_view name, F conv) const;

  const Callable& callable_;
  const Slots& slots_;
};

}  // namespace _core
