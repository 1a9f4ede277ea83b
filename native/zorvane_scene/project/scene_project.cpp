/*
 * Converts between a live Scene and a ProjectFile document, in both directions. to_project turns
 * each scene list into its record form. For robots it leaves out the planning groups and allowed
 * link pairs that rebuilding the source would bring back by itself. apply_project first checks the
 * connection plan, the document and the robots without changing anything. It then installs names,
 * obstacles, poses, attachments, motions, process settings, contacts, equipment, mounts, robot
 * settings, the IO map, parts and the plan, in numbered steps; each step replaces what the scene
 * held, and a failure after step 5 leaves the earlier steps applied. scene_from_project rebuilds
 * each robot model from its record, adds the models to an empty scene and then runs apply_project
 * on that scene.
 */
#include "zorvane_scene/project/scene_project.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/value.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/attachment_msg.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/wire/legend_msg.hpp"
#include "zorvane_scene/wire/material_msg.hpp"
#include "zorvane_scene/wire/physics_msg.hpp"
#include "zorvane_scene/wire/sequence_msg.hpp"
#include "zorvane_scene/wire/visual_asset_msg.hpp"

namespace zorvane_scene::project {

using zorvane_base::cat;
using zorvane_base::Result;
using zorvane_model::RobotModel;

namespace {

// Small wrappers that turn a ProjectError, or the text of a Mismatch or Scene error, into a failed
// void result.
Result<void, ProjectError> fail(ProjectError e) { return std::unexpected(std::move(e)); }
Result<void, ProjectError> mismatch(std::string text) { return fail(ProjectError::mismatch(std::move(text))); }
Result<void, ProjectError> scene_error(std::string text) { return fail(ProjectError::scene(std::move(text))); }

// ---- scene to project ----------------------------------------------------------

bool same_specs(const std::vector<zorvane_model::GroupSpec>& a, const std::vector<zorvane_model::GroupSpec>& b) {
  // The four-iterator std::equal makes lists of different lengths unequal. Only name, tip, joints
  // and flange are compared.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.name == y.name && x.tip == y.tip && x.joints == y.joints && x.flange == y.flange;
  });
}

// The declared planning groups a document must carry: all of them, unless
// rebuilding the model's source produces exactly these by itself (a mounted
// arm, a tool re-tipping its arm's group). Rebuilding is the one way to know
// what a composite produces; a source that cannot be rebuilt here keeps its
// groups written, which loads to the same model.
std::vector<GroupSpecMsg> document_groups(const RobotModel& model) {
  // A model with no group specs writes no groups, and none are rebuilt.
  if (model.group_specs.empty()) return {};
  // The trial rebuild uses a loader that always fails. Any source with a usd leaf therefore fails
  // to rebuild here, and its groups are written in full.
  if (source_declares_groups(model.source)) {
    const UsdLoader no_usd = [](const std::string&, const std::string&) -> Result<RobotModel, std::string> {
      return std::unexpected(std::string());
    };
    auto rebuilt = model_from_source(robot_source_msg(model.source), no_usd);
    // Groups are left out only when the rebuild succeeds and yields the same specs in the same
    // order. For example, a mounted arm whose rebuild declares the same group "left" writes an
    // empty list, and loading recreates "left" from the source.
    if (rebuilt && same_specs(rebuilt->group_specs, model.group_specs)) return {};
  }
  std::vector<GroupSpecMsg> out;
  for (const auto& spec : model.group_specs) out.push_back(GroupSpecMsg::from(spec));
  return out;
}

