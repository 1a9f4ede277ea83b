/*
 * Turns a ProjectFile into a Python script that rebuilds the same scene through the package's API
 * when run. generate_python_impl writes fixed sections in a set order: robots (which create the
 * scene variable), obstacles, frames, joints, attachments, motions, devices, mounts, optics,
 * sensors, signals, effects, applicators, toolpaths, contacts, scenarios, sequences, I/O, parts
 * and the connection plan. Later lines name things that earlier lines create, so this order
 * matters. Every text value goes through one Python string-literal escaper, and every number goes
 * through the short or float forms. The json module is imported only when some section hands over
 * JSON text.
 */
#include "zorvane_scene/project/script/python_script.hpp"

#include <cctype>
#include <cmath>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/overload.hpp"
#include "zorvane_base/py_literal.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/project/script/py_condition.hpp"
#include "zorvane_scene/records/connections/connections_json.hpp"
#include "zorvane_scene/records/iomap/io_map_json.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"

namespace zorvane_scene::project {

using zorvane_base::Overload;

namespace {

// ---- value forms ------------------------------------------------------------

std::string q(std::string_view s) { return zorvane_base::py_str(s); }
// S writes the shortest digits of a double and Sf those of a float. F writes a float literal, and
// whole writes an unsigned integer in decimal.
std::string S(double v) { return zorvane_base::py_short(v); }
std::string Sf(float v) { return zorvane_base::py_short(v); }
std::string F(double v) { return zorvane_base::py_float(v); }
std::string flag(bool b) { return b ? "True" : "False"; }
std::string whole(std::uint64_t v) { return std::to_string(v); }

template <std::size_t N>
std::string tup(const std::array<double, N>& a) {
  // Takes every element of the fixed-size array, so a position gives a 3-tuple and a quaternion a
  // 4-tuple.
  return py_tuple(a, N);
}

// "(x, y, z)" of float literals.
std::string vec3(const std::array<double, 3>& a) { return py_tuple(a, 3); }

// Comma-joined quoted strings without brackets, so callers add [] themselves; an empty span gives
// an empty string, which becomes [] in the output.
std::string names(std::span<const std::string> list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += q(list[i]);
  }
  return out;
}

// JSON handed to the API travels as a Python string literal of its compact
// text: one escaping rule for every text in the script.
template <class T>
std::string json_literal(const T& record) {
  return q(zorvane_base::json::to_compact(record));
}

// Identity within 1e-12: position components and the quaternion's x, y, z
// near 0, w near 1.
bool is_identity(const wire::PoseMsg& p) {
  // The negated less-than also rejects NaN components, since every comparison with NaN is false,
  // so a pose holding NaN is never taken as identity.
  for (const double v : p.position)
    if (!(std::fabs(v) < 1e-12)) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (!(std::fabs(p.quaternion[i]) < 1e-12)) return false;
  return std::fabs(p.quaternion[3] - 1) < 1e-12;
}

// The first robot gets the bare name and later ones a 1-based suffix: index 0 gives robot, index 1
// robot_2, index 2 robot_3. URDF text variables follow the same scheme.
std::string robot_var(std::size_t i) { return i == 0 ? "robot" : zorvane_base::cat("robot_", i + 1); }
std::string urdf_var(std::size_t i) { return i == 0 ? "URDF" : zorvane_base::cat("URDF_", i + 1); }

// ", robot=NAME" for a record of this robot itself (not one it names).
std::string own_robot_kwarg(const ProjectFile& p, const ProjectRobotMsg& r) {
  // With one robot every call already targets it, and an unnamed robot has no name to write, so
  // both cases add nothing.
  if (p.robots.size() == 1 || !r.name) return "";
  return ", robot=" + q(*r.name);
}

// A robot built from a USD stage stands where its stage places it unless
// given a base pose, so its script always states the pose, the origin too.
bool places_itself(const RobotSourceMsg& source) {
  // Catalog and composite sources defer to their inner or base source, recursing until a URDF or
  // USD leaf decides.
  return std::visit(Overload{[](const RobotSourceMsg::Urdf&) { return false; },
                             [](const RobotSourceMsg::Usd&) { return true; },
                             [](const RobotSourceMsg::Catalog& c) { return places_itself(*c.inner); },
                             [](const RobotSourceMsg::Composite& c) { return places_itself(*c.base); }},
                    static_cast<const RobotSourceMsg::variant&>(source));
}

// ---- sections ---------------------------------------------------------------

void robots(std::string& out, const ProjectFile& p, bool embed_catalog) {
  // Each robot is built, given its groups and allowed pairs, then placed. Index 0 creates the
  // scene from its robot and later indices add to that scene, so the scene variable exists only
  // after the first robot.
  for (std::size_t i = 0; i < p.robots.size(); ++i) {
    const ProjectRobotMsg& r = p.robots[i];
    const std::string var = robot_var(i);
    emit_robot_build(out, r.source, var, urdf_var(i), embed_catalog);
    for (const GroupSpecMsg& g : r.groups) {
      // define_group and allow_collisions results are assigned back to the same variable, so the
      // chain accumulates before the robot enters the scene.
      out += var + " = " + var + ".define_group(" + q(g.name) + ", tip=" + q(g.tip) + ", joints=[" + names(g.joints) +
             "]";
      if (g.flange) out += ", flange=" + q(*g.flange);
      out += ")\n";
    }
    if (!r.allowed_collisions.empty()) {
      out += var + " = " + var + ".allow_collisions([";
      for (std::size_t k = 0; k < r.allowed_collisions.size(); ++k) {
        if (k) out += ", ";
        out += "(" + q(r.allowed_collisions[k].first) + ", " + q(r.allowed_collisions[k].second) + ")";
      }
      out += "])\n";
    }
    std::string kw;
    if (r.name) kw += ", name=" + q(*r.name);
    // The base pose is written when it is not identity. For a stage-placed source it is always
    // written, so even the origin overrides the stage's own placement.
    if (!is_identity(r.base_pose) || places_itself(r.source))
      kw += ", base_position=" + tup(r.base_pose.position) + ", base_quaternion=" + tup(r.base_pose.quaternion);
    out += (i == 0 ? "scene = zv.Scene(" : "scene.add_robot(") + var + kw + ")\n";
    // Each camera the robot declares that no document camera keeps by the same name is removed
    // once the robot is in the scene.
    for (const std::string& camera : r.declared_cameras) {
      const bool kept =
          std::any_of(p.cameras.begin(), p.cameras.end(), [&](const wire::CameraMsg& c) { return c.name == camera; });
      if (!kept) out += "scene.remove_camera(" + q(camera) + ")\n";
    }
  }
}

// Each obstacle is added by its geometry kind. A setter line then follows only where the record is
// disabled, hidden or walkable, or carries a color, material or visual asset.
void obstacles(std::string& out, const ProjectFile& p) {
  for (const wire::ObstacleMsg& o : p.obstacles) {
    const std::string name = q(o.name);
    const std::string pos = tup(o.pose.position), quat = tup(o.pose.quaternion);
    std::visit(Overload{
                   [&](const wire::GeometryMsg::Box& g) {
                     out += "scene.add_box(" + name + ", size=" + tup(g.size) + ", position=" + pos +
                            ", quaternion=" + quat + ")\n";
                   },
                   [&](const wire::GeometryMsg::Sphere& g) {
                     out += "scene.add_sphere(" + name + ", radius=" + S(g.radius) + ", position=" + pos +
                            ", quaternion=" + quat + ")\n";
                   },
                   [&](const wire::GeometryMsg::Cylinder& g) {
                     out += "scene.add_cylinder(" + name + ", radius=" + S(g.radius) + ", length=" + S(g.length) +
                            ", position=" + pos + ", quaternion=" + quat + ")\n";
                   },
                   [&](const wire::GeometryMsg::Mesh& g) {
                     // All mesh arguments after the name are keywords, so their order in the call
                     // does not change what Python receives.
                     out += "scene.add_mesh(" + name + ", path=" + q(g.url) + ", position=" + pos +
                            ", scale=" + tup(g.scale) + ", quaternion=" + quat + ")\n";
                   },
               },
               static_cast<const wire::GeometryMsg::variant&>(o.geometry));
    // Enabled, visible and not walkable produce no line; only the opposite states are written.
    if (!o.enabled) out += "scene.set_obstacle_enabled(" + name + ", False)\n";
    if (!o.visible) out += "scene.set_obstacle_visible(" + name + ", False)\n";
    if (o.walkable) out += "scene.set_obstacle_walkable(" + name + ", True)\n";
    if (o.color)
      out += "scene.set_obstacle_color(" + name + ", (" + Sf((*o.color)[0]) + ", " + Sf((*o.color)[1]) + ", " +
             Sf((*o.color)[2]) + "))\n";
    if (o.material) {
      out += "scene.set_obstacle_material(" + name + ", metalness=" + Sf(o.material->metalness) +
             ", roughness=" + Sf(o.material->roughness);
      // Opacity and finish are optional and added only when present; metalness and roughness are
      // always written with a material.
      if (o.material->opacity) out += ", opacity=" + Sf(*o.material->opacity);
      if (o.material->finish) out += ", finish=" + q(*o.material->finish);
      out += ")\n";
    }
    // The asset transform goes through py_tuple with 16 as the limit, so it carries at most 16
    // values and fewer if the record holds fewer.
    if (o.visual_asset)
      out += "scene.set_obstacle_visual_asset(" + name + ", " + q(o.visual_asset->url) + ", " +
             q(o.visual_asset->prim_path) + ", " + py_tuple(o.visual_asset->transform, 16) +
             ", color_override=" + flag(o.visual_asset->color_override) + ")\n";
  }
}

// One call per robot, in document order. With more than one robot, a named robot adds its robot
// keyword and an unnamed one writes none.
void joint_positions(std::string& out, const ProjectFile& p) {
  for (const ProjectRobotMsg& r : p.robots)
    out += "scene.set_joint_positions(" + py_list(r.joint_positions) + own_robot_kwarg(p, r) + ")\n";
}

// Only obstacles with an attachment get a line. robot_kwarg_for_name resolves the named robot and
// falls back to the first robot when the name matches none.
void attachments(std::string& out, const ProjectFile& p) {
  for (const wire::ObstacleMsg& o : p.obstacles) {
    if (!o.attached_to) continue;
    const wire::AttachmentMsg& a = *o.attached_to;
    out += "scene.attach(" + q(o.name) + ", link=" + q(a.link) + ", touch_links=[" + names(a.touch_links) + "]" +
           robot_kwarg_for_name(p.robots, a.robot) + ")\n";
  }
}

// Each motion opens with a blank line and writes one add_segment call per segment under the
// motion's name, so its segments go in record order.
void motions(std::string& out, const ProjectFile& p) {
  for (const wire::MotionMsg& m : p.motions) {
    out += '\n';
    for (const wire::SegmentMsg& s : m.segments) {
      out += "scene.add_segment(" + q(m.name) + ", goal=" + py_list(s.goal_positions) + ", kind=" +
             q(s.kind == wire::SegmentKindMsg::Joint ? "joint" : "cartesian_line");
      // Constraints become keyword tuples: a box as (min, max) and a cone as (local axis, world
      // axis, angle).
      for (const wire::ConstraintMsg& c : s.constraints) {
        std::visit(Overload{
                       [&](const wire::ConstraintMsg::PositionBox& b) {
                         out += ", position_box=(" + vec3(b.min) + ", " + vec3(b.max) + ")";
                       },
                       [&](const wire::ConstraintMsg::OrientationCone& c) {
                         out += ", orientation_cone=(" + vec3(c.axis_local) + ", " + vec3(c.axis_world) + ", " +
                                S(c.angle) + ")";
                       },
                   },
                   static_cast<const wire::ConstraintMsg::variant&>(c));
      }
      if (m.group) out += ", group=" + q(*m.group);
      // The group keyword precedes the robot keyword, and both are omitted when absent or not
      // needed.
      out += robot_kwarg_for_name(p.robots, m.robot) + ")\n";
    }
  }
}

// A Python dict literal from stop name to position, e.g. a single stop "up" at 1.5 gives {"up":
// 1.5}; no stops give {}.
std::string stops(const std::vector<wire::LiftStopMsg>& list) {
  std::string out = "{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += q(list[i].name) + ": " + S(list[i].at);
  }
  return out + "}";
}

