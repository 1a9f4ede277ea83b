/*
 * Reads typed values into memory from JSON and writes them back out, steered by codec descriptors
 * for records, tagged and untagged unions, enums, lists, fixed arrays, pairs, maps and numbers.
 * Two read paths share the same message builders and the helpers finish_fields and fill_tail. The
 * text path (read_text, with read_text_any behind it) pulls tokens from a Reader straight into the
 * target object. The buffered path (read_tree) walks a parsed Value tree. Each descriptor's
 * finish() must run before any read or write, because it builds the expectation texts, the tag
 * hash table and the alternative map used here. write walks the same codecs and emits through a
 * Writer.
 */
#include "zorvane_base/json/record.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "zorvane_base/same_bytes.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_base::json {

using K = JsonError::Kind;

namespace {

// Reads eight bytes in native byte order. memcpy is valid at any alignment, unlike a pointer cast.
std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// The four-byte counterpart of load8, used for tags of four to seven bytes.
std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A hash of a tag from its length and its first and last bytes (tags that
// share both still land right, a few slots further on).
std::uint64_t tag_hash(std::string_view s) {
  // Tags of eight or more bytes hash their first and last eight bytes, and those two reads may
  // overlap: a 10-byte tag reads bytes 0–7 and 2–9. Tags of four to seven bytes do the same with
  // four-byte reads. Shorter tags fold every byte into `a`, and `b` stays 0.
  const std::size_t n = s.size();
  const char* p = s.data();
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load8(p);
    b = load8(p + n - 8);
  } else if (n >= 4) {
    a = load4(p);
    b = load4(p + n - 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) a = a << 8 | static_cast<unsigned char>(p[i]);
  }
  // Both words are multiplied by odd constants and the length is mixed in, so tags that share
  // their end bytes but differ in length still part. The final shift folds high bits into the low
  // ones, which matters because find and finish keep only the low bits (hash & mask).
  const std::uint64_t h = (a * 0x9e3779b97f4a7c15ull) ^ (b * 0xc2b2ae3d27d4eb4full) ^ n;
  return h ^ (h >> 29);
}

}  // namespace


// Builds the "expected" part of refusal texts. One name gives "`a`", two give "`a` or `b`", and
// three or more give "one of `a`, `b`, `c`". The callers in this file skip an empty list and use
// an empty string instead.
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return cat("`", names[0], "`");
  if (names.size() == 2) return cat("`", names[0], "` or `", names[1], "`");
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += cat("`", names[i], "`");
  }
  return s;
}

namespace {

// Singular for one, so a one-field record reads "with 1 element" rather than "1 elements".
std::string elements_text(std::size_t n) {
  return n == 1 ? std::string("1 element") : cat(static_cast<unsigned long long>(n), " elements");
}

// What a fixed array or pair is expected as, built only for a refusal.
std::string fixed_expect(const Codec& c) {
  // A pair is always described as a 2-tuple; any other fixed array is described by fixed_len, for
  // example "an array of length 3".
  return c.kind == CodecKind::Pair ? std::string("a tuple of size 2")
                                   : cat("an array of length ", static_cast<unsigned long long>(c.fixed_len));
}

// Used for "too many elements" refusals, for example "invalid length 4, expected 3 elements in
// sequence".
std::string in_sequence(std::size_t n) { return cat(elements_text(n), " in sequence"); }

}  // namespace

// Stores the level count and prebuilds the TooDeep text once. For example, set(64, "conditions")
// gives "conditions nest deeper than 64 levels". read_nested treats a level count of 0 as no
// limit.
void NestingLimit::set(std::size_t n, std::string_view what) {
  levels = n;
  text = cat(what, " nest deeper than ", static_cast<unsigned long long>(n), " levels");
}

// Linear search comparing exact bytes; returns -1 when no field has the key.
int RecordDesc::find(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (same_bytes(fields[i].key, key)) return static_cast<int>(i);
  return -1;
}

// The hint is the field after the last one matched, so members given in declared order each match
// with one comparison. Any other order, or a hint past the end, falls back to the full scan.
int RecordDesc::find(std::string_view key, std::size_t hint) const {
  if (hint < fields.size() && same_bytes(fields[hint].key, key)) return static_cast<int>(hint);
  return find(key);
}

// Precomputes every text a refusal of this record needs, so no read builds one twice. For a record
// named Pose with three fields, array_expect becomes "struct Pose with 3 elements". A field
// without a codec throws here, before any read could dereference it.
void RecordDesc::finish(bool variant_of_union) {
  type_expect = cat(variant_of_union ? "struct variant " : "struct ", name);
  array_expect = cat(type_expect, " with ", elements_text(fields.size()));
  std::vector<std::string_view> keys;
  for (const auto& f : fields) keys.push_back(f.key);
  // An empty keys_expect tells unknown_field_text to say "there are no fields" instead.
  keys_expect = keys.empty() ? std::string() : one_of(keys);
  for (auto& f : fields) {
    if (!f.codec) throw InternalError(cat("record ", name, ": field `", f.key, "` has no codec"));
    // Lets the writer emit keys that need no escaping without scanning them again.
    f.plain_key = !needs_escapes(f.key);
  }
}

// Open addressing with linear probing. Each slot holds a variant index plus one, and 0 marks an
// empty slot, where the search ends with -1. The mask needs a power-of-two table, which finish
// guarantees. The probe ends because finish always leaves at least one slot empty.
int UnionDesc::find(std::string_view tag) const {
  const std::size_t mask = tag_slots.size() - 1;
  for (std::size_t slot = tag_hash(tag) & mask;; slot = (slot + 1) & mask) {
    const int at = tag_slots[slot] - 1;
    if (at < 0) return -1;
    if (same_bytes(variants[static_cast<std::size_t>(at)].tag, tag)) return at;
  }
}

void UnionDesc::finish() {
  type_expect = cat(tag_key.empty() ? "untagged enum " : "internally tagged enum ", name);
  // An untagged variant must be exactly one field at offset 0, because read_untagged_tree and
  // write treat that field's codec and address as the whole variant.
  if (tag_key.empty()) {
    for (const auto& v : variants) {
      if (v.body.fields.size() != 1 || v.body.fields[0].offset != 0)
        throw InternalError(cat("untagged union ", name, ": variant ", v.name, " must hold one value"));
    }
  }
  plain_tag_key = !needs_escapes(tag_key);
  std::vector<std::string_view> tags;
  for (auto& v : variants) {
    tags.push_back(v.tag);
    v.plain_tag = !needs_escapes(v.tag);
    // A union that refuses unknown fields passes that rule on to every variant body.
    v.body.deny_unknown = v.body.deny_unknown || deny_unknown;
    // finish(true) names each body "struct variant", not "struct", in its refusal texts.
    v.body.finish(true);
  }
  tags_expect = tags.empty() ? std::string() : one_of(tags);
  // Slots store i + 1 as 16 bits; this bound keeps every stored index well inside that width.
  if (variants.size() >= 0x8000) throw InternalError(cat("union ", name, ": too many variants"));
  // The smallest power of two that is at least 4 and at least twice the variant count. For 5
  // variants the loop goes 4 → 8 → 16, since 8 < 10. The table is then at most half full.
  std::size_t slots = 4;
  while (slots < 2 * variants.size()) slots *= 2;
  tag_slots.assign(slots, 0);
  // Inserts each variant at the first free slot from its hash, the same walk find repeats.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    std::size_t slot = tag_hash(variants[i].tag) & (slots - 1);
    while (tag_slots[slot] != 0) slot = (slot + 1) & (slots - 1);
    tag_slots[slot] = static_cast<std::uint16_t>(i + 1);
  }
  // Maps the alternative index the stored value reports to the declaration index write needs. Gaps
  // stay -1, and write throws on them; two variants claiming one alternative throw here.
  by_alt.assign(variants.size(), -1);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto a = variants[i].alt_index;
    if (a >= by_alt.size()) by_alt.resize(a + 1, -1);
    if (by_alt[a] >= 0) throw InternalError(cat("union ", name, ": two variants share one alternative"));
    by_alt[a] = static_cast<int>(i);
  }
}