// Builds a robot's record from its scene state. The source, groups and allowed pairs come from the
// model, and the pose, joints, mount, materials, gripper drive and dynamics come from the scene
// robot.
ProjectRobotMsg robot_record(const SceneRobot& robot) {
  const RobotModel& model = *robot.model;
  ProjectRobotMsg m;
  m.name = robot.name;
  m.source = robot_source_msg(model.source);
  m.base_pose = wire::pose_msg(robot.base_pose);
  m.joint_positions = robot.joint_positions;
  if (robot.mount) {
    const seq::RobotMount& mount = *robot.mount;
    RobotMountMsg r;
    r.device = mount.device;
    r.offset = wire::pose_msg(mount.offset);
    if (mount.reference) r.reference = wire::vehicle_reference_msg(*mount.reference);
    if (mount.gait) r.gait = gait_msg(*mount.gait);
    r.spin = mount.spin;
    if (mount.drive) r.drive = wheel_drive_msg(*mount.drive);
    m.mount = std::move(r);
  }
  // Bounded by both lists. Only links that have a material set produce a record, and each record
  // is keyed by the link's name rather than its index.
  for (std::size_t i = 0; i < model.links.size() && i < robot.link_materials.size(); ++i) {
    if (const auto& material = robot.link_materials[i])
      m.link_materials.push_back(LinkMaterialMsg{model.links[i].name, material->friction, material->restitution});
  }
  if (robot.gripper_drive) {
    const grasp::GripperDrive& d = *robot.gripper_drive;
    m.gripper_drive = GripperDriveMsg{d.joints, d.max_force, d.stiffness, d.damping, d.finger_mass};
  }
  if (robot.dynamics) {
    const dynamics::RobotDynamics& d = *robot.dynamics;
    m.dynamics = RobotDynamicsMsg{d.max_force, d.damping, d.mass_floor, d.armature, d.floating};
  }
  m.groups = document_groups(model);
  m.allowed_collisions = declared_allowed_collisions(model);
  // Cameras are written as "robot/camera", for example "arm/wrist" for camera "wrist" on robot
  // "arm".
  for (const auto& camera : model.cameras) m.declared_cameras.push_back(cat(robot.name, "/", camera.name));
  return m;
}

// ---- project to scene ----------------------------------------------------------

// The obstacle a record describes, every value checked before the scene
// is touched; the record's refusal names the obstacle.
struct ObstacleParts {
  ObstacleSpec spec;
  std::optional<Legend> legend;
  std::optional<zorvane_physics::BodyProps> physics;
};

// Converts each part in a fixed order: geometry, visual asset, pose, material, legend, physics.
// The first refusal is returned with the obstacle's name in front of the conversion's own text.
Result<ObstacleParts, ProjectError> obstacle_parts(const wire::ObstacleMsg& msg) {
  const auto refused = [&](const wire::WireError& e) {
    return std::unexpected(ProjectError::scene(cat("obstacle `", msg.name, "`: ", e.message())));
  };
  ObstacleParts out;
  out.spec.name = msg.name;
  auto geometry = wire::geometry_from_msg(msg.geometry);
  if (!geometry) return refused(geometry.error());
  out.spec.geometry = std::move(*geometry);
  if (msg.visual_asset) {
    auto asset = wire::visual_asset_from_msg(*msg.visual_asset);
    if (!asset) return refused(asset.error());
    out.spec.visual_asset = std::move(*asset);
  }
  out.spec.pose = wire::pose_from_msg(msg.pose);
  out.spec.color = msg.color;
  if (msg.material) {
    auto material = wire::material_from_msg(*msg.material);
    if (!material) return refused(material.error());
    out.spec.material = *material;
  }
  if (msg.legend) {
    auto legend = wire::legend_from_msg(*msg.legend);
    if (!legend) return refused(legend.error());
    out.legend = std::move(*legend);
  }
  if (msg.physics) {
    auto physics = wire::physics_from_msg(*msg.physics);
    if (!physics) return refused(physics.error());
    out.physics = *physics;
  }
  return out;
}

// Link pairs as a set of unordered pairs: a document may list them in
// either order.
std::set<std::pair<std::string, std::string>> unordered_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::set<std::pair<std::string, std::string>> out;
  // Each pair is stored with the smaller name first, so ("b","a") and ("a","b") become one entry
  // ("a","b"), and repeated pairs collapse.
  for (const auto& [a, b] : pairs) out.insert(a < b ? std::pair(a, b) : std::pair(b, a));
  return out;
}

// What makes project robot `record` another robot than `robot`: a source
// it was not built from, planning groups or allowed link pairs it does
// not declare. Those are what a load rebuilds a robot from, and a live
// cell cannot rebuild one, so an upload that changed them would be
// applied without them.
std::optional<std::string> other_robot(const SceneRobot& robot, const ProjectRobotMsg& record) {
  const RobotModel& model = *robot.model;
  const auto differs = [&](std::string_view what) {
    return cat("robot `", robot.name, "` ", what,
               " than the cell's; a studio keeps the robots it has (load the project from Python to change them)");
  };
  // The record's source must equal this model's provenance as robot_source_msg writes it, field by
  // field and down the whole tree.
  if (!(record.source == robot_source_msg(model.source))) return differs("is built from another source");
  // The groups as this cell writes them, or spelled out in full.
  if (record.groups != document_groups(model)) {
    std::vector<GroupSpecMsg> all;
    for (const auto& spec : model.group_specs) all.push_back(GroupSpecMsg::from(spec));
    if (record.groups != all) return differs("declares other planning groups");
  }
  // The pairs are compared as unordered sets, so the order, the direction of each pair and repeats
  // make no difference.
  if (unordered_pairs(record.allowed_collisions) != unordered_pairs(declared_allowed_collisions(model)))
    return differs("allows other link pairs");
  return std::nullopt;
}

