#pragma once
// The USD value model of the file layer: every value a layer field can hold,
// in one small type. Numbers, vectors, quaternions and matrices keep their
// components as little-endian bytes of the component type (the layout the
// crate format stores), so a value moves between text, crate and callers
// without a type switch per element kind. Quaternions keep text order: the
// real part first.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane_usd {

// The value kinds; the numbers are the crate format's type codes, so a kind
// read from a file needs no table.
enum class Kind : std::uint8_t {
  Invalid = 0,
  Bool = 1, UChar, Int, UInt, Int64, UInt64, Half, Float, Double, String, Token, AssetPath,
  Matrix2d = 13, Matrix3d, Matrix4d, Quatd, Quatf, Quath,
  Vec2d = 19, Vec2f, Vec2h, Vec2i, Vec3d, Vec3f, Vec3h, Vec3i, Vec4d, Vec4f, Vec4h, Vec4i,
  Dictionary = 31, TokenListOp, StringListOp, PathListOp, ReferenceListOp, IntListOp, Int64ListOp,
  UIntListOp, UInt64ListOp,
  PathVector = 40, TokenVector, Specifier, Permission, Variability, VariantSelectionMap, TimeSamples,
  Payload, DoubleVector, LayerOffsetVector, StringVector, ValueBlock, Value, UnregisteredValue,
  UnregisteredValueListOp, PayloadListOp, TimeCode, PathExpression, Relocates, Spline,
};

enum class Specifier : std::uint8_t { Def = 0, Over = 1, Class = 2 };
enum class Variability : std::uint8_t { Varying = 0, Uniform = 1 };
enum class Permission : std::uint8_t { Public = 0, Private = 1 };

// The component type and count of a numeric kind (Bool to Vec4i, the three
// enums and TimeCode); count 0 for every other kind.
enum class Component : std::uint8_t { None, Bool, U8, I32, U32, I64, U64, F16, F32, F64 };
struct NumericShape {
  Component component = Component::None;
  int count = 0;
  int bytes() const;
};
NumericShape numeric_shape(Kind kind);

// The USD type name of a kind ("double3", "matrix4d", "token"); empty for
// kinds that are not attribute value types.
std::string_view type_name(Kind kind);
// The kind a type name stands for, roles included ("point3f[]" is a Vec3f
// array); Invalid when the name is unknown.
struct TypeOf {
  Kind kind = Kind::Invalid;
  bool array = false;
};
TypeOf kind_of_type_name(std::string_view name);

class Value;

// Ordered by key (as the reference library's dictionary is), keys unique.
struct Dictionary {
  std::vector<std::pair<std::string, Value>> items;
  const Value* find(std::string_view key) const;
  void set(std::string key, Value value);
};

struct LayerOffset {
  double offset = 0.0;
  double scale = 1.0;
  bool operator==(const LayerOffset&) const = default;
};

// A reference or a payload (payloads carry no custom data).
struct Reference {
  std::string asset_path;
  std::string prim_path;  // empty: the target layer's default prim
  LayerOffset offset;
  std::shared_ptr<const Dictionary> custom_data;  // null: none
};

// A list operation. Items are texts for tokens, strings and paths; numbers
// (as 64-bit patterns) for the integer kinds; references for references and
// payloads.
struct ListOp {
  enum List : std::uint8_t { Explicit, Added, Prepended, Appended, Deleted, Ordered };
  bool is_explicit = false;
  std::vector<std::string> texts[6];
  std::vector<std::uint64_t> numbers[6];
  std::vector<Reference> refs[6];
  bool has(List list) const { return !texts[list].empty() || !numbers[list].empty() || !refs[list].empty(); }
};

struct TimeSample;

class Value {
 public:
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;

  // Numbers, vectors, quaternions, matrices, specifier, variability,
  // permission and time codes: the components' bytes, `count` elements.
  static Value numeric(Kind kind, bool array, std::string bytes);
  static Value of_bool(bool v);
  static Value of_int(std::int32_t v);
  static Value of_float(float v);
  static Value of_double(double v);
  static Value of_doubles(Kind kind, std::span<const double> v, bool array);  // F64 kinds
  static Value of_floats(Kind kind, std::span<const float> v, bool array);    // F32 kinds
  static Value of_ints(std::span<const std::int32_t> v);                      // int[]
  static Value of_specifier(Specifier s);
  static Value of_variability(Variability v);
  // String, Token, AssetPath, PathExpression (one text, or an array); and
  // the vectors TokenVector, StringVector, PathVector.
  static Value text(Kind kind, std::string v);
  static Value texts(Kind kind, bool array, std::vector<std::string> v);
  static Value token(std::string v) { return text(Kind::Token, std::move(v)); }
  // VariantSelectionMap and Relocates: pairs, kept in the given order.
  static Value pairs(Kind kind, std::vector<std::pair<std::string, std::string>> v);
  static Value dictionary(Dictionary d);
  static Value list_op(Kind kind, ListOp op);
  static Value payload(Reference p);
  static Value layer_offsets(std::vector<LayerOffset> v);
  static Value time_samples(std::vector<std::pair<double, Value>> samples);
  static Value block();

  Kind kind() const { return m_kind; }
  bool is_array() const { return m_array; }
  bool empty() const { return m_kind == Kind::Invalid; }

  // Each accessor answers for the kinds that keep its payload and is empty
  // for every other kind, so a field of an unexpected kind reads as absent.
  const std::string& bytes() const { return m_bytes; }
  std::size_t count() const;  // elements of a numeric value
  const std::vector<std::string>& text_items() const;
  const std::vector<std::pair<std::string, std::string>>& pair_items() const;
  const Dictionary& dict() const;
  const ListOp& list() const;
  const Reference& ref() const;
  const std::vector<LayerOffset>& offsets() const;
  const std::vector<std::pair<double, Value>>& samples() const;

  // Scalar reads for the builder and the writers: component `component`
  // of a numeric value, 0 past its end or for another kind.
  double number_at(std::size_t component) const;  // any numeric component widened
  std::uint64_t bits_at(std::size_t component) const;

  bool operator==(const Value& other) const;

 private:
  Kind m_kind = Kind::Invalid;
  bool m_array = false;
  std::string m_bytes;
  // One shared, immutable payload for every non-numeric kind.
  std::shared_ptr<const void> m_shared;
};

// Paths. A prim path is "/" or "/A/B" with identifiers; a property path is a
// prim path, ".", and a namespaced name ("a:b"); a variant selection step
// "{set=sel}" may follow any prim element. Checked, not interpreted. Names
// may hold any whole UTF-8 character past ASCII, never a broken one.
bool is_identifier(std::string_view s);
// A variant name: letters, digits, "_", "|", "-"; empty in a variant set's
// own path "{set=}".
bool is_variant_name(std::string_view s);
bool is_namespaced_name(std::string_view s);
bool is_valid_path(std::string_view path);

// The text order the reference library sorts names by: case-blind, digit
// runs by value, ties broken by fewer leading zeros, then by case.
bool dictionary_less(std::string_view a, std::string_view b);

// Shortest round-trip text in the reference library's layout: plain
// decimals for exponents -6 to 14, "1e16" and "1e-7" outside, "inf",
// "-inf", "nan".
std::string format_double(double v);
std::string format_float(float v);
std::string format_half(std::uint16_t bits);
float half_to_float(std::uint16_t bits);
std::uint16_t float_to_half(float v);

}  // namespace zorvane_usd
