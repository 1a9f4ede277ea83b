/*
 * Renders a Layer as usda text. write_usda writes the header and the metadata of the "/" spec,
 * then calls prim for each root child, which recursively writes metadata, properties, child prims
 * and variant sets. Specs are looked up by path strings built here, such as "/A/B", "/A.attr",
 * "/A{set=}" and "/A{set=sel}B". Field values are turned into text by value, metadata_field and
 * list_items. Every helper appends to one shared output string at an indent level passed by its
 * caller, and nested blocks pass indent + 1.
 */
#include <algorithm>
#include <bit>
#include <cstdio>

#include "zorvane_usd/layer/usda.hpp"

namespace zorvane_usd {
namespace usda_writer_file {

// Each indent level is four spaces, so indent 2 appends eight spaces.
void pad(std::string& out, int indent) { out.append(static_cast<std::size_t>(indent) * 4, ' '); }

// Double quotes unless the text holds a double quote and no single one;
// triple quotes when it holds a line break.
std::string quote(std::string_view s) {
  // For example, say "hi" holds a double quote but no single one, so it is written as 'say "hi"'.
  // Text holding both kinds of quote keeps double quotes and escapes each double quote inside it.
  char q = (s.find('"') != std::string_view::npos && s.find('\'') == std::string_view::npos) ? '\'' : '"';
  // Triple quotes let line breaks stay literal inside the string; a single-quoted string writes
  // them as \n instead.
  bool triple = s.find('\n') != std::string_view::npos;
  std::string out(triple ? 3 : 1, q);
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += triple ? "\n" : "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", u);
      out += b;
    } else {
      out += c;
    }
  }
  out.append(triple ? 3 : 1, q);
  return out;
}

// A path that holds '@' cannot use the single-@ delimiter, so it is wrapped in @@@ instead; the
// text itself is never escaped.
std::string asset(std::string_view s) {
  return s.find('@') != std::string_view::npos ? "@@@" + std::string(s) + "@@@" : "@" + std::string(s) + "@";
}

// Index i counts components, not elements. The raw bits from bits_at are read by the kind's
// component type: integers are narrowed and their sign restored, floats are bit-cast, and halves
// go through format_half. A Bool component comes out as 1 or 0 here; metadata_field writes true or
// false for a plain Bool field itself.
std::string component(const Value& v, std::size_t i) {
  std::uint64_t b = v.bits_at(i);
  switch (numeric_shape(v.kind()).component) {
    case Component::Bool: return (b & 0xff) ? "1" : "0";
    case Component::U8: return std::to_string(b & 0xff);
    case Component::I32: return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(b)));
    case Component::U32: return std::to_string(static_cast<std::uint32_t>(b));
    case Component::I64: return std::to_string(static_cast<std::int64_t>(b));
    case Component::U64: return std::to_string(b);
    case Component::F16: return format_half(static_cast<std::uint16_t>(b));
    case Component::F32: return format_float(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
    case Component::F64: return format_double(std::bit_cast<double>(b));
    case Component::None: return {};
  }
  return {};
}

// Element `e` of a numeric value: a number, a tuple, or a matrix of rows.
void element(std::string& out, const Value& v, std::size_t e) {
  Kind k = v.kind();
  int n = numeric_shape(k).count;
  // The components of all elements are stored back to back, so element e starts at component e *
  // count. For example, element 2 of a float3 array starts at component 6.
  std::size_t base = e * static_cast<std::size_t>(n);
  if (n == 1) {
    out += component(v, base);
    return;
  }
  // Only matrices are written as nested rows. A matrix3d element reads components base to base + 8
  // in row-major order and gives "( (a, b, c), (d, e, f), (g, h, i) )".
  int rows = k == Kind::Matrix2d ? 2 : k == Kind::Matrix3d ? 3 : k == Kind::Matrix4d ? 4 : 0;
  if (rows) {
    out += "( ";
    for (int r = 0; r < rows; ++r) {
      out += r ? ", (" : "(";
      for (int c = 0; c < rows; ++c) {
        if (c) out += ", ";
        out += component(v, base + static_cast<std::size_t>(r * rows + c));
      }
      out += ')';
    }
    out += " )";
    return;
  }
  out += '(';
  for (int c = 0; c < n; ++c) {
    if (c) out += ", ";
    out += component(v, base + static_cast<std::size_t>(c));
  }
  out += ')';
}