// Steps 1 to 4: nothing changes; the robots' names after renaming.
Result<std::vector<std::string>, ProjectError> check_robots(const Scene& scene, const ProjectFile& project,
                                                            RobotFit fit) {
  using Names = Result<std::vector<std::string>, ProjectError>;
  // 1. The connection plan was checked by the caller before this.
  if (project.robots.size() != scene.robots.size())
    return Names(std::unexpected(ProjectError::mismatch(
        cat("project has ", project.robots.size(), " robots, scene has ", scene.robots.size()))));
  // Identity checks run only for RobotFit::Same; other fits skip straight to the count and DOF
  // checks.
  if (fit == RobotFit::Same) {
    for (std::size_t i = 0; i < project.robots.size(); ++i)
      if (auto why = other_robot(scene.robots[i], project.robots[i]))
        return Names(std::unexpected(ProjectError::mismatch(std::move(*why))));
  }
  for (std::size_t i = 0; i < project.robots.size(); ++i) {
    // Each record must give exactly one joint position per actuated joint of the scene robot at
    // the same index.
    const std::size_t dof = scene.robots[i].model->actuated.size();
    const std::size_t given = project.robots[i].joint_positions.size();
    if (given != dof)
      return Names(std::unexpected(
          ProjectError::mismatch(cat("project robot ", i, " has ", given, " DOF, scene robot has ", dof))));
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < project.robots.size(); ++i) {
    // A record without a name keeps the scene robot's current name. Each new name is looked for
    // among the names collected before it, so records named "a" and unnamed over a scene robot
    // already named "a" are refused as duplicates.
    names.push_back(project.robots[i].name.value_or(scene.robots[i].name));
    if (std::find(names.begin(), names.end() - 1, names.back()) != names.end() - 1)
      return Names(std::unexpected(ProjectError::mismatch(cat("duplicate robot instance name `", names.back(), "`"))));
  }
  return names;
}

Result<void, ProjectError> install_obstacles(Scene& scene, const ProjectFile& project) {
  // Every record is converted before any obstacle is removed. A bad record therefore fails with
  // the scene's obstacles untouched.
  std::vector<ObstacleParts> parts;
  parts.reserve(project.obstacles.size());
  for (const wire::ObstacleMsg& msg : project.obstacles) {
    auto p = obstacle_parts(msg);
    if (!p) return fail(std::move(p.error()));
    parts.push_back(std::move(*p));
  }
  // Last first: each removal then moves nothing behind it.
  while (!scene.obstacles.empty()) {
    // The name is copied because remove_obstacle would otherwise invalidate a reference into the
    // list.
    const std::string name = scene.obstacles.back().name;
    if (auto removed = scene.remove_obstacle(name); !removed) return scene_error(removed.error().message());
  }
  // One batch: the collision objects are built in parallel, and the first
  // failure in document order is reported.
  std::vector<ObstacleSpec> specs;
  specs.reserve(parts.size());
  for (ObstacleParts& p : parts) specs.push_back(std::move(p.spec));
  // Adding one batch into an emptied list leaves scene.obstacles[i] matching project.obstacles[i],
  // which the loop below relies on. The returned names can differ from the records' names when the
  // scene suffixes a taken one.
  auto names = scene.add_obstacles(std::move(specs));
  if (!names) return scene_error(names.error().message());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const wire::ObstacleMsg& msg = project.obstacles[i];
    Obstacle& o = scene.obstacles[i];
    o.legend = std::move(parts[i].legend);
    if (parts[i].physics) {
      // Physics is set by the scene's name for the obstacle, o.name, not by the name the record
      // gave.
      if (auto set = scene.set_obstacle_physics(o.name, parts[i].physics); !set) return scene_error(set.error().message());
    }
    // These flags are only cleared. A record that says true leaves whatever add_obstacles set.
    if (!msg.enabled) o.enabled = false;
    if (!msg.visible) o.visible = false;
    if (msg.walkable) {
      if (auto set = scene.set_obstacle_walkable((*names)[i], true); !set) return scene_error(set.error().message());
    }
  }
  return {};
}

