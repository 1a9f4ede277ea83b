#pragma once
// The in-memory layer: specs kept by path, each with its fields in the order
// they were first set. Prim order and property order are the fields
// `primChildren` and `properties`, as in a file.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_usd/layer/value.hpp"

namespace zorvane_usd {

// The crate format's spec type codes.
enum class SpecType : std::uint8_t {
  Unknown = 0, Attribute, Connection, Expression, Mapper, MapperArg, Prim, PseudoRoot,
  Relationship, RelationshipTarget, Variant, VariantSet,
};

struct Field {
  std::string name;
  Value value;
};

struct Spec {
  SpecType type = SpecType::Unknown;
  std::vector<Field> fields;

  const Value* field(std::string_view name) const;
  // A field set again keeps its place; a new one is appended.
  void set(std::string_view name, Value value);
};

class Layer {
 public:
  Layer() = default;
  Layer(const Layer&) = default;
  Layer(Layer&&) noexcept = default;
  Layer& operator=(const Layer&) = default;
  Layer& operator=(Layer&&) noexcept = default;

  // Creates the spec at `path`; a spec already there is emptied and given
  // the new type, keeping its place among the specs.
  Spec& create_spec(std::string_view path, SpecType type);
  Spec* find(std::string_view path);
  const Spec* find(std::string_view path) const;
  // Specs in the order they were first created.
  const std::vector<std::pair<std::string, Spec>>& specs() const { return m_specs; }

 private:
  std::vector<std::pair<std::string, Spec>> m_specs;
  std::map<std::string, std::size_t, std::less<>> m_index;
};

}  // namespace zorvane_usd