// Linear scan on exact names; -1 when no entry matches.
int EnumDesc::find_name(std::string_view n) const {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == n) return static_cast<int>(i);
  return -1;
}

// Maps a stored enum value back to its entry; write throws when this returns -1.
int EnumDesc::find_value(int v) const {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].value == v) return static_cast<int>(i);
  return -1;
}

// An empty names_expect makes unknown_variant_text say "there are no variants".
void EnumDesc::finish() {
  std::vector<std::string_view> names;
  for (const auto& e : entries) names.push_back(e.name);
  names_expect = names.empty() ? std::string() : one_of(names);
}

namespace detail {
namespace {

// Fields are addressed by byte offset into the object the descriptor describes.
void* field_ptr(void* obj, const FieldDesc& f) { return static_cast<char*>(obj) + f.offset; }
const void* field_ptr(const void* obj, const FieldDesc& f) { return static_cast<const char*>(obj) + f.offset; }
// The map of an open record's undeclared keys.
void* extra_ptr(void* obj, const RecordDesc& d) { return static_cast<char*>(obj) + d.extra_offset; }
// The extra map lives at extra_offset and is used only when the record declares `extra`.
const void* extra_ptr(const void* obj, const RecordDesc& d) { return static_cast<const char*>(obj) + d.extra_offset; }

// ---- messages -------------------------------------------------------------

std::string invalid_type_text(const std::string& found, std::string_view expected) {
  // `found` is a description from Reader::describe or describe_number; `expected` is a type word
  // or a precomputed expectation.
  return cat("invalid type: ", found, ", expected ", expected);
}
std::string invalid_value_text(const std::string& found, std::string_view expected) {
  return cat("invalid value: ", found, ", expected ", expected);
}
std::string invalid_length_text(std::size_t n, std::string_view expected) {
  return cat("invalid length ", static_cast<unsigned long long>(n), ", expected ", expected);
}
std::string unknown_field_text(const RecordDesc& d, std::string_view key) {
  // A record with no declared fields has an empty keys_expect, so the refusal gets its own
  // wording.
  if (d.fields.empty()) return cat("unknown field `", key, "`, there are no fields");
  return cat("unknown field `", key, "`, expected ", d.keys_expect);
}
std::string unknown_variant_text(std::string_view tag, const std::string& expected) {
  // The tag goes through shown() before it enters the text, unlike field keys.
  if (expected.empty()) return cat("unknown variant `", shown(tag), "`, there are no variants");
  return cat("unknown variant `", shown(tag), "`, expected ", expected);
}

// The word numeric refusals name the expected type by. U64 is named "usize". Non-numeric kinds get
// an empty word.
std::string_view type_word(CodecKind k) {
  switch (k) {
    case CodecKind::F64: return "f64";
    case CodecKind::F32: return "f32";
    case CodecKind::U32: return "u32";
    case CodecKind::U64: return "usize";
    case CodecKind::I8: return "i8";
    case CodecKind::I64: return "i64";
    default: return "";
  }
}

// Stores a number read for a numeric codec, or explains why it does not fit.
// Returns the error text (and its kind) when it does not.
bool store_number(const Codec& c, const Number& n, void* out, JsonError::Kind& kind, std::string& text) {
  // Floating codecs take every number, converted by to_double. Integer codecs refuse a Float kind
  // as an invalid type and a number out of their range as an invalid value. For example, 2.5 into
  // U32 is an invalid type, and 300 into I8 is an invalid value.
  const auto word = type_word(c.kind);
  switch (c.kind) {
    case CodecKind::F64: *static_cast<double*>(out) = n.to_double(); return true;
    case CodecKind::F32: *static_cast<float*>(out) = static_cast<float>(n.to_double()); return true;
    default: break;
  }
  if (n.kind == Number::Kind::Float) {
    kind = K::InvalidType;
    text = invalid_type_text(describe_number(n), word);
    return false;
  }
  auto out_of_range = [&] {
    kind = K::InvalidValue;
    text = invalid_value_text(describe_number(n), word);
    return false;
  };
  switch (c.kind) {
    case CodecKind::U32:
      // A negative (Int) number or anything above 4294967295 is out of range for U32.
      if (n.kind == Number::Kind::Int || n.u > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
      *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(n.u);
      return true;
    case CodecKind::U64:
      // Any UInt fits in 64 bits, so only an Int is refused.
      if (n.kind == Number::Kind::Int) return out_of_range();
      *static_cast<std::uint64_t*>(out) = n.u;
      return true;
    case CodecKind::I8:
      // A UInt must be at most 127 and an Int at least -128. So 127 is stored, and 128 and -129
      // are refused.
      if (n.kind == Number::Kind::UInt ? n.u > 127 : n.i < -128) return out_of_range();
      *static_cast<std::int8_t*>(out) =
          static_cast<std::int8_t>(n.kind == Number::Kind::UInt ? static_cast<std::int64_t>(n.u) : n.i);
      return true;
    case CodecKind::I64:
      // A UInt above 9223372036854775807 does not fit; an Int is stored as it is.
      if (n.kind == Number::Kind::UInt && n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return out_of_range();
      *static_cast<std::int64_t*>(out) = n.kind == Number::Kind::UInt ? static_cast<std::int64_t>(n.u) : n.i;
      return true;
    default: break;
  }
  // Only a non-numeric kind with a non-Float number reaches this point.
  throw InternalError("number stored into a codec that holds no number");
}

// The kinds store_number handles; read_tree sends exactly these to it.
bool is_numeric(CodecKind k) {
  return k == CodecKind::F64 || k == CodecKind::F32 || k == CodecKind::U32 || k == CodecKind::U64 ||
         k == CodecKind::I8 || k == CodecKind::I64;
}

// Any kind other than UInt or Int becomes Float through as_float. read_tree calls this only after
// is_number has held.
Number number_of(const Value& v) {
  Number n;
  switch (v.kind()) {
    case Value::Kind::UInt: n.kind = Number::Kind::UInt; n.u = v.as_uint(); break;
    case Value::Kind::Int: n.kind = Number::Kind::Int; n.i = v.as_int(); break;
    default: n.kind = Number::Kind::Float; n.f = v.as_float(); break;
  }
  return n;
}

// Which fields an object has given, without allocating for small records.
class SeenSet {
 public:
  // Up to 64 fields are tracked as bits in bits_ with no allocation. Larger records use a
  // vector<bool> of one entry per field. Indices must be below the field count.
  explicit SeenSet(std::size_t n) : heap_(n > 64 ? n : 0, false) {}
  bool test(std::size_t i) const { return heap_.empty() ? (bits_ >> i) & 1 : heap_[i]; }
  void set(std::size_t i) {
    if (heap_.empty())
      bits_ |= std::uint64_t{1} << i;
    else
      heap_[i] = true;
  }
  // For at most 64 fields: the ones not given, as bits.
  bool small() const { return heap_.empty(); }
  // The low n bits not yet set. For n = 3 and bits_ = 0b101 the result is 0b010, so field 1 was
  // not given. A shift by 64 would be undefined, so n ≥ 64 uses the full mask.
  std::uint64_t unseen(std::size_t n) const { return ~bits_ & (n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1); }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> heap_;
};

// Fills a field the input did not give: its default, or absent when
// optional. False for a required field, which the caller reports.
bool fill_absent(const FieldDesc& f, void* obj) {
  // Defaulted fields copy default_value through the field's assign. Optional fields are cleared to
  // absent.
  switch (f.presence) {
    case Presence::Required: return false;
    case Presence::Defaulted: f.assign(field_ptr(obj, f), f.default_value.get()); break;
    case Presence::Optional: f.codec->clear(field_ptr(obj, f)); break;
  }
  return true;
}

// Errors of the text path carry the reader's position; those of the
// buffered path get none.
bool fail_on_path(Reader& r, bool text, K kind, std::string msg) {
  // `text` true marks the text path, whose refusals take the reader's position.
  return text ? r.fail(kind, std::move(msg)) : r.fail_unplaced(kind, std::move(msg));
}

// After the members: the first missing required field fails; defaulted
// fields take their defaults, optional ones are absent.
bool finish_fields(Reader& r, const RecordDesc& d, void* obj, const SeenSet& seen, bool text) {
  // Returns true when the field could be filled, or else sets the missing-field error and returns
  // false.
  const auto absent = [&](std::size_t i) {
    const FieldDesc& f = d.fields[i];
    return fill_absent(f, obj) || fail_on_path(r, text, K::MissingField, cat("missing field `", f.key, "`"));
  };
  if (seen.small()) {
    // Only the fields not given, in their order.
    for (std::uint64_t left = seen.unseen(d.fields.size()); left != 0; left &= left - 1)
      if (!absent(static_cast<std::size_t>(std::countr_zero(left)))) return false;
    return true;
  }
  for (std::size_t i = 0; i < d.fields.size(); ++i)
    if (!seen.test(i) && !absent(i)) return false;
  return true;
}

// Array form ended before field `from`: defaults up to the first required
// field, which fails with its position.
bool fill_tail(Reader& r, const RecordDesc& d, void* obj, std::size_t from, bool text) {
  // With array_optionals_required, an optional field counts as required in array form. The length
  // reported is j, the number of elements given. For example, [1] for a three-field record whose
  // second field is required gives "invalid length 1, expected struct X with 3 elements".
  for (std::size_t j = from; j < d.fields.size(); ++j)
    if ((d.array_optionals_required && d.fields[j].presence == Presence::Optional) || !fill_absent(d.fields[j], obj))
      return fail_on_path(r, text, K::InvalidLength, invalid_length_text(j, d.array_expect));
  return true;
}

// ---- buffered path ----------------------------------------------------------

bool read_members(Reader& r, const RecordDesc& d, const Value::Object& members, const Member* skip, void* obj) {
  // `skip` is the tag member of a tagged union's object, which must not be read as a field of the
  // variant.
  SeenSet seen(d.fields.size());
  // Cleared first, so keys left in a reused object do not survive into this read.
  if (d.extra) d.extra->clear(extra_ptr(obj, d));
  for (const Member& m : members) {
    if (&m == skip) continue;
    const int idx = d.find(m.key);
    if (idx < 0) {
      if (d.extra) {
        // In document order, so of a repeated key the last value stays.
        if (!read_tree(r, *d.extra->elem, m.value, d.extra->map_slot(extra_ptr(obj, d), std::string(m.key))))
          return false;
        continue;
      }
      // Unknown keys are dropped silently unless the record refuses them.
      if (d.deny_unknown) return r.fail_unplaced(K::UnknownField, unknown_field_text(d, m.key));
      continue;
    }
    const auto i = static_cast<std::size_t>(idx);
    // A key that maps to a field already filled is refused rather than overwritten.
    if (seen.test(i)) return r.fail_unplaced(K::DuplicateField, cat("duplicate field `", m.key, "`"));
    seen.set(i);
    if (!read_tree(r, *d.fields[i].codec, m.value, field_ptr(obj, d.fields[i]))) return false;
  }
  // Runs only after every member has been read, so missing fields are reported after any member's
  // own refusal.
  return finish_fields(r, d, obj, seen, false);
}

// Elements fill fields in declared order. Fewer elements fill the rest through fill_tail. More
// elements are refused: 4 elements for 3 fields gives "invalid length 4, expected 3 elements in
// sequence".
bool read_elems(Reader& r, const RecordDesc& d, const Value* elems, std::size_t n, void* obj) {
  const std::size_t nf = d.fields.size();
  for (std::size_t i = 0; i < nf; ++i) {
    if (i >= n) return fill_tail(r, d, obj, i, false);
    if (!read_tree(r, *d.fields[i].codec, elems[i], field_ptr(obj, d.fields[i]))) return false;
  }
  if (n > nf) return r.fail_unplaced(K::InvalidLength, invalid_length_text(n, in_sequence(nf)));
  return true;
}

// An object fills fields by key and an array fills them by position, unless the record takes no
// array form. Anything else is an invalid type.
bool read_record_tree(Reader& r, const RecordDesc& d, const Value& v, void* obj) {
  if (v.is_object()) return read_members(r, d, v.as_object(), nullptr, obj);
  if (v.is_array() && !d.no_array_form) return read_elems(r, d, v.as_array().data(), v.as_array().size(), obj);
  return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), d.type_expect));
}

// A string names a variant by its tag, and an unsigned number names it by index. For 3 variants, 3
// is refused with "expected variant index 0 <= i < 3". Signed numbers and other kinds are invalid
// types.
bool read_tag_tree(Reader& r, const UnionDesc& u, const Value& v, int& vi) {
  if (v.is_string()) {
    vi = u.find(v.as_string());
    if (vi < 0) return r.fail_unplaced(K::UnknownVariant, unknown_variant_text(v.as_string(), u.tags_expect));
    return true;
  }
  if (v.kind() == Value::Kind::UInt) {
    if (v.as_uint() >= u.variants.size())
      return r.fail_unplaced(
          K::InvalidValue,
          invalid_value_text(r.describe(v), cat("variant index 0 <= i < ", static_cast<unsigned long long>(u.variants.size()))));
    vi = static_cast<int>(v.as_uint());
    return true;
  }
  return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), "variant identifier"));
}

