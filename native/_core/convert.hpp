#pragma once
// Conversions of single Python values into the core's types and back.
//
// Each `to_*` reads one object or throws: TypeError (a `PyRaise` or the
// interpreter's own, as `nb::python_error`) for a value of the wrong type,
// ValueError for a fixed-length sequence of the wrong length, OverflowError
// for a whole number out of range. They know nothing of parameter names:
// `Args` (args.hpp) wraps a TypeError into "argument '{}': {}".

#include <array>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_base/pose.hpp"

namespace _core {

namespace nb = nanobind;

// `type(o).__name__`.
std::string type_name(PyObject* o);
// TypeError "'{}' object cannot be converted to '{}'" with the type name of
// `o` and the expected kind ("str", "dict", "Sequence", "bool", "tuple", or
// a class name).
[[noreturn]] void refuse(PyObject* o, std::string_view kind);

// A `str`.
std::string to_text(PyObject* o);
// A `str`'s UTF-8 text in place, valid while `o` lives: no copy of a large
// text taken only to be read (an ASCII string's own buffer is its UTF-8).
std::string_view to_text_view(PyObject* o);
// Whatever Python's float conversion accepts, strings aside: float, int,
// NumPy scalars, objects with __float__ or __index__.
double to_number(PyObject* o);
// An int or an object with __index__; a float is a TypeError.
std::int64_t to_whole(PyObject* o);
// The same, unsigned: a negative value or one too large is an OverflowError.
std::uint64_t to_unsigned(PyObject* o);
std::uint32_t to_unsigned32(PyObject* o);
// True for an int (or __index__ object) below zero; a TypeError for others.
bool is_negative_whole(PyObject* o);
// True or False, NumPy booleans too; 0 and 1 are refused.
bool to_flag(PyObject* o);
// Any sequence of exactly `out.size()` numbers; the wrong length is a
// ValueError "expected a sequence of length {} (got {})".
void to_numbers_fixed(PyObject* o, std::span<double> out);
std::array<double, 2> to_two(PyObject* o);
std::array<double, 3> to_three(PyObject* o);
std::array<double, 4> to_four(PyObject* o);
// A `tuple` (not a list) of exactly `out.size()` numbers; the wrong length is
// a ValueError "expected tuple of length {}, but got tuple of length {}".
void to_tuple_numbers(PyObject* o, std::span<double> out);
std::array<double, 3> to_tuple3(PyObject* o);
// Any sequence of numbers, any length; a `str` is refused.
std::vector<double> to_numbers(PyObject* o);
// Any sequence of `str`; a `str` itself is refused.
std::vector<std::string> to_texts(PyObject* o);
// A `dict` of `str` to `str`, in the dict's order.
std::vector<std::pair<std::string, std::string>> to_text_map(PyObject* o);
// A `str` or an os.PathLike object whose path is a `str`; the text as given
// (ValueError "embedded null byte" when it holds a NUL).
std::string to_path(PyObject* o);
// The same, as the bytes of the file name: a name that is not UTF-8 (a
// `str` holding surrogate escapes, as Python hands such names over) is
// encoded back the way `os.fsencode` does.
std::string to_fs_path(PyObject* o);
// Text to Python with byte sequences that are not UTF-8 replaced.
nb::object lossy_text_to_py(std::string_view s);
nb::list lossy_text_list(std::span<const std::string> values);

// The sequence check Python's own C code uses (a dict is not a sequence):
// the length, or TypeError naming "Sequence".
Py_ssize_t sequence_length(PyObject* o);
// Item i of a sequence (a new reference).
nb::object item(PyObject* seq, Py_ssize_t i);
// TypeError "can't read a 'str' as a list" for a `str`.
void refuse_str_as_list(PyObject* o);
// A `tuple` (not a list) of exactly `n` items; the wrong length is a
// ValueError "expected tuple of length {}, but got tuple of length {}".
void expect_tuple(PyObject* o, Py_ssize_t n);
// The (key, value) tuples of a dict, as a new list.
nb::object dict_items(PyObject* dict);

// Any sequence but a `str`, each item read by `convert_item(PyObject*)`.
template <class F>
auto to_list(PyObject* o, F&& convert_item) -> std::vector<decltype(convert_item(o))> {
  refuse_str_as_list(o);
  const Py_ssize_t n = sequence_length(o);
  std::vector<decltype(convert_item(o))> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert_item(item(o, i).ptr()));
  return out;
}

// A `dict` with `str` keys, in the dict's order, each value read by
// `convert_value(PyObject*)`.
template <class F>
auto to_map(PyObject* o, F&& convert_value) -> std::vector<std::pair<std::string, decltype(convert_value(o))>> {
  if (!PyDict_Check(o)) refuse(o, "dict");
  // A snapshot of the items: a value's __float__ or __index__ may change
  // the dict while it is read.
  const nb::object items = dict_items(o);
  const Py_ssize_t n = PyList_Size(items.ptr());
  std::vector<std::pair<std::string, decltype(convert_value(o))>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.ptr(), i);
    std::string key = to_text(PyTuple_GetItem(pair, 0));
    out.emplace_back(std::move(key), convert_value(PyTuple_GetItem(pair, 1)));
  }
  return out;
}

// Values handed back to Python.
inline nb::object text_to_py(std::string_view s) { return nb::str(s.data(), s.size()); }
nb::list float_list(std::span<const double> values);
nb::list text_list(std::span<const std::string> values);

// The pose rule: the position as given; no quaternion means the identity;
// otherwise the quaternion (x, y, z, w) divided by its length, or the
// identity when the sum of its squares is not above 1e-18 (NaN included).
// Never an error.
zorvane_base::Pose pose_from(const std::array<double, 3>& position,
                             const std::optional<std::array<double, 4>>& quaternion_xyzw);
// The position may be absent too: the origin.
zorvane_base::Pose pose_from(const std::optional<std::array<double, 3>>& position,
                             const std::optional<std::array<double, 4>>& quaternion_xyzw);
// The numbers of a position, quaternion or joint vector the scene will
// store: NaN or an infinity there would be kept and answer nonsense later (a
// box at y = inf "collides"), so it is refused before anything changes with
// ValueError "{name} must be finite, got [x, y, z]", naming the argument.
void require_finite(std::string_view name, std::span<const double> values);
// A rotation the caller states: finite (as require_finite) and not the
// zero quaternion, which names no rotation at all and would otherwise read
// as the identity (an IK target "met" at any orientation). ValueError
// "{name} must be non-zero".
void require_rotation(std::string_view name, const std::array<double, 4>& quaternion_xyzw);
// pose_from over a position that passes require_finite and a quaternion
// that passes require_rotation, under their argument names.
zorvane_base::Pose finite_pose(std::string_view position_name, const std::optional<std::array<double, 3>>& position,
                               std::string_view quaternion_name,
                               const std::optional<std::array<double, 4>>& quaternion_xyzw);
// A pose as Python sees it: ([x, y, z], [qx, qy, qz, qw]).
nb::tuple pose_to_py(const zorvane_base::Pose& pose);

// Reads a declaration object of the package's Python layer: calls its
// `_spec()` without arguments and returns the dict. No `_spec` attribute:
// ValueError with `message`; other errors of `_spec()` pass unchanged; a
// result that is not a dict: TypeError "'{}' object cannot be converted to
// 'dict'".
nb::dict spec_of(nb::handle object, std::string_view message);

// A list of directories for an importer's asset search: any sequence of
// paths, a plain `str` refused with TypeError (it is no list of paths).
std::vector<std::filesystem::path> to_search_paths(nb::handle o);

}  // namespace _core
