// What each exported frame of a cell, a trajectory or a baked cycle holds.
// Robots are posed by forward kinematics from their joint values, obstacles
// by their scene poses or the timeline's spans, effects by their signals.

#include "zorvane_session/usd_export.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <cmath>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/physics_world/robot_physics.hpp"
#include "zorvane_scene/physics_world/units.hpp"
#include "zorvane_scene/records/cloth/cloth_track.hpp"
#include "zorvane_scene/records/rollout/options/physics_options.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_traj/joint_trajectory.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace zorvane_session::usd {

namespace se = zorvane_usd::stage_export;
using zorvane_base::cat;
using zorvane_base::Pose;
using zorvane_scene::Scene;
using zorvane_scene::rollout::SequenceTimeline;
using zorvane_scene::rollout::TrackSpan;

namespace {

// The message names the model's actuated count and the count supplied.
std::string wrong_dof(std::size_t expected, std::size_t got) {
  return cat("expected ", expected, " joint positions, got ", got);
}

// The joint count is checked before kinematics runs, and the result is the pose of every link
// placed relative to `base`.
zorvane_base::Result<std::vector<Pose>, std::string> link_poses(const zorvane_model::RobotModel& model,
                                                                 std::span<const double> q, const Pose& base) {
  if (q.size() != model.actuated.size()) return std::unexpected(wrong_dof(model.actuated.size(), q.size()));
  auto poses = zorvane_kin::forward_kinematics_with_base(model, q, base);
  if (!poses) return std::unexpected(wrong_dof(model.actuated.size(), q.size()));
  return std::move(*poses);
}

// No resolved properties means no physics at all; mass and the dynamic flag are set only for
// Dynamic bodies, while other kinds carry friction and restitution only.
std::optional<se::PhysicsSpec> physics_of(const Scene& scene, const std::string& name) {
  const auto props = scene.resolved_body_props(name);
  if (!props) return std::nullopt;
  se::PhysicsSpec out;
  out.friction = props->friction;
  out.restitution = props->restitution;
  if (props->kind == zorvane_physics::BodyKind::Dynamic) {
    out.mass = props->mass;
    out.dynamic = true;
  }
  return out;
}

// An obstacle as the export takes it, at a static pose.
se::ObjectSpec object_of(const Scene& scene, const zorvane_scene::Obstacle& o) {
  se::ObjectSpec spec;
  // Starts from the scene pose and a plain physics lookup; timeline and simulation callers
  // overwrite pose, physics or visibility afterwards.
  spec.pose = se::PoseTrack::fixed(o.pose);
  spec.physics = physics_of(scene, o.name);
  spec.name = o.name;
  spec.visual = o.visual_asset;
  spec.geometry = o.geometry;
  spec.color = o.color;
  // A surface is attached only when the obstacle has a material.
  if (o.material) spec.surface = se::SurfaceSpec{o.material->metalness, o.material->roughness, o.material->opacity};
  return spec;
}

se::CameraSpec camera_of(const zorvane_scene::seq::Camera& c, se::PoseTrack pose) {
  se::CameraSpec spec;
  spec.pose = std::move(pose);
  spec.name = c.name;
  // 10.4775 is half of the 20.955 horizontal aperture, so the focal length is half the aperture
  // over tan(fov/2), which makes the aperture span the field of view. Example: 90° gives tan 45° =
  // 1 and a focal length of 10.4775.
  spec.focal_length = 10.4775 / std::tan(c.fov_deg * M_PI / 180.0 * 0.5);
  spec.horizontal_aperture = 20.955;
  // The vertical aperture keeps the resolution's aspect ratio: 1920×1080 gives 20.955 × 1080/1920
  // ≈ 11.787. A zero width gives 0 instead of dividing by zero.
  spec.vertical_aperture = c.resolution[0] == 0 ? 0.0 : 20.955 * c.resolution[1] / c.resolution[0];
  spec.clipping_range = {c.near, c.far};
  spec.resolution = {static_cast<std::int32_t>(c.resolution[0]), static_cast<std::int32_t>(c.resolution[1])};
  return spec;
}

// A vehicle standing at its start station, facing along its path there.
std::optional<Pose> start_station_pose(const Scene& scene, std::string_view device) {
  // The first device with this name decides: if it is not a vehicle, or its start is not a station
  // with a waypoint, there is no pose, even when a later device shares the name.
  for (const auto& d : scene.devices) {
    if (d.name != device) continue;
    const auto* v = std::get_if<zorvane_scene::seq::DeviceKind::Vehicle>(&d.kind.value);
    if (!v) return std::nullopt;
    const auto i = v->path.station(v->start);
    if (!i || *i >= v->path.waypoints.size()) return std::nullopt;
    Pose p;
    p.translation = v->path.waypoints[*i];
    // Only the heading at the station is applied, as a rotation about world Z.
    p.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(v->path.heading_at(*i), Eigen::Vector3d::UnitZ()));
    return p;
  }
  return std::nullopt;
}

// Matches the first robot of that name; if its model lacks the link the result is empty, and later
// robots with the same name are not tried.
std::optional<std::pair<std::size_t, zorvane_model::LinkIndex>> camera_link(const Scene& scene,
                                                                             const zorvane_scene::seq::Mount::Link& m) {
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    if (scene.robots[r].name != m.robot) continue;
    const auto link = scene.robots[r].model->link_index(m.link);
    if (!link) return std::nullopt;
    return std::pair{r, *link};
  }
  return std::nullopt;
}

// A lone robot is always exported as "Robot", whatever its scene name.
std::string prim_name(const Scene& scene, std::size_t robots, std::size_t i) {
  return robots == 1 ? std::string("Robot") : scene.robots[i].name;
}