// The type keyword written before a dictionary entry's key, such as "float3[]" for a Vec3f array.
// It uses the first name that type_name finds for the kind.
std::string value_type_name(const Value& v) {
  if (v.kind() == Kind::Dictionary) return "dictionary";
  std::string t(type_name(v.kind()));
  if (v.is_array()) t += "[]";
  return t;
}

// Declared ahead because value and dictionary call each other when dictionaries are nested.
void dictionary(std::string& out, const Dictionary& d, int indent);

// A value as an attribute default, a time sample or a dictionary entry.
void value(std::string& out, const Value& v, int indent) {
  Kind k = v.kind();
  if (k == Kind::ValueBlock) {
    out += "None";
    return;
  }
  if (k == Kind::Dictionary) {
    dictionary(out, v.dict(), indent);
    return;
  }
  // A numeric kind is one with a nonzero component count. A scalar writes only its element 0; an
  // array writes every element that count() reports, inside brackets.
  if (numeric_shape(k).count) {
    if (!v.is_array()) {
      element(out, v, 0);
      return;
    }
    out += '[';
    for (std::size_t i = 0, n = v.count(); i < n; ++i) {
      if (i) out += ", ";
      element(out, v, i);
    }
    out += ']';
    return;
  }
  const auto& items = v.text_items();
  auto one = [&](const std::string& s) { out += k == Kind::AssetPath ? asset(s) : quote(s); };
  // A scalar text value writes only its first item, or an empty quoted string when it has none.
  // Arrays of these kinds fall through to the bracketed list below.
  if (k == Kind::String || k == Kind::Token || k == Kind::AssetPath || k == Kind::PathExpression) {
    if (!v.is_array()) {
      one(items.empty() ? std::string() : items[0]);
      return;
    }
  }
  // Path vectors wrap each item in angle brackets instead of quotes, for example [</A>, </B>].
  if (k == Kind::PathVector) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", <" : "<") + items[i] + ">";
    out += ']';
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    one(items[i]);
  }
  out += ']';
}

// Entries come out in stored order, which Dictionary::set keeps sorted by key. Each entry is
// written as "type key = value" on its own line one level deeper. The closing brace sits at the
// caller's indent with no newline after it.
void dictionary(std::string& out, const Dictionary& d, int indent) {
  out += "{\n";
  for (const auto& [key, v] : d.items) {
    pad(out, indent + 1);
    out += value_type_name(v);
    out += ' ';
    // Keys that are not identifiers, such as "my key", are quoted.
    out += is_identifier(key) ? key : quote(key);
    out += " = ";
    value(out, v, indent + 1);
    out += '\n';
  }
  pad(out, indent);
  out += '}';
}

// Writes only the parts that differ from offset 0 and scale 1. Offset 10 with scale 2 gives "
// (offset = 10; scale = 2)"; the default offset and scale write nothing.
void offset_inline(std::string& out, const LayerOffset& o) {
  std::string parts;
  if (o.offset != 0) parts = "offset = " + format_double(o.offset);
  if (o.scale != 1) parts += (parts.empty() ? "" : "; ") + std::string("scale = ") + format_double(o.scale);
  if (!parts.empty()) out += " (" + parts + ")";
}

// The asset path and the prim path are each optional, so "@a.usda@</A>", "@a.usda@" and "</A>" can
// all occur. Without custom data the offset goes inline. With custom data, the offset, scale and
// customData each take a line inside a parenthesised block.
void reference(std::string& out, const Reference& r, int indent) {
  if (!r.asset_path.empty()) out += asset(r.asset_path);
  if (!r.prim_path.empty()) out += "<" + r.prim_path + ">";
  if (!r.custom_data) {
    offset_inline(out, r.offset);
    return;
  }
  out += " (\n";
  if (r.offset.offset != 0) {
    pad(out, indent + 1);
    out += "offset = " + format_double(r.offset.offset) + "\n";
  }
  if (r.offset.scale != 1) {
    pad(out, indent + 1);
    out += "scale = " + format_double(r.offset.scale) + "\n";
  }
  pad(out, indent + 1);
  out += "customData = ";
  dictionary(out, *r.custom_data, indent + 1);
  out += '\n';
  pad(out, indent);
  out += ')';
}