bool read_variant_members(Reader& r, const UnionDesc& u, int vi, const Value::Object& members, const Member* skip,
                          void* obj) {
  const VariantDesc& var = u.variants[static_cast<std::size_t>(vi)];
  // The variant is constructed in `obj` before its fields are read, so the fields are written into
  // the live alternative.
  void* p = var.emplace(obj);
  // A fieldless variant ignores the remaining members, even where the variant body refuses unknown
  // fields.
  if (var.body.fields.empty()) return true;  // a variant without fields ignores the rest
  return read_members(r, var.body, members, skip, p);
}

// The elements after the tag fill the variant's fields by position, by read_elems's rules.
bool read_variant_elems(Reader& r, const UnionDesc& u, int vi, const Value* elems, std::size_t n, void* obj) {
  const VariantDesc& var = u.variants[static_cast<std::size_t>(vi)];
  void* p = var.emplace(obj);
  return read_elems(r, var.body, elems, n, p);
}

// Whether a JSON value has the shape an untagged variant's value takes:
// numbers for the numeric kinds, strings for text, and so on.
bool suits(const Codec& c, const Value& v) {
  // Checks only the JSON kind. Unsigned codecs want a UInt, signed ones a UInt or Int, and float
  // codecs any number. Kinds not listed (Optional, Union, Enum and others) never suit.
  switch (c.kind) {
    case CodecKind::F64:
    case CodecKind::F32: return v.is_number();
    case CodecKind::U32:
    case CodecKind::U64: return v.kind() == Value::Kind::UInt;
    case CodecKind::I8:
    case CodecKind::I64: return v.kind() == Value::Kind::UInt || v.kind() == Value::Kind::Int;
    case CodecKind::Bool: return v.is_bool();
    case CodecKind::String: return v.is_string();
    case CodecKind::List:
    case CodecKind::Fixed:
    case CodecKind::Pair: return v.is_array();
    case CodecKind::Map:
    case CodecKind::Record: return v.is_object();
    default: return false;
  }
}

// An untagged union takes the first variant, in declared order, whose value
// fits the JSON value's kind.
bool read_untagged_tree(Reader& r, const UnionDesc& u, const Value& v, void* obj) {
  // First fit by kind only. For variants [U32, F64], the value -1 passes U32 by and lands in F64.
  // Once a variant is chosen, its read's failure is final and no later variant is tried.
  for (const VariantDesc& var : u.variants) {
    const FieldDesc& f = var.body.fields[0];
    if (!suits(*f.codec, v)) continue;
    return read_tree(r, *f.codec, v, var.emplace(obj));
  }
  return r.fail_unplaced(K::InvalidType, cat("data did not match any variant of untagged enum ", u.name));
}

