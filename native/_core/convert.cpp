/*
 * Converts single Python objects into the core's values, and values back into Python, through the
 * C API, throwing instead of returning error codes. Every C call that can fail is checked, by
 * steal_or_raise or by an explicit PyErr_Occurred test, so a pending Python exception becomes a
 * C++ throw through raise_pending, while refuse builds type errors from the object's type name.
 * The sequence readers check the kind and length first and then convert item by item. The pose
 * helpers normalise quaternions against a 1e-18 bound that require_rotation reuses as its refusal
 * threshold, and the path readers refuse NUL bytes before a name goes any further.
 */
#include "_core/convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "_core/errors.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"

namespace _core {

using zorvane_base::cat;

namespace {

// C API calls return either a new reference or null with an exception pending; steal takes
// ownership, so the reference is released when the object goes.
nb::object steal_or_raise(PyObject* o) {
  if (!o) raise_pending();
  return nb::steal(o);
}

// NumPy booleans are recognised by their type's module and name strings, so the check never
// imports NumPy; both the names "bool_" and "bool" are accepted.
bool is_numpy_bool(PyObject* o) {
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  // The lookups cannot fail on a type object; an error would only mean "no".
  PyObject* module = PyObject_GetAttrString(type.ptr(), "__module__");
  PyObject* name = module ? PyObject_GetAttrString(type.ptr(), "__name__") : nullptr;
  bool yes = false;
  if (module && name && PyUnicode_Check(module) && PyUnicode_Check(name)) {
    yes = PyUnicode_CompareWithASCIIString(module, "numpy") == 0 &&
          (PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name, "bool") == 0);
  }
  Py_XDECREF(module);
  Py_XDECREF(name);
  // Clears whatever a failed attribute lookup left pending, so that a "no" answer never leaves an
  // exception set.
  if (!yes) PyErr_Clear();
  return yes;
}

std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) raise_pending();
  // The explicit size keeps any embedded NUL bytes in the copy; the path readers depend on this to
  // find and refuse them.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Py_ssize_t sequence_length(PyObject* o) {
  // PySequence_Check is false for a dict, so a dict is refused here as not a "Sequence".
  if (!PySequence_Check(o)) refuse(o, "Sequence");
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) raise_pending();
  return n;
}

nb::object item(PyObject* seq, Py_ssize_t i) { return steal_or_raise(PySequence_GetItem(seq, i)); }

nb::object dict_items(PyObject* dict) { return steal_or_raise(PyDict_Items(dict)); }

void refuse_str_as_list(PyObject* o) {
  if (PyUnicode_Check(o)) raise_type("can't read a 'str' as a list");
}

std::string type_name(PyObject* o) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
  // A missing or non-str __name__ falls back to "object" with the error cleared, so refuse can
  // always build its message.
  if (!name || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    return "object";
  }
  std::string out = utf8(name);
  Py_DECREF(name);
  return out;
}

void refuse(PyObject* o, std::string_view kind) {
  raise_type(cat("'", type_name(o), "' object cannot be converted to '", kind, "'"));
}

std::string to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) refuse(o, "str");
  return utf8(o);
}

std::string_view to_text_view(PyObject* o) {
  if (!PyUnicode_Check(o)) refuse(o, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) raise_pending();
  // The view points into the str's own UTF-8 buffer and holds no reference, so it is valid only as
  // long as the caller keeps o alive.
  return {data, static_cast<std::size_t>(size)};
}

double to_number(PyObject* o) {
  // PyFloat_AsDouble is float() without the parsing of strings: __float__,
  // then __index__, with Python's own messages on refusal.
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a legitimate value, so it counts as a failure only when an exception is pending.
  if (v == -1.0 && PyErr_Occurred()) raise_pending();
  return v;
}

std::int64_t to_whole(PyObject* o) {
  // PyNumber_Index refuses floats with a TypeError, and PyLong_AsLongLong raises OverflowError for
  // values outside 64 bits.
  nb::object index = steal_or_raise(PyNumber_Index(o));
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) raise_pending();
  return v;
}

std::uint64_t to_unsigned(PyObject* o) {
  nb::object index = steal_or_raise(PyNumber_Index(o));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // A negative value or one above 2**64 - 1 makes PyLong_AsUnsignedLongLong raise OverflowError
  // and return its all-ones sentinel.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
  return v;
}

