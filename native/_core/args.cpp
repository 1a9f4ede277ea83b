/*
 * Binds the arguments of a Python call to the parameter slots of a Callable's Signature, and
 * raises a TypeError worded like the interpreter's when the call does not fit. The tuple-and-dict
 * form is flattened into the vectorcall layout and handed to the same binder. The binder fills
 * positionals first, then keywords one by one, with surplus keywords going into a lazily made dict
 * held by the caller's `extra`. It then checks for surplus and missing arguments. Args reads the
 * bound slots by parameter name, and each accessor passes a slot through a converter. Asking for a
 * name the signature lacks, or reading an empty slot that has no default, throws InternalError
 * instead of raising a Python error.
 */
#include "_core/args.hpp"

#include <algorithm>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

using zorvane_base::cat;

namespace {

// The view points into the UTF-8 buffer that the str object caches, so it lives only as long as
// `str`. A failed encode raises the Python error that is already set.
std::string_view utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) raise_pending();
  return {data, static_cast<std::size_t>(size)};
}

std::string call_name(const Callable& c) { return cat(c.qualname, "()"); }

// 'a' / 'a' and 'b' / 'a', 'b', and 'c': the interpreter's list of missing
// names.
std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names are joined by " and ". With three or more, each later name gets ", " and the last
    // gets ", and ". For example, names a, b and c give 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += cat("'", names[i], "'");
  }
  return out;
}

// Produces, for example, "f() missing 2 required positional arguments: 'x' and 'y'".
[[noreturn]] void missing(const Callable& c, const std::vector<std::string_view>& names, std::string_view kind) {
  raise_type(cat(call_name(c), " missing ", names.size(), " required ", kind, " argument",
                 names.size() == 1 ? "" : "s", ": ", quoted_names(names)));
}

[[noreturn]] void too_many_positional(const Callable& c, std::size_t given, const Slots& slots) {
  const Signature& sig = c.signature;
  std::size_t keyword_only_given = 0;
  // Keywords are bound before this check runs, so the slots past the positionals already show
  // which keyword-only arguments arrived.
  for (std::size_t i = sig.positional; i < sig.count; ++i)
    if (slots[i]) ++keyword_only_given;
  std::string takes;
  bool plural = true;
  // With defaults the count is a range. For example, 3 positionals with 1 default give "from 2 to
  // 3", always plural. Without defaults, only an exact count of 1 is singular.
  if (sig.positional_defaults > 0) {
    takes = cat("from ", sig.positional - sig.positional_defaults, " to ", sig.positional);
  } else {
    takes = cat(sig.positional);
    plural = sig.positional != 1;
  }
  std::string keyword_part;
  // Produces, for example, "f() takes 2 positional arguments but 3 positional arguments (and 1
  // keyword-only argument) were given".
  if (keyword_only_given > 0)
    keyword_part = cat(" positional argument", given != 1 ? "s" : "", " (and ", keyword_only_given,
                       " keyword-only argument", keyword_only_given != 1 ? "s" : "", ")");
  raise_type(cat(call_name(c), " takes ", takes, " positional argument", plural ? "s" : "", " but ", given,
                 keyword_part, given == 1 && keyword_only_given == 0 ? " was" : " were", " given"));
}

}  // namespace

