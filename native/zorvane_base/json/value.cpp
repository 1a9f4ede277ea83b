/*
 * Implements number conversion, key lookup, member edits, equality and the two recursive key
 * normalizations of Value; set and erase reach the members through as_object, so calling them on a
 * non-object throws std::bad_variant_access.
 */
#include "zorvane_base/json/value.hpp"

#include <algorithm>

namespace zorvane_base::json {

// Non-numbers give 0.0 rather than failing.
double Value::to_double() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return as_float();
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Reuses the const search; casting the result back is sound because this object is not const.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(std::string_view key, Value v) {
  auto& obj = as_object();
  for (auto& m : obj)
    if (m.key == key) {
      m.value = std::move(v);
      return m.value;
    }
  // The returned reference lives in the vector, so a later append to this object can invalidate
  // it.
  obj.push_back(Member{std::string(key), std::move(v)});
  return obj.back().value;
}

bool Value::erase(std::string_view key) {
  auto& obj = as_object();
  const auto n = obj.size();
  std::erase_if(obj, [&](const Member& m) { return m.key == key; });
  return obj.size() != n;
}

// Variant equality needs the same alternative, so UInt 1 differs from Float 1.0, and objects
// compare in member order.
bool Value::operator==(const Value& o) const { return v_ == o.v_; }

void sort_keys(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) sort_keys(e);
  } else if (v.is_object()) {
    auto& obj = v.as_object();
    // Repeated keys are all kept.
    std::stable_sort(obj.begin(), obj.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    for (auto& m : obj) sort_keys(m.value);
  }
}

void normalize_free_value(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) normalize_free_value(e);
  } else if (v.is_object()) {
    auto& obj = v.as_object();
    // Stable sort keeps document order among equal keys; the last one wins.
    std::stable_sort(obj.begin(), obj.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    Value::Object out;
    out.reserve(obj.size());
    // Example: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and merges to a:2, b:3.
    for (auto& m : obj) {
      if (!out.empty() && out.back().key == m.key)
        out.back().value = std::move(m.value);
      else
        out.push_back(std::move(m));
    }
    obj = std::move(out);
    // Recursing after the merge skips values that were dropped.
    for (auto& m : obj) normalize_free_value(m.value);
  }
}

}  // namespace zorvane_base::json
