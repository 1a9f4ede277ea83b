#pragma once
// Declarative JSON records. A record, a tagged union or a string enumeration
// is described once, by a table of its fields in declaration order; its
// reader (from JSON text and from an in-memory value), its three writers
// (compact, indented, in-memory value) and its JSON Schema definition all
// follow from that table. The machinery behind the table is type-erased and
// lives in record.cpp; the templates here only take addresses and sizes.
//
// Declaring a record:
//
//   struct FrameMsg {
//     std::string name;
//     PoseMsg pose;
//     static const json::RecordDesc& json_desc();
//   };
//   const json::RecordDesc& FrameMsg::json_desc() {
//     static const auto d = json::record<FrameMsg>("FrameMsg", [](auto& r) {
//       r.doc("A named world-frame pose (mount point / teach reference).");
//       r.field("name", &FrameMsg::name);
//       r.field("pose", &FrameMsg::pose);
//     });
//     return d;
//   }
//
// A type that cannot carry the static member (declared elsewhere)
// specializes json::Traits<T> with `static const RecordDesc& desc();`
// (or UnionDesc / EnumDesc) instead.
//
// A type read in several untagged forms but written in one keeps its
// kind's writers and schema and names its own reading rule in
// `Codec::read_value` (a specialization of json::CodecFor).
//
// Field kinds: a `std::optional` member is optional (a missing key or null
// reads as absent; left out when absent unless `.write_null()`); a member
// marked `.defaulted()` (or `.defaulted(value)`) takes its default when the
// key is missing and refuses null, is written always (its schema then
// carries "default") or, with `.omit_if_default()`, left out when it holds
// the default; every other member is required.
//
// A recursive type (a condition holding conditions) may declare how deep it
// nests in itself with `.max_nesting(64, "conditions")`: reading a value
// that nests deeper fails with "conditions nest deeper than 64 levels", so
// every later walk over what was read recurses a bounded number of times.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/json_error.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/value.hpp"
#include "zorvane_base/json/writer.hpp"

namespace zorvane_base::json {

struct RecordDesc;
struct UnionDesc;
struct EnumDesc;

// ---- codecs: what the generic machinery knows of one C++ type ----------

enum class CodecKind : std::uint8_t {
  F64, F32, U32, U64, I8, I64, Bool, String, Any,
  Optional, List, Fixed, Pair, Map, Boxed,
  Record, Union, Enum,
};

struct Codec {
  CodecKind kind;
  const Codec* elem = nullptr;   // optional, list, fixed array, map value, box, pair first
  const Codec* elem2 = nullptr;  // pair second
  std::size_t fixed_len = 0;
  const RecordDesc& (*record)() = nullptr;
  const UnionDesc& (*uni)() = nullptr;
  const EnumDesc& (*enm)() = nullptr;
  // Container operations on type-erased storage.
  void (*clear)(void*) = nullptr;                          // list/map clear; optional reset
  void* (*emplace)(void*) = nullptr;                       // list append; optional/box engage
  std::size_t (*size)(const void*) = nullptr;              // list size; optional/box engaged
  const void* (*get)(const void*, std::size_t) = nullptr;  // element i (optional/box: 0)
  void* (*get_mut)(void*, std::size_t) = nullptr;          // fixed array and pair slots
  void* (*map_slot)(void*, std::string&&) = nullptr;       // fresh value under a key
  void (*map_each)(const void*, void (*)(void*, std::string_view, const void*), void*) = nullptr;
  int (*enum_get)(const void*) = nullptr;
  void (*enum_set)(void*, int) = nullptr;
  // A reading rule of the type's own, used on both paths in place of the
  // kind's (the text path parses the value first): for a value accepted in
  // several untagged forms. Writers and the schema follow the kind.
  bool (*read_value)(Reader&, const Value&, void* out) = nullptr;
  // A list of doubles extended by n values at once (a short list read in
  // one step takes one allocation, where appending one by one grows it
  // step by step).
  void (*append_doubles)(void*, const double*, std::size_t) = nullptr;
};

// ---- descriptors ----------------------------------------------------------

enum class Presence : std::uint8_t { Required, Defaulted, Optional };
enum class WriteRule : std::uint8_t { Always, OmitDefault, OmitAbsent, NullAbsent };

struct FieldDesc {
  std::string key;
  std::size_t offset = 0;
  const Codec* codec = nullptr;
  Presence presence = Presence::Required;
  WriteRule write = WriteRule::Always;
  std::string doc;
  std::shared_ptr<const void> default_value;  // Defaulted: taken when missing
  void (*assign)(void* dst, const void* src) = nullptr;
  bool (*equal)(const void*, const void*) = nullptr;
  bool schema_default = false;  // the schema shows "default"
  bool plain_key = false;       // filled by finish(): the key needs no escape
};

// How deep a recursive type may nest in itself (0: no limit of its own),
// and the message of a read that goes deeper.
struct NestingLimit {
  std::size_t levels = 0;
  std::string text;  // "conditions nest deeper than 64 levels"
  void set(std::size_t n, std::string_view what);
};

struct RecordDesc {
  std::string name;          // "PoseMsg", or "GeometryMsg::Box" for a variant
  std::string doc;
  bool deny_unknown = false;
  // The array form must give every optional field too (only defaulted
  // fields may be left off its end), so a short array reports the position
  // of the first field it lacks.
  bool array_optionals_required = false;
  // Only the object form is read; an array is refused as a value of the
  // wrong kind.
  bool no_array_form = false;
  NestingLimit nesting;
  std::vector<FieldDesc> fields;
  // An open record keeps the keys it does not declare, each with its free
  // value, in a map member (`extra` codec at `extra_offset`): read from any
  // object (a repeated key keeps its last value), written after the
  // declared fields in key order; its schema admits further properties.
  const Codec* extra = nullptr;
  std::size_t extra_offset = 0;
  // Filled by finish(): the expectation texts of the messages.
  std::string type_expect;   // "struct PoseMsg"
  std::string array_expect;  // "struct PoseMsg with 2 elements"
  std::string keys_expect;   // "one of `a`, `b`, `c`"