bool is_negative_whole(PyObject* o) {
  nb::object index = steal_or_raise(PyNumber_Index(o));
  nb::object zero = steal_or_raise(PyLong_FromLong(0));
  // The comparison is done by Python, so any size of int works without overflow: -2**100 gives
  // true.
  const int below = PyObject_RichCompareBool(index.ptr(), zero.ptr(), Py_LT);
  if (below < 0) raise_pending();
  return below == 1;
}

std::uint32_t to_unsigned32(PyObject* o) {
  const std::uint64_t v = to_unsigned(o);
  // Example: 2**32 - 1 passes, while 2**32 raises OverflowError.
  if (v > std::numeric_limits<std::uint32_t>::max()) raise_overflow("Python int too large for C unsigned int");
  return static_cast<std::uint32_t>(v);
}

bool to_flag(PyObject* o) {
  // Identity checks against True and False, so the ints 0 and 1 are refused rather than read as
  // flags.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) {
    const int v = PyObject_IsTrue(o);
    if (v < 0) raise_pending();
    return v == 1;
  }
  // refuse never returns, so the function needs no return statement after it.
  refuse(o, "bool");
}

void to_numbers_fixed(PyObject* o, std::span<double> out) {
  const Py_ssize_t n = sequence_length(o);
  // Example: a two-item list read by to_three raises "expected a sequence of length 3 (got 2)".
  if (n != static_cast<Py_ssize_t>(out.size()))
    raise_value(cat("expected a sequence of length ", out.size(), " (got ", static_cast<long long>(n), ")"));
  // The temporary from item keeps its reference until the end of the full expression, so the raw
  // pointer stays valid while to_number reads it.
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = to_number(item(o, i).ptr());
}

std::array<double, 2> to_two(PyObject* o) {
  std::array<double, 2> v{};
  to_numbers_fixed(o, v);
  return v;
}

std::array<double, 3> to_three(PyObject* o) {
  std::array<double, 3> v{};
  to_numbers_fixed(o, v);
  return v;
}

std::array<double, 4> to_four(PyObject* o) {
  std::array<double, 4> v{};
  to_numbers_fixed(o, v);
  return v;
}

void expect_tuple(PyObject* o, Py_ssize_t n) {
  if (!PyTuple_Check(o)) refuse(o, "tuple");
  const Py_ssize_t got = PyTuple_Size(o);
  if (got != n)
    raise_value(cat("expected tuple of length ", static_cast<long long>(n), ", but got tuple of length ",
                    static_cast<long long>(got)));
}

void to_tuple_numbers(PyObject* o, std::span<double> out) {
  const auto n = static_cast<Py_ssize_t>(out.size());
  expect_tuple(o, n);
  // PyTuple_GetItem returns a borrowed reference; the kind and length are checked first, so every
  // index is in range.
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = to_number(PyTuple_GetItem(o, i));
}

std::array<double, 3> to_tuple3(PyObject* o) {
  std::array<double, 3> v{};
  to_tuple_numbers(o, v);
  return v;
}

std::vector<double> to_numbers(PyObject* o) {
  refuse_str_as_list(o);
  const Py_ssize_t n = sequence_length(o);
  std::vector<double> v;
  v.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) v.push_back(to_number(item(o, i).ptr()));
  return v;
}

std::vector<std::string> to_texts(PyObject* o) { return to_list(o, to_text); }

std::vector<std::pair<std::string, std::string>> to_text_map(PyObject* o) { return to_map(o, to_text); }

namespace {
// The system reads a file name up to its first NUL: a name holding one
// would open or write another file, so it is refused as Python's own
// open() refuses it.
std::string file_name(std::string name) {
  // Example: "a\0b" would reach the system as the name "a", so it is refused.
  if (name.find('\0') != std::string::npos) raise_value("embedded null byte");
  return name;
}
}  // namespace

std::string to_path(PyObject* o) {
  if (PyUnicode_Check(o)) return file_name(utf8(o));
  // Anything that is not a str goes through os.fspath; a bytes path then fails to_text's str
  // check.
  nb::object path = steal_or_raise(PyOS_FSPath(o));
  return file_name(to_text(path.ptr()));
}

