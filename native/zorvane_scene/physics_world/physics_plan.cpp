/*
 * Assembles a PhysicsPlan from the scene without building any engine state. It adds an optional
 * ground row, one row per rigid unit from derive_units, and one row per robot that gets dynamics.
 * It then counts the enabled obstacles that no unit covers, and finds the dynamic units that
 * already intersect another obstacle. Contact is found in two stages: a bounding-box overlap above
 * kTouchOverlap on all three axes, then an exact part intersection test. to_markdown only renders
 * what physics_plan filled in.
 */
#include "zorvane_scene/physics_world/physics_plan.hpp"

#include <algorithm>
#include <set>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_scene/physics_world/robot_physics.hpp"
#include "zorvane_scene/physics_world/units.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::physics_world {

using zorvane_base::cat;

namespace {

// Boxes must overlap by more than 5 mm on each axis, so a 3 mm overlap never reaches the exact
// test.
constexpr double kTouchOverlap = 0.005;      // m of box overlap on every axis before shapes are tested

// Three decimals, trailing zeros and a trailing point removed.
std::string mass_cell(double kg) {
  // For example, 12.25 becomes "12.250" and then "12.25"; 1.0 becomes "1.000", then "1.", then
  // "1". Zeros are trimmed only after a point, so digits of a whole number are kept.
  std::string s = zorvane_base::fmt_fixed(kg, 3);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

bool boxes_touch(const zorvane_collide::Aabb& a, const zorvane_collide::Aabb& b) {
  for (int k = 0; k < 3; ++k) {
    // The overlap on axis k is the smaller max minus the larger min; the negated comparison also
    // treats NaN bounds as no touch. For example, maxes 1.0 and 1.1 with mins 0.5 and 0.997 give
    // 0.003, which is no touch.
    if (!(std::min(a.max[k], b.max[k]) - std::max(a.min[k], b.min[k]) > kTouchOverlap)) return false;
  }
  return true;
}

}  // namespace

std::string_view planned_kind_name(PlannedKind kind) {
  switch (kind) {
    case PlannedKind::Ground: return "ground";
    case PlannedKind::Fixed: return "fixed";
    case PlannedKind::Dynamic: return "dynamic";
    case PlannedKind::Robot: return "robot";
  }
  // This is reached only for a value outside the four enumerators.
  return "fixed";
}

std::string PhysicsPlan::to_markdown() const {
  std::string out = "| body | kind | members | mass kg | reason |\n|---|---|---|---|---|\n";
  for (const PlannedBody& row : rows) {
    // The members cell stays blank for a single-member unit, and the mass cell stays blank when no
    // mass is known.
    out += cat("| ", row.name, " | ", planned_kind_name(row.kind), " | ",
               row.members.size() > 1 ? cat(row.members.size()) : std::string(), " | ",
               row.mass_kg ? mass_cell(*row.mass_kg) : std::string(), " | ", row.reason, " |\n");
  }
  if (mirrors != 0) out += cat("\n", mirrors, " obstacle(s) mirrored individually (kinematic).\n");
  if (!overlaps.empty()) {
    out += "\nStarting in contact (interpenetrating — the engine will push these apart):\n";
    for (const auto& [a, b] : overlaps) out += cat("- ", a, " × ", b, "\n");
  }
  return out;
}

PhysicsPlan physics_plan(const Scene& scene, const rollout::PhysicsOptions& options) {
  PhysicsPlan plan;
  // 1.
  const std::vector<Unit> units = derive_units(scene, options);
  // 2.
  if (options.ground) {
    // The ground row, when present, always comes first, ahead of the units and the robots.
    plan.rows.push_back({"ground", PlannedKind::Ground, {}, cat("half-space at z = ", *options.ground), std::nullopt});
  }
  // 3.
  std::size_t in_units = 0;
  for (const Unit& u : units) {
    PlannedBody row;
    row.name = u.name;
    const bool dynamic = u.kind == zorvane_physics::BodyKind::Dynamic;
    row.kind = dynamic ? PlannedKind::Dynamic : PlannedKind::Fixed;
    for (ObstacleIndex m : u.members) {
      row.members.push_back(scene.obstacles[m.value()].name);
      // Only enabled members are counted, to match the enabled count used for mirrors below.
      if (scene.obstacles[m.value()].enabled) ++in_units;
    }
    row.reason = u.reason;
    // Only dynamic units report a mass, and u.props.mass may itself be unset.
    if (dynamic) row.mass_kg = u.props.mass;
    plan.rows.push_back(std::move(row));
  }
  // 4.
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    const SceneRobot& robot = scene.robots[r];
    // A robot without dynamics gets no row at all.
    const auto dyn = robot_dynamics_for(scene, RobotIndex(r), options);
    if (!dyn) continue;
    // An unset `powered` is described by both outcomes, since the choice then depends on the
    // program.
    const char* servo = !options.powered ? "servo under a program that drives it, passive without"
                        : *options.powered ? "servo"
                                           : "passive";
    const bool floating = robot_floating(scene, RobotIndex(r), options);
    const char* base = floating ? "floating" : robot.mount ? "on its vehicle" : "on its stand";
    std::size_t wheel_joints = 0;
    if (robot.mount && robot.mount->drive) {
      // A steered wheel counts two joints, drive and steer; for example, 8 servos with one steered
      // and one plain wheel give 3 wheel joints and 5 joints.
      for (const seq::MountWheel& w : robot.mount->drive->wheels) wheel_joints += w.steer ? 2 : 1;
    }
    const std::size_t servos = dyn->dynamics.servos.size();
    const std::size_t joints = servos > wheel_joints ? servos - wheel_joints : 0;
    std::string reason = cat(joints, " joints ", servo, ", base ", base);
    if (wheel_joints > 0) reason += cat(", ", wheel_joints, " wheel joint(s) turned by the vehicle");
    if (dyn->defaulted) {
      reason += cat(", force cap defaulted to ", dynamics::kRevoluteDefaults.force_cap,
                    " N·m (the model states no plausible effort limit)");
    }
    double mass = 0;
    // The mass is the sum of the link inertials; a model without any gives no mass cell.
    for (const zorvane_model::Link& link : robot.model->links) {
      if (link.inertial) mass += link.inertial->mass;
    }
    plan.rows.push_back({robot.name, PlannedKind::Robot, {}, std::move(reason),
                         mass > 0 ? std::optional<double>(mass) : std::nullopt});
  }
  // 5.
  const std::size_t enabled =
      static_cast<std::size_t>(std::count_if(scene.obstacles.begin(), scene.obstacles.end(), [](const Obstacle& o) { return o.enabled; }));
  // Enabled obstacles outside units are mirrored; for example, 7 enabled obstacles with 1 in a
  // unit give 6. The count is clamped at zero.
  plan.mirrors = enabled > in_units ? enabled - in_units : 0;
  // 6. Dynamic units already in contact with another enabled obstacle.
  const std::vector<std::optional<zorvane_collide::Aabb>> boxes = scene.unit_overlaps();
  for (const Unit& u : units) {
    if (u.kind != zorvane_physics::BodyKind::Dynamic) continue;
    std::set<std::size_t> touched;
    for (ObstacleIndex m : u.members) {
      const std::size_t mi = m.value();
      if (!boxes[mi]) continue;
      for (std::size_t k = 0; k < scene.obstacles.size(); ++k) {
        // `touched` keeps each obstacle once per unit even when several members touch it, and the
        // unit's own members are skipped.
        if (!boxes[k] || touched.contains(k)) continue;
        if (std::any_of(u.members.begin(), u.members.end(), [&](ObstacleIndex x) { return x.value() == k; })) continue;
        if (!boxes_touch(*boxes[mi], *boxes[k])) continue;
        if (!zorvane_collide::parts_intersect_within(scene.obstacles[mi].pose, scene.colliders[mi]->parts, scene.obstacles[k].pose,
                                                     scene.colliders[k]->parts, 0.0)) {
          continue;
        }
        touched.insert(k);
      }
    }
    // Pairs are listed per dynamic unit, so two dynamic units in contact appear twice, once from
    // each side.
    for (std::size_t k : touched) plan.overlaps.emplace_back(u.name, scene.obstacles[k].name);
  }
  return plan;
}

}  // namespace zorvane_scene::physics_world