void vehicle(std::string& out, const std::string& name, const wire::device_kinds::Vehicle& v) {
  // Body object names go in as a list, then waypoints, stations and motion limits, with optional
  // settings as keywords only when set.
  out += "scene.add_vehicle(" + name + ", body=[" + names(v.body) + "], path=[";
  for (std::size_t i = 0; i < v.path.waypoints.size(); ++i) {
    const auto& w = v.path.waypoints[i];
    if (i) out += ", ";
    // A waypoint whose third coordinate is within 1e-12 of zero is written as an (x, y) pair;
    // otherwise all three coordinates go in.
    out += std::fabs(w[2]) < 1e-12 ? "(" + S(w[0]) + ", " + S(w[1]) + ")"
                                   : "(" + S(w[0]) + ", " + S(w[1]) + ", " + S(w[2]) + ")";
  }
  out += "], stations={";
  for (std::size_t i = 0; i < v.path.stations.size(); ++i) {
    if (i) out += ", ";
    // Stations map each name to its waypoint index, written as a whole number.
    out += q(v.path.stations[i].name) + ": " + whole(v.path.stations[i].index);
  }
  out += "}, speed=" + S(v.speed) + ", turn_speed=" + S(v.turn_speed) + ", start=" + q(v.start);
  if (v.path.ring) out += ", ring=True";
  if (v.allow_reverse) out += ", allow_reverse=True";
  if (v.max_grade) out += ", max_grade=" + S(*v.max_grade);
  if (v.reverse_speed) out += ", reverse_speed=" + S(*v.reverse_speed);
  // Only a reverse preference is written; any other preferred gear adds nothing.
  if (v.prefer == wire::GearMsg::Reverse) out += ", prefer=\"reverse\"";
  std::string arrive;
  // A station's arrival gear is listed only when set, as the word reverse or forward; when no
  // station sets one, the arrive keyword is left out.
  for (const wire::VehicleStationMsg& s : v.path.stations) {
    if (!s.arrive) continue;
    if (!arrive.empty()) arrive += ", ";
    arrive += q(s.name) + ": " + (*s.arrive == wire::GearMsg::Reverse ? "\"reverse\"" : "\"forward\"");
  }
  if (!arrive.empty()) out += ", arrive={" + arrive + "}";
  // One drive keyword, the one the scene runs: aerial over holonomic over
  // steered, as the vehicle record is read.
  if (v.aerial) {
    out += ", drive=\"aerial\", climb_speed=" + S(v.aerial->climb_speed) + ", descent_speed=" +
           S(v.aerial->descent_speed);
    if (v.aerial->fixed_yaw) out += ", fixed_yaw=" + S(*v.aerial->fixed_yaw);
  } else if (v.holonomic) {
    out += ", drive=\"holonomic\"";
  } else if (v.turn_radius) {
    out += ", drive=\"steered\", turn_radius=" + S(*v.turn_radius);
  }
  if (v.tray) out += ", tray_position=" + tup(v.tray->pose.position) + ", tray_size=" + tup(v.tray->size);
  out += ")\n";
  // Wheels are set only after the vehicle call has created the vehicle, one call per wheel naming
  // its object.
  for (const wire::VehicleWheelMsg& w : v.wheels)
    out += "scene.set_vehicle_wheel(" + name + ", " + q(w.object) + ", radius=" + S(w.radius) + ", axis=" +
           vec3(w.axis) + ", pivot=" + vec3(w.pivot) + ", lateral_ratio=" + S(w.lateral_ratio) + ")\n";
}