  int find(std::string_view key) const;
  // The same, trying field `hint` first: members mostly come in the
  // declared order, so a reader passes the field after the last one found.
  int find(std::string_view key, std::size_t hint) const;
  void finish(bool variant_of_union);
};

struct VariantDesc {
  std::string tag;   // "box"
  bool plain_tag = false;  // filled by finish(): the tag needs no escape
  std::string name;  // "Box"
  std::string doc;
  RecordDesc body;   // the variant's fields (none for a variant without fields)
  std::size_t alt_index = 0;  // position among the C++ variant's alternatives
  void* (*emplace)(void*) = nullptr;
  const void* (*get)(const void*) = nullptr;
};

struct UnionDesc {
  std::string name;
  std::string tag_key;  // "type" or "kind"
  bool plain_tag_key = false;  // filled by finish(): it needs no escape
  std::string doc;
  bool deny_unknown = false;
  NestingLimit nesting;
  std::vector<VariantDesc> variants;
  std::size_t (*index)(const void*) = nullptr;  // the C++ alternative held
  std::vector<int> by_alt;                      // C++ alternative -> variants position
  std::string type_expect;  // "internally tagged enum GeometryMsg"
  std::string tags_expect;  // "one of `box`, `cylinder`, `sphere`, `mesh`"
  // The variants by a hash of their tags (open addressing, a power of two
  // long; each slot holds a variant's position + 1, or 0 when free): a
  // message type has dozens of tags, many sharing their first letters.
  std::vector<std::uint16_t> tag_slots;

  int find(std::string_view tag) const;
  void finish();
};

struct EnumDesc {
  struct Entry {
    std::string name;
    int value;
    std::string doc;
  };
  std::string name;
  std::string doc;
  std::vector<Entry> entries;
  std::string names_expect;
  // In the object form read from text, a key that is not a string is a
  // syntax fault ("expected value" at a closing brace, "key must be a
  // string" otherwise) rather than a value of the wrong kind.
  bool key_syntax_errors = false;

