/*
 * Holds the value model behind layer specs. A Value is a kind plus either raw component bytes
 * (numeric kinds) or an immutable shared payload such as texts, pairs, a dictionary, a list op, a
 * reference, offsets or time samples. Its typed accessors check the kind before reading the
 * payload. The file also holds the table mapping usda type keywords to kinds, sorted Dictionary
 * lookup, the name and path validators, the dictionary_less order used to sort names, and the
 * number formatting and half-float conversions the writer uses.
 */
#include "zorvane_usd/layer/value.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zorvane_usd {

// The byte width of one element is the component width times the component count. For example, a
// matrix4d holds 16 doubles, which is 128 bytes.
int NumericShape::bytes() const {
  switch (component) {
    case Component::None: return 0;
    case Component::Bool:
    case Component::U8: return count;
    case Component::F16: return 2 * count;
    case Component::I32:
    case Component::U32:
    case Component::F32: return 4 * count;
    case Component::I64:
    case Component::U64:
    case Component::F64: return 8 * count;
  }
  return 0;
}

NumericShape numeric_shape(Kind kind) {
  using C = Component;
  switch (kind) {
    case Kind::Bool: return {C::Bool, 1};
    case Kind::UChar: return {C::U8, 1};
    case Kind::Int: return {C::I32, 1};
    case Kind::UInt: return {C::U32, 1};
    case Kind::Int64: return {C::I64, 1};
    case Kind::UInt64: return {C::U64, 1};
    case Kind::Half: return {C::F16, 1};
    case Kind::Float: return {C::F32, 1};
    case Kind::Double:
    case Kind::TimeCode: return {C::F64, 1};
    case Kind::Matrix2d: return {C::F64, 4};
    case Kind::Matrix3d: return {C::F64, 9};
    case Kind::Matrix4d: return {C::F64, 16};
    case Kind::Quatd: return {C::F64, 4};
    case Kind::Quatf: return {C::F32, 4};
    case Kind::Quath: return {C::F16, 4};
    case Kind::Vec2d: return {C::F64, 2};
    case Kind::Vec2f: return {C::F32, 2};
    case Kind::Vec2h: return {C::F16, 2};
    case Kind::Vec2i: return {C::I32, 2};
    case Kind::Vec3d: return {C::F64, 3};
    case Kind::Vec3f: return {C::F32, 3};
    case Kind::Vec3h: return {C::F16, 3};
    case Kind::Vec3i: return {C::I32, 3};
    case Kind::Vec4d: return {C::F64, 4};
    case Kind::Vec4f: return {C::F32, 4};
    case Kind::Vec4h: return {C::F16, 4};
    case Kind::Vec4i: return {C::I32, 4};
    // Specifier, permission and variability are stored as 32-bit integers, which is why the writer
    // prints them as components.
    case Kind::Specifier:
    case Kind::Permission:
    case Kind::Variability: return {C::I32, 1};
    default: return {};
  }
}