Result<void, ProjectError> install_attachments(Scene& scene, const ProjectFile& project) {
  std::vector<Attachment> attachments;
  // Only obstacles whose records name a robot link produce an attachment. The whole list is built
  // before set_attachments replaces the scene's list.
  for (const wire::ObstacleMsg& msg : project.obstacles) {
    if (!msg.attached_to) continue;
    auto a = wire::attachment_from_msg(scene.robots, msg.name, *msg.attached_to);
    if (!a) {
      // An unresolved robot or link gets a message naming it. Any other attachment error passes on
      // its own text.
      if (const auto* missing = a.error().get_if<wire::wire_error::UnresolvedName>())
        return mismatch(cat("attachment of `", msg.name, "` references unknown robot or link `", missing->name, "`"));
      return mismatch(a.error().message());
    }
    attachments.push_back(std::move(*a));
  }
  scene.set_attachments(std::move(attachments));
  return {};
}

Result<void, ProjectError> install_contacts(Scene& scene, const ProjectFile& project) {
  // Replaced, not extended: a document applied to a live scene takes the
  // contacts it lists and no others.
  scene.allowed_contacts.clear();
  scene.allowed_object_contacts.clear();
  for (const AllowedContactMsg& c : project.allowed_contacts) {
    // The robot and the link are each resolved by name first, so an unknown one is reported as
    // such before the scene is asked to allow the contact.
    const auto robot = scene.robot_index(c.robot);
    if (!robot) return mismatch(cat("allowed contact references unknown robot `", c.robot, "`"));
    const auto link = scene.robot_at(*robot).model->link_index(c.link);
    if (!link) return mismatch(cat("allowed contact references unknown link `", c.link, "`"));
    if (auto ok = scene.allow_link_obstacle_contact(*robot, *link, c.obstacle); !ok) return mismatch(ok.error().message());
  }
  for (const AllowedObjectContactMsg& c : project.allowed_object_contacts) {
    std::optional<zorvane_collide::ContactWindow> window;
    if (c.window) {
      // A window with a zero or non-finite axis is refused by window_from_msg. That Mismatch is
      // passed on unchanged rather than rewrapped.
      auto w = window_from_msg(*c.window);
      if (!w) return fail(std::move(w.error()));
      window = *w;
    }
    if (auto ok = scene.allow_object_obstacle_contact(c.object, c.obstacle, window); !ok)
      return mismatch(ok.error().message());
  }
  return {};
}

// Record to scene value for the lists installed without checks of their
// own; a value the conversion refuses is reported with its own text.
template <class Out, class Msg, class Convert>
Result<std::vector<Out>, ProjectError> convert_all(const std::vector<Msg>& list, Convert convert) {
  // All or nothing: the first value the conversion refuses ends the list, reported as a Scene
  // error with the conversion's text.
  std::vector<Out> out;
  out.reserve(list.size());
  for (const Msg& m : list) {
    auto v = convert(m);
    if (!v) return std::unexpected(ProjectError::scene(v.error().message()));
    out.push_back(std::move(*v));
  }
  return out;
}

Result<void, ProjectError> install_equipment(Scene& scene, const ProjectFile& project) {
  std::vector<seq::Sequence> sequences;
  // Every list is converted before any setter runs, so a refused sensor, device, camera or lidar
  // leaves all five scene lists as they were. Sequence conversion cannot fail here.
  for (const auto& s : project.sequences) sequences.push_back(wire::sequence_from_msg(s));
  auto sensors = convert_all<seq::Sensor>(project.sensors, wire::sensor_from_msg);
  if (!sensors) return fail(std::move(sensors.error()));
  auto devices = convert_all<seq::Device>(project.devices, wire::device_from_msg);
  if (!devices) return fail(std::move(devices.error()));
  auto cameras = convert_all<seq::Camera>(project.cameras, wire::camera_from_msg);
  if (!cameras) return fail(std::move(cameras.error()));
  auto lidars = convert_all<seq::Lidar>(project.lidars, wire::lidar_from_msg);
  if (!lidars) return fail(std::move(lidars.error()));
  scene.set_sequences(std::move(sequences));
  scene.set_sensors(std::move(*sensors));
  scene.set_devices(std::move(*devices));
  scene.set_cameras(std::move(*cameras));
  scene.set_lidars(std::move(*lidars));
  return {};
}