// The checks run in the interpreter's order: keywords one by one (unknown,
// then already bound), then surplus positionals, then missing positional,
// then missing keyword-only parameters.
void bind_arguments(const Callable& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Slots& slots, nb::object* extra) {
  const Signature& sig = c.signature;
  // Every slot starts null, so later checks can tell unbound parameters from bound ones.
  slots.fill(nullptr);
  const std::size_t given = static_cast<std::size_t>(nargs);
  // Surplus positionals are left out here and reported only after the keyword checks, which keeps
  // the interpreter's order.
  const std::size_t copied = std::min(given, sig.positional);
  for (std::size_t i = 0; i < copied; ++i) slots[i] = args[i];

  // In the vectorcall layout the keyword values follow the nargs positionals, so the value for
  // name k is args[nargs + k].
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (!key || !PyUnicode_Check(key)) raise_type(cat(call_name(c), " keywords must be strings"));
    const std::string_view name = utf8_view(key);
    std::size_t i = sig.index_of(name);
    // A keyword spelled like the `**` parameter itself is treated as unknown, so it lands in the
    // extra dict.
    if (i < sig.count && sig.params[i].var_keyword) i = sig.count;  // `**name` takes only the others
    if (i == sig.count && sig.var_keyword) {
      if (!extra) throw zorvane_base::InternalError(cat(c.qualname, ": no holder for the extra keywords"));
      // The dict is made on the first surplus keyword only. `extra` owns it, and the last slot,
      // which holds the `**` parameter, borrows its pointer.
      if (!extra->is_valid()) {
        *extra = nb::steal(PyDict_New());
        if (!extra->is_valid()) raise_pending();
        slots[sig.count - 1] = extra->ptr();
      }
      if (PyDict_SetItem(extra->ptr(), key, args[nargs + k]) != 0) raise_pending();
      continue;
    }
    if (i == sig.count) raise_type(cat(call_name(c), " got an unexpected keyword argument '", name, "'"));
    // This catches a keyword that names a parameter already filled, either by a positional or by
    // an earlier keyword.
    if (slots[i]) raise_type(cat(call_name(c), " got multiple values for argument '", name, "'"));
    slots[i] = args[nargs + k];
  }

  if (given > sig.positional) too_many_positional(c, given, slots);

  std::vector<std::string_view> absent;
  // Only the leading positionals, the ones without defaults, can be missing. `absent` is empty
  // again when the keyword-only pass reuses it, because `missing` never returns.
  for (std::size_t i = 0; i < sig.positional - sig.positional_defaults; ++i)
    if (!slots[i]) absent.push_back(sig.params[i].name);
  if (!absent.empty()) missing(c, absent, "positional");

  for (std::size_t i = sig.positional; i < sig.count; ++i)
    if (!slots[i] && !sig.params[i].has_default) absent.push_back(sig.params[i].name);
  if (!absent.empty()) missing(c, absent, "keyword-only");
}

void bind_arguments(const Callable& c, PyObject* args, PyObject* kwargs, Slots& slots, nb::object* extra) {
  // A null `args` or `kwargs` counts as empty. The values in `flat` are borrowed from the tuple
  // and the dict.
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  const Py_ssize_t nkw = kwargs ? PyDict_Size(kwargs) : 0;
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
  nb::object names;
  if (nkw > 0) {
    names = nb::steal(PyTuple_New(nkw));
    if (!names.is_valid()) raise_pending();
    Py_ssize_t pos = 0, k = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next yields borrowed keys, so each key gets a new reference for the tuple to take
      // over.
      Py_INCREF(key);
      PyTuple_SetItem(names.ptr(), k++, key);  // steals the new reference
      flat.push_back(value);
    }
  }
  // With no keywords a null name tuple is passed, so the binder reads a keyword count of 0.
  bind_arguments(c, flat.data(), nargs, nkw > 0 ? names.ptr() : nullptr, slots, extra);
}

// ---------------------------------------------------------------------------
// Args

std::size_t Args::slot(std::string_view name) const {
  // index_of returns count for an unknown name. Here that becomes an InternalError, not a Python
  // TypeError.
  const std::size_t i = callable_.signature.index_of(name);
  if (i == callable_.signature.count)
    throw zorvane_base::InternalError(cat(callable_.qualname, " has no parameter `", name, "`"));
  return i;
}

PyObject* Args::present(std::size_t i) const {
  // Used for parameters read as required. A null slot means the call left the argument out and the
  // binding declared no default.
  if (!slots_[i])
    throw zorvane_base::InternalError(cat(callable_.qualname, ": parameter `", callable_.signature.params[i].name,
                                          "` was omitted and the code gives no default"));
  return slots_[i];
}

PyObject* Args::get(std::string_view name) const { return slots_[slot(name)]; }

bool Args::given(std::string_view name) const {
  // An explicit None counts the same as leaving the argument out.
  PyObject* o = get(name);
  return o && o != Py_None;
}

nb::handle Args::object(std::string_view name) const { return present(slot(name)); }