namespace {
// Pairs a usda type keyword with a kind. Several keywords can share one kind, for example point3f,
// normal3f and color3f all map to Vec3f, so looking up by kind and by name give different results.
struct TypeName {
  std::string_view name;
  Kind kind;
};
// First entry per kind is its own name; the rest are roles.
constexpr TypeName kTypeNames[] = {
    {"bool", Kind::Bool},       {"uchar", Kind::UChar},       {"int", Kind::Int},
    {"uint", Kind::UInt},       {"int64", Kind::Int64},       {"uint64", Kind::UInt64},
    {"half", Kind::Half},       {"float", Kind::Float},       {"double", Kind::Double},
    {"string", Kind::String},   {"token", Kind::Token},       {"asset", Kind::AssetPath},
    {"matrix2d", Kind::Matrix2d}, {"matrix3d", Kind::Matrix3d}, {"matrix4d", Kind::Matrix4d},
    {"quatd", Kind::Quatd},     {"quatf", Kind::Quatf},       {"quath", Kind::Quath},
    {"double2", Kind::Vec2d},   {"float2", Kind::Vec2f},      {"half2", Kind::Vec2h},
    {"int2", Kind::Vec2i},      {"double3", Kind::Vec3d},     {"float3", Kind::Vec3f},
    {"half3", Kind::Vec3h},     {"int3", Kind::Vec3i},        {"double4", Kind::Vec4d},
    {"float4", Kind::Vec4f},    {"half4", Kind::Vec4h},       {"int4", Kind::Vec4i},
    {"dictionary", Kind::Dictionary}, {"timecode", Kind::TimeCode},
    {"pathExpression", Kind::PathExpression},
    {"point3d", Kind::Vec3d},   {"point3f", Kind::Vec3f},     {"point3h", Kind::Vec3h},
    {"normal3d", Kind::Vec3d},  {"normal3f", Kind::Vec3f},    {"normal3h", Kind::Vec3h},
    {"vector3d", Kind::Vec3d},  {"vector3f", Kind::Vec3f},    {"vector3h", Kind::Vec3h},
    {"color3d", Kind::Vec3d},   {"color3f", Kind::Vec3f},     {"color3h", Kind::Vec3h},
    {"color4d", Kind::Vec4d},   {"color4f", Kind::Vec4f},     {"color4h", Kind::Vec4h},
    {"texCoord2d", Kind::Vec2d}, {"texCoord2f", Kind::Vec2f}, {"texCoord2h", Kind::Vec2h},
    {"texCoord3d", Kind::Vec3d}, {"texCoord3f", Kind::Vec3f}, {"texCoord3h", Kind::Vec3h},
    {"frame4d", Kind::Matrix4d}, {"group", Kind::Token},      {"opaque", Kind::Token},
};
}  // namespace

// A linear scan that returns the first entry for the kind, so Vec3f is named float3 rather than a
// role name. A kind missing from the table, such as a list op, gives an empty view.
std::string_view type_name(Kind kind) {
  for (const auto& t : kTypeNames)
    if (t.kind == kind) return t.name;
  return {};
}

// A trailing "[]" is removed before the lookup, so "color3f[]" gives an array of Vec3f. Role names
// resolve to their underlying kind, and unknown names give a default TypeOf.
TypeOf kind_of_type_name(std::string_view name) {
  bool array = name.ends_with("[]");
  if (array) name.remove_suffix(2);
  for (const auto& t : kTypeNames)
    if (t.name == name) return {t.kind, array};
  return {};
}

// --- Dictionary --------------------------------------------------------------

const Value* Dictionary::find(std::string_view key) const {
  // Relies on items being sorted by key, as set keeps them. The binary search finds the first key
  // not below the one asked for, and only an exact match counts as found.
  auto it = std::lower_bound(items.begin(), items.end(), key,
                             [](const auto& item, std::string_view k) { return item.first < k; });
  return it != items.end() && it->first == key ? &it->second : nullptr;
}

void Dictionary::set(std::string key, Value value) {
  auto it = std::lower_bound(items.begin(), items.end(), key,
                             [](const auto& item, const std::string& k) { return item.first < k; });
  // An existing key has its value replaced; otherwise the pair is inserted at its sorted position,
  // so keys stay unique and ordered.
  if (it != items.end() && it->first == key)
    it->second = std::move(value);
  else
    items.emplace(it, std::move(key), std::move(value));
}

// --- Value -------------------------------------------------------------------

namespace {
using Texts = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Offsets = std::vector<LayerOffset>;
using SampleList = std::vector<std::pair<double, Value>>;

// A null payload reads as a static empty T, so a value that was never given a payload returns an
// empty container.
template <class T>
const T& shared_as(const std::shared_ptr<const void>& p) {
  static const T empty{};
  return p ? *static_cast<const T*>(p.get()) : empty;
}

// Appends the raw object bytes of v, so numbers keep the host's width and byte order; bits_at
// reads them back the same way.
template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
}  // namespace