  int find_name(std::string_view name) const;
  int find_value(int value) const;
  void finish();
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (serde's list of names).
std::string one_of(const std::vector<std::string_view>& names);

// ---- finding a type's descriptor ----------------------------------------

template <class T>
struct Traits;  // specialize: static const RecordDesc& desc(); (or UnionDesc / EnumDesc)

namespace detail {
template <class T>
concept HasMemberDesc = requires { T::json_desc(); };
template <class T>
concept HasTraitsDesc = requires { Traits<T>::desc(); };

template <class T>
const auto& desc_of() {
  if constexpr (HasMemberDesc<T>)
    return T::json_desc();
  else
    return Traits<T>::desc();
}
template <class T, class D>
const D& desc_as() {
  return desc_of<T>();
}

template <class T>
constexpr Codec described_codec() {
  static_assert(HasMemberDesc<T> || HasTraitsDesc<T>,
                "no JSON form for this type: give it `static const json::RecordDesc& json_desc()` "
                "(or UnionDesc / EnumDesc), or specialize json::Traits<T>");
  using D = std::remove_cvref_t<decltype(desc_of<T>())>;
  if constexpr (std::is_same_v<D, RecordDesc>) {
    return Codec{.kind = CodecKind::Record, .record = &desc_as<T, RecordDesc>};
  } else if constexpr (std::is_same_v<D, UnionDesc>) {
    return Codec{.kind = CodecKind::Union, .uni = &desc_as<T, UnionDesc>};
  } else {
    static_assert(std::is_same_v<D, EnumDesc>, "json_desc() must return a RecordDesc, UnionDesc or EnumDesc");
    return Codec{.kind = CodecKind::Enum,
                 .enm = &desc_as<T, EnumDesc>,
                 .enum_get = [](const void* p) { return static_cast<int>(*static_cast<const T*>(p)); },
                 .enum_set = [](void* p, int v) { *static_cast<T*>(p) = static_cast<T>(v); }};
  }
}
}  // namespace detail

// The codec of a C++ type: scalars, standard containers and described types.
template <class T>
struct CodecFor {
  static constexpr Codec value = detail::described_codec<T>();
};
template <> struct CodecFor<double> { static constexpr Codec value{.kind = CodecKind::F64}; };
template <> struct CodecFor<float> { static constexpr Codec value{.kind = CodecKind::F32}; };
template <> struct CodecFor<std::uint32_t> { static constexpr Codec value{.kind = CodecKind::U32}; };
template <> struct CodecFor<std::uint64_t> { static constexpr Codec value{.kind = CodecKind::U64}; };
template <> struct CodecFor<std::int8_t> { static constexpr Codec value{.kind = CodecKind::I8}; };
template <> struct CodecFor<std::int64_t> { static constexpr Codec value{.kind = CodecKind::I64}; };
template <> struct CodecFor<bool> { static constexpr Codec value{.kind = CodecKind::Bool}; };
template <> struct CodecFor<std::string> { static constexpr Codec value{.kind = CodecKind::String}; };
template <> struct CodecFor<Value> { static constexpr Codec value{.kind = CodecKind::Any}; };

template <class T>
struct CodecFor<std::optional<T>> {
  using O = std::optional<T>;
  static constexpr Codec value{
      .kind = CodecKind::Optional,
      .elem = &CodecFor<T>::value,
      .clear = [](void* p) { static_cast<O*>(p)->reset(); },
      .emplace = [](void* p) -> void* { return &static_cast<O*>(p)->emplace(); },
      .size = [](const void* p) -> std::size_t { return static_cast<const O*>(p)->has_value() ? 1 : 0; },
      .get = [](const void* p, std::size_t) -> const void* { return &**static_cast<const O*>(p); },
  };
};

template <class T>
struct CodecFor<std::unique_ptr<T>> {
  using B = std::unique_ptr<T>;
  static constexpr Codec value{
      .kind = CodecKind::Boxed,
      .elem = &CodecFor<T>::value,
      .emplace = [](void* p) -> void* {
        auto& b = *static_cast<B*>(p);
        b = std::make_unique<T>();
        return b.get();
      },
      .size = [](const void* p) -> std::size_t { return static_cast<const B*>(p)->get() ? 1 : 0; },
      .get = [](const void* p, std::size_t) -> const void* { return static_cast<const B*>(p)->get(); },
  };
};

template <class T>
struct CodecFor<std::vector<T>> {
  using V = std::vector<T>;
  static constexpr auto append_doubles_fn() -> void (*)(void*, const double*, std::size_t) {
    if constexpr (std::is_same_v<T, double>)
      return [](void* p, const double* d, std::size_t n) {
        auto& v = *static_cast<V*>(p);
        v.insert(v.end(), d, d + n);
      };
    else
      return nullptr;
  }
  static constexpr Codec value{
      .kind = CodecKind::List,
      .elem = &CodecFor<T>::value,
      .clear = [](void* p) { static_cast<V*>(p)->clear(); },
      .emplace = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); },
      .size = [](const void* p) -> std::size_t { return static_cast<const V*>(p)->size(); },
      .get = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; },
      .append_doubles = append_doubles_fn(),
  };
};