// The overlay of a toolpath: every move's targets placed by its part frame,
// each polyline starting at the previous move's last point; none when the
// part frame is not in the scene.
std::optional<std::pair<std::vector<std::vector<std::array<double, 3>>>, std::vector<std::vector<std::array<double, 3>>>>>
overlay_polylines(const Scene& scene, const zorvane_scene::toolpath::Toolpath& tp) {
  // Without a frame name, the targets are placed by a default-constructed Pose; a named frame that
  // is missing drops the whole toolpath.
  Pose frame;
  if (tp.frame) {
    const auto it = std::find_if(scene.frames.begin(), scene.frames.end(),
                                 [&](const zorvane_scene::Frame& f) { return f.name == *tp.frame; });
    if (it == scene.frames.end()) return std::nullopt;
    frame = it->pose;
  }
  std::pair<std::vector<std::vector<std::array<double, 3>>>, std::vector<std::vector<std::array<double, 3>>>> out;
  std::optional<std::array<double, 3>> last;
  for (const auto& move : tp.moves) {
    std::vector<std::array<double, 3>> line;
    // Beginning at the previous move's last point makes consecutive polylines meet.
    if (last) line.push_back(*last);
    for (const auto& t : move.targets) {
      const Eigen::Vector3d p = frame * t.position;
      line.push_back({p.x(), p.y(), p.z()});
    }
    // A move with no targets keeps `last` unchanged, so the next move still joins the last real
    // point.
    if (!line.empty()) last = line.back();
    (std::holds_alternative<zorvane_scene::toolpath::Feed>(move.kind) ? out.first : out.second).push_back(std::move(line));
  }
  return out;
}

// Local frame times of a window: k / fps below the span (less 1e-9), then
// the span itself.
std::vector<double> frame_times(double span, double fps) {
  std::vector<double> times;
  for (std::uint64_t k = 0;; ++k) {
    const double t = static_cast<double>(k) / fps;
    if (!(t < span - 1e-9)) break;
    times.push_back(t);
  }
  times.push_back(span);
  return times;
}

// A window of `span` s at fps, with `prims` posed at every frame, refused
// before a frame is sampled when it would hold more poses than an export
// may: each costs memory while the stage is built and bytes in the file.
zorvane_base::Result<void, std::string> check_export_size(double span, double fps, std::size_t prims) {
  // Counts frames as ceil(span × fps) + 1, which matches frame_times: 1.0 s at 30 fps gives 31.
  const double frames = std::ceil(span * fps) + 1;
  // Zero prims is counted as one, so even an empty window is capped by its frame count.
  const double poses = frames * static_cast<double>(std::max<std::size_t>(prims, 1));
  if (poses > se::kMaxExportPoses)
    return std::unexpected(cat("an export of ", span, " s at ", fps, " fps samples ", frames, " frames of ", prims,
                               " prims, ", poses, " poses (cap ", se::kMaxExportPoses, "); lower fps or export a shorter span"));
  return {};
}

// What a timeline export poses at every frame: the robots' links, the
// obstacles its tracks move, the spray cones and the cameras that ride.
std::size_t posed_per_frame(const Scene& scene, const SequenceTimeline& tl) {
  std::size_t n = 0;
  // Counts only robots that pair with a track by index, as bake_timeline does.
  for (std::size_t r = 0; r < std::min(tl.robots.size(), scene.robots.size()); ++r) n += scene.robots[r].model->links.size();
  for (const auto& o : scene.obstacles)
    n += o.visible && std::any_of(tl.objects.begin(), tl.objects.end(),
                                  [&](const zorvane_scene::rollout::ObjectTrack& t) { return t.name == o.name; });
  for (const auto& e : scene.flashes) n += e.kind == zorvane_scene::seq::FlashKind::Spray && e.cone ? 1 : 0;
  // World-mounted cameras get a fixed pose, so only mounted ones count.
  for (const auto& c : scene.cameras) n += std::holds_alternative<zorvane_scene::seq::Mount::World>(c.mount.value) ? 0 : 1;
  return n;
}

// Returns the level of the last edge at or before t (within 1e-12), scanning until the first edge
// later than that; before the first edge it is false. Example: edges (1, true), (2, false) give
// true at 1.5 and false at 0.5.
bool level_at(const zorvane_scene::rollout::BoolTrack& track, double t) {
  bool level = false;
  for (const auto& [time, v] : track.edges) {
    if (time > t + 1e-12) break;
    level = v;
  }
  return level;
}

// Returns the first lane with the name, or null when there is none.
const zorvane_scene::rollout::BoolTrack* signal_track(const SequenceTimeline& tl, std::string_view name) {
  for (const auto& s : tl.signals)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::size_t> robot_named(const Scene& scene, std::string_view name) {
  for (std::size_t i = 0; i < scene.robots.size(); ++i)
    if (scene.robots[i].name == name) return i;
  return std::nullopt;
}

}  // namespace

// Poses are compared exactly, with no tolerance; a quaternion and its negation are the same
// rotation, so either counts as unchanged. An empty list stays per-frame.
se::PoseTrack collapse_static(std::vector<Pose> poses) {
  if (poses.empty()) return se::PoseTrack::per_frame(std::move(poses));
  const Pose& first = poses.front();
  const bool still = std::all_of(poses.begin(), poses.end(), [&](const Pose& p) {
    return p.translation == first.translation &&
           (p.rotation.coeffs() == first.rotation.coeffs() || p.rotation.coeffs() == -first.rotation.coeffs());
  });
  if (still) return se::PoseTrack::fixed(first);
  return se::PoseTrack::per_frame(std::move(poses));
}