Value Value::numeric(Kind kind, bool array, std::string bytes) {
  Value v;
  v.m_kind = kind;
  v.m_array = array;
  v.m_bytes = std::move(bytes);
  return v;
}
// A bool is stored as a single byte, 1 for true and 0 for false.
Value Value::of_bool(bool b) { return numeric(Kind::Bool, false, std::string(1, b ? '\1' : '\0')); }
Value Value::of_int(std::int32_t i) {
  std::string s;
  put(s, i);
  return numeric(Kind::Int, false, std::move(s));
}
Value Value::of_float(float f) {
  std::string s;
  put(s, f);
  return numeric(Kind::Float, false, std::move(s));
}
Value Value::of_double(double d) {
  std::string s;
  put(s, d);
  return numeric(Kind::Double, false, std::move(s));
}
Value Value::of_doubles(Kind kind, std::span<const double> v, bool array) {
  std::string s;
  for (double d : v) put(s, d);
  return numeric(kind, array, std::move(s));
}
Value Value::of_floats(Kind kind, std::span<const float> v, bool array) {
  std::string s;
  for (float f : v) put(s, f);
  return numeric(kind, array, std::move(s));
}
Value Value::of_ints(std::span<const std::int32_t> v) {
  std::string s;
  for (auto i : v) put(s, i);
  return numeric(Kind::Int, true, std::move(s));
}
Value Value::of_specifier(Specifier sp) {
  std::string s;
  put(s, static_cast<std::int32_t>(sp));
  return numeric(Kind::Specifier, false, std::move(s));
}
Value Value::of_variability(Variability va) {
  std::string s;
  put(s, static_cast<std::int32_t>(va));
  return numeric(Kind::Variability, false, std::move(s));
}
// A single text is stored as a one-item, non-array text list, which callers read back through
// text_items()[0].
Value Value::text(Kind kind, std::string t) { return texts(kind, false, Texts{std::move(t)}); }
Value Value::texts(Kind kind, bool array, std::vector<std::string> t) {
  Value v;
  v.m_kind = kind;
  v.m_array = array;
  // Payloads are stored as const objects behind a shared pointer, so copies of a Value can share
  // one payload.
  v.m_shared = std::make_shared<const Texts>(std::move(t));
  return v;
}
Value Value::pairs(Kind kind, std::vector<std::pair<std::string, std::string>> p) {
  Value v;
  v.m_kind = kind;
  v.m_shared = std::make_shared<const Pairs>(std::move(p));
  return v;
}
Value Value::dictionary(Dictionary d) {
  Value v;
  v.m_kind = Kind::Dictionary;
  v.m_shared = std::make_shared<const Dictionary>(std::move(d));
  return v;
}
Value Value::list_op(Kind kind, ListOp op) {
  Value v;
  v.m_kind = kind;
  v.m_shared = std::make_shared<const ListOp>(std::move(op));
  return v;
}
Value Value::payload(Reference p) {
  Value v;
  v.m_kind = Kind::Payload;
  v.m_shared = std::make_shared<const Reference>(std::move(p));
  return v;
}
Value Value::layer_offsets(std::vector<LayerOffset> o) {
  Value v;
  v.m_kind = Kind::LayerOffsetVector;
  v.m_shared = std::make_shared<const Offsets>(std::move(o));
  return v;
}
Value Value::time_samples(std::vector<std::pair<double, Value>> s) {
  Value v;
  v.m_kind = Kind::TimeSamples;
  v.m_shared = std::make_shared<const SampleList>(std::move(s));
  return v;
}
Value Value::block() {
  Value v;
  v.m_kind = Kind::ValueBlock;
  return v;
}