bool is_list_op(Kind k) {
  switch (k) {
    case Kind::TokenListOp:
    case Kind::StringListOp:
    case Kind::PathListOp:
    case Kind::ReferenceListOp:
    case Kind::PayloadListOp:
    case Kind::IntListOp:
    case Kind::Int64ListOp:
    case Kind::UIntListOp:
    case Kind::UInt64ListOp: return true;
    default: return false;
  }
}

// The items of one list of a list op, as a metadata value.
void list_items(std::string& out, Kind k, const ListOp& op, ListOp::List which, int indent) {
  // For references and payloads, an empty list is written as None, and a single reference without
  // custom data goes inline. Anything else becomes a bracketed block with one reference per line
  // and commas between them.
  if (k == Kind::ReferenceListOp || k == Kind::PayloadListOp) {
    const auto& refs = op.refs[which];
    if (refs.empty()) {
      out += "None";
    } else if (refs.size() == 1 && !refs[0].custom_data) {
      reference(out, refs[0], indent);
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < refs.size(); ++i) {
        pad(out, indent + 1);
        reference(out, refs[i], indent + 1);
        out += i + 1 < refs.size() ? ",\n" : "\n";
      }
      pad(out, indent);
      out += ']';
    }
    return;
  }
  if (k == Kind::PathListOp) {
    const auto& paths = op.texts[which];
    if (paths.empty()) {
      out += "None";
    } else if (paths.size() == 1) {
      out += "<" + paths[0] + ">";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < paths.size(); ++i) {
        pad(out, indent + 1);
        out += "<" + paths[i] + ">";
        out += i + 1 < paths.size() ? ",\n" : "\n";
      }
      pad(out, indent);
      out += ']';
    }
    return;
  }
  // Token lists are always bracketed, while a string list with exactly one item is written as a
  // bare quoted string.
  if (k == Kind::TokenListOp || k == Kind::StringListOp) {
    const auto& items = op.texts[which];
    if (k == Kind::StringListOp && items.empty()) return;  // the reference writes nothing after "= "
    if (k == Kind::StringListOp && items.size() == 1) {
      out += quote(items[0]);
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote(items[i]);
    out += ']';
    return;
  }
  // Each integer list is printed from one shared numbers store, cast back to the kind's width and
  // sign. For example, an IntListOp entry prints as a signed 32-bit value.
  const auto& nums = op.numbers[which];
  out += '[';
  for (std::size_t i = 0; i < nums.size(); ++i) {
    if (i) out += ", ";
    if (k == Kind::IntListOp) out += std::to_string(static_cast<std::int32_t>(nums[i]));
    else if (k == Kind::Int64ListOp) out += std::to_string(static_cast<std::int64_t>(nums[i]));
    else if (k == Kind::UIntListOp) out += std::to_string(static_cast<std::uint32_t>(nums[i]));
    else out += std::to_string(nums[i]);
  }
  out += ']';
}

// The order in which non-explicit list edits are written, one line for each list that has edits:
// delete, add, prepend, append, reorder.
constexpr struct {
  ListOp::List list;
  const char* verb;
} kVerbs[] = {{ListOp::Deleted, "delete "}, {ListOp::Added, "add "}, {ListOp::Prepended, "prepend "},
              {ListOp::Appended, "append "}, {ListOp::Ordered, "reorder "}};