Result<void, ProjectError> install_mounts(Scene& scene, const ProjectFile& project) {
  for (std::size_t i = 0; i < project.robots.size(); ++i) {
    const ProjectRobotMsg& record = project.robots[i];
    // Robots whose records have no mount are skipped, so any mount a scene robot already holds
    // stays in place.
    if (!record.mount) continue;
    const RobotMountMsg& mount = *record.mount;
    const RobotIndex robot(i);
    const std::string& name = scene.robot_at(robot).name;
    MountOptions options;
    if (mount.gait) {
      // Gait, offset and drive are gathered into one MountOptions before the single mount call.
      // The reference and spin are set afterwards, and only when present.
      auto gait = gait_from_msg(*mount.gait);
      if (!gait) return mismatch(cat("robot `", name, "` gait: ", gait.error()));
      options.gait = std::move(*gait);
    }
    options.offset = wire::pose_from_msg(mount.offset);
    if (mount.drive) options.drive = wheel_drive_from_msg(*mount.drive);
    if (auto ok = scene.mount_robot_with_gear(robot, mount.device, std::move(options)); !ok)
      return mismatch(cat("robot `", name, "` mount: ", ok.error().message()));
    if (mount.reference) {
      if (auto ok = scene.set_mount_reference(robot, wire::vehicle_reference_from_msg(*mount.reference)); !ok)
        return mismatch(cat("robot `", name, "` mount reference: ", ok.error().message()));
    }
    // An empty spin list sets nothing.
    if (!mount.spin.empty()) {
      if (auto ok = scene.set_mount_spin(robot, mount.spin); !ok)
        return mismatch(cat("robot `", name, "` spin: ", ok.error().message()));
    }
    // Mounting stands the robot on the vehicle; the document's pose and
    // joints are what it was saved with.
    scene.set_robot_base_pose_for(robot, wire::pose_from_msg(record.base_pose));
    // Reapplied after mounting because the mount call moves the robot. Step 7 already set the same
    // pose and joints once.
    if (auto ok = scene.set_joint_positions_for(robot, record.joint_positions); !ok)
      return scene_error(ok.error().message());
  }
  return {};
}

Result<void, ProjectError> install_robot_settings(Scene& scene, const ProjectFile& project) {
  for (std::size_t i = 0; i < project.robots.size(); ++i) {
    const ProjectRobotMsg& record = project.robots[i];
    const RobotIndex robot(i);
    const std::string name = scene.robot_at(robot).name;
    for (const LinkMaterialMsg& m : record.link_materials) {
      if (auto ok = scene.set_link_material(robot, m.link, m.friction, m.restitution); !ok)
        return mismatch(cat("robot `", name, "` link material: ", ok.error().message()));
    }
    if (const auto& d = record.gripper_drive) {
      GripperDriveOptions options;
      // Empty joints leave the options' own joint choice in place. The numeric settings are always
      // taken from the record.
      if (!d->joints.empty()) options.joints = d->joints;
      options.max_force = d->max_force;
      options.stiffness = d->stiffness;
      options.damping = d->damping;
      options.finger_mass = d->finger_mass;
      if (auto ok = scene.set_gripper_drive(robot, std::move(options)); !ok)
        return mismatch(cat("robot `", name, "` gripper drive: ", ok.error().message()));
    }
    if (const auto& d = record.dynamics) {
      const dynamics::DynamicsSettings settings{d->max_force, d->damping, d->mass_floor, d->armature};
      // A record's dynamics always switch dynamics on, with the stored settings and floating flag.
      if (auto ok = scene.set_robot_dynamics_with(robot, true, settings, d->floating); !ok)
        return mismatch(cat("robot `", name, "` dynamics: ", ok.error().message()));
    }
  }
  return {};
}

}  // namespace