// The element count comes from the byte length. For example, 24 bytes of Vec3f give 24 / 12 = 2
// elements. Non-numeric kinds report 0, and a trailing partial element is not counted.
std::size_t Value::count() const {
  int b = numeric_shape(m_kind).bytes();
  return b ? m_bytes.size() / static_cast<std::size_t>(b) : 0;
}
namespace {
// What each kind keeps behind its shared pointer; a payload is only ever
// read as the type its kind stores, whatever a file claims.
enum class Holds { None, Texts, Pairs, Dictionary, ListOp, Reference, Offsets, Samples };
Holds held_by(Kind k) {
  switch (k) {
    case Kind::String:
    case Kind::Token:
    case Kind::AssetPath:
    case Kind::PathExpression:
    case Kind::TokenVector:
    case Kind::StringVector:
    case Kind::PathVector: return Holds::Texts;
    case Kind::VariantSelectionMap:
    case Kind::Relocates: return Holds::Pairs;
    case Kind::Dictionary: return Holds::Dictionary;
    case Kind::TokenListOp:
    case Kind::StringListOp:
    case Kind::PathListOp:
    case Kind::ReferenceListOp:
    case Kind::PayloadListOp:
    case Kind::IntListOp:
    case Kind::Int64ListOp:
    case Kind::UIntListOp:
    case Kind::UInt64ListOp: return Holds::ListOp;
    case Kind::Payload: return Holds::Reference;
    case Kind::LayerOffsetVector: return Holds::Offsets;
    case Kind::TimeSamples: return Holds::Samples;
    default: return Holds::None;
  }
}

// Returns the stored payload only when the kind holds the requested type. For example, dict() on a
// Token value yields an empty Dictionary instead of reading its texts as a dictionary.
template <class T>
const T& payload_as(const Value& v, Holds want, const std::shared_ptr<const void>& p) {
  static const T empty{};
  return held_by(v.kind()) == want ? shared_as<T>(p) : empty;
}
}  // namespace

const std::vector<std::string>& Value::text_items() const { return payload_as<Texts>(*this, Holds::Texts, m_shared); }
const std::vector<std::pair<std::string, std::string>>& Value::pair_items() const {
  return payload_as<Pairs>(*this, Holds::Pairs, m_shared);
}
const Dictionary& Value::dict() const { return payload_as<Dictionary>(*this, Holds::Dictionary, m_shared); }
const ListOp& Value::list() const { return payload_as<ListOp>(*this, Holds::ListOp, m_shared); }
const Reference& Value::ref() const { return payload_as<Reference>(*this, Holds::Reference, m_shared); }
const std::vector<LayerOffset>& Value::offsets() const { return payload_as<Offsets>(*this, Holds::Offsets, m_shared); }
const std::vector<std::pair<double, Value>>& Value::samples() const {
  return payload_as<SampleList>(*this, Holds::Samples, m_shared);
}

// Index i counts components, not elements: w is the width of one component, so for a matrix4d w is
// 8 and each matrix takes 16 indexes. A non-numeric kind or an index past the stored bytes returns
// 0. Otherwise the component's bytes are copied into the start of a zeroed 64-bit word.
std::uint64_t Value::bits_at(std::size_t i) const {
  NumericShape sh = numeric_shape(m_kind);
  const std::size_t w = static_cast<std::size_t>(sh.bytes() / (sh.count ? sh.count : 1));
  std::uint64_t b = 0;
  if (w == 0 || i >= m_bytes.size() / w) return b;
  std::memcpy(&b, m_bytes.data() + i * w, w);
  return b;
}

// Reads component i as a double, using the same rules as the writer's component function; for
// example, an I32 stored as 0xffffffff reads as -1.
double Value::number_at(std::size_t i) const {
  std::uint64_t b = bits_at(i);
  switch (numeric_shape(m_kind).component) {
    case Component::Bool:
    case Component::U8: return static_cast<double>(b & 0xff);
    case Component::I32: return static_cast<std::int32_t>(static_cast<std::uint32_t>(b));
    case Component::U32: return static_cast<std::uint32_t>(b);
    case Component::I64: return static_cast<double>(static_cast<std::int64_t>(b));
    case Component::U64: return static_cast<double>(b);
    case Component::F16: return half_to_float(static_cast<std::uint16_t>(b));
    case Component::F32: return std::bit_cast<float>(static_cast<std::uint32_t>(b));
    case Component::F64: return std::bit_cast<double>(b);
    case Component::None: return 0;
  }
  return 0;
}