void devices(std::string& out, const ProjectFile& p) {
  namespace K = wire::device_kinds;
  // Each device is added with its kind's own call; the quoted name is built once and shared by
  // every branch.
  for (const wire::DeviceMsg& d : p.devices) {
    const std::string name = q(d.name);
    std::visit(
        Overload{
            [&](const K::Conveyor& c) {
              out += "scene.add_conveyor(" + name + ", zone_position=" + tup(c.zone_pose.position) +
                     ", zone_size=" + tup(c.zone_size) + ", velocity=" + tup(c.velocity) +
                     ", zone_quaternion=" + tup(c.zone_pose.quaternion) + ", running=" + flag(c.running) + ")\n";
            },
            [&](const K::LinearAxis& a) {
              // stops is written only when the axis has any, using the same dict form as a lift.
              out += "scene.add_linear_axis(" + name + ", objects=[" + names(a.objects) + "], axis=" + tup(a.axis) +
                     ", speed=" + S(a.speed) + ", range=" + tup(a.range) + ", position=" + S(a.position);
              if (!a.stops.empty()) out += ", stops=" + stops(a.stops);
              out += ")\n";
            },
            [&](const K::Source& s) {
              // A source writes its park position and pitch together with its pose position; the
              // rotation of its pose is not among the arguments.
              out += "scene.add_source(" + name + ", pool=[" + names(s.pool) + "], park=" + tup(s.park.position) +
                     ", pitch=" + tup(s.pitch) + ", position=" + tup(s.pose.position) + ", interval=" +
                     S(s.interval) + ", running=" + flag(s.running) + ")\n";
            },
            [&](const K::Sink& s) {
              // The API takes the zone's rotation, so a turned sink zone
              // keeps it.
              out += "scene.add_sink(" + name + ", zone_position=" + tup(s.zone_pose.position) +
                     ", zone_size=" + tup(s.zone_size) + ", source=" + q(s.source) +
                     ", zone_quaternion=" + tup(s.zone_pose.quaternion) + ")\n";
            },
            [&](const K::Lift& l) {
              // The zone is written where it stands at the start stop.
              std::array<double, 3> zone = l.zone_pose.position;
              // The stop named as start shifts the zone along the axis by that stop's position,
              // e.g. a zone at z 0, axis (0, 0, 1) and a start stop at 2 is written at z 2. With
              // no matching stop the zone stays as stored.
              for (const wire::LiftStopMsg& s : l.stops) {
                if (s.name != l.start) continue;
                for (std::size_t k = 0; k < 3; ++k) zone[k] += l.axis[k] * s.at;
                break;
              }
              out += "scene.add_lift(" + name + ", car=[" + names(l.car) + "], zone_position=" + tup(zone) +
                     ", zone_size=" + tup(l.zone_size) + ", stops=" + stops(l.stops) + ", speed=" + S(l.speed) +
                     ", axis=" + tup(l.axis);
              const auto& zq = l.zone_pose.quaternion;
              // Rotation is written only when the quaternion is not exactly (0, 0, 0, 1), compared
              // without tolerance.
              if (!(zq[0] == 0 && zq[1] == 0 && zq[2] == 0 && zq[3] == 1))
                out += ", zone_quaternion=" + tup(zq);
              out += ", start=" + q(l.start) + ")\n";
            },
            [&](const K::Vehicle& v) { vehicle(out, name, v); },
        },
        static_cast<const wire::DeviceKindMsg::variant&>(d.kind));
  }
}

// Builds a zv.Gait constructor expression: legs map each name to (foot, contact), and stance and
// arm_swing map names to numbers.
std::string gait_expr(const GaitMsg& g) {
  std::string out = "zv.Gait(legs={";
  for (std::size_t i = 0; i < g.legs.size(); ++i) {
    if (i) out += ", ";
    out += q(g.legs[i].name) + ": (" + q(g.legs[i].foot) + ", " + q(g.legs[i].contact) + ")";
  }
  out += "}, stance={";
  for (std::size_t i = 0; i < g.stance.size(); ++i) {
    if (i) out += ", ";
    out += q(g.stance[i].first) + ": " + S(g.stance[i].second);
  }
  out += "}, period=" + S(g.period) + ", lift=" + S(g.lift) + ", max_stride=" + S(g.max_stride) +
         ", foot_radius=" + S(g.foot_radius);
  std::visit(Overload{
                 [&](const GaitPatternMsg::Walk&) { out += ", pattern=\"walk\""; },
                 [&](const GaitPatternMsg::Trot&) { out += ", pattern=\"trot\""; },
                 [&](const GaitPatternMsg::Biped&) { out += ", pattern=\"biped\""; },
                 [&](const GaitPatternMsg::Custom& c) {
                   // Only a custom pattern carries its duty and phase list; the named patterns
                   // write just their word.
                   out += ", pattern=\"custom\", duty=" + S(c.duty) + ", phases=" + py_list(c.phases);
                 },
             },
             static_cast<const GaitPatternMsg::variant&>(g.pattern));
  if (!g.arm_swing.empty()) {
    out += ", arm_swing={";
    for (std::size_t i = 0; i < g.arm_swing.size(); ++i) {
      if (i) out += ", ";
      out += q(g.arm_swing[i].first) + ": " + S(g.arm_swing[i].second);
    }
    out += "}";
  }
  // bob and lateral are written together whenever either is nonzero, and both are left out when
  // both are zero.
  if (!(g.bob == 0 && g.lateral == 0)) out += ", bob=" + S(g.bob) + ", lateral=" + S(g.lateral);
  if (g.body_link) out += ", body_link=" + q(*g.body_link);
  if (g.max_step) out += ", max_step=" + S(*g.max_step);
  // Speeds and foothold use the float form, while the other gait numbers use the short form.
  if (g.speed) out += ", speed=" + F(*g.speed);
  if (g.turn_speed) out += ", turn_speed=" + F(*g.turn_speed);
  if (g.foothold) out += ", foothold=" + F(*g.foothold);
  return out + ")";
}