template <class T, std::size_t N>
struct CodecFor<std::array<T, N>> {
  using A = std::array<T, N>;
  static constexpr Codec value{
      .kind = CodecKind::Fixed,
      .elem = &CodecFor<T>::value,
      .fixed_len = N,
      .get = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const A*>(p))[i]; },
      .get_mut = [](void* p, std::size_t i) -> void* { return &(*static_cast<A*>(p))[i]; },
  };
};

template <class A, class B>
struct CodecFor<std::pair<A, B>> {
  using P = std::pair<A, B>;
  static constexpr Codec value{
      .kind = CodecKind::Pair,
      .elem = &CodecFor<A>::value,
      .elem2 = &CodecFor<B>::value,
      .fixed_len = 2,
      .get = [](const void* p, std::size_t i) -> const void* {
        auto& q = *static_cast<const P*>(p);
        return i == 0 ? static_cast<const void*>(&q.first) : static_cast<const void*>(&q.second);
      },
      .get_mut = [](void* p, std::size_t i) -> void* {
        auto& q = *static_cast<P*>(p);
        return i == 0 ? static_cast<void*>(&q.first) : static_cast<void*>(&q.second);
      },
  };
};

template <class T>
struct CodecFor<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static constexpr Codec value{
      .kind = CodecKind::Map,
      .elem = &CodecFor<T>::value,
      .clear = [](void* p) { static_cast<M*>(p)->clear(); },
      .size = [](const void* p) -> std::size_t { return static_cast<const M*>(p)->size(); },
      .map_slot = [](void* p, std::string&& k) -> void* {
        auto& m = *static_cast<M*>(p);
        return &(m.insert_or_assign(std::move(k), T{}).first->second);
      },
      .map_each =
          [](const void* p, void (*fn)(void*, std::string_view, const void*), void* ctx) {
            for (const auto& [k, v] : *static_cast<const M*>(p)) fn(ctx, k, &v);
          },
  };
};

template <class T>
constexpr const Codec& codec_of() {
  return CodecFor<T>::value;
}

// ---- builders ---------------------------------------------------------------

template <class M>
class FieldBuilder {
 public:
  explicit FieldBuilder(FieldDesc& f) : f_(f) {}

  FieldBuilder& doc(std::string_view text) {
    f_.doc = text;
    return *this;
  }
  // Missing key reads as a value-initialized M (an empty list, false, 0).
  FieldBuilder& defaulted() { return defaulted(M{}); }
  FieldBuilder& defaulted(M value) {
    f_.presence = Presence::Defaulted;
    f_.default_value = std::make_shared<const M>(std::move(value));
    f_.assign = [](void* d, const void* s) { *static_cast<M*>(d) = *static_cast<const M*>(s); };
    if (f_.write == WriteRule::Always || f_.write == WriteRule::OmitAbsent) f_.write = WriteRule::Always;
    f_.schema_default = f_.write == WriteRule::Always;
    return *this;
  }
  // Left out by the writers while it holds its default (needs ==).
  FieldBuilder& omit_if_default() {
    if (f_.presence != Presence::Defaulted) defaulted();
    f_.write = WriteRule::OmitDefault;
    f_.equal = [](const void* a, const void* b) { return *static_cast<const M*>(a) == *static_cast<const M*>(b); };
    f_.schema_default = false;
    return *this;
  }
  // An optional member written as null when absent (its schema then shows
  // "default": null, unless no_schema_default()).
  FieldBuilder& write_null() {
    f_.write = WriteRule::NullAbsent;
    f_.schema_default = true;
    return *this;
  }
  FieldBuilder& no_schema_default() {
    f_.schema_default = false;
    return *this;
  }

 private:
  FieldDesc& f_;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(RecordDesc& d) : d_(d) {}