// An empty tag key means untagged. Otherwise an object carries the tag as any one of its members,
// and an array carries it as its first element.
bool read_union_tree(Reader& r, const UnionDesc& u, const Value& v, void* obj) {
  if (u.tag_key.empty()) return read_untagged_tree(r, u, v, obj);
  if (v.is_object()) {
    const Member* tag = nullptr;
    int vi = -1;
    // Every member is checked, so a second tag key is refused even after the first tag has been
    // read.
    for (const Member& m : v.as_object()) {
      if (m.key != u.tag_key) continue;
      if (tag) return r.fail_unplaced(K::DuplicateField, cat("duplicate field `", u.tag_key, "`"));
      tag = &m;
      if (!read_tag_tree(r, u, m.value, vi)) return false;
    }
    if (!tag) return r.fail_unplaced(K::MissingField, cat("missing field `", u.tag_key, "`"));
    // The tag member is passed as `skip` so the variant body does not see it as an unknown field.
    return read_variant_members(r, u, vi, v.as_object(), tag, obj);
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    // An empty array has no tag to read, so the refusal names the tag key as missing.
    if (a.empty()) return r.fail_unplaced(K::MissingField, cat("missing field `", u.tag_key, "`"));
    int vi = -1;
    if (!read_tag_tree(r, u, a[0], vi)) return false;
    // The array's remaining elements, after the tag, are the variant's fields.
    return read_variant_elems(r, u, vi, a.data() + 1, a.size() - 1, obj);
  }
  return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), u.type_expect));
}

// A string names the entry directly. A map must have exactly one key, the name, whose value is
// null or an empty map standing for the unit.
bool read_enum_tree(Reader& r, const Codec& c, const Value& v, void* out) {
  const EnumDesc& e = c.enm();
  auto by_name = [&](const std::string& name) {
    const int i = e.find_name(name);
    if (i < 0) return r.fail_unplaced(K::UnknownVariant, unknown_variant_text(name, e.names_expect));
    c.enum_set(out, e.entries[static_cast<std::size_t>(i)].value);
    return true;
  };
  if (v.is_string()) return by_name(v.as_string());
  if (v.is_object()) {
    const auto& obj = v.as_object();
    if (obj.size() != 1) return r.fail_unplaced(K::InvalidValue, invalid_value_text("map", "map with a single key"));
    if (!by_name(obj[0].key)) return false;
    const Value& body = obj[0].value;
    if (body.is_null() || (body.is_object() && body.as_object().empty())) return true;
    return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(body), "unit"));
  }
  return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), "string or map"));
}

// ---- text path ----------------------------------------------------------------

bool read_record_text(Reader& r, const RecordDesc& d, void* obj) {
  // The text counterpart of read_record_tree; the reader stands before the value.
  const int c = r.peek_ws();
  if (c == '{') {
    SeenSet seen(d.fields.size());
    // Hint for find: the field after the last one matched.
    std::size_t next = 0;
    // Cleared first, as on the buffered path, so stale extra keys do not survive.
    if (d.extra) d.extra->clear(extra_ptr(obj, d));
    const bool read = r.read_members([&](std::string_view key) {
      const int idx = d.find(key, next);
      if (idx < 0) {
        if (d.extra) {
          // In document order, so of a repeated key the last value stays.
          void* slot = d.extra->map_slot(extra_ptr(obj, d), std::string(key));
          // The key is copied into the map, because its view may point into read_members's scratch
          // string, which the next key overwrites.
          return r.map_colon() && read_text_child(r, *d.extra->elem, slot);
        }
        if (d.deny_unknown) return r.fail(K::UnknownField, unknown_field_text(d, key));
        // An unknown member's value is skipped without recursion and without counting depth.
        return r.map_colon() && r.skip_value();
      }
      const auto i = static_cast<std::size_t>(idx);
      if (seen.test(i)) return r.fail(K::DuplicateField, cat("duplicate field `", d.fields[i].key, "`"));
      seen.set(i);
      next = i + 1;
      return r.map_colon() && read_text_child(r, *d.fields[i].codec, field_ptr(obj, d.fields[i]));
    });
    // Missing-field refusals are raised after the closing brace and take that position.
    return read && finish_fields(r, d, obj, seen, true);
  }
  // Reads at most one element per field. An early ']' closes the array and fills the tail. After
  // the last field, seq_end refuses anything but the closing bracket.
  if (c == '[' && !d.no_array_form) {
    if (!r.enter()) return false;
    bool first = true;
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      const int h = r.seq_next(first);
      if (h < 0) return false;
      if (h == 0) {
        r.advance();  // ']'
        r.leave();
        return fill_tail(r, d, obj, i, true);
      }
      if (!read_text_child(r, *d.fields[i].codec, field_ptr(obj, d.fields[i]))) return false;
    }
    if (!r.seq_end()) return false;
    r.leave();
    return true;
  }
  // Any other value is refused by invalid_type, which consumes a scalar to describe it.
  return r.invalid_type(d.type_expect);
}

bool read_tag_text(Reader& r, const UnionDesc& u, int& vi) {
  const int c = r.peek_ws();
  if (c != '"') {
    // In a body, as in memory, an unsigned number names a variant by index.
    if (r.in_body() && c >= '0' && c <= '9') {
      const Reader::Mark at = r.mark();
      Number n;
      if (!r.parse_number(n)) return false;
      if (n.kind == Number::Kind::UInt && n.u < u.variants.size()) {
        vi = static_cast<int>(n.u);
        return true;
      }
      r.rewind(at);
    }
    return r.invalid_type("variant identifier");
  }
  std::string scratch;
  std::string_view tag;
  // The tag is viewed in the text when it has no escapes, so looking it up needs no copy.
  if (!r.parse_string_view(tag, scratch)) return false;
  vi = u.find(tag);
  // The unknown-tag refusal takes the reader's position, just after the tag string.
  if (vi < 0) return r.fail(K::UnknownVariant, unknown_variant_text(tag, u.tags_expect));
  return true;
}

// A tagged body is read as it streams by; nothing of it is kept but the
// variant being filled (and, for members that come before the tag, where
// each starts). Its refusals read as they would for a body read whole
// first: the text's own faults anywhere in the body come first, and the
// refusal found in a member then carries no position. So a refusal found
// while streaming waits until the rest of the body has been checked for
// syntax; one the text reader placed is read again from that member's value
// alone by the in-memory rules, whose texts bodies have always given.
struct BodyFault {
  // Where the refused member's value starts, so refuse_body can parse it again as a tree.
  Reader::Mark value;            // the refused member's value
  const Codec* codec = nullptr;  // null: the refusal is final as it stands
  // Where that value was being stored, which the tree read fills again.
  void* out = nullptr;
};

// The rest of a container checked for syntax, the reader standing after a
// whole member (object) or element (array); consumes the closing byte.
bool skip_rest(Reader& r, const UnionDesc& u, bool object) {
  // `first` is false because a member or element was already read, so a comma must come before the
  // next one.
  bool first = false;
  if (!object) {
    for (;;) {
      const int h = r.seq_next(first);
      if (h < 0) return false;
      if (h == 0) break;
      if (!r.skip_value()) return false;
    }
  } else {
    std::string scratch;
    for (;;) {
      std::string_view key;
      const int h = r.map_next_key(first, key, scratch);
      if (h < 0) return false;
      if (h == 0) break;
      // A second tag key, even one after a refused member, still fails as a duplicate.
      if (same_bytes(key, u.tag_key)) return r.fail(K::DuplicateField, cat("duplicate field `", u.tag_key, "`"));
      if (!r.map_colon() || !r.skip_value()) return false;
    }
  }
  // Consumes the closing '}' or ']' and gives back the container's depth level.
  r.advance();
  r.leave();
  return true;
}