// Each toolpath yields at most two curves, a thicker feed curve and a thinner rapid curve; empty
// groups and toolpaths whose frame is missing add nothing.
std::vector<se::CurveSpec> toolpath_curves(const Scene& scene) {
  std::vector<se::CurveSpec> out;
  for (const auto& tp : scene.toolpaths) {
    auto lines = overlay_polylines(scene, tp);
    if (!lines) continue;
    if (!lines->first.empty())
      out.push_back(se::CurveSpec{tp.name + "_feed", std::move(lines->first), {0.85f, 0.33f, 0.05f}, 0.003f});
    if (!lines->second.empty())
      out.push_back(se::CurveSpec{tp.name + "_rapid", std::move(lines->second), {0.38f, 0.38f, 0.42f}, 0.0015f});
  }
  return out;
}

// Takes the longest common '/'-separated prefix of the members' names. The prefix is accepted only
// if it is non-empty and is neither the name nor a parent path of any obstacle outside the
// members; otherwise the fallback is tried the same way, and then the fallback with "_body"
// appended, unchecked. Example: members "cell/cart/a" and "cell/cart/b" share "cell/cart", which
// is refused if a non-member "cell/cart/c" exists. Empty members give an empty prefix, so the
// result falls to the fallback.
std::string driven_body_name(const Scene& scene, std::span<const std::size_t> members, std::string_view fallback) {
  const auto split = [](std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t cut = name.find('/', start);
      out.push_back(name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
      if (cut == std::string_view::npos) return out;
      start = cut + 1;
    }
  };
  std::vector<std::string_view> shared;
  for (std::size_t k = 0; k < members.size(); ++k) {
    auto parts = split(scene.obstacles[members[k]].name);
    if (k == 0) {
      shared = parts;
      continue;
    }
    std::size_t n = 0;
    while (n < shared.size() && n < parts.size() && shared[n] == parts[n]) ++n;
    shared.resize(n);
  }
  std::string prefix;
  for (std::size_t k = 0; k < shared.size(); ++k) prefix += (k ? "/" : "") + std::string(shared[k]);
  const auto acceptable = [&](const std::string& text) {
    if (text.empty()) return false;
    for (std::size_t o = 0; o < scene.obstacles.size(); ++o) {
      if (std::find(members.begin(), members.end(), o) != members.end()) continue;
      const std::string& n = scene.obstacles[o].name;
      // The '/' test keeps "cell/cartwheel" from clashing with "cell/cart".
      if (n == text || (n.size() > text.size() && n.starts_with(text) && n[text.size()] == '/')) return false;
    }
    return true;
  };
  if (acceptable(prefix)) return prefix;
  if (acceptable(std::string(fallback))) return std::string(fallback);
  return cat(fallback, "_body");
}