std::string wheels_expr(const WheelDriveMsg& d) {
  std::string out = "zv.Wheels({";
  for (std::size_t i = 0; i < d.wheels.size(); ++i) {
    const MountWheelMsg& w = d.wheels[i];
    if (i) out += ", ";
    // A wheel with a nonzero lateral ratio is written as a (radius, ratio) pair; otherwise it is
    // written as its bare radius.
    out += q(w.joint) + ": " + (w.lateral_ratio != 0 ? "(" + F(w.radius) + ", " + F(w.lateral_ratio) + ")" : F(w.radius));
  }
  out += "}";
  std::string steer;
  // Steering joints are gathered in a second pass and written as one steer dict only when at least
  // one wheel steers.
  for (const MountWheelMsg& w : d.wheels) {
    if (!w.steer) continue;
    if (!steer.empty()) steer += ", ";
    steer += q(w.joint) + ": " + q(*w.steer);
  }
  if (!steer.empty()) out += ", steer={" + steer + "}";
  if (d.base_frame) out += ", base_frame=" + q(*d.base_frame);
  // Modes other than Roll and Walk write no mode keyword.
  if (d.mode == LocomotionModeMsg::Roll) out += ", mode=\"roll\"";
  if (d.mode == LocomotionModeMsg::Walk) out += ", mode=\"walk\"";
  // max_step is written only when nonzero.
  if (d.max_step != 0) out += ", max_step=" + F(d.max_step);
  return out + ")";
}

// Runs after devices so the mount's device already exists. Each mounted robot is attached with
// optional gait, spin and wheel drive, and its reference follows through a private setter as
// compact JSON.
void vehicle_mounts(std::string& out, const ProjectFile& p) {
  for (const ProjectRobotMsg& r : p.robots) {
    if (!r.mount) continue;
    const RobotMountMsg& m = *r.mount;
    const std::string robot = own_robot_kwarg(p, r);
    out += "scene.mount_robot(" + q(m.device) + ", offset_position=" + tup(m.offset.position) +
           ", offset_quaternion=" + tup(m.offset.quaternion) + robot;
    if (m.gait) out += ", gait=" + gait_expr(*m.gait);
    if (!m.spin.empty()) {
      out += ", spin={";
      for (std::size_t i = 0; i < m.spin.size(); ++i) {
        if (i) out += ", ";
        out += q(m.spin[i].first) + ": " + S(m.spin[i].second);
      }
      out += "}";
    }
    if (m.drive) out += ", wheels=" + wheels_expr(*m.drive);
    out += ")\n";
    if (m.reference) out += "scene._set_mount_reference_json(" + q(zorvane_base::json::to_compact(*m.reference)) + robot + ")\n";
    // With a gait, the joint positions are set again after mounting, on top of the earlier
    // joint_positions section.
    if (m.gait) out += "scene.set_joint_positions(" + py_list(r.joint_positions) + robot + ")\n";
  }
}

template <class Mount>
std::string mount_part(const Mount& mount) {
  // A world mount adds nothing, a vehicle mount names its device, and a link mount names its robot
  // and link.
  return std::visit(Overload{
                        [](const wire::mounts::World&) { return std::string(); },
                        [](const wire::mounts::Vehicle& v) { return ", mount=" + q(v.device); },
                        [](const wire::mounts::Link& l) { return ", robot=" + q(l.robot) + ", link=" + q(l.link); },
                    },
                    static_cast<const wire::mounts::Variant&>(mount));
}

// Cameras come first, then lidars, with the mount keywords last in each call.
void optics(std::string& out, const ProjectFile& p) {
  for (const wire::CameraMsg& c : p.cameras)
    out += "scene.add_camera(" + q(c.name) + ", position=" + tup(c.pose.position) + ", quaternion=" +
           tup(c.pose.quaternion) + ", fov=" + S(c.fov_deg) + ", resolution=(" + whole(c.resolution[0]) + ", " +
           whole(c.resolution[1]) + "), near=" + S(c.near) + ", far=" + S(c.far) +
           ", body_visible=" + flag(c.body_visible) + mount_part(c.mount) + ")\n";
  for (const wire::LidarMsg& l : p.lidars) {
    out += "scene.add_lidar(" + q(l.name) + ", position=" + tup(l.pose.position) + ", quaternion=" +
           tup(l.pose.quaternion) + ", fov=" + S(l.fov_deg) + ", range=(" + S(l.range[0]) + ", " + S(l.range[1]) +
           "), resolution=" + S(l.resolution_deg) + ", body_visible=" + flag(l.body_visible);
    // Channel count and vertical field of view are written only for lidars with two or more
    // channels; 0 or 1 leaves both out.
    if (l.channels >= 2) out += ", channels=" + whole(l.channels) + ", vfov=" + S(l.vfov_deg);
    out += mount_part(l.mount) + ")\n";
  }
}