Result<ProjectFile, ProjectError> to_project(const Scene& scene) {
  ProjectFile p;
  p.robots.reserve(scene.robots.size());
  for (const SceneRobot& r : scene.robots) p.robots.push_back(robot_record(r));
  // Mesh file paths in obstacle records are written through mesh_path_url, as text plus the
  // lower-case extension.
  const wire::MeshUrlFn mesh_url = [](const std::string& path) { return mesh_path_url(path); };
  p.obstacles.reserve(scene.obstacles.size());
  for (const Obstacle& o : scene.obstacles) p.obstacles.push_back(wire::obstacle_msg(scene, o, mesh_url));
  for (const motion::Motion& m : scene.motions) p.motions.push_back(wire::motion_msg(scene.robots, m));
  for (const Frame& f : scene.frames) p.frames.push_back(wire::FrameMsg{f.name, wire::pose_msg(f.pose)});
  for (const auto& s : scene.sequences) p.sequences.push_back(wire::sequence_msg(s));
  for (const auto& s : scene.signals) p.signals.push_back(wire::signal_def_msg(s));
  for (const auto& s : scene.sensors) p.sensors.push_back(wire::sensor_msg(s));
  for (const auto& d : scene.devices) p.devices.push_back(wire::device_msg(d));
  for (const auto& c : scene.cameras) p.cameras.push_back(wire::camera_msg(c));
  for (const auto& l : scene.lidars) p.lidars.push_back(wire::lidar_msg(l));
  for (const auto& f : scene.flashes) p.flashes.push_back(wire::flash_msg(f));
  for (const auto& s : scene.scenarios) p.scenarios.push_back(wire::scenario_msg(s));
  for (const auto& t : scene.toolpaths) p.toolpaths.push_back(toolpath::toolpath_msg(t));
  for (const AllowedContact& c : scene.allowed_contacts) {
    const SceneRobot& robot = scene.robot_at(c.robot);
    // Link contacts are stored by index in the scene and written by robot name and link name,
    // which install_contacts resolves back to indices.
    p.allowed_contacts.push_back(AllowedContactMsg{robot.name, robot.model->links[c.link.value()].name, c.obstacle});
  }
  for (const AllowedObjectContact& c : scene.allowed_object_contacts) {
    AllowedObjectContactMsg m{c.object, c.obstacle, std::nullopt};
    if (c.window) {
      const auto& w = *c.window;
      // The window is copied component by component. The axis goes out as the scene holds it, and
      // window_from_msg normalises it again on load.
      m.window = ContactWindowMsg{{w.point.x(), w.point.y(), w.point.z()}, {w.axis.x(), w.axis.y(), w.axis.z()},
                                  w.radius, w.angle};
    }
    p.allowed_object_contacts.push_back(std::move(m));
  }
  for (const auto& [name, applicator] : scene.applicators) p.applicators.push_back(ApplicatorMsg::from(name, applicator));
  p.brushes = scene.brushes;
  p.io = scene.io_map;
  p.parts = scene.parts;
  p.connection_plan = scene.connection_plan;
  return p;
}

namespace {

// A document naming two entries of one list alike: the scene keeps each
// of these lists by name, so the second would silently replace the first
// and the document would not say what the cell holds. (Obstacles are
// different: the scene gives a taken name a suffix of its own.)
template <class Msg>
std::optional<std::string> repeated_name(const std::vector<Msg>& list) {
  // The views point into the list's own names, which outlive the set. The second entry carrying a
  // name already seen is reported.
  std::set<std::string_view> seen;
  for (const Msg& m : list)
    if (!seen.insert(m.name).second) return m.name;
  return std::nullopt;
}

// A step list with a step of no name, at `place` (a JSON path), arms
// included: the API refuses one, and a bake would show a span named
// after nothing.
std::optional<std::string> unnamed_step(const std::vector<wire::StepMsg>& steps, const std::string& place) {
  // Each step's position is built as a JSON-style path, recursing into each select arm's steps.
  // For example, an unnamed step could be reported as "sequences[0].steps[2].select[1].steps[0]".
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string at = cat(place, "[", i, "]");
    if (steps[i].name.empty()) return at;
    for (std::size_t k = 0; k < steps[i].select.size(); ++k)
      if (auto found = unnamed_step(steps[i].select[k].steps, cat(at, ".select[", k, "].steps"))) return found;
  }
  return std::nullopt;
}