namespace {

// The single "{}" is replaced by the belted unit names at the end of bake_scene_stage.
constexpr const char* kBeltWarning =
    "conveyor belt bodies ({}) carry PhysxSurfaceVelocityAPI, which PhysX honours under CPU dynamics only: under GPU "
    "dynamics parts fall through a running belt, and the physics replicator does not clone it (Isaac Lab: "
    "device=\"cpu\" and replicate_physics=False, or switch physxSurfaceVelocity:surfaceVelocityEnabled off)";

// What the simulation stage adds to the static content: units, object
// bodies, articulations, rides and welds, and the warnings of the rides.
struct Simulation {
  se::SimulationSpec spec;
  // exported and physics run in parallel, and spec.object_units is filled in the same order as
  // both.
  std::vector<std::size_t> exported;  // obstacle indices, in scene order
  std::vector<std::optional<se::PhysicsSpec>> physics;  // per exported object
  std::vector<std::string> warnings;
};

Simulation simulation_of(const Scene& scene, const zorvane_scene::rollout::PhysicsOptions& options) {
  namespace pw = zorvane_scene::physics_world;
  using K = zorvane_scene::seq::DeviceKind;
  Simulation out;
  const std::size_t n_obs = scene.obstacles.size(), n_robots = scene.robots.size();
  // 3. Rides, first pass: the first robot on a vehicle rides it, later ones
  // join its articulation; floating robots' vehicles carry no unit.
  std::vector<std::optional<se::Ride>> rides(n_robots);
  std::vector<std::optional<std::string>> target(n_robots);
  std::map<std::string, std::size_t, std::less<>> first_rider;
  std::set<std::string, std::less<>> floating_carriers;
  std::vector<bool> floating(n_robots);
  for (std::size_t i = 0; i < n_robots; ++i) {
    const auto& r = scene.robots[i];
    // A floating robot's device is recorded instead of targeted; its moved obstacles are left out
    // of units and out of physics.
    floating[i] = pw::robot_floating(scene, zorvane_scene::RobotIndex(i), options);
    if (!r.mount) continue;
    if (floating[i]) {
      floating_carriers.insert(r.mount->device);
      continue;
    }
    target[i] = r.mount->device;
    // try_emplace keeps the first index; when it is not fresh, an earlier robot already rides this
    // device.
    auto [it, fresh] = first_rider.try_emplace(r.mount->device, i);
    if (!fresh) rides[i] = se::Ride{se::Ride::Joins{it->second}};
  }
  // 4. Materials start at the defaults, every obstacle on its own body.
  std::vector<std::pair<double, double>> material(n_obs, {0.5, 0.0});
  std::vector<std::optional<std::size_t>> unit_of(n_obs);
  std::set<std::size_t> in_floating_carrier;
  struct Candidate {
    std::string name;
    std::vector<std::size_t> bodies;
    std::optional<std::string> device;
  };
  std::vector<Candidate> candidates;
  for (const auto& d : scene.devices) {
    // Conveyors and sinks never form candidates; their obstacles get units only through belts or
    // derived units.
    if (std::holds_alternative<K::Conveyor>(d.kind.value) || std::holds_alternative<K::Sink>(d.kind.value)) continue;
    std::vector<std::size_t> bodies;
    for (const std::string& name : pw::moved_obstacle_names(d))
      if (const auto o = scene.obstacle_index(name)) bodies.push_back(o->value());
    if (floating_carriers.contains(d.name)) {
      in_floating_carrier.insert(bodies.begin(), bodies.end());
      continue;
    }
    // Each body of a source is its own candidate with no device; any other device forms one
    // candidate, named after the device, holding all its bodies.
    if (std::holds_alternative<K::Source>(d.kind.value)) {
      for (std::size_t b : bodies) candidates.push_back({scene.obstacles[b].name, {b}, std::nullopt});
    } else {
      candidates.push_back({d.name, bodies, d.name});
    }
  }
  std::map<std::size_t, std::vector<std::size_t>> remembered;  // root obstacle → members
  for (const pw::Unit& u : pw::derive_units(scene, options)) {
    // Non-dynamic units are not exported as units here; their member lists are kept by anchor so
    // that step 5 can regroup them under the device that moves the anchor.
    if (u.kind != zorvane_physics::BodyKind::Dynamic) {
      std::vector<std::size_t> members;
      for (const auto m : u.members) members.push_back(m.value());
      remembered[u.anchor.value()] = std::move(members);
      continue;
    }
    const std::size_t k = out.spec.units.size();
    out.spec.units.push_back(se::UnitSpec{u.props.mass, u.name, std::nullopt, scene.obstacles[u.anchor.value()].pose, false});
    for (const auto m : u.members) {
      // Members of a dynamic unit take the unit's friction and restitution.
      material[m.value()] = {u.props.friction, u.props.restitution};
      unit_of[m.value()] = k;
    }
    // Only the first attachment naming the anchor obstacle produces a weld.
    for (const auto& a : scene.attachments)
      if (a.obstacle == scene.obstacles[u.anchor.value()].name) {
        out.spec.welds.push_back(se::WeldSpec{k, a.robot.value(), a.link.value(), a.grasp});
        break;
      }
  }
  std::map<std::size_t, se::BeltSpec> belts;
  // Each belt obstacle gets its conveyor's velocity and running flag; a unit later takes the belt
  // of its first belted member.
  for (const auto& [o, conveyor] : scene.belt_obstacles(0.005)) {
    const auto& c = std::get<K::Conveyor>(scene.devices[conveyor].kind.value);
    belts[o.value()] = se::BeltSpec{{c.velocity.x(), c.velocity.y(), c.velocity.z()}, c.running};
  }
  const auto collides = [&](std::size_t o) {
    const auto& ob = scene.obstacles[o];
    // Walkable obstacles collide only when the options include a world.
    return ob.enabled || (options.world && ob.walkable);
  };
  // 5. Device-moved units.
  std::map<std::string, std::size_t, std::less<>> device_unit;
  for (const Candidate& c : candidates) {
    std::vector<std::size_t> members;
    const auto add = [&](std::size_t m) {
      // Obstacles already in a dynamic unit, and duplicates, are skipped, so every obstacle ends
      // up in at most one unit.
      if (!unit_of[m] && std::find(members.begin(), members.end(), m) == members.end()) members.push_back(m);
    };
    for (std::size_t b : c.bodies) {
      // A body that anchors a remembered unit brings all that unit's members in with it.
      if (const auto it = remembered.find(b); it != remembered.end())
        for (std::size_t m : it->second) add(m);
      else
        add(b);
    }
    if (members.empty()) continue;
    const std::string name = driven_body_name(scene, members, c.name);
    const auto named = scene.obstacle_index(name);
    // The unit's pose is taken from the obstacle carrying the chosen name, if one exists;
    // otherwise from the first member.
    const std::size_t root = named ? named->value() : members.front();
    bool carrier = false;
    if (c.device)
      for (const auto& t : target) carrier = carrier || (t && *t == *c.device);
    const bool any_collides = std::any_of(members.begin(), members.end(), collides);
    std::optional<se::BeltSpec> belt;
    for (std::size_t m : members)
      if (const auto it = belts.find(m); it != belts.end()) {
        belt = it->second;
        break;
      }
    const std::size_t k = out.spec.units.size();
    // Mass 1.0 is set only for a carrier with no colliding member; all other units leave mass
    // unset.
    out.spec.units.push_back(se::UnitSpec{carrier && !any_collides ? std::optional<double>(1.0) : std::nullopt, name,
                                          belt, scene.obstacles[root].pose, !carrier});
    for (std::size_t m : members) unit_of[m] = k;
    // Step 8 looks devices up here to attach riding robots to the unit.
    if (c.device) device_unit[*c.device] = k;
  }
  for (std::size_t o = 0; o < n_obs; ++o) {
    if (unit_of[o]) continue;
    const auto& ob = scene.obstacles[o];
    // Obstacles outside every unit keep their own physics material when they have one; a belted
    // one gets a unit of its own.
    if (ob.physics) material[o] = {ob.physics->friction, ob.physics->restitution};
    if (const auto it = belts.find(o); it != belts.end()) {
      unit_of[o] = out.spec.units.size();
      out.spec.units.push_back(se::UnitSpec{std::nullopt, ob.name, it->second, ob.pose, true});
    }
  }
  // 6. What is exported, and how.
  for (std::size_t o = 0; o < n_obs; ++o) {
    const auto& ob = scene.obstacles[o];
    // An obstacle is exported if it takes part in physics (collides and is not in a floating
    // carrier) or if it is visible; only the physics ones carry a PhysicsSpec.
    const bool physics = collides(o) && !in_floating_carrier.contains(o);
    if (!physics && !ob.visible) continue;
    out.exported.push_back(o);
    // The second field is set when the object is not visible.
    out.spec.object_units.push_back(se::ObjectUnit{unit_of[o], !ob.visible});
    out.physics.push_back(physics ? std::optional<se::PhysicsSpec>(se::PhysicsSpec{std::nullopt, material[o].first,
                                                                                  material[o].second, false})
                                  : std::nullopt);
  }
  // 8. Articulations (every robot built here is baked) and ride completion.
  for (std::size_t i = 0; i < n_robots; ++i) {
    const auto physics = pw::robot_physics(scene, zorvane_scene::RobotIndex(i), options);
    se::ArticulationSpec a;
    // One drive per servo, in servo order; robots without dynamics get no drives.
    if (physics.dynamics)
      for (const auto& servo : physics.dynamics->dynamics.servos)
        a.drives.push_back(se::JointDriveSpec{servo.max_force, servo.max_velocity, servo.armature});
    a.passive_damping = options.passive_damping;
    a.floating = floating[i];
    // Robots are powered unless the options say otherwise.
    a.powered = options.powered.value_or(true);
    out.spec.articulations.push_back(std::move(a));
    const auto& r = scene.robots[i];
    // Only first riders, which are still without a ride, are completed here; joiners were set in
    // step 3, and unmounted or floating robots keep none.
    if (!rides[i] && target[i] && r.mount) {
      // The vehicle frame's world pose, from the robot's base and its
      // offset on the vehicle.
      const Pose carrier = r.base_pose * r.mount->offset.inverse();
      const auto it = device_unit.find(*target[i]);
      rides[i] = it != device_unit.end() ? se::Ride{se::Ride::UnitVehicle{it->second, carrier}}
                                         : se::Ride{se::Ride::Vehicle{carrier}};
    }
  }
  out.spec.rides = std::move(rides);
  out.spec.ground = options.ground;
  return out;
}

}  // namespace

