/*
 * Builds a Layer prim by prim while keeping, outside the layer, child names per parent, property
 * names per prim, and each prim's specifier and type name. ensure_prim creates missing ancestors
 * as overs and records children in first-seen order. The attribute, relationship and connection
 * calls create property specs and record their names, and xform writes translate, orient and
 * optional scale ops with their order. finish, callable only on an rvalue builder, writes
 * primChildren and properties from that bookkeeping and moves the layer out, so those fields exist
 * only after it.
 */
#include "zorvane_usd/layer/layer_builder.hpp"

#include <algorithm>
#include <stdexcept>

namespace zorvane_usd {

// The pseudo-root is created first so root_field and finish can find "/" as a spec.
LayerBuilder::LayerBuilder() { m_layer.create_spec("/", SpecType::PseudoRoot); }

void LayerBuilder::root_field(std::string_view key, Value value) {
  Spec* root = m_layer.find("/");
  if (!root) throw std::logic_error("pseudo-root created in new()");
  root->set(key, std::move(value));
}

void LayerBuilder::ensure_prim(std::string_view path, Specifier specifier, std::optional<std::string_view> type_name) {
  // Example: "/World/Cam" gives cut 6, parent "/World" and name "Cam"; "/World" gives cut 0, so
  // its parent is "/".
  std::size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) throw std::logic_error("internal error: entered unreachable code: absolute prim path");
  std::string parent = cut == 0 ? std::string("/") : std::string(path.substr(0, cut));
  std::string name(path.substr(cut + 1));
  // Missing ancestors are made as untyped overs, recursing up to a child of "/"; a later def call
  // can upgrade them.
  if (parent != "/" && !m_specifiers.contains(parent)) ensure_prim(parent, Specifier::Over, std::nullopt);
  auto& kids = m_children[parent];
  // The search keeps each child name once, in first-seen order.
  if (std::find(kids.begin(), kids.end(), name) == kids.end()) kids.push_back(name);
  auto it = m_specifiers.find(path);
  if (it != m_specifiers.end()) {
    // An existing prim changes only when a def upgrades an over; a repeated over or def, or an
    // over after a def, leaves it as is.
    if (specifier == Specifier::Def && it->second == Specifier::Over) {
      Spec* spec = m_layer.find(path);
      if (!spec) throw std::logic_error("spec exists");
      spec->set("specifier", Value::of_specifier(Specifier::Def));
      if (type_name) {
        spec->set("typeName", Value::token(std::string(*type_name)));
        m_types[std::string(path)] = std::string(*type_name);
      }
      it->second = Specifier::Def;
    }
    return;
  }
  Spec& spec = m_layer.create_spec(path, SpecType::Prim);
  spec.set("specifier", Value::of_specifier(specifier));
  if (type_name) {
    spec.set("typeName", Value::token(std::string(*type_name)));
    m_types[std::string(path)] = std::string(*type_name);
  }
  // Recording the specifier is what makes the prim count as existing for later calls and ancestor
  // checks.
  m_specifiers[std::string(path)] = specifier;
}

void LayerBuilder::prim_field(std::string_view path, std::string_view key, Value value) {
  Spec* spec = m_layer.find(path);
  if (!spec || spec->type != SpecType::Prim) throw std::logic_error("prim created via ensure_prim");
  spec->set(key, std::move(value));
}

std::vector<std::string> LayerBuilder::applied_schemas(std::string_view path) const {
  const Spec* spec = m_layer.find(path);
  const Value* v = spec ? spec->field("apiSchemas") : nullptr;
  // Only the prepended items of a token list op are returned; a missing spec, missing field or
  // other kind gives an empty list.
  if (!v || v->kind() != Kind::TokenListOp) return {};
  return v->list().texts[ListOp::Prepended];
}

std::string LayerBuilder::property_path(std::string_view prim_path, std::string_view name) {
  if (!is_namespaced_name(name)) throw std::logic_error("valid property name");
  // Names are recorded even without a prim spec at prim_path, but finish throws for any such prim.
  auto& props = m_properties[std::string(prim_path)];
  if (std::find(props.begin(), props.end(), name) == props.end()) props.emplace_back(name);
  // Example: "/World/Cam" and "focalLength" give "/World/Cam.focalLength".
  return std::string(prim_path) + "." + std::string(name);
}