// Gives the refusal in the reader's error once the rest of the body, from
// `rest`, is whole; `rest_at_value` says `rest` stands before a member's
// colon (object) or value (array) still to be skipped.
bool refuse_body(Reader& r, const UnionDesc& u, bool object, Reader::Mark rest, bool rest_at_value,
                 const BodyFault& f) {
  // The refusal is held while the rest of the body is skipped. A syntax fault found there returns
  // false with that fault in place of the refusal.
  JsonError e = r.take_error();
  r.rewind(rest);
  // A rest mark taken before a member's value needs that value skipped first; in an object, the
  // colon comes before it.
  if (rest_at_value && !((!object || r.map_colon()) && r.skip_value())) return false;
  if (!skip_rest(r, u, object)) return false;
  const Reader::Mark end = r.mark();
  // Only a refusal that carries a position and came from a member's value is recomputed. The value
  // is parsed into a tree and read by read_tree, whose refusal text replaces the held one. If the
  // tree read succeeds, the held refusal stays.
  if (e.position() && f.codec) {
    r.rewind(f.value);
    Value v;
    if (!r.parse_value(v)) return false;
    if (!read_tree(r, *f.codec, v, f.out)) e = r.take_error();
  }
  r.rewind(end);
  // The reader ends after the body, and the error keeps its kind and text but loses its position.
  r.set_error(JsonError(e.kind(), e.text()));
  return false;
}

bool read_body_value(Reader& r, const Codec& c, void* out, BodyFault& f) {
  // Records where the value starts and its codec before reading, so a refusal can be recomputed
  // later.
  f = BodyFault{r.mark(), &c, out};
  // While in a body, the reader follows the in-memory rules, and read_text_child leaves refusals
  // unplaced.
  r.enter_body();
  const bool ok = read_text(r, c, out);
  r.leave_body();
  return ok;
}

// Offsets in the text; the first few without allocating.
class Places {
 public:
  // The first eight offsets go into the array, and later ones into the vector.
  void push_back(std::size_t at) {
    if (n_ < small_.size())
      small_[n_] = at;
    else
      more_.push_back(at);
    ++n_;
  }
  std::size_t size() const { return n_; }
  // Index i below 8 reads the array; later indices read the vector at i - 8.
  std::size_t operator[](std::size_t i) const { return i < small_.size() ? small_[i] : more_[i - small_.size()]; }
  void clear() {
    n_ = 0;
    // Swapping with an empty vector frees the heap storage.
    std::vector<std::size_t>().swap(more_);
  }

 private:
  std::array<std::size_t, 8> small_;  // the first n_ are set
  std::size_t n_ = 0;
  std::vector<std::size_t> more_;
};

// Members before the tag are syntax-checked, skipped and recorded. Once the tag is read, the
// variant is constructed and each recorded member is read again from its start. Reading then goes
// back to just after the tag, and the remaining members are read into the variant as they come.
// Each member refusal goes through refuse_body.
bool read_union_object(Reader& r, const UnionDesc& u, void* obj) {
  if (!r.enter()) return false;
  bool first = true;
  std::string scratch;
  int vi = -1;
  const RecordDesc* body = nullptr;  // the variant's fields, once the tag is read
  void* out = nullptr;
  // Sized by the variant's field count, which is known only once the tag has been read.
  std::optional<SeenSet> seen;
  // Members before the tag: where each starts (before its comma).
  Places pending;
  BodyFault fault;
  std::size_t next = 0;  // the field expected next

  // One member of the variant, the reader after its key.
  auto member = [&](std::string_view key) {
    // Reset, so a refusal raised before any value is read (an unknown or duplicate field) has no
    // codec and stays final.
    fault = BodyFault{};
    if (body->fields.empty()) return r.map_colon() && r.skip_value();  // a variant without fields ignores the rest
    const int idx = body->find(key, next);
    if (idx < 0) {
      // Left unplaced like every body refusal; a text reader around the union may later place it
      // at the body's end.
      if (body->deny_unknown) return r.fail_unplaced(K::UnknownField, unknown_field_text(*body, key));
      return r.map_colon() && r.skip_value();
    }
    const auto i = static_cast<std::size_t>(idx);
    if (seen->test(i)) return r.fail_unplaced(K::DuplicateField, cat("duplicate field `", body->fields[i].key, "`"));
    seen->set(i);
    next = i + 1;
    const FieldDesc& fd = body->fields[i];
    return r.map_colon() && read_body_value(r, *fd.codec, field_ptr(out, fd), fault);
  };

  for (;;) {
    // The offset before the comma, so a pending member can later be read again from its comma and
    // key.
    const std::size_t before = r.offset();
    std::string_view key;
    const int h = r.map_next_key(first, key, scratch);
    if (h < 0) return false;
    if (h == 0) break;
    if (same_bytes(key, u.tag_key)) {
      // A second tag is refused with the reader's position, unlike refusals in the body.
      if (vi >= 0) return r.fail(K::DuplicateField, cat("duplicate field `", u.tag_key, "`"));
      if (!r.map_colon() || !read_tag_text(r, u, vi)) return false;
      const VariantDesc& var = u.variants[static_cast<std::size_t>(vi)];
      body = &var.body;
      out = var.emplace(obj);
      // The variant's constructor ran in emplace just above; fields are tracked from this point
      // on.
      seen.emplace(body->fields.size());
      const Reader::Mark after_tag = r.mark();
      std::string pending_scratch;
      for (std::size_t p = 0; p < pending.size(); ++p) {
        // The depth is taken from after_tag, since every pending member lies in the same open
        // object. A byte other than a comma marks the object's first member. For {"x":1,"t":"A"},
        // "x" is recorded at the offset after '{'; once "A" is known, it is read from there into
        // variant A.
        r.rewind(Reader::Mark{pending[p], after_tag.depth});
        bool at_first = r.peek_ws() != ',';
        std::string_view pending_key;
        // The return value is ignored because the key was read successfully once already.
        r.map_next_key(at_first, pending_key, pending_scratch);  // read once already
        // after_tag stands after the tag's value, not before a member's value, so nothing is
        // skipped before the rest.
        if (!member(pending_key)) return refuse_body(r, u, true, after_tag, false, fault);
      }
      pending.clear();
      // Back to just after the tag, the point every pending member has now been read up to.
      r.rewind(after_tag);
      continue;
    }
    if (vi < 0) {
      // Before the tag, a member can only be checked for syntax; its start is recorded for later.
      pending.push_back(before);
      if (!r.map_colon() || !r.skip_value()) return false;
      continue;
    }
    // The mark is taken after the key and before its colon, so refuse_body skips both the colon
    // and the value.
    const Reader::Mark rest = r.mark();
    if (!member(key)) return refuse_body(r, u, true, rest, true, fault);
  }
  r.advance();
  r.leave();
  // A missing tag is reported only after the whole object, at the position after '}'.
  if (vi < 0) return r.fail(K::MissingField, cat("missing field `", u.tag_key, "`"));
  if (body->fields.empty()) return true;
  // The body's missing fields are unplaced, as are all body refusals.
  return finish_fields(r, *body, out, *seen, false);
}