// "key = value" lines of one metadata field (several for a list op).
void metadata_field(std::string& out, std::string_view name, const Value& v, int indent) {
  // A few stored field names are written under a different usda keyword, for example documentation
  // becomes doc. All other names are written as they are.
  std::string key(name);
  if (name == "documentation") key = "doc";
  else if (name == "inheritPaths") key = "inherits";
  else if (name == "variantSelection") key = "variants";
  else if (name == "variantSetNames") key = "variantSets";
  else if (name == "layerRelocates") key = "relocates";
  Kind k = v.kind();
  if (is_list_op(k)) {
    const ListOp& op = v.list();
    // An explicit list op becomes a single plain "key = ..." line. Otherwise each edited list gets
    // its own line with a verb in front, in kVerbs order, and an op with no edited lists writes
    // nothing.
    if (op.is_explicit) {
      pad(out, indent);
      out += key + " = ";
      list_items(out, k, op, ListOp::Explicit, indent);
      out += '\n';
      return;
    }
    for (const auto& [list, verb] : kVerbs) {
      if (!op.has(list)) continue;
      pad(out, indent);
      out += verb + key + " = ";
      list_items(out, k, op, list, indent);
      out += '\n';
    }
    return;
  }
  pad(out, indent);
  out += key + " = ";
  switch (k) {
    case Kind::Bool: out += v.bits_at(0) ? "true" : "false"; break;
    // Variant selections become a nested block of string set = "selection" lines; a set name is
    // quoted only when it is not an identifier.
    case Kind::VariantSelectionMap: {
      out += "{\n";
      for (const auto& [set, sel] : v.pair_items()) {
        pad(out, indent + 1);
        out += "string " + (is_identifier(set) ? set : quote(set)) + " = " + quote(sel) + "\n";
      }
      pad(out, indent);
      out += '}';
      break;
    }
    case Kind::Relocates: {
      out += "{\n";
      const auto& items = v.pair_items();
      for (std::size_t i = 0; i < items.size(); ++i) {
        pad(out, indent + 1);
        out += "<" + items[i].first + ">: <" + items[i].second + ">";
        out += i + 1 < items.size() ? ", \n" : "\n";
      }
      pad(out, indent);
      out += '}';
      break;
    }
    case Kind::TokenVector:
    case Kind::StringVector: {
      out += '[';
      const auto& items = v.text_items();
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote(items[i]);
      out += ']';
      break;
    }
    // Specifier, variability and permission values are printed as their stored 32-bit integer.
    case Kind::Specifier:
    case Kind::Variability:
    case Kind::Permission: out += component(v, 0); break;
    default: value(out, v, indent); break;
  }
  out += '\n';
}

bool sorted_field_less(const Field* a, const Field* b) { return a->name < b->name; }

// The metadata block of a spec, or nothing: " (\n ... )".
void metadata(std::string& out, const Spec& spec, std::initializer_list<std::string_view> skip, int indent) {
  // Gathers every field except the comment and the names in skip. The comment is kept aside
  // because it is written first and without a key.
  std::vector<const Field*> fields;
  const Value* comment = nullptr;
  for (const auto& f : spec.fields) {
    if (f.name == "comment") {
      comment = &f.value;
      continue;
    }
    if (std::find(skip.begin(), skip.end(), f.name) != skip.end()) continue;
    fields.push_back(&f);
  }
  // Nothing is appended when there is neither a comment nor a remaining field, so callers can test
  // their buffer for emptiness.
  if (!comment && fields.empty()) return;
  // Sorting by plain string comparison makes the order of metadata lines independent of the order
  // of fields in the spec.
  std::sort(fields.begin(), fields.end(), sorted_field_less);
  out += " (\n";
  if (comment) {
    pad(out, indent + 1);
    out += quote(comment->text_items().empty() ? std::string() : comment->text_items()[0]) + "\n";
  }
  for (const Field* f : fields) metadata_field(out, f->name, f->value, indent + 1);
  pad(out, indent);
  out += ')';
}

// Keeps the text after the last '/', '.' or '}'. "/A/B" gives "B", "/A.size" gives "size" and
// "/A{v=x}B" gives "B". When none of these is found, npos + 1 wraps to 0 and the whole string is
// kept.
std::string last_name(std::string_view path) {
  std::size_t cut = path.find_last_of("/.}");
  return std::string(path.substr(cut + 1));
}