void Args::argument_failed(std::string_view name) const {
  // Runs while a converter's exception is being handled and turns that exception back into a
  // pending Python error.
  set_python_error();  // the exception being handled, now pending in Python
  nb::python_error error;
  // Only a plain TypeError names the argument; ValueError (a wrong
  // length), OverflowError and the rest pass unchanged.
  if (!error.type().is(PyExc_TypeError)) throw error;
  // The original message is kept and the original error restored. The new TypeError, prefixed with
  // "argument 'name': ", is then raised from it.
  const std::string message(utf8_view(nb::str(error.value()).ptr()));
  error.restore();
  raise_from_pending(PyExc_TypeError, cat("argument '", name, "': ", message));
}

template <class T, class F>
T Args::required(std::string_view name, F conv) const {
  return guarded(name, present(slot(name)), conv);
}

template <class T, class F>
T Args::defaulted(std::string_view name, const T& fallback, F conv) const {
  // A None that was passed on purpose still goes to the converter here. Only an empty slot takes
  // the fallback.
  PyObject* o = slots_[slot(name)];
  return o ? guarded(name, o, conv) : fallback;
}

template <class T, class F>
std::optional<T> Args::optional(std::string_view name, F conv) const {
  PyObject* o = slots_[slot(name)];
  // Unlike defaulted, this treats None as absent.
  if (!o || o == Py_None) return std::nullopt;
  return guarded(name, o, conv);
}

void* Args::instance_at(std::string_view name, nb::handle type, bool optional) const {
  if (!type.is_valid()) throw zorvane_base::InternalError(cat(callable_.qualname, ": class of `", name, "` is not registered"));
  const std::size_t i = slot(name);
  // An optional instance may be absent or None, and both give nullptr. A required one must be
  // bound.
  PyObject* o = optional ? slots_[i] : present(i);
  if (optional && (!o || o == Py_None)) return nullptr;
  return guarded(name, o, [&](PyObject* obj) {
    // The object must be of the registered class or a subclass, and its instance must be ready.
    // Otherwise the refusal names the class by its __name__.
    if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type.ptr())) || !nb::inst_ready(obj)) {
      nb::object kind = nb::steal(PyObject_GetAttrString(type.ptr(), "__name__"));
      if (!kind.is_valid()) raise_pending();
      refuse(obj, to_text(kind.ptr()));
    }
    return nb::inst_ptr<void>(obj);
  });
}

std::string Args::text(std::string_view n) const { return required<std::string>(n, to_text); }
std::string Args::text(std::string_view n, std::string_view f) const {
  return defaulted<std::string>(n, std::string(f), to_text);
}
std::optional<std::string> Args::opt_text(std::string_view n) const { return optional<std::string>(n, to_text); }
std::string_view Args::text_view(std::string_view n) const { return required<std::string_view>(n, to_text_view); }
std::string Args::record_name(std::string_view n, std::string_view what) const {
  std::string name = text(n);
  // A given but empty string is refused with a ValueError naming `what`.
  if (name.empty()) raise_value(zorvane_base::cat(what, " needs a name"));
  return name;
}

double Args::number(std::string_view n) const { return required<double>(n, to_number); }
double Args::number(std::string_view n, double f) const { return defaulted<double>(n, f, to_number); }
std::optional<double> Args::opt_number(std::string_view n) const { return optional<double>(n, to_number); }

std::int64_t Args::whole(std::string_view n) const { return required<std::int64_t>(n, to_whole); }
std::int64_t Args::whole(std::string_view n, std::int64_t f) const { return defaulted<std::int64_t>(n, f, to_whole); }
std::optional<std::int64_t> Args::opt_whole(std::string_view n) const { return optional<std::int64_t>(n, to_whole); }

std::uint64_t Args::unsigned_whole(std::string_view n) const { return required<std::uint64_t>(n, to_unsigned); }
std::uint64_t Args::unsigned_whole(std::string_view n, std::uint64_t f) const {
  return defaulted<std::uint64_t>(n, f, to_unsigned);
}
std::optional<std::uint64_t> Args::opt_unsigned_whole(std::string_view n) const {
  return optional<std::uint64_t>(n, to_unsigned);
}