// The array form: the tag first, then the variant's fields in order.
bool read_union_elements(Reader& r, const UnionDesc& u, void* obj) {
  if (!r.enter()) return false;
  bool first = true;
  int h = r.seq_next(first);
  if (h < 0) return false;
  if (h == 0) {
    r.advance();
    r.leave();
    // An empty array has no tag, so the refusal names the tag key as missing, after the ']'.
    return r.fail(K::MissingField, cat("missing field `", u.tag_key, "`"));
  }
  int vi = -1;
  if (!read_tag_text(r, u, vi)) return false;
  const VariantDesc& var = u.variants[static_cast<std::size_t>(vi)];
  const RecordDesc& d = var.body;
  void* out = var.emplace(obj);
  const std::size_t nf = d.fields.size();
  std::size_t n = 0;  // elements after the tag
  for (;; ++n) {
    h = r.seq_next(first);
    if (h < 0) return false;
    if (h == 0) break;
    // Extra elements are still checked for syntax and counted, then refused by length after the
    // array. For 2 fields, ["A",1,2,3] gives "invalid length 3, expected 2 elements in sequence".
    if (n >= nf) {
      if (!r.skip_value()) return false;
      continue;
    }
    BodyFault fault;
    // Taken before the value, so refuse_body skips this element too before it checks the rest.
    const Reader::Mark at = r.mark();
    if (!read_body_value(r, *d.fields[n].codec, field_ptr(out, d.fields[n]), fault))
      return refuse_body(r, u, false, at, true, fault);
  }
  r.advance();
  r.leave();
  // Too few elements fill the tail or refuse it, unplaced.
  if (n < nf) return fill_tail(r, d, out, n, false);
  if (n > nf) return r.fail_unplaced(K::InvalidLength, invalid_length_text(n, in_sequence(nf)));
  return true;
}

bool read_union_text(Reader& r, const UnionDesc& u, void* obj) {
  if (u.tag_key.empty()) {
    Value v;
    // An untagged union is chosen by the whole value's kind, so the value is parsed into a tree
    // first.
    return r.parse_value(v) && read_untagged_tree(r, u, v, obj);
  }
  const int c = r.peek_ws();
  if (c == '{') return read_union_object(r, u, obj);
  if (c == '[') return read_union_elements(r, u, obj);
  // Neither an object nor an array is an invalid type, named with u.type_expect.
  return r.invalid_type(u.type_expect);
}

bool read_enum_text(Reader& r, const Codec& c, void* out) {
  const EnumDesc& e = c.enm();
  auto by_name = [&](const std::string& name) {
    const int i = e.find_name(name);
    if (i < 0) return r.fail(K::UnknownVariant, unknown_variant_text(name, e.names_expect));
    c.enum_set(out, e.entries[static_cast<std::size_t>(i)].value);
    return true;
  };
  const int ch = r.peek_ws();
  if (ch == '"') {
    std::string name;
    return r.parse_string(name) && by_name(name);
  }
  if (ch == '{') {
    if (!r.enter()) return false;
    // key_syntax_errors picks between the syntax errors a plain map reader would give and an
    // "invalid type" for a non-string key.
    if (const int k = r.peek_ws(); k != '"') {
      if (e.key_syntax_errors) {
        if (k == '}') return r.fail_peek(K::Syntax, "expected value");
        if (k < 0) return r.fail_peek(K::Syntax, "EOF while parsing a value");
        return r.fail_peek(K::Syntax, "key must be a string");
      }
      if (!r.invalid_type("variant identifier")) return false;
    }
    std::string name;
    // The name is checked before the colon, so an unknown name is reported at the name.
    if (!r.parse_string(name) || !by_name(name) || !r.map_colon()) return false;
    const int v = r.peek_ws();
    // The unit is written as null: the 'n' is consumed, then "ull" is checked.
    if (v == 'n') {
      r.advance();
      if (!r.parse_ident("ull")) return false;
    } else if (v == '{' && r.in_body()) {
      // In a body, as in memory, an empty map stands for the unit too.
      if (!r.enter()) return false;
      // Only '{' followed by '}' counts as the unit; any member makes the value an invalid type.
      if (r.peek_ws() != '}') return r.invalid_type("unit");
      r.advance();
      r.leave();
    } else if (v < 0) {
      return r.fail_peek(K::Syntax, "EOF while parsing a value");
    } else {
      return r.invalid_type("unit");
    }
    // The map holds exactly one entry, so only the closing brace may follow its value.
    const int end = r.peek_ws();
    if (end == '}') {
      r.advance();
      r.leave();
      return true;
    }
    if (end < 0) return r.fail(K::Syntax, "EOF while parsing an object");
    return r.fail(K::Syntax, "expected value");
  }
  if (ch < 0) return r.fail_peek(K::Syntax, "EOF while parsing a value");
  return r.fail_peek(K::Syntax, "expected value");
}

// Reads one value of a type that may declare how deep it nests in itself;
// `text` says whether the error of a read that goes deeper takes the
// reader's position.
template <class F>
bool read_nested(Reader& r, const void* type, const NestingLimit& limit, bool text, F&& read) {
  // A limit of 0 means the type declares none, so nothing is counted.
  if (limit.levels == 0) return read();
  // nest_in counts nothing when it refuses, so no nest_out is owed on this path.
  if (!r.nest_in(type, limit.levels)) return fail_on_path(r, text, K::TooDeep, limit.text);
  const bool ok = read();
  // Given back whether or not the read succeeded, so an enclosing read's count stays right.
  r.nest_out(type);
  return ok;
}

// ---- writing ----------------------------------------------------------------

bool omitted(const FieldDesc& f, const void* p) {
  // OmitAbsent leaves out a field whose codec holds nothing (size 0). OmitDefault leaves out a
  // field equal to its default. Any other rule always writes the field.
  switch (f.write) {
    case WriteRule::OmitAbsent: return f.codec->size(p) == 0;
    case WriteRule::OmitDefault: return f.equal(p, f.default_value.get());
    default: return false;
  }
}

// map_each takes a plain function and a context pointer, so the writer and element codec travel
// through this struct.
struct MapWriteCtx {
  Writer* w;
  const Codec* elem;
  const RecordDesc* owner;  // an open record whose declared keys are skipped
};

// Declared fields are written in declared order, each skipped when omitted says so.
void write_fields(Writer& w, const RecordDesc& d, const void* obj) {
  for (const FieldDesc& f : d.fields) {
    const void* p = field_ptr(obj, f);
    if (omitted(f, p)) continue;
    w.key(f.key, f.plain_key);
    write(w, *f.codec, p);
  }
  if (!d.extra) return;
  // After the declared fields, in key order. A key that a declared field
  // owns (only a record built in memory can hold one) is that field's: a
  // second member of one name would not read back.
  MapWriteCtx ctx{&w, d.extra->elem, &d};
  d.extra->map_each(
      extra_ptr(obj, d),
      [](void* p, std::string_view k, const void* v) {
        auto* x = static_cast<MapWriteCtx*>(p);
        // A key that a declared field owns is left out of the extra map's output.
        if (x->owner->find(k) >= 0) return;
        x->w->key(k);
        write(*x->w, *x->elem, v);
      },
      &ctx);
}

// The elements of a list or fixed array of doubles (tracks, poses), each
// written without passing through the kind dispatch again; in one run when
// they lie side by side, as in a vector or an array.
void write_numbers(Writer& w, const Codec& c, std::size_t n, const void* in) {
  // Contiguity is inferred from the two ends: the last element's address must equal first + (n -
  // 1). For a vector of 3, get(in, 2) == first + 2, so all 3 go in one numbers call.
  if (n == 0) return;
  const auto* first = static_cast<const double*>(c.get(in, 0));
  if (static_cast<const double*>(c.get(in, n - 1)) == first + (n - 1)) return w.numbers(first, n);
  for (std::size_t i = 0; i < n; ++i) w.number(*static_cast<const double*>(c.get(in, i)));
}

}  // namespace