// Exports one frame at time 0: every robot at its scene joints and base, obstacles from the
// simulation (with options) or all visible ones (without), cameras at fixed poses, and the
// toolpath curves. Cameras whose mount cannot be resolved are left out.
zorvane_base::Result<ExportedAnimation, std::string> bake_scene_stage(
    const Scene& scene, const zorvane_scene::rollout::PhysicsOptions* options, std::string_view name) {
  std::vector<se::RobotAnimation> robots;
  for (std::size_t i = 0; i < scene.robots.size(); ++i) {
    const auto& r = scene.robots[i];
    // A robot whose scene joints do not fit its model fails the whole export.
    auto poses = link_poses(*r.model, r.joint_positions, r.base_pose);
    if (!poses) return std::unexpected(poses.error());
    robots.push_back(se::RobotAnimation{prim_name(scene, scene.robots.size(), i), r.model, {std::move(*poses)},
                                        std::vector<std::vector<double>>{r.joint_positions}});
  }
  std::optional<Simulation> sim;
  if (options) sim = simulation_of(scene, *options);
  std::vector<se::ObjectSpec> objects;
  if (sim) {
    for (std::size_t k = 0; k < sim->exported.size(); ++k) {
      objects.push_back(object_of(scene, scene.obstacles[sim->exported[k]]));
      // Replaces object_of's plain lookup with the simulation's material-based spec, or none for
      // visual-only objects.
      objects.back().physics = sim->physics[k];
    }
  } else {
    for (const auto& o : scene.obstacles)
      if (o.visible) objects.push_back(object_of(scene, o));
  }
  std::vector<se::CameraSpec> cameras;
  for (const auto& c : scene.cameras) {
    std::optional<Pose> pose = std::visit(
        zorvane_base::Overload{
            [&](const zorvane_scene::seq::Mount::World&) -> std::optional<Pose> { return c.pose; },
            [&](const zorvane_scene::seq::Mount::Vehicle& v) -> std::optional<Pose> {
              auto at = start_station_pose(scene, v.device);
              return at ? std::optional<Pose>(*at * c.pose) : std::nullopt;
            },
            [&](const zorvane_scene::seq::Mount::Link& l) -> std::optional<Pose> {
              auto link = camera_link(scene, l);
              if (!link) return std::nullopt;
              // robots was built for every scene robot in scene order, so camera_link's index
              // selects the same robot's single frame.
              return robots[link->first].link_poses[0][link->second.value()] * c.pose;
            },
        },
        c.mount.value);
    if (pose) cameras.push_back(camera_of(c, se::PoseTrack::fixed(*pose)));
  }
  const std::vector<se::CurveSpec> curves = toolpath_curves(scene);
  const std::vector<double> times{0.0};
  const se::ExportInput input{robots, times, objects, curves, cameras, {}};
  if (!sim) {
    auto out = se::export_stage(input, true, nullptr, name, 60.0);
    if (!out) return std::unexpected(out.error().message());
    return std::move(*out);
  }
  auto out = se::export_simulation(input, sim->spec, name);
  if (!out) return std::unexpected(out.error().message());
  for (auto& w : sim->warnings) out->warnings.push_back(std::move(w));
  // Every unit that carries a belt is named once in the warning text.
  std::vector<std::string> belted;
  for (const auto& u : sim->spec.units)
    if (u.belt) belted.push_back(u.name);
  if (!belted.empty()) {
    std::string text = kBeltWarning;
    // Replaces only the first "{}" in the text.
    text.replace(text.find("{}"), 2, zorvane_base::join(belted, ", "));
    out->warnings.push_back(std::move(text));
  }
  return std::move(*out);
}

