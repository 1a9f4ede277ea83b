/*
 * Builds JSON Schema values from codec descriptors and prints them as text with keys in a fixed
 * order. SchemaGenerator::document records the root descriptor, builds its body with
 * definition_body, and then copies every definition gathered in defs_ into $defs. subschema
 * recurses over the codec kinds. Records, unions and enums go through reference, which names a
 * descriptor with name_for and builds its body into defs_ only on its first reference.
 * make_nullable widens the schema of an Optional. write_schema walks a finished Value with emit,
 * which picks a key order by mode. names_, owners_ and defs_ persist across calls on one
 * generator, so subschema calls made before document also add to its $defs.
 */
#include "zorvane_base/json/schema.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "zorvane_base/text.hpp"

namespace zorvane_base::json {
namespace {

// Builds {"type": type} and adds "format" only when one is given, so type_schema("null") yields
// exactly {"type": "null"}, the member form make_nullable looks for inside an anyOf.
Value type_schema(std::string_view type, std::string_view format = {}) {
  Value s = Value::object();
  s.set("type", type);
  if (!format.empty()) s.set("format", format);
  return s;
}

// Only a Defaulted field has a stored default to show. It is serialized through the field's own
// codec with detail::write, so the schema's default has the same JSON shape as an encoded value.
// Any other presence yields a null Value.
Value default_value_of(const FieldDesc& f) {
  if (f.presence != Presence::Defaulted) return Value();  // an optional: null
  Writer w;
  detail::write(w, *f.codec, f.default_value.get());
  return w.take_value();
}

}  // namespace

// All keywords of one schema must hold together, so adding "null" to a type word cannot make a
// $ref, if or combinator accept null; those schemas are wrapped instead. Example: {"$ref":
// "#/$defs/P"} becomes {"anyOf": [{"$ref": "#/$defs/P"}, {"type": "null"}]}.
void make_nullable(Value& s) {
  if (!s.is_object()) return;  // a boolean schema admits anything already
  auto& obj = s.as_object();
  // A lone anyOf that already has a {"type": "null"} member is left alone, so an optional of an
  // optional is not wrapped twice.
  if (obj.size() == 1 && obj[0].key == "anyOf" && obj[0].value.is_array()) {
    for (const auto& m : obj[0].value.as_array()) {
      const Value* t = m.find("type");
      if (t && t->is_string() && t->as_string() == "null") return;
    }
  }
  // The first of these keywords found triggers the wrap and ends the function; the whole schema,
  // siblings included, becomes the first anyOf member.
  for (const char* k : {"$ref", "if", "allOf", "anyOf", "oneOf"}) {
    if (s.find(k)) {
      Value wrapped = Value::object();
      Value any = Value::array();
      any.push_back(std::move(s));
      any.push_back(type_schema("null"));
      wrapped.set("anyOf", std::move(any));
      s = std::move(wrapped);
      return;
    }
  }
  // Otherwise type is widened: "integer" becomes ["integer", "null"], a type array gains "null"
  // only if it lacks one, and a type of "null" is unchanged. A schema with no type gets none
  // added.
  if (Value* t = s.find("type")) {
    if (t->is_string() && t->as_string() != "null") {
      Value pair = Value::array();
      pair.push_back(t->as_string());
      pair.push_back("null");
      *t = std::move(pair);
    } else if (t->is_array()) {
      const auto& a = t->as_array();
      if (std::none_of(a.begin(), a.end(), [](const Value& v) { return v.is_string() && v.as_string() == "null"; }))
        t->push_back("null");
    }
  }
  // const and enum hold alongside type, so they must admit null too: {"const": "a"} becomes
  // {"enum": ["a", null]}, and e is filled before the const entry is erased.
  if (Value* c = s.find("const")) {
    Value e = Value::array();
    e.push_back(*c);
    e.push_back(Value());
    s.erase("const");
    s.set("enum", std::move(e));
  } else if (Value* e = s.find("enum"); e && e->is_array()) {
    const auto& a = e->as_array();
    if (std::none_of(a.begin(), a.end(), [](const Value& v) { return v.is_null(); })) e->push_back(Value());
  }
}

// Returns the name a descriptor already has. Otherwise it takes the type name and adds a counter
// from 2 until no other descriptor owns that name, so two distinct descriptors named "Point" get
// "Point" and "Point2". names_ and owners_ are kept as inverse maps of each other.
std::string SchemaGenerator::name_for(const void* desc, const std::string& type_name) {
  if (auto it = names_.find(desc); it != names_.end()) return it->second;
  std::string name = type_name;
  for (int k = 2; owners_.count(name); ++k) name = cat(type_name, k);
  names_[desc] = name;
  owners_[name] = desc;
  return name;
}

// The root's schema is the document itself, so a use of the root type, including a self-reference,
// points at "#" instead of $defs.
Value SchemaGenerator::reference(const void* desc, const std::string& type_name, const Codec& c) {
  Value ref = Value::object();
  if (desc == root_) {
    ref.set("$ref", "#");
    return ref;
  }
  // known is read before name_for records the name. Because name_for registers desc before
  // definition_body runs, a nested use of the same type during that build finds it known and
  // returns only the reference, which ends the recursion.
  const bool known = names_.count(desc) > 0;
  const std::string name = name_for(desc, type_name);
  ref.set("$ref", cat("#/$defs/", name));
  if (!known) {
    // A placeholder first, so a type that refers to itself gets a reference.
    defs_[name] = Value(true);
    defs_[name] = definition_body(c);
  }
  return ref;
}

// Scalars map to a type with a format word. The unsigned kinds add minimum 0 and I8 adds its full
// range. Any is the boolean schema true, which admits every value. Optional makes its element's
// schema nullable, and Boxed is transparent.
Value SchemaGenerator::subschema(const Codec& c) {
  switch (c.kind) {
    case CodecKind::F64: return type_schema("number", "double");
    case CodecKind::F32: return type_schema("number", "float");
    case CodecKind::U32: {
      Value s = type_schema("integer", "uint32");
      s.set("minimum", 0);
      return s;
    }
    case CodecKind::U64: {
      Value s = type_schema("integer", "uint");
      s.set("minimum", 0);
      return s;
    }
    case CodecKind::I8: {
      Value s = type_schema("integer", "int8");
      s.set("minimum", -128);
      s.set("maximum", 127);
      return s;
    }
    case CodecKind::I64: return type_schema("integer", "int64");
    case CodecKind::Bool: return type_schema("boolean");
    case CodecKind::String: return type_schema("string");
    case CodecKind::Any: return Value(true);
    case CodecKind::Optional: {
      Value s = subschema(*c.elem);
      make_nullable(s);
      return s;
    }
    case CodecKind::Boxed: return subschema(*c.elem);
    case CodecKind::List: {
      Value s = type_schema("array");
      s.set("items", subschema(*c.elem));
      return s;
    }
    case CodecKind::Fixed: {
      Value s = type_schema("array");
      s.set("items", subschema(*c.elem));
      s.set("minItems", c.fixed_len);
      s.set("maxItems", c.fixed_len);
      return s;
    }
    // Each of a pair's two positions gets its own schema through prefixItems, and minItems and
    // maxItems pin the length at 2.
    case CodecKind::Pair: {
      Value s = type_schema("array");
      Value items = Value::array();
      items.push_back(subschema(*c.elem));
      items.push_back(subschema(*c.elem2));
      s.set("prefixItems", std::move(items));
      s.set("minItems", 2);
      s.set("maxItems", 2);
      return s;
    }
    // Map keys are not constrained; every member value must match the element schema.
    case CodecKind::Map: {
      Value s = type_schema("object");
      s.set("additionalProperties", subschema(*c.elem));
      return s;
    }
    // Described kinds are keyed by the descriptor's address, so two codecs sharing one descriptor
    // share one definition.
    case CodecKind::Record: return reference(&c.record(), c.record().name, c);
    case CodecKind::Union: return reference(&c.uni(), c.uni().name, c);
    case CodecKind::Enum: return reference(&c.enm(), c.enm().name, c);
  }
  // Reached only for a kind value outside the listed enumerators.
  throw InternalError("unknown codec kind");
}

// Builds a described type's full body instead of a reference, and falls back to subschema for
// other kinds. reference calls it to fill defs_, and document calls it for the root.
Value SchemaGenerator::definition_body(const Codec& c) {
  switch (c.kind) {
    case CodecKind::Record: return record_schema(c.record());
    case CodecKind::Union: return union_schema(c.uni());
    case CodecKind::Enum: return enum_schema(c.enm());
    default: return subschema(c);
  }
}

// Each field becomes a property under its key. Only Required fields are listed in required, so
// Optional and Defaulted members may be absent.
Value SchemaGenerator::record_schema(const RecordDesc& d) {
  Value s = type_schema("object");
  Value props = Value::object();
  Value required = Value::array();
  for (const FieldDesc& f : d.fields) {
    Value p = subschema(*f.codec);
    // A free value's schema is `true`; it takes annotations as the
    // equivalent empty schema.
    if (p.is_bool() && (!f.doc.empty() || f.schema_default)) p = Value::object();
    if (!f.doc.empty()) p.set("description", f.doc);
    // When schema_default is set, the conversion above has already made p an object, so the
    // default is added in every such case.
    if (f.schema_default && p.is_object()) p.set("default", default_value_of(f));
    props.set(f.key, std::move(p));
    if (f.presence == Presence::Required) required.push_back(f.key);
  }
  // Empty properties and required are left out instead of being written as {} and [].
  if (!props.as_object().empty()) s.set("properties", std::move(props));
  if (!required.as_array().empty()) s.set("required", std::move(required));
  // extra takes precedence and allows any unknown members. Otherwise deny_unknown forbids them,
  // and with neither flag the keyword is omitted, which JSON Schema treats as allowing them.
  if (d.extra)
    s.set("additionalProperties", true);
  else if (d.deny_unknown)
    s.set("additionalProperties", false);
  if (!d.doc.empty()) s.set("description", d.doc);
  return s;
}

Value SchemaGenerator::union_schema(const UnionDesc& u) {
  // Without a tag key, each variant is matched by the schema of its first field alone, and the
  // variants are combined with anyOf.
  if (u.tag_key.empty()) {
    Value any = Value::array();
    for (const VariantDesc& v : u.variants) any.push_back(subschema(*v.body.fields[0].codec));
    Value s = Value::object();
    s.set("anyOf", std::move(any));
    if (!u.doc.empty()) s.set("description", u.doc);
    return s;
  }
  Value variants = Value::array();
  for (const VariantDesc& v : u.variants) {
    // A variant without fields starts from {"type": "null"}, but the next line overwrites type
    // with "object", so it describes an object that holds just the tag.
    Value s = v.body.fields.empty() ? type_schema("null") : record_schema(v.body);
    s.set("type", "object");
    // The tag property is a string fixed by const to this variant's tag; it is added to
    // properties, which is created first if the body had none.
    Value tag = type_schema("string");
    tag.set("const", v.tag);
    if (!s.find("properties")) s.set("properties", Value::object());
    s.find("properties")->set(u.tag_key, std::move(tag));
    // The tag key comes first in required, followed by the body's own required keys in their
    // order.
    Value required = Value::array();
    required.push_back(u.tag_key);
    if (const Value* old = s.find("required"))
      for (const auto& k : old->as_array()) required.push_back(k);
    s.set("required", std::move(required));
    // Bodies with fields already got additionalProperties from record_schema's flags; only a
    // field-less variant takes it from the union.
    if (v.body.fields.empty() && u.deny_unknown) s.set("additionalProperties", false);
    // A variant's doc replaces any description record_schema copied from its body.
    if (!v.doc.empty()) s.set("description", v.doc);
    variants.push_back(std::move(s));
  }
  // oneOf needs exactly one variant to match; the distinct tag consts keep the variants apart.
  Value s = Value::object();
  s.set("oneOf", std::move(variants));
  if (!u.doc.empty()) s.set("description", u.doc);
  return s;
}

// With no documented entry, the result is a single string enum. Otherwise oneOf holds one leading
// enum of the undocumented names, then one const with a description for each documented entry.
// Example: entries a, b (documented) and c give oneOf [{"enum": ["a", "c"]}, {"const": "b"}].
Value SchemaGenerator::enum_schema(const EnumDesc& e) {
  const bool documented =
      std::any_of(e.entries.begin(), e.entries.end(), [](const EnumDesc::Entry& x) { return !x.doc.empty(); });
  Value s;
  if (!documented) {
    s = type_schema("string");
    Value names = Value::array();
    for (const auto& x : e.entries) names.push_back(x.name);
    s.set("enum", std::move(names));
  } else {
    Value one = Value::array();
    Value plain = Value::array();
    for (const auto& x : e.entries)
      if (x.doc.empty()) plain.push_back(x.name);
    if (!plain.as_array().empty()) {
      Value p = type_schema("string");
      p.set("enum", std::move(plain));
      one.push_back(std::move(p));
    }
    for (const auto& x : e.entries) {
      if (x.doc.empty()) continue;
      Value c = type_schema("string");
      c.set("const", x.name);
      c.set("description", x.doc);
      one.push_back(std::move(c));
    }
    s = Value::object();
    s.set("oneOf", std::move(one));
  }
  if (!e.doc.empty()) s.set("description", e.doc);
  return s;
}

Value SchemaGenerator::document(const Codec& root) {
  std::string title;
  // Only Record, Union and Enum roots set root_ and a title; any other kind leaves root_ null, and
  // the root body is built once here rather than under $defs.
  switch (root.kind) {
    case CodecKind::Record: root_ = &root.record(); title = root.record().name; break;
    case CodecKind::Union: root_ = &root.uni(); title = root.uni().name; break;
    case CodecKind::Enum: root_ = &root.enm(); title = root.enm().name; break;
    default: root_ = nullptr;
  }
  Value s = definition_body(root);
  // A boolean root schema (Any gives true) is replaced by {}, which admits the same values and can
  // take the keys set below.
  if (!s.is_object()) s = Value::object();
  if (!title.empty() && !s.find("title")) s.set("title", title);
  s.set("$schema", kSchemaDraft202012);
  // $defs copies every definition reached so far, in the map's key order, and is omitted when
  // there are none.
  if (!defs_.empty()) {
    Value defs = Value::object();
    for (const auto& [k, v] : defs_) defs.set(k, v);
    s.set("$defs", std::move(defs));
  }
  return s;
}

// ---- text -----------------------------------------------------------------

namespace {

// Schema: an object keyed by keywords. Named: an object keyed by names (properties, $defs), each
// value a schema. Plain: instance data written as it stands.
enum class Mode { Schema, Plain, Named };

// Listed keys rank by position, from 0 to 6. Unlisted keys rank 50, and the kLast keys rank 100
// and 101, so $defs and definitions come last.
constexpr std::array<std::string_view, 7> kFirst = {"$id", "$schema", "title", "description",
                                                    "type", "format", "properties"};
constexpr std::array<std::string_view, 2> kLast = {"$defs", "definitions"};

// Keys whose values map names to schemas give Named. Keys that hold instance data give Plain, so a
// default or an enum list keeps its stored order. Every other key holds a schema.
Mode child_mode(std::string_view key) {
  if (key == "properties" || key == "patternProperties" || key == "dependentSchemas" || key == "$defs" ||
      key == "definitions")
    return Mode::Named;
  if (key == "default" || key == "examples" || key == "const" || key == "enum" || key.starts_with("x-"))
    return Mode::Plain;
  return Mode::Schema;
}

// Plain writes the value untouched. An array's elements (anyOf, prefixItems) are emitted as
// schemas, and other scalars are written directly.
void emit(Writer& w, const Value& v, Mode mode) {
  if (mode == Mode::Plain) return w.value(v);
  if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v.as_array()) emit(w, e, Mode::Schema);
    return w.end_array();
  }
  if (!v.is_object()) return w.value(v);
  // order holds pointers into obj, so sorting rearranges the pointers rather than the members.
  std::vector<const Member*> order;
  const auto& obj = v.as_object();
  for (const auto& m : obj) order.push_back(&m);
  // Named members sort by the bytes of their keys, and stable_sort keeps duplicate keys in their
  // stored order.
  if (mode == Mode::Named) {
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  } else {
    auto rank = [](std::string_view k) -> int {
      for (std::size_t i = 0; i < kFirst.size(); ++i)
        if (k == kFirst[i]) return static_cast<int>(i);
      for (std::size_t i = 0; i < kLast.size(); ++i)
        if (k == kLast[i]) return 100 + static_cast<int>(i);
      return 50;
    };
    // Ranked keys keep their table order and unranked keys sort by key. Example: {minimum, format,
    // type} is written as type, format, minimum.
    std::stable_sort(order.begin(), order.end(), [&](const Member* a, const Member* b) {
      const int ra = rank(a->key), rb = rank(b->key);
      if (ra != rb) return ra < rb;
      return ra == 50 && a->key < b->key;
    });
  }
  w.begin_object();
  for (const Member* m : order) {
    w.key(m->key);
    // A Named object's members are schemas whatever their key, so a property called "enum" still
    // gets keyword ordering; other members take their mode from the key.
    emit(w, m->value, mode == Mode::Named ? Mode::Schema : child_mode(m->key));
  }
  w.end_object();
}

}  // namespace

// The writer pretty-prints into out, and emission starts in Schema mode at the root.
std::string write_schema(const Value& schema) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  emit(w, schema, Mode::Schema);
  return out;
}

}  // namespace zorvane_base::json