namespace {

// A double where a number must stand; errors carry the reader's position.
bool read_double(Reader& r, double& out) {
  // Anything not starting with '-' or a digit is refused with the type word "f64".
  const int ch = r.peek_ws();
  if (ch != '-' && (ch < '0' || ch > '9')) return r.invalid_type(type_word(CodecKind::F64));
  return r.parse_double(out);
}

// A list of doubles, the reader at its '['; read in chunks kept on the
// stack, so a short one is stored with one allocation.
bool read_double_list(Reader& r, const Codec& c, void* out) {
  // The target is cleared first, then filled in chunks of 32. A full chunk is flushed before the
  // next number is stored. For 70 numbers, the appends take 32, then 32, then 6 after the array
  // closes.
  c.clear(out);
  std::array<double, 32> chunk;
  std::size_t held = 0;
  if (!r.read_elements([&](std::size_t) {
        if (held == chunk.size()) {
          c.append_doubles(out, chunk.data(), held);
          held = 0;
        }
        return read_double(r, chunk[held++]);
      }))
    return false;
  if (held) c.append_doubles(out, chunk.data(), held);
  return true;
}

// The elements of a fixed-length array (or a pair), each read by
// `read_at(i)`; the reader at its '['.
template <class ReadAt>
bool read_fixed_elements(Reader& r, const Codec& c, ReadAt read_at) {
  // An early ']' is refused with the count read so far: [1,2] for length 3 gives "invalid length
  // 2, expected an array of length 3". Extra elements are refused by seq_end.
  if (!r.enter()) return false;
  bool first = true;
  for (std::size_t i = 0; i < c.fixed_len; ++i) {
    const int h = r.seq_next(first);
    if (h < 0) return false;
    if (h == 0) {
      r.advance();
      r.leave();
      return r.fail(K::InvalidLength, invalid_length_text(i, fixed_expect(c)));
    }
    if (!read_at(i)) return false;
  }
  if (!r.seq_end()) return false;
  r.leave();
  return true;
}

// An array of doubles of a fixed length (positions, quaternions), read in
// place; the reader at its '['.
bool read_fixed_doubles(Reader& r, const Codec& c, double* numbers) {
  // Numbers are written straight into the array's storage, which starts at get_mut(out, 0).
  return read_fixed_elements(r, c, [&](std::size_t i) { return read_double(r, numbers[i]); });
}

// Every kind; read_text takes the commonest leaves (numbers, strings,
// optional values) before coming here.
bool read_text_any(Reader& r, const Codec& c, void* out) {
  // A codec with its own reader always sees a parsed tree, read by the in-memory rules, even on
  // the text path.
  if (c.read_value) {
    Value v;
    return r.parse_value(v) && c.read_value(r, v, out);
  }
  switch (c.kind) {
    // read_text reads these itself and never brings them here.
    case CodecKind::F64:
    case CodecKind::String:
    case CodecKind::Optional: return read_text(r, c, out);
    case CodecKind::F32:
    case CodecKind::U32:
    case CodecKind::U64:
    case CodecKind::I8:
    case CodecKind::I64: {
      // Numeric codecs other than F64 read a full Number, so integers keep their exact value for
      // the range checks.
      const int ch = r.peek_ws();
      if (ch != '-' && (ch < '0' || ch > '9')) return r.invalid_type(type_word(c.kind));
      Number n;
      if (!r.parse_number(n)) return false;
      JsonError::Kind kind;
      std::string text;
      // Range and type refusals take the reader's position, just after the number.
      if (!store_number(c, n, out, kind, text)) return r.fail(kind, std::move(text));
      return true;
    }
    case CodecKind::Bool: {
      const int ch = r.peek_ws();
      // The first letter is consumed and parse_ident checks the rest. The value is stored before
      // that check.
      if (ch == 't') {
        r.advance();
        *static_cast<bool*>(out) = true;
        return r.parse_ident("rue");
      }
      if (ch == 'f') {
        r.advance();
        *static_cast<bool*>(out) = false;
        return r.parse_ident("alse");
      }
      return r.invalid_type("a boolean");
    }
    case CodecKind::Any: {
      auto& v = *static_cast<Value*>(out);
      // The parsed value is passed through normalize_free_value before it is kept.
      if (!r.parse_value(v)) return false;
      normalize_free_value(v);
      return true;
    }
    case CodecKind::Boxed: return read_text(r, *c.elem, c.emplace(out));
    case CodecKind::List: {
      if (r.peek_ws() != '[') return r.invalid_type("a sequence");
      // The chunked double reader is used only when the codec can append doubles in bulk and its
      // elements are plain f64 without a reader of their own.
      if (c.append_doubles && c.elem->kind == CodecKind::F64 && !c.elem->read_value) return read_double_list(r, c, out);
      c.clear(out);
      // Each element is emplaced at the end of the list, then read in place.
      return r.read_elements([&](std::size_t) { return read_text_child(r, *c.elem, c.emplace(out)); });
    }
    case CodecKind::Fixed:
    case CodecKind::Pair: {
      if (r.peek_ws() != '[') return r.invalid_type(fixed_expect(c));
      return read_fixed_elements(r, c, [&](std::size_t i) {
        // A pair's second element has its own codec, elem2.
        const Codec& ec = (c.kind == CodecKind::Pair && i == 1) ? *c.elem2 : *c.elem;
        return read_text_child(r, ec, c.get_mut(out, i));
      });
    }
    case CodecKind::Map: {
      if (r.peek_ws() != '{') return r.invalid_type("a map");
      c.clear(out);
      return r.read_members([&](std::string_view key) {
        // Keys are copied into the map, since their view may point into scratch reused for the
        // next key.
        void* slot = c.map_slot(out, std::string(key));
        return r.map_colon() && read_text_child(r, *c.elem, slot);
      });
    }
    case CodecKind::Record: {
      const RecordDesc& d = c.record();
      // Inside a union body, a too-deep refusal stays unplaced like the body's other refusals.
      return read_nested(r, &d, d.nesting, !r.in_body(), [&] { return read_record_text(r, d, out); });
    }
    case CodecKind::Union: {
      const UnionDesc& u = c.uni();
      return read_nested(r, &u, u.nesting, !r.in_body(), [&] { return read_union_text(r, u, out); });
    }
    // Enums check their own unit forms; no nesting limit applies.
    case CodecKind::Enum: return read_enum_text(r, c, out);
  }
  throw InternalError("unknown codec kind");
}

}  // namespace

// The values most messages are made of (numbers, strings, arrays of
// numbers, optional values) are read here without entering the general
// reader, whose set-up costs more than reading them.
bool read_text(Reader& r, const Codec& c, void* out) {
  if (!c.read_value) {
    switch (c.kind) {
      case CodecKind::F64: return read_double(r, *static_cast<double*>(out));
      case CodecKind::String:
        if (r.peek_ws() != '"') return r.invalid_type("a string");
        return r.parse_string(*static_cast<std::string*>(out));
      case CodecKind::Fixed:
        // fixed_len > 0 is required, since the fast path takes element 0's address.
        if (c.fixed_len > 0 && c.elem->kind == CodecKind::F64 && !c.elem->read_value) {
          if (r.peek_ws() != '[') return r.invalid_type(fixed_expect(c));
          return read_fixed_doubles(r, c, static_cast<double*>(c.get_mut(out, 0)));
        }
        break;
      case CodecKind::Optional:
        // A null clears the optional to absent; any other value emplaces the inner value and reads
        // into it.
        if (r.peek_ws() == 'n') {
          r.advance();
          if (!r.parse_ident("ull")) return false;
          c.clear(out);
          return true;
        }
        return read_text(r, *c.elem, c.emplace(out));
      default: break;
    }
  }
  return read_text_any(r, c, out);
}

// A child's unplaced refusal, for example from a codec with its own reader, gets the reader's
// position once the child has returned. Inside a body it stays unplaced for refuse_body.
bool read_text_child(Reader& r, const Codec& c, void* out) {
  if (read_text(r, c, out)) return true;
  if (!r.in_body()) r.place_error();
  return false;
}