void LayerBuilder::attr_meta(std::string_view prim_path, std::string_view name, std::string_view type_name,
                             AttrValue value, std::vector<std::pair<std::string, Value>> extra) {
  // create_spec resets an existing spec, so authoring an attribute twice replaces all its fields
  // while keeping its place.
  Spec& spec = m_layer.create_spec(property_path(prim_path, name), SpecType::Attribute);
  spec.set("typeName", Value::token(std::string(type_name)));
  // Declared sets neither default nor samples, leaving typeName and the extra fields.
  if (auto* d = std::get_if<Default>(&value)) {
    spec.set("default", std::move(d->value));
  } else if (auto* u = std::get_if<Uniform>(&value)) {
    spec.set("variability", Value::of_variability(Variability::Uniform));
    spec.set("default", std::move(u->value));
  } else if (auto* s = std::get_if<Samples>(&value)) {
    // With the switch on, a single sample becomes a default and its time code is dropped; zero
    // samples still give timeSamples.
    if (collapse_single_samples && s->samples.size() == 1)
      spec.set("default", std::move(s->samples[0].second));
    else
      spec.set("timeSamples", Value::time_samples(std::move(s->samples)));
  }
  // Extra fields are set last, so they replace any same-named field set above.
  for (auto& [key, v] : extra) spec.set(key, std::move(v));
}

void LayerBuilder::rel(std::string_view prim_path, std::string_view name, std::string_view target) {
  Spec& spec = m_layer.create_spec(property_path(prim_path, name), SpecType::Relationship);
  // Relationships are written uniform, with one explicit target.
  spec.set("variability", Value::of_variability(Variability::Uniform));
  ListOp op;
  op.is_explicit = true;
  op.texts[ListOp::Explicit].emplace_back(target);
  spec.set("targetPaths", Value::list_op(Kind::PathListOp, std::move(op)));
}

void LayerBuilder::connect(std::string_view prim_path, std::string_view name, std::string_view type_name,
                           std::string_view source) {
  ListOp op;
  op.is_explicit = true;
  op.texts[ListOp::Explicit].emplace_back(source);
  std::vector<std::pair<std::string, Value>> extra;
  extra.emplace_back("connectionPaths", Value::list_op(Kind::PathListOp, std::move(op)));
  // A connection is a declared attribute carrying an explicit connectionPaths list op of one
  // source.
  attr_meta(prim_path, name, type_name, Declared{}, std::move(extra));
}

namespace {
Value translate_of(const BuilderPose& p) { return Value::of_doubles(Kind::Vec3d, p.t, false); }
Value orient_of(const BuilderPose& p) {
  // Reorders (x, y, z, w) to (w, x, y, z); the identity {0,0,0,1} becomes {1,0,0,0}.
  const double wxyz[4] = {p.q_xyzw[3], p.q_xyzw[0], p.q_xyzw[1], p.q_xyzw[2]};
  return Value::of_doubles(Kind::Quatd, wxyz, false);
}
}  // namespace

void LayerBuilder::xform(std::string_view prim_path, const PoseArg& pose, std::optional<std::array<double, 3>> scale) {
  if (const auto* one = std::get_if<BuilderPose>(&pose)) {
    attr_meta(prim_path, "xformOp:translate", "double3", Default{translate_of(*one)});
    attr_meta(prim_path, "xformOp:orient", "quatd", Default{orient_of(*one)});
  } else {
    const auto& s = std::get<SampledPoses>(pose);
    // Entries past the shorter list are dropped; 3 times and 2 poses give 2 samples.
    std::size_t n = std::min(s.times.size(), s.poses.size());
    Samples tr, orr;
    for (std::size_t i = 0; i < n; ++i) {
      tr.samples.emplace_back(s.times[i], translate_of(s.poses[i]));
      orr.samples.emplace_back(s.times[i], orient_of(s.poses[i]));
    }
    attr_meta(prim_path, "xformOp:translate", "double3", std::move(tr));
    attr_meta(prim_path, "xformOp:orient", "quatd", std::move(orr));
  }
  // The uniform token array names translate and orient, and scale only when one is given.
  std::vector<std::string> order{"xformOp:translate", "xformOp:orient"};
  if (scale) {
    attr_meta(prim_path, "xformOp:scale", "double3", Default{Value::of_doubles(Kind::Vec3d, *scale, false)});
    order.emplace_back("xformOp:scale");
  }
  attr_meta(prim_path, "xformOpOrder", "token[]", Uniform{Value::texts(Kind::Token, true, std::move(order))});
}

// Checks the type name recorded by ensure_prim, so a typeName set through prim_field is not seen.
bool LayerBuilder::is_mesh(std::string_view path) const {
  auto it = m_types.find(path);
  return it != m_types.end() && it->second == "Mesh";
}

Layer LayerBuilder::finish() && {
  // m_children holds "/" whenever a top-level prim exists, so the pseudo-root gets primChildren
  // too.
  for (auto& [parent, kids] : m_children) {
    Spec* spec = m_layer.find(parent);
    if (!spec) throw std::logic_error("parent spec exists");
    spec->set("primChildren", Value::texts(Kind::TokenVector, false, kids));
  }
  for (auto& [prim, props] : m_properties) {
    Spec* spec = m_layer.find(prim);
    if (!spec) throw std::logic_error("prim spec exists");
    spec->set("properties", Value::texts(Kind::TokenVector, false, props));
  }
  // The layer is moved out, leaving the builder's layer in a moved-from state.
  return std::move(m_layer);
}

}  // namespace zorvane_usd