// What a hand-edited document may say that the API never writes: two
// entries of one list under one name, a signal, sequence or step without
// a name, a rotation of all zeros. Each is refused naming where it stands.
Result<void, ProjectError> check_document(const ProjectFile& p) {
  // Checks run in a fixed order: duplicate names list by list, then unnamed signals, then unnamed
  // sequences and steps, then zero quaternions. Only the first problem found is reported.
  const auto refuse = [](std::string_view kind, const std::string& name) {
    return Result<void, ProjectError>(
        std::unexpected(ProjectError::mismatch(cat("duplicate ", kind, " name `", name, "`"))));
  };
  const auto refuse_at = [](const std::string& place, std::string_view what) {
    return Result<void, ProjectError>(std::unexpected(ProjectError::mismatch(cat(place, ": ", what))));
  };
  if (auto n = repeated_name(p.motions)) return refuse("motion", *n);
  if (auto n = repeated_name(p.frames)) return refuse("frame", *n);
  if (auto n = repeated_name(p.sequences)) return refuse("sequence", *n);
  if (auto n = repeated_name(p.signals)) return refuse("signal", *n);
  if (auto n = repeated_name(p.sensors)) return refuse("sensor", *n);
  if (auto n = repeated_name(p.devices)) return refuse("device", *n);
  if (auto n = repeated_name(p.cameras)) return refuse("camera", *n);
  if (auto n = repeated_name(p.lidars)) return refuse("lidar", *n);
  if (auto n = repeated_name(p.scenarios)) return refuse("scenario", *n);
  if (auto n = repeated_name(p.io.nodes)) return refuse("I/O node", *n);
  for (std::size_t i = 0; i < p.signals.size(); ++i)
    if (p.signals[i].name.empty()) return refuse_at(cat("signals[", i, "]"), "a signal needs a name");
  for (std::size_t i = 0; i < p.sequences.size(); ++i) {
    if (p.sequences[i].name.empty()) return refuse_at(cat("sequences[", i, "]"), "a sequence needs a name");
    if (auto at = unnamed_step(p.sequences[i].steps, cat("sequences[", i, "].steps")))
      return refuse_at(*at, "a step needs a name");
  }
  // The whole document is turned into a JSON value and searched from the root path "". The path
  // returned names where the all-zero rotation stands.
  if (auto at = wire::rotationless_pose(zorvane_base::json::to_value(p), ""))
    return refuse_at(*at, "quaternion must be non-zero");
  return {};
}

}  // namespace

