/*
 * Gives an obstacle's authored physics a JSON shape and converts it to and from
 * zorvane_physics::BodyProps. Writing sets `dynamic` only for a Dynamic body and copies the six
 * other values. Reading builds a Dynamic or Static body and then runs the scene's declaration
 * checks, so a value that a declaration would refuse cannot enter through a record.
 */
#include "zorvane_scene/wire/physics_msg.hpp"

#include <utility>

#include "zorvane_scene/records/dynamics/declaration_checks.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& PhysicsMsg::json_desc() {
  static const auto d = json::record<PhysicsMsg>("PhysicsMsg", [](auto& r) {
    r.doc(
        "Authored physics of an obstacle. Inert on a\n"
        "kinematic bake: absent props — and present ones, when `physics` is not\n"
        "requested — leave the obstacle the static body it always was.");
    r.field("dynamic", &PhysicsMsg::dynamic)
        .doc(
            "A dynamic body: gravity, contact and friction own its pose during a\n"
            "physics bake. (Kinematic bodies are rollout-internal — robot links,\n"
            "device-driven scenery — and never authored on an obstacle.)");
    r.field("mass", &PhysicsMsg::mass)
        .doc(
            "Total mass in kg; absent derives it from the collision shape's\n"
            "volume at 1000 kg/m³.");
    r.field("friction", &PhysicsMsg::friction);
    r.field("restitution", &PhysicsMsg::restitution);
    r.field("linear_damping", &PhysicsMsg::linear_damping);
    r.field("angular_damping", &PhysicsMsg::angular_damping);
    // Only ccd is marked omit_if_default, so a false ccd leaves its key out of the written record.
    r.field("ccd", &PhysicsMsg::ccd).omit_if_default().doc("Continuous collision detection, for small fast parts.");
  });
  return d;
}

PhysicsMsg physics_msg(const zorvane_physics::BodyProps& props) {
  PhysicsMsg m;
  // A Kinematic body writes false here, and physics_from_msg reads that back as Static.
  m.dynamic = props.kind == zorvane_physics::BodyKind::Dynamic;
  m.mass = props.mass;
  m.friction = props.friction;
  m.restitution = props.restitution;
  m.linear_damping = props.linear_damping;
  m.angular_damping = props.angular_damping;
  m.ccd = props.ccd;
  return m;
}

zorvane_base::Result<zorvane_physics::BodyProps, WireError> physics_from_msg(const PhysicsMsg& msg) {
  zorvane_physics::BodyProps p;
  p.kind = msg.dynamic ? zorvane_physics::BodyKind::Dynamic : zorvane_physics::BodyKind::Static;
  // An absent mass stays absent, so it is left for the body to derive rather than refused as not
  // positive.
  p.mass = msg.mass;
  p.friction = msg.friction;
  p.restitution = msg.restitution;
  p.linear_damping = msg.linear_damping;
  p.angular_damping = msg.angular_damping;
  // Every field is set before the check, so check_body_props judges the whole body at once.
  p.ccd = msg.ccd;
  // The same checks the scene runs when physics is declared from Python, so
  // no record brings in what a declaration would be refused.
  if (auto checked = dynamics::check_body_props(p); !checked)
    return std::unexpected(WireError(wire_error::BadPhysics{std::move(checked.error())}));
  return p;
}

}  // namespace zorvane_scene::wire