  RecordBuilder& doc(std::string_view text) {
    d_.doc = text;
    return *this;
  }
  // Unknown keys fail with "unknown field `{}`, expected {}" instead of being
  // skipped; the schema says "additionalProperties": false.
  RecordBuilder& deny_unknown() {
    d_.deny_unknown = true;
    return *this;
  }
  // In the array form an optional field is counted as missing when the
  // array ends before it: `["a"]` for (name, optional aspect, direction)
  // fails with "invalid length 1", not 2. The object form is unchanged.
  RecordBuilder& array_needs_optionals() {
    d_.array_optionals_required = true;
    return *this;
  }
  // The record has no array form: `[...]` is refused as "invalid type:
  // sequence, expected struct Name".
  RecordBuilder& no_array_form() {
    d_.no_array_form = true;
    return *this;
  }
  // Keys the record does not declare are kept in `member` with their free
  // values (objects inside sorted by key, numbers keeping their kind),
  // never refused.
  RecordBuilder& extra(std::map<std::string, Value> T::*member) {
    d_.extra = &CodecFor<std::map<std::string, Value>>::value;
    d_.extra_offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe_.*member)) -
                                               reinterpret_cast<const char*>(&probe_));
    return *this;
  }
  // At most `levels` of this record nested in one another; `what` names
  // them in the refusal ("arms" -> "arms nest deeper than 64 levels").
  RecordBuilder& max_nesting(std::size_t levels, std::string_view what) {
    d_.nesting.set(levels, what);
    return *this;
  }
  template <class M>
  FieldBuilder<M> field(std::string_view key, M T::*member) {
    FieldDesc f;
    f.key = key;
    f.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe_.*member)) -
                                        reinterpret_cast<const char*>(&probe_));
    f.codec = &CodecFor<M>::value;
    if constexpr (detail::IsOptional<M>::value) {
      f.presence = Presence::Optional;
      f.write = WriteRule::OmitAbsent;
    }
    d_.fields.push_back(std::move(f));
    return FieldBuilder<M>(d_.fields.back());
  }

 private:
  RecordDesc& d_;
  T probe_{};  // measures member offsets
};

template <class T, class F>
RecordDesc record(std::string_view name, F&& fill) {
  RecordDesc d;
  d.name = name;
  {
    RecordBuilder<T> b(d);
    fill(b);
  }
  d.finish(false);
  return d;
}

// Unions are (or derive publicly from) a std::variant whose alternatives are
// the variant structs; each variant is declared with its tag, its name in
// expectation texts and its fields.
template <class U>
class UnionBuilder {
 public:
  explicit UnionBuilder(UnionDesc& d) : d_(d) {}

  UnionBuilder& doc(std::string_view text) {
    d_.doc = text;
    return *this;
  }
  UnionBuilder& deny_unknown() {
    d_.deny_unknown = true;
    return *this;
  }
  UnionBuilder& max_nesting(std::size_t levels, std::string_view what) {
    d_.nesting.set(levels, what);
    return *this;
  }
  template <class V, class F>
    requires std::invocable<F&, RecordBuilder<V>&>
  UnionBuilder& variant(std::string_view tag, std::string_view name, F&& fill, std::string_view doc = {}) {
    VariantDesc v;
    v.tag = tag;
    v.name = name;
    v.doc = doc;
    v.body.name = d_.name + "::" + std::string(name);
    {
      RecordBuilder<V> b(v.body);
      fill(b);
    }
    U probe;
    probe.template emplace<V>();
    v.alt_index = probe.index();
    v.emplace = [](void* u) -> void* { return &static_cast<U*>(u)->template emplace<V>(); };
    v.get = [](const void* u) -> const void* { return std::get_if<V>(static_cast<const U*>(u)); };
    d_.variants.push_back(std::move(v));
    return *this;
  }
  // A variant without fields.
  template <class V>
  UnionBuilder& variant(std::string_view tag, std::string_view name, std::string_view doc = {}) {
    return variant<V>(tag, name, [](auto&) {}, doc);
  }

 private:
  UnionDesc& d_;
};

template <class U, class F>
UnionDesc tagged_union(std::string_view name, std::string_view tag_key, F&& fill) {
  UnionDesc d;
  d.name = name;
  d.tag_key = tag_key;
  {
    UnionBuilder<U> b(d);
    fill(b);
  }
  d.index = [](const void* u) -> std::size_t { return static_cast<const U*>(u)->index(); };
  d.finish();
  return d;
}

// A fieldless enumeration written as its name (a JSON string).
template <class E>
struct EnumEntry {
  std::string_view name;
  E value;
  std::string_view doc = {};
};

template <class E>
EnumDesc string_enum(std::string_view name, std::initializer_list<EnumEntry<E>> entries, std::string_view doc = {}) {
  EnumDesc d;
  d.name = name;
  d.doc = doc;
  for (const auto& e : entries)
    d.entries.push_back(EnumDesc::Entry{std::string(e.name), static_cast<int>(e.value), std::string(e.doc)});
  d.finish();
  return d;
}