zorvane_base::Result<ExportedAnimation, std::string> bake_timeline(const Scene& scene, const SequenceTimeline& tl,
                                                                    const TimelineExportOptions& options,
                                                                    std::optional<double> start_arg,
                                                                    std::optional<double> end_arg,
                                                                    std::string_view name) {
  // Any rope track refuses the export before anything is sampled.
  if (!tl.ropes.empty())
    return std::unexpected(std::string("rope tracks are playback-only; rope USD export is not implemented"));
  const double fps = options.fps;
  if (!(std::isfinite(fps) && fps > 0)) return std::unexpected(cat("fps must be positive, got ", fps));
  // NaN is refused here because std::clamp would return it unchanged.
  for (const auto& [label, v] : {std::pair{"start", start_arg}, std::pair{"end", end_arg}})
    if (v && std::isnan(*v)) return std::unexpected(cat("export window ", label, " must be a number, got NaN"));
  const double duration = tl.duration;
  // Both ends are clamped into the duration. Example: duration 10 with start 12 gives start = end
  // = 10, which is then refused as an empty window.
  const double start = std::clamp(start_arg.value_or(0.0), 0.0, duration);
  const double end = std::clamp(end_arg.value_or(duration), 0.0, duration);
  if (end <= start + 1e-9) return std::unexpected(cat("export window [", start, ", ", end, "] is empty"));
  // The size cap is checked before any frame is sampled.
  if (auto ok = check_export_size(end - start, fps, posed_per_frame(scene, tl)); !ok) return std::unexpected(ok.error());
  // Frame times are relative to the window start; every lookup below uses start + local[f].
  const std::vector<double> local = frame_times(end - start, fps);
  const std::size_t frames = local.size();

  // Robots: joints from the track, base from the track or the scene.
  const std::size_t n_robots = std::min(tl.robots.size(), scene.robots.size());
  // poses[f][r]: every link of robot r at frame f, as span_pose reads them.
  std::vector<std::vector<std::vector<Pose>>> poses(frames, std::vector<std::vector<Pose>>(n_robots));
  std::vector<se::RobotAnimation> robots(n_robots);
  const auto pose_robot = [&](std::size_t r, double t, std::vector<double>& q) -> zorvane_base::Result<std::vector<Pose>, std::string> {
    const auto& track = tl.robots[r];
    const auto& sr = scene.robots[r];
    // q is sized to the first knot's length (0 with no knots) before Hermite sampling; link_poses
    // then refuses a size that differs from the model.
    q.assign(track.positions.empty() ? 0 : track.positions.front().size(), 0.0);
    zorvane_traj::hermite_sample_into(track.times, track.positions, track.velocities, t, q);
    const auto base = SequenceTimeline::base_pose(track, t);
    return link_poses(*sr.model, q, base.value_or(sr.base_pose));
  };
  for (std::size_t r = 0; r < n_robots; ++r) {
    // Follows the same lone-robot naming rule as prim_name, but uses the track's name.
    robots[r].name = n_robots == 1 ? std::string("Robot") : tl.robots[r].name;
    robots[r].model = scene.robots[r].model;
    std::vector<std::vector<double>> joints(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      auto links = pose_robot(r, start + local[f], joints[f]);
      if (!links) return std::unexpected(links.error());
      poses[f][r] = std::move(*links);
    }
    robots[r].joint_positions = std::move(joints);
  }

  // Obstacles: scene pose, or the spans of a track of the same name.
  std::vector<se::ObjectSpec> objects;
  for (const auto& o : scene.obstacles) {
    if (!o.visible) continue;
    se::ObjectSpec spec = object_of(scene, o);
    const auto track = std::find_if(tl.objects.begin(), tl.objects.end(),
                                    [&](const zorvane_scene::rollout::ObjectTrack& t) { return t.name == o.name; });
    if (track != tl.objects.end()) {
      std::vector<Pose> per_frame;
      std::vector<bool> visible;
      bool hidden_somewhere = false;
      for (std::size_t f = 0; f < frames; ++f) {
        const double t = start + local[f];
        // Link-riding spans read this frame's robot links; times without a span keep the scene
        // pose.
        per_frame.push_back(SequenceTimeline::span_pose(track->spans, poses[f], t).value_or(o.pose));
        const TrackSpan* span = zorvane_scene::rollout::lookup_span(track->spans, t);
        // An object counts as hidden only when the innermost span at that time is Hidden.
        const bool hidden = span && std::holds_alternative<TrackSpan::Hidden>(span->innermost().value);
        visible.push_back(!hidden);
        hidden_somewhere = hidden_somewhere || hidden;
      }
      spec.pose = collapse_static(std::move(per_frame));
      // A visibility list is attached only when the object is hidden in at least one frame.
      if (hidden_somewhere) spec.visible = std::move(visible);
    }
    objects.push_back(std::move(spec));
  }

  // Effects: spray cones and numbered flashes at the robot's TCP.
  for (const auto& e : scene.flashes) {
    const auto* signal = signal_track(tl, e.signal);
    const auto robot = robot_named(scene, e.robot);
    // An effect is skipped when its signal or robot is missing, or when its robot is not posed in
    // this export.
    if (!signal || !robot || *robot >= n_robots) continue;
    const auto tcp = scene.robots[*robot].model->default_tcp_link();
    if (e.kind == zorvane_scene::seq::FlashKind::Spray && e.cone) {
      std::vector<bool> levels;
      std::vector<Pose> at;
      Pose along;
      // Places the cylinder half a cone length along the TCP frame's negative z.
      along.translation.z() = -0.5 * e.cone->length;
      for (std::size_t f = 0; f < frames; ++f) {
        levels.push_back(level_at(*signal, start + local[f]));
        at.push_back(poses[f][*robot][tcp.value()] * along);
      }
      // A spray that is never on inside the window produces no prim.
      if (std::find(levels.begin(), levels.end(), true) == levels.end()) continue;
      se::ObjectSpec spray;
      spray.name = cat("effects/", e.name);
      spray.pose = se::PoseTrack::per_frame(std::move(at));
      spray.visible = std::move(levels);
      spray.geometry = zorvane_model::Cylinder{0.6 * e.cone->radius, e.cone->length};
      spray.color = se::Color{0.62f, 0.78f, 0.95f};
      objects.push_back(std::move(spray));
    } else if (e.kind == zorvane_scene::seq::FlashKind::Flash) {
      // Pairs rising and falling edges into high intervals; a high that never falls runs to the
      // duration. Example: edges (1, true), (2, false), (5, true) with duration 8 give [1, 2] and
      // [5, 8].
      std::vector<std::pair<double, double>> highs;
      std::optional<double> open;
      for (const auto& [t, v] : signal->edges) {
        if (v && !open) open = t;
        if (!v && open) {
          highs.emplace_back(*open, t);
          open.reset();
        }
      }
      if (open) highs.emplace_back(*open, duration);
      std::size_t number = 0;
      for (const auto& [s_abs, e_abs] : highs) {
        if (!(e_abs > start && s_abs < end)) continue;
        // The number counts every interval overlapping the window, including ones that reach no
        // frame, so numbering can skip.
        ++number;
        const double s = std::max(s_abs, start) - start, e_loc = std::min(e_abs, end) - start;
        std::vector<bool> visible(frames);
        bool any = false;
        for (std::size_t f = 0; f < frames; ++f) {
          // Visible on frames in [s, e) with a 1e-9 margin, in local time.
          visible[f] = s - 1e-9 <= local[f] && local[f] < e_loc - 1e-9;
          any = any || visible[f];
        }
        std::vector<double> q;
        // The flash stays fixed at the TCP pose at the middle of its interval, for example t = 1.5
        // for the interval [1, 2]. A posing error fails the export even for a flash with no
        // visible frame.
        auto links = pose_robot(*robot, start + (s + e_loc) / 2, q);
        if (!links) return std::unexpected(links.error());
        if (!any) continue;
        se::ObjectSpec flash;
        flash.name = cat("flashes/", e.name, "_", number);
        flash.pose = se::PoseTrack::fixed((*links)[tcp.value()]);
        flash.visible = std::move(visible);
        flash.geometry = zorvane_model::Sphere{0.028};
        flash.color = se::Color{1.0f, 0.82f, 0.45f};
        objects.push_back(std::move(flash));
      }
    }
  }

  // Cameras: fixed, riding a vehicle track, parked at a start station, or
  // riding a robot link.
  std::vector<se::CameraSpec> cameras;
  for (const auto& c : scene.cameras) {
    std::optional<se::PoseTrack> track = std::visit(
        zorvane_base::Overload{
            [&](const zorvane_scene::seq::Mount::World&) -> std::optional<se::PoseTrack> {
              return se::PoseTrack::fixed(c.pose);
            },
            [&](const zorvane_scene::seq::Mount::Vehicle& v) -> std::optional<se::PoseTrack> {
              const auto vt = std::find_if(tl.vehicles.begin(), tl.vehicles.end(),
                                           [&](const zorvane_scene::rollout::ObjectTrack& t) { return t.name == v.device; });
              // A vehicle without a track falls back to its start station; if that cannot be
              // resolved, the camera is dropped.
              if (vt == tl.vehicles.end()) {
                auto at = start_station_pose(scene, v.device);
                if (!at) return std::nullopt;
                return se::PoseTrack::fixed(*at * c.pose);
              }
              std::vector<Pose> per_frame;
              for (std::size_t f = 0; f < frames; ++f) {
                const auto p = SequenceTimeline::span_pose(vt->spans, {}, start + local[f]);
                // Frames where the vehicle's spans give no pose use the camera's own pose as its
                // world pose.
                per_frame.push_back(p ? *p * c.pose : c.pose);
              }
              return collapse_static(std::move(per_frame));
            },
            [&](const zorvane_scene::seq::Mount::Link& l) -> std::optional<se::PoseTrack> {
              auto link = camera_link(scene, l);
              // A camera on a robot that is not posed in this export is dropped.
              if (!link || link->first >= n_robots) return std::nullopt;
              std::vector<Pose> per_frame;
              for (std::size_t f = 0; f < frames; ++f)
                per_frame.push_back(poses[f][link->first][link->second.value()] * c.pose);
              return collapse_static(std::move(per_frame));
            },
        },
        c.mount.value);
    if (track) cameras.push_back(camera_of(c, std::move(*track)));
  }

  // poses is moved out only after objects, effects and cameras have read it; moving it earlier
  // would leave them reading emptied lists.
  for (std::size_t r = 0; r < n_robots; ++r) {
    robots[r].link_poses.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) robots[r].link_poses.push_back(std::move(poses[f][r]));
  }
  const std::vector<se::CurveSpec> curves = toolpath_curves(scene);

  // Cloths: the window's start, the stored samples strictly inside it, the
  // window's end; a cloth that never moves in the window keeps one sample.
  std::vector<se::ClothSpec> cloths;
  for (const auto& track : tl.cloths) {
    // The stored count is limited to the shorter of times and positions; null or empty tracks
    // produce no cloth.
    const std::size_t stored = track ? std::min(track->times.size(), track->positions.size()) : 0;
    if (stored == 0) continue;
    se::ClothSpec cloth{track->name, track->triangles, {}, {0.58f, 0.45f, 0.32f}};
    // Samples at the window's ends are interpolated by positions_at, while stored samples strictly
    // inside the window are shifted to local time.
    cloth.samples.push_back({0.0, track->positions_at(start)});
    for (std::size_t k = 0; k < stored; ++k) {
      const double t = track->times[k];
      if (t > start + 1e-9 && t < end - 1e-9) cloth.samples.push_back({t - start, track->positions[k]});
    }
    cloth.samples.push_back({end - start, track->positions_at(end)});
    const auto& first = cloth.samples.front().positions;
    // Every sample is compared exactly to the first; if none differs, only the start sample is
    // kept.
    if (std::all_of(cloth.samples.begin() + 1, cloth.samples.end(),
                    [&](const se::ClothSample& s) { return s.positions == first; }))
      cloth.samples.resize(1);
    cloths.push_back(std::move(cloth));
  }
  const se::ExportInput input{robots, local, objects, curves, cameras, cloths};
  // Frame times and fps pass straight through, and options.mesh_layers selects the mesh layers.
  auto out = se::export_stage(input, options.mesh_layers, nullptr, name, fps);
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