namespace {
bool same_refs(const std::vector<Reference>& a, const std::vector<Reference>& b);
// Comparing entries pairwise in order is enough, because both dictionaries keep their items sorted
// by key.
bool same_dict(const Dictionary& a, const Dictionary& b) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (a.items[i].first != b.items[i].first || !(a.items[i].second == b.items[i].second)) return false;
  return true;
}
bool same_ref(const Reference& a, const Reference& b) {
  if (a.asset_path != b.asset_path || a.prim_path != b.prim_path || !(a.offset == b.offset)) return false;
  // When either side lacks custom data, the two are equal only if both lack it.
  if (!a.custom_data || !b.custom_data) return !a.custom_data == !b.custom_data;
  return same_dict(*a.custom_data, *b.custom_data);
}
bool same_refs(const std::vector<Reference>& a, const std::vector<Reference>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_ref(a[i], b[i])) return false;
  return true;
}
}  // namespace

bool Value::operator==(const Value& o) const {
  // Kind, array flag and raw bytes must match first. For numeric kinds that settles equality,
  // which is why the default case returns true.
  if (m_kind != o.m_kind || m_array != o.m_array || m_bytes != o.m_bytes) return false;
  // The same shared payload, including two null ones, counts as equal without a deep comparison.
  if (m_shared == o.m_shared) return true;
  switch (m_kind) {
    case Kind::String:
    case Kind::Token:
    case Kind::AssetPath:
    case Kind::PathExpression:
    case Kind::TokenVector:
    case Kind::StringVector:
    case Kind::PathVector: return text_items() == o.text_items();
    case Kind::VariantSelectionMap:
    case Kind::Relocates: return pair_items() == o.pair_items();
    case Kind::Dictionary: return same_dict(dict(), o.dict());
    case Kind::Payload: return same_ref(ref(), o.ref());
    case Kind::LayerOffsetVector: return offsets() == o.offsets();
    case Kind::TimeSamples: return samples() == o.samples();
    case Kind::TokenListOp:
    case Kind::StringListOp:
    case Kind::PathListOp:
    case Kind::ReferenceListOp:
    case Kind::PayloadListOp:
    case Kind::IntListOp:
    case Kind::Int64ListOp:
    case Kind::UIntListOp:
    case Kind::UInt64ListOp: {
      const ListOp &a = list(), &b = o.list();
      if (a.is_explicit != b.is_explicit) return false;
      // List ops compare their explicit flag, then the text, number and reference lists at each
      // index from 0 to 5.
      for (int i = 0; i < 6; ++i)
        if (a.texts[i] != b.texts[i] || a.numbers[i] != b.numbers[i] || !same_refs(a.refs[i], b.refs[i]))
          return false;
      return true;
    }
    default: return true;
  }
}

// --- Paths -------------------------------------------------------------------

namespace {
// Bytes past ASCII must form whole UTF-8 characters (no overlong forms, no
// surrogates, nothing past U+10FFFF): names end up as Python texts.
bool utf8_at(std::string_view s, std::size_t& i) {
  // Expects s[i] to be a non-ASCII byte. Lead bytes C2 to DF, E0 to EF and F0 to F4 take one, two
  // or three continuation bytes; any other lead byte is rejected. i moves past the character only
  // on success.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) n = 1, cp = c & 0x1fu;
  else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0fu;
  else if (c >= 0xf0 && c <= 0xf4) n = 3, cp = c & 0x07u;
  else return false;
  // The bytes after the lead must cover all n continuation bytes, which also keeps every read
  // inside s.
  if (s.size() - i - 1 < n) return false;
  for (std::size_t k = 1; k <= n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3fu);
  }
  // C3 A9 decodes to 0xE9 with n = 1 and passes. E0 80 80 decodes to 0, which is below 0x800, so
  // this overlong form fails. Surrogate values D800 to DFFF are rejected as well.
  if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  i += n + 1;
  return true;
}