std::uint32_t Args::unsigned32(std::string_view n) const { return required<std::uint32_t>(n, to_unsigned32); }
std::uint32_t Args::unsigned32(std::string_view n, std::uint32_t f) const {
  return defaulted<std::uint32_t>(n, f, to_unsigned32);
}
std::optional<std::uint32_t> Args::opt_unsigned32(std::string_view n) const {
  return optional<std::uint32_t>(n, to_unsigned32);
}

namespace {
template <class T, T (*Convert)(PyObject*)>
T count_of(std::string_view name, PyObject* o) {
  // The sign is checked before converting, so a negative value gets a ValueError that names the
  // parameter rather than the converter's own error.
  if (is_negative_whole(o)) {
    nb::object shown = nb::steal(PyObject_Str(o));
    if (!shown.is_valid()) raise_pending();
    raise_value(cat(name, " must be a non-negative whole number, got ", to_text(shown.ptr())));
  }
  return Convert(o);
}
}  // namespace

std::uint64_t Args::count(std::string_view n, std::uint64_t f) const {
  // Same as unsigned_whole with a fallback, except that negatives are refused through count_of.
  return defaulted<std::uint64_t>(n, f, [&](PyObject* o) { return count_of<std::uint64_t, to_unsigned>(n, o); });
}
std::optional<std::uint64_t> Args::opt_count(std::string_view n) const {
  return optional<std::uint64_t>(n, [&](PyObject* o) { return count_of<std::uint64_t, to_unsigned>(n, o); });
}
std::uint32_t Args::count32(std::string_view n, std::uint32_t f) const {
  return defaulted<std::uint32_t>(n, f, [&](PyObject* o) { return count_of<std::uint32_t, to_unsigned32>(n, o); });
}
std::optional<std::uint32_t> Args::opt_count32(std::string_view n) const {
  return optional<std::uint32_t>(n, [&](PyObject* o) { return count_of<std::uint32_t, to_unsigned32>(n, o); });
}

bool Args::flag(std::string_view n) const { return required<bool>(n, to_flag); }
bool Args::flag(std::string_view n, bool f) const { return defaulted<bool>(n, f, to_flag); }
std::optional<bool> Args::opt_flag(std::string_view n) const { return optional<bool>(n, to_flag); }

using Three = std::array<double, 3>;
using Four = std::array<double, 4>;

Three Args::three(std::string_view n) const { return required<Three>(n, to_three); }
Three Args::three(std::string_view n, const Three& f) const { return defaulted<Three>(n, f, to_three); }
std::optional<Three> Args::opt_three(std::string_view n) const { return optional<Three>(n, to_three); }
Four Args::four(std::string_view n) const { return required<Four>(n, to_four); }
Four Args::four(std::string_view n, const Four& f) const { return defaulted<Four>(n, f, to_four); }
std::optional<Four> Args::opt_four(std::string_view n) const { return optional<Four>(n, to_four); }

Three Args::tuple3(std::string_view n) const { return required<Three>(n, to_tuple3); }
Three Args::tuple3(std::string_view n, const Three& f) const { return defaulted<Three>(n, f, to_tuple3); }
std::optional<Three> Args::opt_tuple3(std::string_view n) const { return optional<Three>(n, to_tuple3); }

std::vector<double> Args::numbers(std::string_view n) const { return required<std::vector<double>>(n, to_numbers); }
std::optional<std::vector<double>> Args::opt_numbers(std::string_view n) const {
  return optional<std::vector<double>>(n, to_numbers);
}
std::vector<std::string> Args::texts(std::string_view n) const {
  return required<std::vector<std::string>>(n, to_texts);
}
std::optional<std::vector<std::string>> Args::opt_texts(std::string_view n) const {
  return optional<std::vector<std::string>>(n, to_texts);
}

using TextMap = std::vector<std::pair<std::string, std::string>>;
TextMap Args::text_map(std::string_view n) const { return required<TextMap>(n, to_text_map); }
std::optional<TextMap> Args::opt_text_map(std::string_view n) const { return optional<TextMap>(n, to_text_map); }

std::string Args::path(std::string_view n) const { return required<std::string>(n, to_path); }
std::string Args::fs_path(std::string_view n) const { return required<std::string>(n, to_fs_path); }
std::optional<std::string> Args::opt_path(std::string_view n) const { return optional<std::string>(n, to_path); }

}  // namespace _core