std::string token_field(const Spec& s, std::string_view name) {
  const Value* v = s.field(name);
  return v && !v->text_items().empty() ? v->text_items()[0] : std::string();
}

// Returns a static empty vector when the field is absent, so callers can loop over the result
// without a null check.
const std::vector<std::string>& names(const Spec& s, std::string_view name) {
  static const std::vector<std::string> none;
  const Value* v = s.field(name);
  return v ? v->text_items() : none;
}

void targets(std::string& out, const std::vector<std::string>& paths, int indent) {
  if (paths.empty()) {
    out += "None";
  } else if (paths.size() == 1) {
    out += "<" + paths[0] + ">";
  } else {
    out += "[\n";
    for (const auto& p : paths) {
      pad(out, indent + 1);
      out += "<" + p + ">,\n";
    }
    pad(out, indent);
    out += ']';
  }
}

// Writes an attribute as up to three parts: a declaration line with its default and metadata, a
// separate .timeSamples block, and one .connect line for each connection list.
void attribute(std::string& out, const Spec& s, const std::string& name, int indent) {
  const Value* custom = s.field("custom");
  const Value* var = s.field("variability");
  const Value* def = s.field("default");
  const Value* samples = s.field("timeSamples");
  const Value* conn = s.field("connectionPaths");
  bool is_custom = custom && custom->bits_at(0);
  // Variability bits of 1 add uniform; any other value, or a missing field, adds nothing.
  std::string variability = var && var->bits_at(0) == 1 ? "uniform " : "";
  std::string type = token_field(s, "typeName");
  std::string meta;
  // Metadata is rendered into its own string first, because whether that string is empty decides
  // if the declaration line is written.
  metadata(meta, s, {"typeName", "custom", "variability", "default", "timeSamples", "connectionPaths"}, indent);
  // The declaration is left out only when it would carry nothing and the samples or connections
  // already name the attribute. An attribute with none of these parts still gets a bare
  // declaration.
  if (!meta.empty() || def || is_custom || (!conn && !samples)) {
    pad(out, indent);
    out += (is_custom ? "custom " : "") + variability + type + " " + name;
    if (def) {
      out += " = ";
      value(out, *def, indent);
    }
    out += meta + "\n";
  }
  if (samples) {
    pad(out, indent);
    out += variability + type + " " + name + ".timeSamples = {\n";
    auto list = samples->samples();
    // Samples are written in ascending time order; the stable sort keeps samples with equal times
    // in their stored order.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [t, v] : list) {
      pad(out, indent + 1);
      out += format_double(t) + ": ";
      value(out, v, indent + 1);
      out += ",\n";
    }
    pad(out, indent);
    out += "}\n";
  }
  // Connections are written only when connectionPaths holds a path list op; any other kind there
  // is ignored.
  if (conn && conn->kind() == Kind::PathListOp) {
    const ListOp& op = conn->list();
    auto line = [&](const char* verb, ListOp::List which) {
      pad(out, indent);
      out += verb + variability + type + " " + name + ".connect = ";
      targets(out, op.texts[which], indent);
      out += '\n';
    };
    if (op.is_explicit) {
      line("", ListOp::Explicit);
    } else {
      for (const auto& [list, verb] : kVerbs)
        if (op.has(list)) line(verb, list);
    }
  }
}

void relationship(std::string& out, const Spec& s, const std::string& name, int indent) {
  const Value* custom = s.field("custom");
  const Value* var = s.field("variability");
  const Value* tp = s.field("targetPaths");
  bool is_custom = custom && custom->bits_at(0);
  // For relationships, variability bits of 0 select varying, and any other value writes no
  // keyword. This is the opposite of attributes, where 1 writes uniform.
  std::string varying = var && var->bits_at(0) == 0 ? "varying " : "";
  const ListOp* op = tp && tp->kind() == Kind::PathListOp ? &tp->list() : nullptr;
  bool is_explicit = op && op->is_explicit;
  bool has_edits = false;
  if (op && !is_explicit)
    for (const auto& vb : kVerbs) has_edits = has_edits || op->has(vb.list);
  std::string meta;
  metadata(meta, s, {"custom", "variability", "targetPaths", "targetChildren"}, indent);
  // The declaration line is dropped only when the relationship is not custom, not explicit, has no
  // metadata and has at least one verb line to name it.
  if (!meta.empty() || is_explicit || is_custom || !has_edits) {
    pad(out, indent);
    out += (is_custom ? "custom " : "") + varying + "rel " + name;
    if (is_explicit) {
      out += " = ";
      targets(out, op->texts[ListOp::Explicit], indent);
    }
    out += meta + "\n";
  }
  if (op && !is_explicit)
    for (const auto& [list, verb] : kVerbs) {
      if (!op->has(list)) continue;
      pad(out, indent);
      out += verb + varying + "rel " + name + " = ";
      targets(out, op->texts[list], indent);
      out += '\n';
    }
}