// ASCII characters that `allowed` accepts, and whole UTF-8 characters.
template <class F>
bool text_of(std::string_view s, F allowed) {
  // i advances by one for an ASCII byte and by a whole character inside utf8_at, so each byte is
  // checked once.
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!allowed(c)) return false;
      ++i;
    } else if (!utf8_at(s, i)) {
      return false;
    }
  }
  return true;
}
}  // namespace

// For example, "_a1" passes, while "1a" and "a-b" fail. A first byte of 0x80 or above skips the
// digit test and must begin a valid UTF-8 character.
bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return text_of(s, [](unsigned char c) { return c == '_' || std::isalnum(c); });
}

// Looser than an identifier: a variant name may be empty, may start with a digit and may contain
// '|' and '-', so "2-low|x" passes.
bool is_variant_name(std::string_view s) {
  return text_of(s, [](unsigned char c) { return c == '_' || c == '|' || c == '-' || std::isalnum(c); });
}

// Each colon-separated piece must be an identifier, so "a:b" passes while "a::b" and "a:" fail on
// their empty piece. When no colon is left, colon - start is huge and substr takes the rest of the
// string.
bool is_namespaced_name(std::string_view s) {
  std::size_t start = 0;
  while (true) {
    std::size_t colon = s.find(':', start);
    if (!is_identifier(s.substr(start, colon - start))) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

// Accepts "/" or an absolute path of identifiers separated by '/', with optional {set=selection}
// steps after a name and at most one trailing property part. "/A{v=x}B.c:d" passes; "/A/", "A" and
// "/A.b/C" fail.
bool is_valid_path(std::string_view p) {
  if (p == "/") return true;
  if (p.size() < 2 || p[0] != '/') return false;
  std::size_t i = 1;
  while (i < p.size()) {
    std::size_t end = p.find_first_of("/.{", i);
    std::string_view name = p.substr(i, end - i);
    if (!is_identifier(name)) return false;
    i = end;
    if (i == std::string_view::npos) return true;
    bool selected = false;
    // Several selections may follow one name, as in "/A{v=x}{w=y}". The selection may be empty, as
    // in "/A{v=}", since is_variant_name accepts an empty string.
    while (p[i] == '{') {  // variant selection steps {set=sel}
      std::size_t close = p.find('}', i);
      if (close == std::string_view::npos) return false;
      std::string_view sel = p.substr(i + 1, close - i - 1);
      std::size_t eq = sel.find('=');
      if (eq == std::string_view::npos || !is_identifier(sel.substr(0, eq))) return false;
      if (!is_variant_name(sel.substr(eq + 1))) return false;
      i = close + 1;
      selected = true;
      if (i == p.size()) return true;
    }
    // A '.' ends the prim part, and everything after it must be one namespaced property name.
    if (p[i] == '.') return is_namespaced_name(p.substr(i + 1));
    // A prim inside a variant follows its selection directly: "/A{v=x}B".
    if (p[i] != '/' && !selected) return false;
    if (p[i] == '/') ++i;
  }
  return false;
}

// --- Name order --------------------------------------------------------------

bool dictionary_less(std::string_view a, std::string_view b) {
  // Compares names ignoring ASCII case, with runs of digits compared by value: "a2" sorts before
  // "a10". Names that are otherwise equal are ordered by the first difference in leading zeros,
  // fewer zeros first, so "a1" sorts before "a01". After that comes the first case difference,
  // uppercase first, so "B" sorts before "b".
  std::size_t i = 0, j = 0;
  int zeros = 0, cased = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t za = i, zb = j;
      while (za < a.size() && a[za] == '0') ++za;
      while (zb < b.size() && b[zb] == '0') ++zb;
      std::size_t ea = za, eb = zb;
      while (ea < a.size() && digit(a[ea])) ++ea;
      while (eb < b.size() && digit(b[eb])) ++eb;
      // Once leading zeros are skipped, a shorter digit run is the smaller number, and runs of
      // equal length compare correctly as text, so no conversion is needed and no overflow can
      // occur.
      if (ea - za != eb - zb) return ea - za < eb - zb;
      int c = a.substr(za, ea - za).compare(b.substr(zb, eb - zb));
      if (c != 0) return c < 0;
      // Only the first difference in leading zeros is recorded, and it decides only if nothing
      // else differs.
      if (zeros == 0) zeros = static_cast<int>(za - i) - static_cast<int>(zb - j);
      i = ea;
      j = eb;
      continue;
    }
    char la = lower(a[i]), lb = lower(b[j]);
    // The comparison uses lowercased unsigned bytes, so non-ASCII bytes sort after every ASCII
    // character.
    if (la != lb) return static_cast<unsigned char>(la) < static_cast<unsigned char>(lb);
    if (cased == 0 && a[i] != b[j]) cased = static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // When one name runs out first, the shorter name sorts first.
  if (i < a.size() || j < b.size()) return j < b.size();
  if (zeros != 0) return zeros < 0;
  return cased < 0;
}

// --- Numbers -----------------------------------------------------------------

namespace {
// Lays out the shortest digits of `sci` ("d.ddde±x") as the reference does:
// plain decimals while -6 <= exponent < 15, else "de±x" without a plus.
std::string layout(std::string_view sci) {
  // For example, "1.5e+02" gives digits "15" with exp 2 and is written "150"; "1.2345e+00" becomes
  // "1.2345", "1.5e-03" becomes "0.0015" and "1e+20" becomes "1e20".
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // atoi accepts the exponent's sign and leading zeros, so "+02" gives 2 and "-07" gives -7.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp >= -6 && exp < 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exp);
  return out;
}

template <class T>
std::string format_real(T v) {
  // NaN, infinities and zeros are handled before to_chars is called; a negative zero keeps its
  // sign as "-0".
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back as the same
  // T, so format_float(0.1f) yields "0.1" rather than the digits of the value widened to double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}
}  // namespace

std::string format_double(double v) { return format_real(v); }
std::string format_float(float v) { return format_real(v); }

// Decodes IEEE binary16 bits. Exponent 0 gives zero or a subnormal equal to mant * 2^-24; exponent
// 31 gives infinity or NaN with the mantissa kept. Otherwise the exponent is rebiased by 112 (127
// - 15) and the mantissa moves up 13 bits, so 0x3c00, with exponent 15, becomes 1.0f.
float half_to_float(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  if (exp == 0) {
    float f = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -f : f;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

std::uint16_t float_to_half(float f) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
  float a = std::fabs(f);
  // Every NaN keeps its sign but maps to one fixed NaN pattern, so NaN payload bits are not kept.
  if (std::isnan(f)) return static_cast<std::uint16_t>(sign | 0x7e00);
  // Magnitudes at or above 65520 become signed infinity.
  if (a >= 65520.0f) return static_cast<std::uint16_t>(sign | 0x7c00);
  if (a < 6.103515625e-05f) {  // subnormal: round to a multiple of 2^-24
    // Multiplying by 2^24 counts the value in units of the smallest subnormal; nearbyint rounds
    // using the current rounding mode.
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(std::nearbyint(a * 16777216.0f)));
  }
  std::uint32_t m = x & 0x7fffffffu;
  std::uint32_t rounded = m + 0xfffu + ((m >> 13) & 1u);  // round half to even at bit 13
  // Subtracting 112 << 23 rebiases the exponent, and the shift drops the 13 extra mantissa bits; a
  // rounding carry moves into the exponent. For example, 1.0f (0x3f800000) becomes 0x3f800fff,
  // then 0x07800fff, then 0x3c00.
  return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>((rounded - (112u << 23)) >> 13));
}

std::string format_half(std::uint16_t bits) {
  char buf[32];
  // %g prints at most six significant digits, so 0x3c00 gives "1".
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(half_to_float(bits)));
  return buf;
}

}  // namespace zorvane_usd