void sensors(std::string& out, const ProjectFile& p) {
  namespace W = wire::watch_sets;
  namespace K = wire::sensor_kinds;
  for (const wire::SensorMsg& s : p.sensors) {
    // The watch set becomes keyword text shared by every sensor kind. An all-objects set writes
    // nothing, while robot-based sets pass an empty watch list alongside their robot keywords.
    const std::string watch = std::visit(
        Overload{
            [](const W::Objects& w) { return ", watch=[" + names(w.names) + "]"; },
            [](const W::AllObjects&) { return std::string(); },
            [](const W::Robot&) { return std::string(", watch=[], watch_robot=True"); },
            [](const W::Robots& w) { return ", watch=[], watch_robots=[" + names(w.names) + "]"; },
            [](const W::Groups& w) {
              std::string g;
              for (std::size_t i = 0; i < w.groups.size(); ++i) {
                if (i) g += ", ";
                g += "(" + q(w.groups[i].robot) + ", " + q(w.groups[i].group) + ")";
              }
              return ", watch=[], watch_groups=[" + g + "]";
            },
            [](const W::All&) { return std::string(", watch_robot=True"); },
        },
        static_cast<const wire::SensorWatchMsg::variant&>(s.watch));
    // The mount keyword is appended only by zone and beam sensors; vision and field sensors take
    // just the watch text.
    const std::string mount = s.mount ? ", mount=" + q(*s.mount) : "";
    const std::string name = q(s.name);
    std::visit(Overload{
                   [&](const K::Zone& z) {
                     out += "scene.add_zone_sensor(" + name + ", position=" + tup(z.pose.position) +
                            ", size=" + tup(z.size) + ", quaternion=" + tup(z.pose.quaternion) + watch + mount + ")\n";
                   },
                   [&](const K::Beam& b) {
                     out += "scene.add_beam_sensor(" + name + ", frm=" + tup(b.from) + ", to=" + tup(b.to) +
                            ", radius=" + S(b.radius) + watch + mount + ")\n";
                   },
                   [&](const K::Vision& v) {
                     out += "scene.add_vision_sensor(" + name + ", camera=" + q(v.camera);
                     if (v.detect_range)
                       out += ", detect_range=(" + S((*v.detect_range)[0]) + ", " + S((*v.detect_range)[1]) + ")";
                     // Occlusion for vision and shadowing for field sensors are written only when
                     // turned off.
                     if (!v.occlusion) out += ", occlusion=False";
                     out += watch + ")\n";
                   },
                   [&](const K::Field& f) {
                     out += "scene.add_field_sensor(" + name + ", lidar=" + q(f.lidar);
                     if (f.range) out += ", range=" + S(*f.range);
                     if (f.sector) out += ", sector=(" + S((*f.sector)[0]) + ", " + S((*f.sector)[1]) + ")";
                     if (!f.shadowing) out += ", shadowing=False";
                     out += watch + ")\n";
                   },
               },
               static_cast<const wire::SensorKindMsg::variant&>(s.kind));
  }
}

void effects(std::string& out, const ProjectFile& p) {
  for (const wire::FlashMsg& f : p.flashes) {
    // Every effect kind shares this head of name, signal and robot.
    const std::string head = q(f.name) + ", signal=" + q(f.signal) + ", robot=" + q(f.robot);
    switch (f.kind) {
      case wire::FlashKindMsg::Flash: out += "scene.add_weld_flash(" + head + ")\n"; break;
      case wire::FlashKindMsg::Trace:
        out += "scene.add_cut_trace(" + head + (f.spin_link ? ", spin_link=" + q(*f.spin_link) : "") + ")\n";
        break;
      case wire::FlashKindMsg::Spray: {
        // A spray without a cone falls back to length 0.25 and radius 0.08.
        const double length = f.cone ? (*f.cone)[0] : 0.25, radius = f.cone ? (*f.cone)[1] : 0.08;
        out += "scene.add_spray_cone(" + head + ", length=" + S(length) + ", radius=" + S(radius) + ")\n";
        break;
      }
      case wire::FlashKindMsg::Spin: out += "scene.add_spin(" + head + ", link=" + q(f.spin_link.value_or("")) + ")\n"; break;
    }
  }
}

void applicators_and_brushes(std::string& out, const ProjectFile& p) {
  // Applicator bodies go in through json.loads, which is one reason the script imports json.
  for (const ApplicatorMsg& a : p.applicators)
    out += "scene.define_applicator(" + q(a.name) + ", json.loads(" + json_literal(a.applicator()) + "))\n";
  for (const coat::Brush& b : p.brushes) {
    out += "scene.define_brush(" + q(b.name) + ", applicator=" + q(b.applicator) + ", flow=" + S(b.flow);
    // lead and lag are written only when nonzero.
    if (b.lead != 0) out += ", lead=" + S(b.lead);
    if (b.lag != 0) out += ", lag=" + S(b.lag);
    out += ")\n";
  }
}

void toolpaths(std::string& out, const ProjectFile& p) {
  for (const toolpath::ToolpathMsg& t : p.toolpaths) {
    // The _tp builder variable is reassigned for each toolpath and consumed by build() in
    // add_toolpath, so one toolpath's moves never carry into the next.
    out += "\n_tp = zv.toolpath.builder(" + (t.frame ? "frame=" + q(*t.frame) : std::string()) + ")\n";
    for (const toolpath::ToolMoveMsg& move : t.moves) {
      // A move is either Feed or Rapid. A feed first sets its rate and optional brush, then its
      // targets become line_to calls; rapid targets become rapid_to calls.
      const auto* feed = std::get_if<toolpath::ToolMoveMsg::Feed>(&move);
      if (feed) out += "_tp.feed(" + S(feed->feed) + (feed->brush ? ", brush=" + q(*feed->brush) : "") + ")\n";
      const auto& targets = feed ? feed->targets : std::get<toolpath::ToolMoveMsg::Rapid>(move).targets;
      for (const toolpath::PathTargetMsg& target : targets) {
        out += std::string(feed ? "_tp.line_to(" : "_tp.rapid_to(") + vec3(target.position);
        // The tool axis is written only when it differs exactly from (0, 0, 1).
        if (target.tool_axis != std::array<double, 3>{0.0, 0.0, 1.0}) out += ", axis=" + vec3(target.tool_axis);
        if (target.spin) out += ", spin=" + S(*target.spin);
        out += ")\n";
      }
    }
    out += "scene.add_toolpath(" + q(t.name) + ", _tp.build())\n";
  }
}

void contacts(std::string& out, const ProjectFile& p) {
  // Link contacts resolve their robot like attachments; object contacts carry no robot keyword.
  for (const AllowedContactMsg& c : p.allowed_contacts)
    out += "scene.allow_link_obstacle_contact(" + q(c.link) + ", " + q(c.obstacle) +
           robot_kwarg_for_name(p.robots, c.robot) + ")\n";
  for (const AllowedObjectContactMsg& c : p.allowed_object_contacts) {
    out += "scene.allow_object_obstacle_contact(" + q(c.object) + ", " + q(c.obstacle);
    // An object contact may carry a window, written as (point, axis, radius, angle).
    if (c.window)
      out += ", window=(" + tup(c.window->point) + ", " + tup(c.window->axis) + ", " + S(c.window->radius) + ", " +
             S(c.window->angle) + ")";
    out += ")\n";
  }
}

