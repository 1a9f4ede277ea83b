/*
 * Turns a parsed JSON value into new Python objects by recursing over its kind. Arrays become
 * lists built element by element. Objects become dicts whose keys are inserted in ascending byte
 * order. Strings and keys both go through text_to_py.
 */
#include "_core/json_py.hpp"

#include <algorithm>
#include <vector>

#include "_core/convert.hpp"

namespace _core {

namespace nb = nanobind;
using zorvane_base::json::Value;

nb::object json_to_py(const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::Null:
      return nb::none();
    case K::Bool:
      return nb::bool_(value.as_bool());
    case K::UInt:
      // The unsigned kind uses PyLong_FromUnsignedLongLong so that a value above 2^63 keeps its
      // magnitude; steal adopts the new reference without adding one.
      return nb::steal(PyLong_FromUnsignedLongLong(value.as_uint()));
    case K::Int:
      return nb::steal(PyLong_FromLongLong(value.as_int()));
    case K::Float:
      return nb::float_(value.as_float());
    case K::String:
      return text_to_py(value.as_string());
    case K::Array: {
      nb::list out;
      for (const Value& v : value.as_array()) out.append(json_to_py(v));
      return out;
    }
    case K::Object: {
      // Byte order of the keys, whatever order the text wrote them in.
      std::vector<const zorvane_base::json::Member*> members;
      for (const auto& m : value.as_object()) members.push_back(&m);
      // Sorting is stable, so duplicate keys keep their text order and the later assignment below
      // overwrites the earlier: the last duplicate wins.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key < b->key; });
      nb::dict out;
      for (const auto* m : members) out[text_to_py(m->key)] = json_to_py(m->value);
      return out;
    }
  }
  // Reached only for a kind value outside the listed cases.
  return nb::none();
}

}  // namespace _core
