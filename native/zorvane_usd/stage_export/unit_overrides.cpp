#include "zorvane_usd/stage_export/unit_overrides.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/layer_builder.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage_export/robot_stage.hpp"

namespace zorvane_usd::stage_export {

using zorvane_base::cat;

// Helpers of their own namespace: the library builds as one unity source.
namespace unit_detail {

bool below_root(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// The instance of a multiple-apply schema's attribute, "{head}{instance}{tail}{rest}":
// (instance, rest), or none when the name has not that shape.
std::optional<std::pair<std::string_view, std::string_view>> instanced(std::string_view name, std::string_view head,
                                                                       std::string_view tail) {
  if (!name.starts_with(head)) return std::nullopt;
  name.remove_prefix(head.size());
  const std::size_t cut = name.find(tail);
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  return std::pair{name.substr(0, cut), name.substr(cut + tail.size())};
}

// Instances that move along a line, and those that turn (degrees, no unit).
bool linear_instance(std::string_view i) {
  return i == "linear" || i == "transX" || i == "transY" || i == "transZ" || i == "distance";
}
bool angular_instance(std::string_view i) { return i == "angular" || i == "rotX" || i == "rotY" || i == "rotZ"; }

// Whether the joint a mimic names as its reference slides: by the axis
// token it states ("transX", ...), else by the type of the joint its
// relationship targets.
bool reference_slides(const Stage& stage, std::string_view prim, std::string_view axis_attribute,
                      std::string_view relationship) {
  if (!axis_attribute.empty())
    if (const auto axis = stage.get(prim, axis_attribute);
        axis && axis->kind() == Kind::Token && !axis->is_array() && !axis->text_items().empty())
      return axis->text_items().front().starts_with("trans");
  const auto targets = stage.targets(prim, relationship);
  return !targets.empty() && stage.type_name(targets.front()) == "PhysicsPrismaticJoint";
}

// Every floating-point component times `f`, kind and shape kept; none for
// a value of another kind.
std::optional<Value> scaled(const Value& v, double f) {
  const NumericShape shape = numeric_shape(v.kind());
  if (shape.component == Component::F32) {
    std::vector<float> out(v.bytes().size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(v.number_at(i) * f);
    return Value::of_floats(v.kind(), out, v.is_array());
  }
  if (shape.component == Component::F64) {
    std::vector<double> out(v.bytes().size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.number_at(i) * f;
    return Value::of_doubles(v.kind(), out, v.is_array());
  }
  return std::nullopt;
}

double factor(const OpenedStage& stage, Dimension d) {
  return std::pow(stage.frame.meters_per_unit, d.length) * std::pow(stage.frame.kilograms_per_unit, d.mass);
}

// The prim's customData with the inertia of its "zorvane:inertial" entry
// (nested or flat) converted; none when it holds no such inertia.
std::optional<Value> inertial_custom_data(const Stage& stage, std::string_view prim, double f) {
  const auto data = stage.prim_field(prim, "customData");
  if (!data || data->kind() != Kind::Dictionary) return std::nullopt;
  Dictionary out = data->dict();
  const auto convert = [&](Dictionary& entry) {
    const Value* inertia = entry.find("inertia");
    const auto c = inertia ? scaled(*inertia, f) : std::nullopt;
    if (c) entry.set("inertia", *c);
    return c.has_value();
  };
  if (const Value* nested = out.find("zorvane"); nested && nested->kind() == Kind::Dictionary) {
    Dictionary zorvane = nested->dict();
    const Value* inertial = zorvane.find("inertial");
    if (!inertial || inertial->kind() != Kind::Dictionary) return std::nullopt;
    Dictionary entry = inertial->dict();
    if (!convert(entry)) return std::nullopt;
    zorvane.set("inertial", Value::dictionary(std::move(entry)));
    out.set("zorvane", Value::dictionary(std::move(zorvane)));
    return Value::dictionary(std::move(out));
  }
  const Value* flat = out.find("zorvane:inertial");
  if (!flat || flat->kind() != Kind::Dictionary) return std::nullopt;
  Dictionary entry = flat->dict();
  if (!convert(entry)) return std::nullopt;
  out.set("zorvane:inertial", Value::dictionary(std::move(entry)));
  return Value::dictionary(std::move(out));
}

}  // namespace unit_detail

std::optional<Dimension> unit_dimension(const Stage& stage, std::string_view prim, std::string_view type,
                                        std::string_view name) {
  using namespace unit_detail;
  const bool prismatic = type == "PhysicsPrismaticJoint";
  const bool revolute = type == "PhysicsRevoluteJoint";
  // Bodies. The centre of mass lies in the body's own space; the inertia
  // does not (usd-core's mass computation leaves it unscaled).
  if (name == "physics:mass") return Dimension{0, 1};
  if (name == "physics:density") return Dimension{-3, 1};
  if (name == "physics:diagonalInertia") return Dimension{2, 1};
  if (name == "physics:velocity") return Dimension{1, 0};
  // Joints: limits, break thresholds, speed caps and rotor inertia.
  if (name == "physics:breakForce") return Dimension{1, 1};
  if (name == "physics:breakTorque") return Dimension{2, 1};
  if ((name == "physics:lowerLimit" || name == "physics:upperLimit") && prismatic) return Dimension{1, 0};
  if (name == "physics:minDistance" || name == "physics:maxDistance") return Dimension{1, 0};
  if (name == "physxJoint:maxJointVelocity" && prismatic) return Dimension{1, 0};
  if (name == "physxJoint:armature") {
    if (prismatic) return Dimension{0, 1};
    if (revolute) return Dimension{2, 1};
    return std::nullopt;
  }
  if (type == "Camera" && (name == "clippingRange" || name == "focusDistance")) return Dimension{1, 0};
  if (const auto d = instanced(name, "drive:", ":physics:")) {
    const auto [instance, property] = *d;
    const bool linear = linear_instance(instance);
    if (!linear && !angular_instance(instance)) return std::nullopt;
    // Forces in N (kg·m/s²), torques in N·m; a linear spring's N/m and
    // damper's N·s/m carry no length, an angular one's N·m per degree do.
    if (property == "maxForce") return Dimension{linear ? 1 : 2, 1};
    if (property == "stiffness" || property == "damping") return Dimension{linear ? 0 : 2, 1};
    if ((property == "targetPosition" || property == "targetVelocity") && linear) return Dimension{1, 0};
    return std::nullopt;
  }
  if (const auto s = instanced(name, "state:", ":physics:"); s && linear_instance(s->first))
    if (s->second == "position" || s->second == "velocity") return Dimension{1, 0};
  if (const auto l = instanced(name, "limit:", ":physics:"); l && linear_instance(l->first))
    if (l->second == "low" || l->second == "high") return Dimension{1, 0};
  if (const auto mimic = instanced(name, "physxMimicJoint:", ":")) {
    const auto [instance, property] = *mimic;
    const bool slides = instance.starts_with("trans");
    if (property == "offset" && slides) return Dimension{1, 0};
    if (property == "gearing") {
      // Follower units per reference unit.
      const int length = (slides ? 1 : 0) - (reference_slides(stage, prim, cat("physxMimicJoint:", instance,
                                                                                 ":referenceJointAxis"),
                                                                  cat("physxMimicJoint:", instance, ":referenceJoint"))
                                                  ? 1
                                                  : 0);
      if (length != 0) return Dimension{length, 0};
    }
    return std::nullopt;
  }
  if (name == "newton:mimicCoef0" && prismatic) return Dimension{1, 0};
  if (name == "newton:mimicCoef1") {
    const int length = (prismatic ? 1 : 0) - (reference_slides(stage, prim, "", "newton:mimicJoint") ? 1 : 0);
    if (length != 0) return Dimension{length, 0};
  }
  return std::nullopt;
}

void author_unit_overrides(LayerBuilder& b, const OpenedStage& opened, std::string_view root, std::string_view robot) {
  using namespace unit_detail;
  if (opened.frame.meters_per_unit == 1.0 && opened.frame.kilograms_per_unit == 1.0) return;
  const Stage& stage = *opened.stage;
  for (const std::string& path : opened.order) {
    if (!below_root(path, root)) continue;
    const std::string here = cat(robot, std::string_view(path).substr(root.size()));
    const std::string& type = opened.prims.at(path).type_name;
    for (const std::string& name : stage.property_names(path)) {
      const auto type_name = stage.property_field(path, name, "typeName");
      if (!type_name || type_name->kind() != Kind::Token || type_name->text_items().empty()) continue;  // a relationship
      const auto dimension = unit_dimension(stage, path, type, name);
      if (!dimension) continue;
      const double f = factor(opened, *dimension);
      if (f == 1.0) continue;
      // The default and every sample; a value that is no floating-point
      // number (an int limit, a half) is left as the stage has it.
      std::vector<std::pair<std::string, Value>> fields;
      if (const auto v = stage.get_authored(path, name, std::nullopt))
        if (auto c = scaled(*v, f)) fields.emplace_back("default", std::move(*c));
      std::vector<std::pair<double, Value>> samples;
      for (const double t : stage.time_samples(path, name))
        if (const auto v = stage.get_authored(path, name, t))
          if (auto c = scaled(*v, f)) samples.emplace_back(t, std::move(*c));
      if (!samples.empty()) fields.emplace_back("timeSamples", Value::time_samples(std::move(samples)));
      if (fields.empty()) continue;
      if (const auto variability = stage.property_field(path, name, "variability"))
        fields.emplace_back("variability", *variability);
      if (here != robot) b.ensure_prim(here, Specifier::Over, std::nullopt);
      b.attr_meta(here, name, type_name->text_items().front(), Declared{}, std::move(fields));
    }
    if (auto data = inertial_custom_data(stage, path, factor(opened, Dimension{2, 1}))) {
      if (here != robot) b.ensure_prim(here, Specifier::Over, std::nullopt);
      b.prim_field(here, "customData", std::move(*data));
    }
  }
}

}  // namespace zorvane_usd::stage_export