// Uses the file's stem, or "scene" when there is no stem text.
std::string stage_name(const std::filesystem::path& path) { return se::file_stem_text(path).value_or("scene"); }

// Scene export without physics: visible obstacles only, one frame.
zorvane_base::Result<Warnings, std::string> export_scene_usd(const Scene& scene, const std::filesystem::path& path) {
  auto animation = bake_scene_stage(scene, nullptr, stage_name(path));
  if (!animation) return std::unexpected(animation.error());
  auto written = se::write_exported(path, std::move(*animation));
  if (!written) return std::unexpected(written.error().message());
  return std::move(*written);
}

// Same single-frame export, but with units, articulations, rides and the belt warning built from
// the physics options.
zorvane_base::Result<Warnings, std::string> export_simulation_usd(const Scene& scene, const std::filesystem::path& path,
                                                                  const zorvane_scene::rollout::PhysicsOptions& options) {
  auto animation = bake_scene_stage(scene, &options, stage_name(path));
  if (!animation) return std::unexpected(animation.error());
  auto written = se::write_exported(path, std::move(*animation));
  if (!written) return std::unexpected(written.error().message());
  return std::move(*written);
}

zorvane_base::Result<Warnings, std::string> export_trajectory_usd(const Scene& scene, std::size_t robot,
                                                                  const zorvane_traj::JointTrajectory& trajectory,
                                                                  const std::filesystem::path& path, double fps) {
  // fps must be a positive finite number. A robot index outside the scene throws from at() rather
  // than returning an error.
  if (!(std::isfinite(fps) && fps > 0)) return std::unexpected(cat("fps must be positive, got ", fps));
  const double duration = trajectory.duration();
  std::size_t posed = scene.robots.at(robot).model->links.size();
  // Each attachment on this robot adds one posed prim per frame to the size estimate.
  for (const auto& a : scene.attachments) posed += a.robot.value() == robot ? 1 : 0;
  if (auto ok = check_export_size(duration, fps, posed); !ok) return std::unexpected(ok.error());
  // A trajectory of (near) zero length is exported as a single frame at its duration.
  std::vector<double> times = duration <= 1e-9 ? std::vector<double>{duration} : frame_times(duration, fps);
  const auto& sr = scene.robots.at(robot);
  se::RobotAnimation anim;
  anim.name = prim_name(scene, scene.robots.size(), robot);
  anim.model = sr.model;
  std::vector<std::vector<double>> joints;
  for (double t : times) {
    std::vector<double> q = trajectory.sample(t);
    // Each frame uses the robot's fixed scene base; only the joints move.
    auto links = link_poses(*sr.model, q, sr.base_pose);
    if (!links) return std::unexpected(links.error());
    anim.link_poses.push_back(std::move(*links));
    joints.push_back(std::move(q));
  }
  anim.joint_positions = std::move(joints);
  std::vector<se::ObjectSpec> objects;
  for (const auto& o : scene.obstacles) {
    if (!o.visible) continue;
    se::ObjectSpec spec = object_of(scene, o);
    const auto att = std::find_if(scene.attachments.begin(), scene.attachments.end(),
                                  [&](const zorvane_scene::Attachment& a) { return a.obstacle == o.name; });
    // Only the first attachment naming the obstacle counts, and only if it is on this robot; that
    // obstacle then follows link × grasp in every frame, while all others keep their scene pose.
    if (att != scene.attachments.end() && att->robot.value() == robot) {
      std::vector<Pose> riding;
      for (const auto& frame : anim.link_poses) riding.push_back(frame[att->link.value()] * att->grasp);
      spec.pose = se::PoseTrack::per_frame(std::move(riding));
    }
    objects.push_back(std::move(spec));
  }
  const std::vector<se::RobotAnimation> robots{std::move(anim)};
  const se::ExportInput input{robots, times, objects, {}, {}, {}};
  // Written at the same fps used to lay out the frame times.
  auto written = se::write_animation(path, input, se::AnimationOptions{fps, true});
  if (!written) return std::unexpected(written.error().message());
  return std::move(*written);
}

}  // namespace zorvane_session::usd