std::string to_fs_path(PyObject* o) {
  nb::object path = PyUnicode_Check(o) ? nb::borrow(o) : steal_or_raise(PyOS_FSPath(o));
  if (!PyUnicode_Check(path.ptr())) refuse(path.ptr(), "str");
  // Encoding with the filesystem encoding and its error handler turns surrogate escapes back into
  // the original bytes.
  nb::object bytes = steal_or_raise(PyUnicode_EncodeFSDefault(path.ptr()));
  return file_name(
      std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
}

nb::object lossy_text_to_py(std::string_view s) { return text_to_py(zorvane_base::utf8_lossy(s)); }

nb::list lossy_text_list(std::span<const std::string> values) {
  nb::list out;
  for (const std::string& v : values) out.append(lossy_text_to_py(v));
  return out;
}

nb::list float_list(std::span<const double> values) {
  nb::list out;
  for (double v : values) out.append(nb::float_(v));
  return out;
}

nb::list text_list(std::span<const std::string> values) {
  nb::list out;
  for (const std::string& v : values) out.append(text_to_py(v));
  return out;
}

zorvane_base::Pose pose_from(const std::array<double, 3>& position,
                             const std::optional<std::array<double, 4>>& q) {
  std::array<double, 4> unit{0.0, 0.0, 0.0, 1.0};
  if (q) {
    const auto& [x, y, z, w] = *q;
    // Example: (0, 0, 2, 0) has s = 4 and length 2, so it becomes (0, 0, 1, 0).
    const double s = x * x + y * y + z * z + w * w;
    // `s > 1e-18` is false for NaN as well: a quaternion that cannot be
    // normalised means "no rotation", never an error.
    if (s > 1e-18) {
      const double len = std::sqrt(s);
      unit = {x / len, y / len, z / len, w / len};
    }
  }
  return zorvane_base::Pose::from_xyz_quat(position, unit);
}

zorvane_base::Pose pose_from(const std::optional<std::array<double, 3>>& position,
                             const std::optional<std::array<double, 4>>& q) {
  return pose_from(position.value_or(std::array<double, 3>{0.0, 0.0, 0.0}), q);
}

void require_finite(std::string_view name, std::span<const double> values) {
  if (std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) return;
  std::string shown;
  // The message lists every value of the group, finite ones included, not just the offending one.
  for (double v : values) shown += cat(shown.empty() ? "" : ", ", zorvane_base::fmt_num(v));
  raise_value(cat(name, " must be finite, got [", shown, "]"));
}

void require_rotation(std::string_view name, const std::array<double, 4>& q) {
  require_finite(name, q);
  // The bound below which pose_from falls back to the identity.
  if (!(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] > 1e-18)) raise_value(cat(name, " must be non-zero"));
}

zorvane_base::Pose finite_pose(std::string_view position_name, const std::optional<std::array<double, 3>>& position,
                               std::string_view quaternion_name,
                               const std::optional<std::array<double, 4>>& quaternion_xyzw) {
  // Only the parts that were given are checked; an absent position or quaternion takes its default
  // in pose_from.
  if (position) require_finite(position_name, *position);
  if (quaternion_xyzw) require_rotation(quaternion_name, *quaternion_xyzw);
  return pose_from(position, quaternion_xyzw);
}

nb::tuple pose_to_py(const zorvane_base::Pose& pose) {
  const auto p = pose.xyz();
  const auto q = pose.quat_xyzw();
  return nb::make_tuple(float_list(p), float_list(q));
}

nb::dict spec_of(nb::handle object, std::string_view message) {
  PyObject* method = PyObject_GetAttrString(object.ptr(), "_spec");
  if (!method) {
    // Only an AttributeError becomes the ValueError with message; any other failure of the lookup
    // propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    raise_value(std::string(message));
  }
  nb::object bound = nb::steal(method);
  nb::object result = steal_or_raise(PyObject_CallNoArgs(bound.ptr()));
  if (!PyDict_Check(result.ptr())) refuse(result.ptr(), "dict");
  // borrow adds a reference to the same dict that _spec() returned; no copy of it is made.
  return nb::borrow<nb::dict>(result);
}

std::vector<std::filesystem::path> to_search_paths(nb::handle o) {
  // A str is refused first, because Python would otherwise treat it as a sequence of one-character
  // paths.
  if (PyUnicode_Check(o.ptr())) raise_type("can't read a 'str' as a list");
  const Py_ssize_t n = PySequence_Check(o.ptr()) ? PySequence_Size(o.ptr()) : -1;
  if (n < 0) refuse(o.ptr(), "Sequence");
  std::vector<std::filesystem::path> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(o.ptr(), i));
    if (!item.is_valid()) raise_pending();
    // Each item is read as to_path reads it, so NUL bytes and non-str os.fspath results are
    // refused per item.
    out.emplace_back(to_path(item.ptr()));
  }
  return out;
}

}  // namespace _core