Result<void, ProjectError> apply_project(Scene& scene, const ProjectFile& project, RobotFit fit) {
  // 1. The connection plan, before anything changes.
  if (auto ok = project.connection_plan.validate(); !ok) return mismatch(ok.error().message());
  // Steps 1 to 4 only read. A refusal up to this point leaves the scene exactly as it was.
  if (auto ok = check_document(project); !ok) return ok;
  auto names = check_robots(scene, project, fit);
  if (!names) return fail(std::move(names.error()));

  // 5. Names, straight into place: the lists that name robots are all
  // replaced below.
  for (std::size_t i = 0; i < names->size(); ++i) scene.robots[i].name = std::move((*names)[i]);
  // 6. Obstacles.
  if (auto ok = install_obstacles(scene, project); !ok) return ok;
  // 7. Base poses and joints.
  for (std::size_t i = 0; i < project.robots.size(); ++i) {
    const RobotIndex robot(i);
    // The base pose cannot fail here. Joint positions can, although check_robots has already
    // matched their count.
    scene.set_robot_base_pose_for(robot, wire::pose_from_msg(project.robots[i].base_pose));
    if (auto ok = scene.set_joint_positions_for(robot, project.robots[i].joint_positions); !ok)
      return scene_error(ok.error().message());
  }
  // 8. Attachments.
  if (auto ok = install_attachments(scene, project); !ok) return ok;
  // 9. Motions.
  std::vector<motion::Motion> motions;
  for (const wire::MotionMsg& m : project.motions) {
    auto motion = wire::motion_from_msg(scene.robots, m);
    // The conversion's message completes the sentence "references …". Motions resolve robot names
    // against the names just installed.
    if (!motion) return mismatch(cat("motion `", m.name, "` references ", motion.error().message()));
    motions.push_back(std::move(*motion));
  }
  scene.set_motions(std::move(motions));
  // 10. Toolpaths.
  std::vector<toolpath::Toolpath> toolpaths;
  toolpaths.reserve(project.toolpaths.size());
  for (const auto& t : project.toolpaths) {
    auto path = toolpath::toolpath_from_msg(t);
    if (!path) return mismatch(cat("toolpath `", t.name, "`: ", path.error().message()));
    toolpaths.push_back(std::move(*path));
  }
  scene.set_toolpaths(std::move(toolpaths));
  // 11. Process settings: every applicator checked, then every brush, whose
  // applicator must be one of the document's own.
  std::vector<std::pair<std::string, coat::Applicator>> applicators;
  applicators.reserve(project.applicators.size());
  for (const ApplicatorMsg& a : project.applicators) {
    coat::Applicator applicator = a.applicator();
    if (auto ok = applicator.validate(); !ok) return mismatch(cat("applicator `", a.name, "`: ", ok.error().message()));
    applicators.emplace_back(a.name, std::move(applicator));
  }
  // A brush is checked against the applicators of this document, not those the scene held before.
  // An applicator named only in the old scene is unknown.
  for (const coat::Brush& b : project.brushes) {
    if (auto ok = b.validate(); !ok) return mismatch(ok.error().message());
    const bool known = std::any_of(applicators.begin(), applicators.end(),
                                   [&](const auto& entry) { return entry.first == b.applicator; });
    if (!known) return mismatch(cat("brush `", b.name, "` references unknown applicator `", b.applicator, "`"));
  }
  scene.set_process_settings(std::move(applicators), project.brushes);
  // 12, 13. Allowed link and object contacts.
  if (auto ok = install_contacts(scene, project); !ok) return ok;
  // 14. Programs and equipment.
  if (auto ok = install_equipment(scene, project); !ok) return ok;
  // 15. Vehicle mounts.
  if (auto ok = install_mounts(scene, project); !ok) return ok;
  // 16. Robot physics declarations.
  if (auto ok = install_robot_settings(scene, project); !ok) return ok;
  // 17. Scenarios, signals, frames, flashes.
  std::vector<seq::Scenario> scenarios;
  // Scenarios, signals and frames cannot fail to convert. Flashes can, and all four lists are set
  // only after the flashes convert.
  for (const auto& s : project.scenarios) scenarios.push_back(wire::scenario_from_msg(s));
  std::vector<seq::SignalDef> signals;
  for (const auto& s : project.signals) signals.push_back(seq::SignalDef{s.name, s.initial});
  std::vector<Frame> frames;
  for (const auto& f : project.frames) frames.push_back(Frame{f.name, wire::pose_from_msg(f.pose)});
  auto flashes = convert_all<seq::WeldFlash>(project.flashes, wire::flash_from_msg);
  if (!flashes) return fail(std::move(flashes.error()));
  scene.set_scenarios(std::move(scenarios));
  scene.set_signals(std::move(signals));
  scene.set_frames(std::move(frames));
  scene.set_weld_flashes(std::move(*flashes));
  // 18. The IO map, its nodes and bindings checked against the robots just
  // installed.
  if (auto ok = scene.set_io_map(project.io); !ok) return scene_error(ok.error().message());
  // 19 and 20. Part pinnings, their targets checked against the cell just
  // built, and the connection plan.
  if (auto ok = scene.set_parts(project.parts); !ok) return mismatch(cat("parts: ", ok.error().message()));
  if (auto ok = scene.set_connection_plan(project.connection_plan); !ok) return mismatch(ok.error().message());
  return {};
}

Result<Scene, ProjectError> scene_from_project(const ProjectFile& project, const UsdLoader& load_usd) {
  std::vector<zorvane_model::RobotModelPtr> models;
  models.reserve(project.robots.size());
  for (const ProjectRobotMsg& record : project.robots) {
    // Each model is rebuilt from its source. The record's declared groups and then its allowed
    // pairs are applied on top, and the first failure ends the load before any scene exists.
    auto model = model_from_source(record.source, load_usd);
    if (!model) return std::unexpected(std::move(model.error()));
    if (auto ok = apply_declared_groups(*model, record); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = apply_declared_allowed_collisions(*model, record); !ok) return std::unexpected(std::move(ok.error()));
    models.push_back(std::make_shared<const RobotModel>(std::move(*model)));
  }
  Scene scene = Scene::empty();
  // The robots enter at the identity pose. apply_project then sets their names, base poses and
  // joints from the document.
  for (auto& model : models) scene.add_robot(std::move(model), std::nullopt, zorvane_base::Pose::identity());
  if (auto ok = apply_project(scene, project); !ok) return std::unexpected(std::move(ok.error()));
  return scene;
}

}  // namespace zorvane_scene::project