void scenarios(std::string& out, const ProjectFile& p) {
  for (const wire::ScenarioMsg& s : p.scenarios) {
    out += "scene.add_scenario(" + q(s.name);
    // entries writes the key with its opening bracket, then the items, then the closer matching
    // the key's last character. An empty list writes nothing, e.g. a scenario with no faults omits
    // faults=[].
    auto entries = [&](std::string_view key, const auto& list, auto&& entry) {
      if (list.empty()) return;
      out += key;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += entry(list[i]);
      }
      out += key.ends_with('{') ? "}" : "]";
    };
    entries(", signals={", s.signals, [](const wire::ScenarioSignalMsg& v) { return q(v.name) + ": " + flag(v.value); });
    entries(", obstacles={", s.obstacles, [](const wire::ScenarioObstacleMsg& v) {
      return q(v.name) + ": (" + tup(v.pose.position) + ", " + tup(v.pose.quaternion) + ")";
    });
    entries(", joints={", s.joints,
            [](const wire::ScenarioJointsMsg& v) { return q(v.robot) + ": " + py_list(v.positions); });
    // Faults become zv.io helper calls: a stuck target with its level, an open target, or a downed
    // node.
    entries(", faults=[", s.faults, [](const wire::FaultMsg& f) {
      return std::visit(Overload{
                            [](const wire::faults::Stuck& x) {
                              return "zv.io.stuck(" + q(x.target) + ", " + flag(x.value) + ")";
                            },
                            [](const wire::faults::Open& x) { return "zv.io.open(" + q(x.target) + ")"; },
                            [](const wire::faults::NodeDown& x) { return "zv.io.node_down(" + q(x.target) + ")"; },
                        },
                        static_cast<const wire::FaultMsg::variant&>(f));
    });
    out += ")\n";
  }
}

// An I/O map counts as present when it has any node, binding or declaration; otherwise the whole
// section, blank line included, is skipped.
bool io_present(const iomap::IoMap& io) { return !io.nodes.empty() || !io.bindings.empty() || !io.decls.empty(); }

void io_layer(std::string& out, const iomap::IoMap& io) {
  if (!io_present(io)) return;
  out += '\n';
  // Nodes come first, then the bindings that name nodes and channels, then declarations.
  for (const iomap::IoNode& n : io.nodes) {
    out += "scene.add_io_node(" + q(n.name) + ", kind=";
    std::visit(Overload{
                   [&](const iomap::IoNodeKind::Plc&) { out += "\"plc\""; },
                   [&](const iomap::IoNodeKind::SafetyPlc&) { out += "\"safety_plc\""; },
                   [&](const iomap::IoNodeKind::RemoteIo&) { out += "\"remote_io\""; },
                   [&](const iomap::IoNodeKind::RobotController& k) {
                     out += "\"robot_controller\", robots=" + py_str_list(k.robots);
                   },
                   [&](const iomap::IoNodeKind::Other& k) { out += "\"other\", label=" + q(k.label); },
               },
               static_cast<const iomap::IoNodeKind::variant&>(n.kind));
    if (!n.programs.empty()) out += ", programs=" + py_str_list(n.programs);
    // An uplink with a bus is written as a (parent, bus) pair; without a bus, as the parent name
    // alone.
    if (n.uplink)
      out += n.uplink->bus ? ", uplink=(" + q(n.uplink->parent) + ", " + q(*n.uplink->bus) + ")"
                           : ", uplink=" + q(n.uplink->parent);
    // Channels go in through json.loads, which is why any I/O node makes the script import json.
    if (!n.channels.empty()) out += ", channels=json.loads(" + json_literal(n.channels) + ")";
    if (n.place) out += ", place=" + q(*n.place);
    if (n.model) out += ", model=" + q(*n.model);
    out += ")\n";
  }
  for (const iomap::IoBinding& b : io.bindings) {
    // The direction picks bind_input or bind_output; the point is written as its label, followed
    // by the node and channel.
    out += std::string(b.point.direction == iomap::IoDirection::Input ? "scene.bind_input(" : "scene.bind_output(") +
           q(b.point.label()) + ", " + q(b.node) + ", " + q(b.channel);
    if (b.tag) out += ", tag=" + q(*b.tag);
    if (b.field) out += ", field=" + q(*b.field);
    if (b.invert) out += ", invert=True";
    if (b.contact) out += ", contact=" + q(iomap::word(*b.contact));
    if (b.safety) out += ", safety=True";
    if (b.device && b.device->voltage) out += ", voltage=" + S(*b.device->voltage);
    if (b.device && b.device->logic) out += ", logic=" + q(iomap::word(*b.device->logic));
    if (b.note) out += ", note=" + q(*b.note);
    // Without the mark a rebuilt cell would hold the binding as a hand
    // binding, which a later reassigning run never moves.
    if (b.auto_) out += ", auto=True";
    out += ")\n";
  }
  for (const iomap::IoDecl& d : io.decls) {
    out += "scene.declare_io(" + q(d.name);
    if (d.role) out += ", role=" + q(iomap::word(*d.role));
    if (d.kind) {
      std::string word(iomap::display_word(*d.kind));
      // The kind's display word is lowercased before quoting, e.g. ABC becomes abc.
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += ", kind=" + q(word);
    }
    if (d.safety) out += ", safety=True";
    if (d.pair) out += ", pair=" + q(*d.pair);
    if (d.note) out += ", note=" + q(*d.note);
    out += ")\n";
  }
}

// An attribute key goes in as a keyword only when Python reads it back as
// that same keyword argument: a plain identifier that is no keyword, soft
// keyword or parameter of set_part. Every other key travels in one
// `attributes={...}` dict.
bool keyword_attribute(std::string_view key) {
  // Empty keys and keys starting with a digit cannot be identifiers.
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front()))) return false;
  // Only ASCII letters, digits and underscores pass; the 0x80 check also excludes high bytes that
  // a locale might count as alphanumeric.
  for (const char c : key)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || static_cast<unsigned char>(c) >= 0x80)
      return false;
  static constexpr std::string_view kTaken[] = {
      // set_part's own parameters
      "name", "kind", "catalog", "manufacturer", "model", "category", "description", "qty", "attributes", "extra",
      // keywords and soft keywords
      "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
      "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
      "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield", "match", "case",
      "type", "_"};
  // A key equal to any listed name would clash with a parameter or be a syntax error, so it goes
  // into the dict.
  for (const std::string_view taken : kTaken)
    if (key == taken) return false;
  return true;
}

// A blank line precedes the parts when there are any; each part becomes one set_part call on its
// target.
void part_pinnings(std::string& out, std::span<const part::PartEntry> parts) {
  if (parts.empty()) return;
  out += "\n";
  const auto opt = [](std::string_view key, const std::optional<std::string>& v) {
    return v ? std::string(key) + q(*v) : std::string();
  };
  for (const part::PartEntry& e : parts) {
    const part::Part& p = e.part;
    std::string line = "scene.set_part(" + q(e.target) + ", kind=" + q(part::word(e.kind));
    // A catalog id with a revision is written as id@revision, and without a revision as the bare
    // id.
    if (p.catalog) line += ", catalog=" + q(p.catalog->revision ? p.catalog->id + "@" + *p.catalog->revision : p.catalog->id);
    line += opt(", manufacturer=", p.manufacturer) + opt(", model=", p.model) + opt(", category=", p.category) +
            opt(", description=", p.description);
    // qty is written only when not 1.
    if (p.qty != 1) line += ", qty=" + whole(p.qty);
    std::string dict;
    // Each attribute becomes a keyword when keyword_attribute allows it and otherwise an entry in
    // the attributes dict; numbers use the short form and strings are quoted. E.g. key weight
    // becomes weight=..., while key max-load goes into the dict because - is not an identifier
    // character.
    for (const auto& [key, value] : p.attributes) {
      const std::string v = std::holds_alternative<double>(value) ? S(std::get<double>(value))
                                                                  : q(std::get<std::string>(value));
      if (keyword_attribute(key)) {
        line += ", " + key + "=" + v;
      } else {
        dict += (dict.empty() ? "" : ", ") + q(key) + ": " + v;
      }
    }
    if (!dict.empty()) line += ", attributes={" + dict + "}";
    out += line + ")\n";
  }
}