// ---- reading and writing ----------------------------------------------------

// Settings of one whole read.
struct ReadOptions {
  bool null_as_unit = false;  // name a null "unit value" in error texts
  // How deep containers may nest in the text (see Reader).
  int depth_limit = Reader::kDepthLimit;
};

namespace detail {
// Text path at the reader's position; errors carry positions, except those
// found in a union's body, which the caller places.
bool read_text(Reader& r, const Codec& c, void* out);
// The same, giving an unplaced error the reader's position: how a container
// read from text reads its members.
bool read_text_child(Reader& r, const Codec& c, void* out);
// Buffered path: from an in-memory value; errors carry no position.
bool read_tree(Reader& r, const Codec& c, const Value& v, void* out);
std::optional<JsonError> read_whole_text(const Codec& c, std::string_view text, void* out,
                                        const ReadOptions& options = {});
std::optional<JsonError> read_whole_value(const Codec& c, const Value& v, void* out);
void write(Writer& w, const Codec& c, const void* in);
}  // namespace detail

// Reads a whole text as one T (only whitespace may follow).
template <class T>
Result<T, JsonError> from_text(std::string_view text, const ReadOptions& options = {}) {
  // Read in place, returned by the one return (a large variant is then
  // never moved).
  Result<T, JsonError> out(std::in_place);
  if (auto e = detail::read_whole_text(codec_of<T>(), text, &*out, options)) out = unexpected(std::move(*e));
  return out;
}
// The same into a value-initialized T the caller holds; the error, if any.
template <class T>
std::optional<JsonError> read_text_into(T& out, std::string_view text, const ReadOptions& options = {}) {
  return detail::read_whole_text(codec_of<T>(), text, &out, options);
}
// Reads one T from an already parsed value (the buffered path).
template <class T>
Result<T, JsonError> from_value(const Value& v) {
  T out{};
  if (auto e = detail::read_whole_value(codec_of<T>(), v, &out)) return unexpected(std::move(*e));
  return out;
}
// Composable forms for hand-written readers.
template <class T>
bool read(Reader& r, T& out) {
  return detail::read_text_child(r, codec_of<T>(), &out);
}
template <class T>
bool read(Reader& r, const Value& v, T& out) {
  return detail::read_tree(r, codec_of<T>(), v, &out);
}

template <class T>
void write(Writer& w, const T& v) {
  detail::write(w, codec_of<T>(), &v);
}

namespace detail {
// A text of one type and style starts in a buffer of the size the last one
// on this thread came to, so it is written into one buffer reserved once
// rather than grown step by step (each step a copy into fresh pages).
std::string text_buffer(std::size_t last_size);
// Notes the size and gives back room far beyond it.
void text_done(std::string& out, std::size_t& last_size);
template <class T, Writer::Style S>
std::size_t& last_text_size() {
  static thread_local std::size_t size = 0;
  return size;
}
template <Writer::Style S, class T>
std::string text_of(const T& v, bool strict, std::optional<JsonError>* error) {
  std::size_t& last = last_text_size<T, S>();
  std::string out = text_buffer(last);
  {
    Writer w(out, S, strict);
    ::zorvane_base::json::write(w, v);
    if (error) *error = w.error();
  }
  text_done(out, last);
  return out;
}
}  // namespace detail

// Compact text (studio messages): no whitespace; non-finite numbers as null.
template <class T>
std::string to_compact(const T& v) {
  return detail::text_of<Writer::Style::Compact>(v, false, nullptr);
}
// Indented text, two spaces per level; non-finite numbers as null.
template <class T>
std::string to_pretty(const T& v) {
  return detail::text_of<Writer::Style::Pretty>(v, false, nullptr);
}
// Indented text that refuses a non-finite number, naming the field, since a
// file holding null in its place could not be read back.
template <class T>
Result<std::string, JsonError> to_pretty_strict(const T& v) {
  std::optional<JsonError> error;
  std::string out = detail::text_of<Writer::Style::Pretty>(v, true, &error);
  if (error) return unexpected(std::move(*error));
  return out;
}
// The in-memory value: objects sorted by key; non-finite numbers as null.
template <class T>
Value to_value(const T& v) {
  Writer w;
  write(w, v);
  return w.take_value();
}

}  // namespace zorvane_base::json
