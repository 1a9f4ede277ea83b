#pragma once
// An in-memory JSON value, kept exactly as read: an object holds its members
// in document order (a repeated key included) and a number remembers whether
// it was read as an unsigned integer, a negative integer or a float, because
// the record readers answer differently for each.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane_base::json {

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Constructors are defined below Member: building the variant needs
  // Member complete (the object alternative's destructor), which some
  // standard libraries check at the point of definition.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  // Non-negative integers are held as unsigned, negative ones as signed, as
  // the text reader does.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i);
  Value(double f);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as a double (integers convert to the nearest double).
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // First member with this key, or null when absent (or not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets a member of an object: replaces the first of that key, else appends.
  Value& set(std::string_view key, Value v);
  // Removes every member of that key; true when one was there.
  bool erase(std::string_view key);
  void push_back(Value v);

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      v_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  v_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double f) : v_(f) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }
inline void Value::push_back(Value v) { as_array().push_back(std::move(v)); }

// Sorts the members of every object by key (byte order), recursively: the
// layout of an in-memory value built by a record writer.
void sort_keys(Value& v);
// A free JSON value as the records keep one: keys sorted, and of a repeated
// key only the last value read.
void normalize_free_value(Value& v);

}  // namespace zorvane_base::json
