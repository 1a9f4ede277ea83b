/*
 * Implements spec field lookup and update by linear scan, and layer specs kept in a vector in
 * creation order with a sorted map from path to vector index for lookup by path.
 */
#include "zorvane_usd/layer/layer.hpp"

namespace zorvane_usd {

const Value* Spec::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

void Spec::set(std::string_view name, Value value) {
  for (auto& f : fields)
    if (f.name == name) {
      f.value = std::move(value);
      return;
    }
  fields.push_back({std::string(name), std::move(value)});
}

Spec& Layer::create_spec(std::string_view path, SpecType type) {
  auto it = m_index.find(path);
  if (it != m_index.end()) {
    Spec& s = m_specs[it->second].second;
    s = Spec{type, {}};
    return s;
  }
  // The index is recorded before the push, so size() is the slot the new spec takes.
  m_index.emplace(std::string(path), m_specs.size());
  m_specs.emplace_back(std::string(path), Spec{type, {}});
  return m_specs.back().second;
}

Spec* Layer::find(std::string_view path) {
  auto it = m_index.find(path);
  return it == m_index.end() ? nullptr : &m_specs[it->second].second;
}

const Spec* Layer::find(std::string_view path) const {
  auto it = m_index.find(path);
  return it == m_index.end() ? nullptr : &m_specs[it->second].second;
}

}  // namespace zorvane_usd