void prim(std::string& out, const Layer& layer, const std::string& path, int indent);

// Writes a reorder line only when the spec holds the field; for example, primOrder is written as
// reorder nameChildren.
void reorder(std::string& out, const Spec& s, std::string_view field, const char* key, int indent) {
  const Value* v = s.field(field);
  if (!v) return;
  pad(out, indent);
  out += std::string("reorder ") + key + " = [";
  const auto& items = v->text_items();
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote(items[i]);
  out += "]\n";
}

// Property names come from the properties field, sorted with dictionary_less. Each name is
// resolved to the spec at path.name; names with no spec are skipped, and the spec's type selects
// relationship or attribute output.
void properties(std::string& out, const Layer& layer, const std::string& path, const Spec& s, int indent) {
  std::vector<std::string> props = names(s, "properties");
  std::stable_sort(props.begin(), props.end(), [](const std::string& a, const std::string& b) { return dictionary_less(a, b); });
  for (const auto& name : props) {
    const Spec* p = layer.find(path + "." + name);
    if (!p) continue;
    if (p->type == SpecType::Relationship) relationship(out, *p, name, indent);
    else attribute(out, *p, name, indent);
  }
}

// For each set in variantSetChildren, the set's own spec at path{set=} lists its variants. Each
// variant's spec at path{set=variant} is written as a quoted block holding its own properties,
// child prims and nested variant sets.
void variant_sets(std::string& out, const Layer& layer, const std::string& path, const Spec& s, int indent) {
  for (const auto& set : names(s, "variantSetChildren")) {
    const Spec* vs = layer.find(path + "{" + set + "=}");
    pad(out, indent);
    out += "variantSet " + quote(set) + " = {\n";
    std::vector<std::string> variants = vs ? names(*vs, "variantChildren") : std::vector<std::string>{};
    // Variants are sorted with dictionary_less, while the variant sets themselves keep the order
    // of variantSetChildren.
    std::sort(variants.begin(), variants.end(), [](const std::string& a, const std::string& b) { return dictionary_less(a, b); });
    for (const auto& v : variants) {
      std::string vpath = path + "{" + set + "=" + v + "}";
      const Spec* vspec = layer.find(vpath);
      pad(out, indent + 1);
      out += quote(v);
      if (vspec) metadata(out, *vspec, {"specifier", "typeName", "primChildren", "properties", "variantSetChildren", "primOrder", "propertyOrder"}, indent + 1);
      out += " {\n";
      if (vspec) {
        reorder(out, *vspec, "propertyOrder", "properties", indent + 2);
        reorder(out, *vspec, "primOrder", "nameChildren", indent + 2);
        properties(out, layer, vpath, *vspec, indent + 2);
        const auto& kids = names(*vspec, "primChildren");
        // A blank line separates the properties from the first child only when both exist; later
        // children are each preceded by a blank line.
        if (!names(*vspec, "properties").empty() && !kids.empty()) out += '\n';
        bool first = true;
        for (const auto& kid : kids) {
          if (!first) out += '\n';
          first = false;
          // A child of a variant is addressed right after the selection with no slash, as in
          // "/A{v=x}B".
          prim(out, layer, vpath + kid, indent + 2);
        }
        variant_sets(out, layer, vpath, *vspec, indent + 2);
        out += '\n';
      } else {
        out += '\n';
      }
      pad(out, indent + 1);
      out += "}\n";
    }
    pad(out, indent);
    out += "}\n";
  }
}