std::string device_command(const wire::actions::Device& d) {
  namespace C = wire::device_commands;
  const std::string dev = q(d.device);
  // MoveTo and MoveToStop both write move_to: the first passes a number and the second a quoted
  // stop name.
  return std::visit(Overload{
                        [&](const C::Start&) { return "zv.seq.start(" + dev + ")"; },
                        [&](const C::Stop&) { return "zv.seq.stop(" + dev + ")"; },
                        [&](const C::SetSpeed& c) { return "zv.seq.set_speed(" + dev + ", " + S(c.speed) + ")"; },
                        [&](const C::MoveTo& c) { return "zv.seq.move_to(" + dev + ", " + S(c.position) + ")"; },
                        [&](const C::Goto& c) { return "zv.seq.goto(" + dev + ", " + q(c.station) + ")"; },
                        [&](const C::Advance& c) { return "zv.seq.advance(" + dev + ", " + S(c.distance) + ")"; },
                        [&](const C::MoveToStop& c) { return "zv.seq.move_to(" + dev + ", " + q(c.stop) + ")"; },
                    },
                    static_cast<const wire::DeviceCommandMsg::variant&>(d.command));
}

}  // namespace

// ---- public helpers ---------------------------------------------------------

std::string py_tuple(std::span<const double> values, std::size_t n) {
  // Writes at most n values as float literals and stops early when the span is shorter, e.g. n 3
  // over two values yields two entries.
  std::string out = "(";
  for (std::size_t i = 0; i < n && i < values.size(); ++i) {
    if (i) out += ", ";
    out += F(values[i]);
  }
  return out + ")";
}

std::string py_list(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += F(values[i]);
  }
  return out + "]";
}

std::string py_str_list(std::span<const std::string> list) { return "[" + names(list) + "]"; }

// With fewer than two robots nothing is written. Otherwise the robot is found by name, falling
// back to the first robot when no name is given or none matches. A chosen robot without a name
// writes nothing.
std::string robot_kwarg_for_name(std::span<const ProjectRobotMsg> robots, const std::optional<std::string>& name) {
  if (robots.size() < 2) return "";
  const ProjectRobotMsg* chosen = &robots.front();
  if (name) {
    for (const ProjectRobotMsg& r : robots)
      if (r.name == *name) {
        chosen = &r;
        break;
      }
  }
  if (!chosen->name) return "";
  return ", robot=" + q(*chosen->name);
}

// Writes statements that leave the built robot in var. urdf names the variable holding URDF text,
// which only URDF sources use, and composite sources call back in for their base and tool.
void emit_robot_build(std::string& out, const RobotSourceMsg& source, std::string_view var, std::string_view urdf,
                      bool embed_catalog) {
  const std::string v(var);
  std::visit(
      Overload{
          [&](const RobotSourceMsg::Urdf& u) {
            // The text is one Python literal: a raw string would end early on
            // a text ending in a backslash and run what follows as code.
            out += std::string(urdf) + " = " + q(u.xml) + "\n\n";
            out += v + " = zv.Robot.from_urdf_string(" + std::string(urdf) + ")\n";
          },
          [&](const RobotSourceMsg::Usd& u) {
            out += v + " = zv.Robot.from_usd(" + q(u.path) + ", articulation_root=" + q(u.articulation_root) + ")\n";
          },
          [&](const RobotSourceMsg::Catalog& c) {
            // Fetched again at the recorded commit when the catalog alone can
            // give the package back; a local package, a kit, or records the
            // replay would otherwise take from a newer reader go in whole.
            const bool fetch = !embed_catalog && !c.revision.starts_with("local-sha256:") && !c.kit &&
                               c.compatibility == zorvane_model::compatibility::Compatibility{} && !c.electrical;
            // Not fetching, whether forced by embed_catalog or by a local package, a kit,
            // non-default compatibility or electrical records, sends the whole source as JSON to a
            // private constructor.
            if (!fetch) {
              out += v + " = zv.Robot._from_source_json(" + json_literal(RobotSourceMsg(c)) + ")\n";
              return;
            }
            // A catalog entry whose inner source is USD asks for the usd format.
            const bool usd = std::holds_alternative<RobotSourceMsg::Usd>(*c.inner);
            out += v + " = zv.Robot.from_catalog(" + q(c.id) + ", revision=" + q(c.revision) +
                   (usd ? ", format=" + q("usd") : std::string()) + ")\n";
            // The mounting snapshot, built by write_mounting_snapshot from the entry's mounting,
            // order and sources, is applied to the fetched robot.
            out += v + " = " + v + "._with_catalog_mounting_json(" +
                   q(zorvane_model::mounting::write_mounting_snapshot(c.mounting, c.order, c.sources)) + ")\n";
          },
          [&](const RobotSourceMsg::Composite& c) {
            // The base is built into var and the tool into var_tool, with its URDF variable
            // suffixed _TOOL, so nested composites keep stacking suffixes.
            emit_robot_build(out, *c.base, var, urdf, embed_catalog);
            const std::string tool = v + "_tool";
            emit_robot_build(out, *c.tool, tool, std::string(urdf) + "_TOOL", embed_catalog);
            std::string kw;
            // The offset is written only when it is not identity.
            if (!is_identity(c.offset))
              kw = ", offset_position=" + tup(c.offset.position) + ", offset_quaternion=" + tup(c.offset.quaternion);
            // The tool role attaches through the flange and mount and may name a tcp; any other
            // role mounts at the flange and has no tcp keyword.
            if (c.role == MountRoleMsg::Tool) {
              if (c.tcp) kw += ", tcp=" + q(*c.tcp);
              if (c.prefix) kw += ", prefix=" + q(*c.prefix);
              if (c.group) kw += ", group=" + q(*c.group);
              out += v + " = " + v + ".attach_tool(" + tool + ", flange=" + q(c.flange) + ", mount=" + q(c.mount) + kw +
                     ")\n";
            } else {
              if (c.prefix) kw += ", prefix=" + q(*c.prefix);
              if (c.group) kw += ", group=" + q(*c.group);
              out += v + " = " + v + ".mount(" + tool + ", at=" + q(c.flange) + kw + ")\n";
            }
          },
      },
      static_cast<const RobotSourceMsg::variant&>(source));
}

