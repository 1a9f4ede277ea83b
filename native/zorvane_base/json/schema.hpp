#pragma once
// JSON Schema (draft 2020-12) from record declarations. Each record, tagged
// union and string enumeration becomes one definition under `$defs`, named
// by its type name and generated once however often it is used; uses are
// `{"$ref": "#/$defs/Name"}`. Lists, fixed arrays and optionals are inline.
// The schema text lists `$id`, `$schema`, `title`, `description`, `type`,
// `format`, `properties` first, then the other keywords in byte order, then
// `$defs`; the entries of `properties` and `$defs` stand in byte order.

#include <map>
#include <string>
#include <string_view>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/value.hpp"

namespace zorvane_base::json {

inline constexpr std::string_view kSchemaDraft202012 = "https://json-schema.org/draft/2020-12/schema";

class SchemaGenerator {
 public:
  SchemaGenerator() = default;
  SchemaGenerator(const SchemaGenerator&) = delete;
  SchemaGenerator& operator=(const SchemaGenerator&) = delete;

  // A reference for described types (defined on first use), an inline
  // schema for every other type.
  Value subschema(const Codec& c);
  template <class T>
  Value subschema_for() {
    return subschema(codec_of<T>());
  }
  // The definition body of a described type, built afresh, not stored.
  Value definition_body(const Codec& c);

  // The document: the root type's own schema as the root object (a
  // reference back to it reads "#"), `title` its type name unless it has
  // one, `$schema` the draft 2020-12 meta-schema, `$defs` every definition
  // reached (left out when none).
  Value document(const Codec& root);

  const std::map<std::string, Value>& definitions() const { return defs_; }

 private:
  std::string name_for(const void* desc, const std::string& type_name);
  Value reference(const void* desc, const std::string& type_name, const Codec& c);
  Value record_schema(const RecordDesc& d);
  Value union_schema(const UnionDesc& u);
  Value enum_schema(const EnumDesc& e);

  std::map<const void*, std::string> names_;
  std::map<std::string, const void*> owners_;
  std::map<std::string, Value> defs_;
  const void* root_ = nullptr;
};

// Makes a schema admit null: a type word becomes [word, "null"], a
// reference or combinator is wrapped in anyOf with {"type": "null"}.
void make_nullable(Value& schema);

// The schema document as text: two-space indentation, keys in the schema
// order, no newline at the end.
std::string write_schema(const Value& schema);

template <class T>
Value schema_document() {
  SchemaGenerator g;
  return g.document(codec_of<T>());
}

}  // namespace zorvane_base::json