// Specifier bits of 0 give def and 2 give class. Every other value gives over, including a missing
// field, which counts as 1.
const char* specifier_word(const Spec& s) {
  const Value* v = s.field("specifier");
  std::uint64_t sp = v ? v->bits_at(0) : 1;
  return sp == 0 ? "def" : sp == 2 ? "class" : "over";
}

// Writes one prim and recurses into its children. The header holds the specifier, the optional
// type, the quoted name and the metadata; the braced body holds reorder lines, properties, child
// prims and variant sets. A path with no spec writes nothing.
void prim(std::string& out, const Layer& layer, const std::string& path, int indent) {
  const Spec* s = layer.find(path);
  if (!s) return;
  pad(out, indent);
  out += specifier_word(*s);
  std::string type = token_field(*s, "typeName");
  if (!type.empty()) out += " " + type;
  out += " " + quote(last_name(path));
  metadata(out, *s, {"specifier", "typeName", "primChildren", "properties", "variantSetChildren", "primOrder", "propertyOrder"}, indent);
  out += "\n";
  pad(out, indent);
  out += "{\n";
  reorder(out, *s, "propertyOrder", "properties", indent + 1);
  reorder(out, *s, "primOrder", "nameChildren", indent + 1);
  properties(out, layer, path, *s, indent + 1);
  const auto& kids = names(*s, "primChildren");
  if (!names(*s, "properties").empty() && !kids.empty()) out += '\n';
  bool first = true;
  for (const auto& kid : kids) {
    if (!first) out += '\n';
    first = false;
    prim(out, layer, path + "/" + kid, indent + 1);
  }
  variant_sets(out, layer, path, *s, indent + 1);
  pad(out, indent);
  out += "}\n";
}

// Unlike prim metadata, the layer block starts at column zero without a leading space and leaves
// out primChildren. It writes subLayers as a list of asset paths, each followed by the entry at
// the same index in subLayerOffsets.
void layer_metadata(std::string& out, const Spec& root) {
  std::vector<const Field*> fields;
  const Value* comment = nullptr;
  const Value* offsets = nullptr;
  for (const auto& f : root.fields) {
    if (f.name == "comment") comment = &f.value;
    else if (f.name == "subLayerOffsets") offsets = &f.value;
    else if (f.name != "primChildren") fields.push_back(&f);
  }
  if (!comment && fields.empty()) return;
  std::sort(fields.begin(), fields.end(), sorted_field_less);
  out += "(\n";
  if (comment) {
    pad(out, 1);
    out += quote(comment->text_items().empty() ? std::string() : comment->text_items()[0]) + "\n";
  }
  for (const Field* f : fields) {
    if (f->name != "subLayers") {
      metadata_field(out, f->name, f->value, 1);
      continue;
    }
    const auto& subs = f->value.text_items();
    pad(out, 1);
    out += "subLayers = [\n";
    for (std::size_t i = 0; i < subs.size(); ++i) {
      pad(out, 2);
      out += asset(subs[i]);
      // Sublayers beyond the end of the offsets list get no offset. For example, three sublayers
      // with one offset write an offset only on the first.
      if (offsets && i < offsets->offsets().size()) offset_inline(out, offsets->offsets()[i]);
      out += i + 1 < subs.size() ? ",\n" : "\n";
    }
    pad(out, 1);
    out += "]\n";
  }
  out += ")\n";
}

}  // namespace usda_writer_file

// Output always starts with the usda header and a blank line, and a layer without a "/" spec
// yields only that. Each root prim is followed by a blank line.
std::string write_usda(const Layer& layer) {
  using namespace usda_writer_file;
  std::string out = "#usda 1.0\n";
  const Spec* root = layer.find("/");
  if (root) layer_metadata(out, *root);
  out += '\n';
  if (root)
    for (const auto& kid : names(*root, "primChildren")) {
      prim(out, layer, "/" + kid, 0);
      out += '\n';
    }
  return out;
}

}  // namespace zorvane_usd