std::string py_action(const wire::ActionMsg& action) {
  namespace A = wire::actions;
  // Optional strings become keyword text only when present, so an absent robot or group leaves no
  // trace in the call.
  auto opt = [](std::string_view key, const std::optional<std::string>& v) {
    return v ? std::string(key) + q(*v) : std::string();
  };
  return std::visit(
      Overload{
          [&](const A::StartMotion& a) { return "zv.seq.motion(" + q(a.motion) + ")"; },
          [&](const A::StartToolpath& a) { return "zv.seq.toolpath(" + q(a.toolpath) + opt(", robot=", a.robot) + ")"; },
          [&](const A::StartRamp& a) {
            std::string out = "zv.seq.ramp({";
            for (std::size_t i = 0; i < a.targets.size(); ++i) {
              if (i) out += ", ";
              out += q(a.targets[i].joint) + ": " + F(a.targets[i].value);
            }
            out += "}, duration=" + S(a.duration) + opt(", robot=", a.robot);
            if (a.check) out += ", check=True";
            return out + ")";
          },
          [&](const A::Policy& a) {
            return "zv.seq.policy(" + q(a.policy) + ", hz=" + F(a.hz) + ", max_duration=" + F(a.max_duration) +
                   opt(", robot=", a.robot) + opt(", group=", a.group) + ")";
          },
          [&](const A::Attach& a) {
            std::string out = "zv.seq.attach(" + q(a.object) + opt(", link=", a.link);
            if (a.touch_links) out += ", touch_links=[" + names(*a.touch_links) + "]";
            return out + opt(", robot=", a.robot) + opt(", group=", a.group) + ")";
          },
          [&](const A::Detach& a) { return "zv.seq.detach(" + q(a.object) + ")"; },
          [&](const A::Track& a) {
            return "zv.seq.track(" + q(a.object) + opt(", link=", a.link) + opt(", robot=", a.robot) +
                   opt(", group=", a.group) + ")";
          },
          [&](const A::Untrack& a) {
            // untrack has no positional argument, so a comma goes in only between two present
            // keywords, e.g. robot a and group g give untrack(robot="a", group="g"), and group
            // alone gives untrack(group="g").
            std::string args = opt("robot=", a.robot);
            if (a.group) args += (args.empty() ? "" : ", ") + opt("group=", a.group);
            return "zv.seq.untrack(" + args + ")";
          },
          [&](const A::Set& a) { return "zv.seq.set_signal(" + q(a.signal) + ", " + flag(a.value) + ")"; },
          [&](const A::Device& a) { return device_command(a); },
          [&](const A::Crouch& a) {
            // Crouch passes its robot positionally, writing None when absent; lean is written only
            // when nonzero.
            std::string out = "zv.seq.crouch(" + (a.robot ? q(*a.robot) : std::string("None")) + ", " + F(a.depth);
            if (a.lean != 0) out += ", lean=" + F(a.lean);
            if (a.duration) out += ", duration=" + F(*a.duration);
            return out + ")";
          },
      },
      static_cast<const wire::ActionMsg::variant&>(action));
}

// A plain step becomes one var.step call with its actions and transition. A step with select arms
// becomes a select variable; each arm opens a when variable and recurses into its own steps.
void py_steps(std::string& out, std::string_view var, std::span<const wire::StepMsg> steps, std::size_t depth) {
  for (const wire::StepMsg& step : steps) {
    if (step.select.empty()) {
      out += std::string(var) + ".step(" + q(step.name) + ", actions=[";
      for (std::size_t i = 0; i < step.actions.size(); ++i) {
        if (i) out += ", ";
        out += py_action(step.actions[i]);
      }
      out += "], transition=";
      append_py_condition(out, step.transition);
      out += ")\n";
      continue;
    }
    // Depth picks the variable names: depth 0 uses sel and arm, depth 1 sel2 and arm2, depth 2
    // sel3 and arm3. An inner select therefore never overwrites the outer arm's variable while its
    // steps are being written.
    const std::string suffix = depth == 0 ? "" : std::to_string(depth + 1);
    const std::string sel = "sel" + suffix, arm = "arm" + suffix;
    out += sel + " = " + std::string(var) + ".select(" + q(step.name) + ")\n";
    for (const wire::SelectArmMsg& a : step.select) {
      out += arm + " = " + sel + ".when(";
      append_py_condition(out, a.condition);
      out += ")\n";
      py_steps(out, arm, a.steps, depth + 1);
    }
  }
}

std::string generate_python_impl(const ProjectFile& p, bool embed_catalog) {
  std::string out;
  out += "\"\"\"Generated by zorvane studio \u2014 rebuilds the saved project.\"\"\"\n\n";
  // Applicators hand their bodies over as JSON, the I/O nodes their
  // channels, and the connection plan its whole self.
  const bool loads_json = !p.applicators.empty() || !p.io.nodes.empty() || !p.connection_plan.empty();
  // The json import is added only when some section writes json.loads.
  out += loads_json ? "import json\n\nimport zorvane as zv\n\n" : "import zorvane as zv\n\n";
  // Without robots an empty scene is created, because otherwise the robot section is what creates
  // the scene variable.
  if (p.robots.empty()) {
    out += "scene = zv.Scene()\n";
  } else {
    robots(out, p, embed_catalog);
  }
  obstacles(out, p);
  for (const wire::FrameMsg& f : p.frames)
    out += "scene.add_frame(" + q(f.name) + ", position=" + tup(f.pose.position) + ", quaternion=" +
           tup(f.pose.quaternion) + ")\n";
  joint_positions(out, p);
  attachments(out, p);
  motions(out, p);
  devices(out, p);
  vehicle_mounts(out, p);
  optics(out, p);
  sensors(out, p);
  for (const wire::SignalDefMsg& s : p.signals)
    out += "scene.define_signal(" + q(s.name) + ", initial=" + flag(s.initial) + ")\n";
  effects(out, p);
  applicators_and_brushes(out, p);
  toolpaths(out, p);
  contacts(out, p);
  scenarios(out, p);
  for (const wire::SequenceMsg& s : p.sequences) {
    // Every sequence reuses the sequence variable, starting a fresh one per record.
    out += "\nsequence = scene.sequence(" + q(s.name) + ")\n";
    py_steps(out, "sequence", s.steps, 0);
  }
  io_layer(out, p.io);
  part_pinnings(out, p.parts);
  if (!p.connection_plan.empty())
    out += "\nzv.connections.restore(scene, json.loads(" + json_literal(p.connection_plan) + "))\n";
  // When motions exist but no sequence does, each motion is planned into trajectory in turn, each
  // assignment replacing the last.
  if (!p.motions.empty() && p.sequences.empty())
    for (const wire::MotionMsg& m : p.motions) out += "\ntrajectory = scene.plan_motion(" + q(m.name) + ")\n";
  out += "\nzv.studio(scene)\n";
  return out;
}

}  // namespace zorvane_scene::project