bool read_tree(Reader& r, const Codec& c, const Value& v, void* out) {
  if (c.read_value) return c.read_value(r, v, out);
  // Every numeric kind is checked for a number first, then through store_number like the text
  // path.
  if (is_numeric(c.kind)) {
    if (!v.is_number())
      return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), type_word(c.kind)));
    JsonError::Kind kind;
    std::string text;
    if (!store_number(c, number_of(v), out, kind, text)) return r.fail_unplaced(kind, std::move(text));
    return true;
  }
  switch (c.kind) {
    case CodecKind::Bool:
      if (!v.is_bool()) return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), "a boolean"));
      *static_cast<bool*>(out) = v.as_bool();
      return true;
    case CodecKind::String:
      if (!v.is_string()) return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), "a string"));
      *static_cast<std::string*>(out) = v.as_string();
      return true;
    case CodecKind::Any: {
      auto& dst = *static_cast<Value*>(out);
      dst = v;
      normalize_free_value(dst);
      return true;
    }
    case CodecKind::Optional:
      if (v.is_null()) {
        c.clear(out);
        return true;
      }
      return read_tree(r, *c.elem, v, c.emplace(out));
    case CodecKind::Boxed: return read_tree(r, *c.elem, v, c.emplace(out));
    case CodecKind::List: {
      if (!v.is_array()) return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), "a sequence"));
      c.clear(out);
      for (const Value& e : v.as_array())
        if (!read_tree(r, *c.elem, e, c.emplace(out))) return false;
      return true;
    }
    case CodecKind::Fixed:
    case CodecKind::Pair: {
      const auto expect = [&c] { return fixed_expect(c); };
      if (!v.is_array()) return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), expect()));
      const auto& a = v.as_array();
      for (std::size_t i = 0; i < c.fixed_len; ++i) {
        // The length reported is the array's own size: [1] for length 3 gives "invalid length 1,
        // expected an array of length 3".
        if (i >= a.size()) return r.fail_unplaced(K::InvalidLength, invalid_length_text(a.size(), expect()));
        const Codec& ec = (c.kind == CodecKind::Pair && i == 1) ? *c.elem2 : *c.elem;
        if (!read_tree(r, ec, a[i], c.get_mut(out, i))) return false;
      }
      if (a.size() > c.fixed_len)
        return r.fail_unplaced(K::InvalidLength, invalid_length_text(a.size(), in_sequence(c.fixed_len)));
      return true;
    }
    case CodecKind::Map: {
      if (!v.is_object()) return r.fail_unplaced(K::InvalidType, invalid_type_text(r.describe(v), "a map"));
      c.clear(out);
      for (const Member& m : v.as_object())
        if (!read_tree(r, *c.elem, m.value, c.map_slot(out, std::string(m.key)))) return false;
      return true;
    }
    case CodecKind::Record: {
      const RecordDesc& d = c.record();
      // On the buffered path, a too-deep refusal never takes a position.
      return read_nested(r, &d, d.nesting, false, [&] { return read_record_tree(r, d, v, out); });
    }
    case CodecKind::Union: {
      const UnionDesc& u = c.uni();
      return read_nested(r, &u, u.nesting, false, [&] { return read_union_tree(r, u, v, out); });
    }
    case CodecKind::Enum: return read_enum_tree(r, c, v, out);
    default: break;
  }
  throw InternalError("unknown codec kind");
}

std::optional<JsonError> read_whole_text(const Codec& c, std::string_view text, void* out,
                                        const ReadOptions& options) {
  // Nesting refusals on this path count against the caller's depth limit rather than the default
  // 512.
  Reader r(text, options.depth_limit);
  r.describe_null_as_unit(options.null_as_unit);
  // A union body's error keeps no position here, as it passes through no
  // enclosing text reader.
  if (!read_text(r, c, out) || !r.finish()) return r.take_error();
  return std::nullopt;
}

std::optional<JsonError> read_whole_value(const Codec& c, const Value& v, void* out) {
  // The empty text is never scanned; the reader only holds the error and the per-type nesting
  // counts.
  Reader r(std::string_view{});
  if (!read_tree(r, c, v, out)) return r.take_error();
  return std::nullopt;
}

// Reserves the last text's size plus a sixteenth plus 64, so a similar text rarely grows. For a
// last size of 1600, that is 1600 + 100 + 64 = 1764.
std::string text_buffer(std::size_t last_size) {
  std::string out;
  if (last_size > 0) out.reserve(last_size + last_size / 16 + 64);
  return out;
}

void text_done(std::string& out, std::size_t& last_size) {
  last_size = out.size();
  // A text far smaller than the last one of its kind does not keep that
  // one's room.
  if (out.capacity() - out.size() > out.size() / 2 + 4096) out.shrink_to_fit();
}

void write(Writer& w, const Codec& c, const void* in) {
  switch (c.kind) {
    case CodecKind::F64: return w.number(*static_cast<const double*>(in));
    case CodecKind::F32: return w.number(*static_cast<const float*>(in));
    case CodecKind::U32: return w.uint(*static_cast<const std::uint32_t*>(in));
    case CodecKind::U64: return w.uint(*static_cast<const std::uint64_t*>(in));
    case CodecKind::I8: return w.sint(*static_cast<const std::int8_t*>(in));
    case CodecKind::I64: return w.sint(*static_cast<const std::int64_t*>(in));
    case CodecKind::Bool: return w.boolean(*static_cast<const bool*>(in));
    case CodecKind::String: return w.string(*static_cast<const std::string*>(in));
    case CodecKind::Any: return w.value(*static_cast<const Value*>(in));
    case CodecKind::Optional:
    case CodecKind::Boxed:
      // An empty optional, or an empty box, is written as null.
      if (c.size(in) == 0) return w.null();
      return write(w, *c.elem, c.get(in, 0));
    case CodecKind::List: {
      w.begin_array();
      const std::size_t n = c.size(in);
      // Lists of doubles go through write_numbers, which writes them in one run when they lie side
      // by side.
      if (c.elem->kind == CodecKind::F64)
        write_numbers(w, c, n, in);
      else
        for (std::size_t i = 0; i < n; ++i) write(w, *c.elem, c.get(in, i));
      return w.end_array();
    }
    case CodecKind::Fixed:
      w.begin_array();
      if (c.elem->kind == CodecKind::F64)
        write_numbers(w, c, c.fixed_len, in);
      else
        for (std::size_t i = 0; i < c.fixed_len; ++i) write(w, *c.elem, c.get(in, i));
      return w.end_array();
    case CodecKind::Pair:
      w.begin_array();
      write(w, *c.elem, c.get(in, 0));
      write(w, *c.elem2, c.get(in, 1));
      return w.end_array();
    case CodecKind::Map: {
      w.begin_object();
      MapWriteCtx ctx{&w, c.elem, nullptr};
      c.map_each(
          in,
          [](void* p, std::string_view k, const void* v) {
            auto* x = static_cast<MapWriteCtx*>(p);
            x->w->key(k);
            write(*x->w, *x->elem, v);
          },
          &ctx);
      return w.end_object();
    }
    case CodecKind::Record:
      w.begin_object();
      write_fields(w, c.record(), in);
      return w.end_object();
    case CodecKind::Union: {
      const UnionDesc& u = c.uni();
      // The held alternative is mapped to its declaration index through by_alt; an alternative
      // past the table's end counts as undeclared.
      const std::size_t alt = u.index(in);
      const int vi = alt < u.by_alt.size() ? u.by_alt[alt] : -1;
      if (vi < 0) throw InternalError(cat("union ", u.name, " holds an undeclared alternative"));
      const VariantDesc& var = u.variants[static_cast<std::size_t>(vi)];
      // An untagged union writes only its variant's single value, which read_untagged_tree chooses
      // again by kind.
      if (u.tag_key.empty()) return write(w, *var.body.fields[0].codec, var.get(in));
      w.begin_object();
      // The tag is written first, so read_union_object finds it before any field and has nothing
      // to revisit.
      w.key(u.tag_key, u.plain_tag_key);
      w.string(var.tag, var.plain_tag);
      write_fields(w, var.body, var.get(in));
      return w.end_object();
    }
    case CodecKind::Enum: {
      const EnumDesc& e = c.enm();
      // The stored value is written as its entry's name; a value with no entry throws.
      const int i = e.find_value(c.enum_get(in));
      if (i < 0) throw InternalError(cat("enumeration ", e.name, " holds an undeclared value"));
      return w.string(e.entries[static_cast<std::size_t>(i)].name);
    }
  }
  throw InternalError("unknown codec kind");
}

}  // namespace detail
}  // namespace zorvane_base::json
