#pragma once
// The work cell as plain data: robot instances, obstacles with their
// collision objects, frames, equipment, programs and declarations, each an
// ordered list whose members are unique by name. Every editing operation
// checks everything and builds every collision object before its first
// write, so a refused edit leaves the scene as it was.
//
// Copy semantics: a copy shares the immutable parts (robot models, robot and
// obstacle collision objects, allowed-collision matrices) by reference count
// and copies everything mutable, so copying a scene of many obstacles costs a
// few list copies and reference-count increments.
//
// Frames and units: metres, radians, seconds. X_WB is a robot's base (root
// link) in the world W, X_WL a link in the world, X_LO an object in a link.
// Robots are addressed by their RobotIndex in `robots`, obstacles by their
// ObstacleIndex in `obstacles`, links by the model's LinkIndex; an index
// outside its list is a precondition violation of the caller.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/obstacle.hpp"
#include "zorvane_scene/records/coat/coat.hpp"
#include "zorvane_scene/records/connections/connection_plan.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"
#include "zorvane_scene/records/motion/named_motion.hpp"
#include "zorvane_scene/records/mounting/vehicle.hpp"
#include "zorvane_scene/records/part/part.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/effect.hpp"
#include "zorvane_scene/records/seq/optics.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"
#include "zorvane_scene/records/seq/scenario.hpp"
#include "zorvane_scene/records/seq/sensor.hpp"
#include "zorvane_scene/records/seq/vehicle_wheel.hpp"
#include "zorvane_scene/records/toolpath/toolpath.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_scene/scene_robot.hpp"

// Types that appear only in the signatures of solve_ik_world_for; their
// callers include zorvane_kin/ik.hpp.
namespace zorvane_kin {
class KinError;
namespace ik {
struct IkOptions;
struct IkResult;
class IkData;
}  // namespace ik
}  // namespace zorvane_kin

// Types that appear only in the signatures of members; their callers
// include the record's own header (records/dynamics/resolve_dynamics.hpp,
// or the error header of the record's folder).
namespace zorvane_scene::dynamics {
struct DynamicsSettings;
}  // namespace zorvane_scene::dynamics
namespace zorvane_scene::coat {
class CoatError;
}  // namespace zorvane_scene::coat
namespace zorvane_scene::part {
struct Bom;
}  // namespace zorvane_scene::part
namespace zorvane_scene::motion {
class MotionError;
}  // namespace zorvane_scene::motion
namespace zorvane_scene::toolpath {
class ToolpathError;
}  // namespace zorvane_scene::toolpath

namespace zorvane_scene {

using zorvane_base::Result;
using zorvane_model::DofIndex;
using zorvane_model::LinkIndex;

// An obstacle carried by a robot link.
struct Attachment {
  std::string obstacle;                // the carried obstacle's name
  std::vector<LinkIndex> touch_links;  // carrier links it may touch, ascending
  RobotIndex robot;                    // the carrier
  LinkIndex link;                      // the carrying link
  Pose grasp;                          // X_LO: the obstacle in the carrying link's frame
};

// A robot link that may touch an obstacle without a collision.
struct AllowedContact {
  std::string obstacle;
  RobotIndex robot;
  LinkIndex link;

  friend bool operator==(const AllowedContact&, const AllowedContact&) = default;
};

// A carried object that may meet an obstacle, anywhere or inside a window.
struct AllowedObjectContact {
  std::optional<zorvane_collide::ContactWindow> window;
  std::string object;
  std::string obstacle;
};

// The free obstacles of a query: (world pose, collider) in scene order, and
// beside it the scene index of each.
struct ObstacleList {
  std::vector<zorvane_collide::PosedObstacle> entries;
  std::vector<ObstacleIndex> indices;
};

// The carried objects of a query, and the scene obstacle index of each.
struct AttachedList {
  std::vector<zorvane_collide::AttachedCollider> entries;
  std::vector<ObstacleIndex> indices;
};

// How Scene::attach_obstacle_in_group picks the carrying link and what the
// carried obstacle may touch.
struct AttachOptions {
  std::optional<std::string> group;  // without a link: the group whose tip carries it
  std::optional<std::string> link;   // the carrying link, by name
  // Carrier links it may touch ("tool": the whole tool); absent: the
  // carrying link and everything below it.
  std::optional<std::vector<std::string>> touch_links;
};

// A force-limited gripper drive as Scene::set_gripper_drive declares it.
struct GripperDriveOptions {
  std::optional<std::vector<std::string>> joints;  // drive joints by name; absent: derived
  std::optional<double> max_force;                 // N or N·m
  std::optional<double> stiffness;
  std::optional<double> damping;
  std::optional<double> finger_mass;  // kg; 0.2 when absent
};

// How Scene::mount_robot_with_gear stands the robot on the vehicle.
struct MountOptions {
  std::optional<Pose> offset;            // X_VB; default: what the gear stands on, else identity
  std::optional<seq::GaitSpec> gait;     // legs as running gear
  std::optional<seq::WheelDrive> drive;  // wheels as running gear
};

class Scene {
 public:
  // Value type: copies share models and collision objects (see above).
  Scene(const Scene&) = default;
  Scene(Scene&&) noexcept = default;
  Scene& operator=(const Scene&) = default;
  Scene& operator=(Scene&&) noexcept = default;

  // ---- Data -----------------------------------------------------------------

  std::vector<SceneRobot> robots;
  double contact_tolerance = 0;  // m; no operation sets another value
  // Link pairs of two different robots never tested against each other,
  // each stored with the lower robot index first.
  zorvane_collide::InterRobotPairs inter_robot_allowed;
  std::vector<Obstacle> obstacles;
  // colliders[i] belongs to obstacles[i] at every moment.
  std::vector<std::shared_ptr<const zorvane_collide::ObstacleCollider>> colliders;
  std::vector<Attachment> attachments;
  std::vector<motion::Motion> motions;
  std::vector<seq::Sequence> sequences;
  std::vector<seq::SignalDef> signals;
  std::vector<seq::Sensor> sensors;
  std::vector<seq::Device> devices;
  std::vector<seq::Camera> cameras;
  std::vector<seq::Lidar> lidars;
  std::vector<seq::WeldFlash> flashes;
  std::vector<seq::Scenario> scenarios;
  std::vector<Frame> frames;
  std::vector<toolpath::Toolpath> toolpaths;
  std::vector<std::pair<std::string, std::vector<PathMark>>> toolpath_marks;
  std::vector<AllowedContact> allowed_contacts;
  std::vector<AllowedObjectContact> allowed_object_contacts;
  std::vector<std::pair<std::string, coat::Applicator>> applicators;
  std::vector<coat::Brush> brushes;
  iomap::IoMap io_map;
  std::vector<part::PartEntry> parts;
  connections::ConnectionPlan connection_plan;
  std::vector<std::pair<std::string, bool>> forced_inputs;  // (signal, level) held by the applied scenario
  std::vector<std::string> warnings;                        // oldest first

  // ---- Construction ---------------------------------------------------------

  // The same as empty().
  Scene() = default;
  static Scene empty();
  // An empty scene holding one robot of the model, named by the naming rule.
  static Scene with_base(zorvane_model::RobotModelPtr model, const Pose& X_WB);

  // Adds a robot instance at its neutral joints with its collision object,
  // self-collision exclusions and the model's declared cameras; returns the
  // name it received. Never fails: shape and camera problems go to
  // `warnings`.
  std::string add_robot(zorvane_model::RobotModelPtr model, std::optional<std::string> name, const Pose& X_WB);

  // A name no obstacle has: the base ("obstacle" when empty), else the base
  // with "_2", "_3", ...
  std::string unique_name(std::string_view base) const;

  // ---- Obstacles and frames -------------------------------------------------

  Result<std::string, SceneError> add_obstacle(std::string_view name, zorvane_model::Geometry geometry, const Pose& X_WO);
  // All-or-nothing: the collision objects are built in parallel first; the
  // first failure in input order is returned and nothing is added.
  Result<std::vector<std::string>, SceneError> add_obstacles(std::vector<ObstacleSpec> specs);
  std::string add_obstacle_with_collider(std::string_view name, zorvane_model::Geometry geometry, const Pose& X_WO,
                                         zorvane_collide::ObstacleCollider collider);
  // Removes the obstacle, its collision object, its attachment, and the part
  // entries whose target no longer exists.
  Result<void, SceneError> remove_obstacle(std::string_view name);
  // A carried obstacle keeps riding: its grasp is recomputed for the pose.
  Result<void, SceneError> set_obstacle_pose(std::string_view name, const Pose& X_WO);
  Result<void, SceneError> set_obstacle_geometry(std::string_view name, zorvane_model::Geometry geometry);
  Result<void, SceneError> set_obstacle_walkable(std::string_view name, bool walkable);
  Result<void, SceneError> set_obstacle_legend(std::string_view name, std::optional<Legend> legend);
  Result<void, SceneError> set_obstacle_visual_asset(std::string_view name,
                                                     std::optional<zorvane_model::VisualAsset> asset);
  // The first obstacle of that name.
  std::optional<ObstacleIndex> obstacle_index(std::string_view name) const;

  // Adds a frame, or replaces the pose of the frame of that name in place.
  void add_frame(std::string_view name, const Pose& X_WF);
  void set_frames(std::vector<Frame> frames);
  Result<void, SceneError> remove_frame(std::string_view name);

  // ---- Robot instances ------------------------------------------------------

  std::optional<RobotIndex> robot_index(std::string_view name) const;
  // The robot at an index the caller resolved; an index outside the list is
  // an internal fault (InternalError), never undefined behaviour.
  const SceneRobot& robot_at(RobotIndex robot) const;
  SceneRobot& robot_at(RobotIndex robot);
  // Renames the robot (made unique among the other robots; empty means
  // "robot") and rewrites every reference to the old name; returns the name.
  std::string rename_robot(RobotIndex robot, std::string_view name);
  // Stores the positions as given when their count matches, then re-places
  // what the robot carries.
  Result<void, SceneError> set_joint_positions_for(RobotIndex robot, std::vector<double> positions);
  void set_robot_base_pose_for(RobotIndex robot, const Pose& X_WB);
  // Merges the given figures into the link's contact material (friction 0.5
  // and restitution 0 when it had none). An unknown link is refused first,
  // then a figure the obstacle rule refuses: friction zero or more,
  // restitution from 0 to 1, both finite (BadDynamics with the check's text).
  Result<void, SceneError> set_link_material(RobotIndex robot, std::string_view link, std::optional<double> friction,
                                             std::optional<double> restitution);
  // The DOFs named by a ramp's (joint, target) pairs, in order; pairs naming
  // no actuated joint are skipped.
  static std::vector<DofIndex> driver_joints(const SceneRobot& robot,
                                                std::span<const std::pair<std::string, double>> targets);

  // ---- Bulk replacement (the project loader) --------------------------------

  void set_attachments(std::vector<Attachment> attachments);
  void set_sensors(std::vector<seq::Sensor> sensors);
  void set_devices(std::vector<seq::Device> devices);
  void set_cameras(std::vector<seq::Camera> cameras);
  void set_lidars(std::vector<seq::Lidar> lidars);
  void set_signals(std::vector<seq::SignalDef> signals);
  void set_sequences(std::vector<seq::Sequence> sequences);
  void set_scenarios(std::vector<seq::Scenario> scenarios);
  void set_process_settings(std::vector<std::pair<std::string, coat::Applicator>> applicators,
                            std::vector<coat::Brush> brushes);
  Result<void, SceneError> set_parts(std::vector<part::PartEntry> parts);
  // Fails with the validation's error and keeps the old plan.
  Result<void, connections::ConnectionError> set_connection_plan(connections::ConnectionPlan plan);
  // Drops every part entry whose target no longer exists.
  void prune_parts();
  // Re-targets part entries and connection ports when a robot or camera is
  // renamed.
  void rename_part_target(part::PartTargetKind kind, std::string_view from, std::string_view to);
  // The bill of materials, derived afresh: robots with their tool stacks
  // and controllers, devices, sensors, cameras, lidars, I/O nodes, pinned
  // obstacles and groups, then rows naming one product merged
  // (part_targets.cpp).
  part::Bom bom() const;

  // ---- Equipment used by robot construction ---------------------------------

  // Validates the mount and optics, then replaces the camera of that name in
  // place or appends it.
  Result<void, SceneError> upsert_camera(seq::Camera camera);

  // ---- Collision and validity queries ---------------------------------------

  // World pose of every link of the robot at its current joints.
  std::vector<Pose> link_poses_for(RobotIndex robot) const;
  // The world pose of one link of the robot, through that link's chain
  // only; allocates nothing.
  Pose link_pose_for(RobotIndex robot, zorvane_model::LinkIndex link) const;
  // The link and every link below it, the link first.
  std::vector<LinkIndex> link_subtree(RobotIndex robot, LinkIndex link) const;
  // Obstacles carried by the robot (by the given links only, when given).
  std::vector<ObstacleIndex> carried_by(RobotIndex robot, std::optional<std::span<const LinkIndex>> links) const;
  ObstacleList obstacle_query() const;
  AttachedList attached_query() const;
  zorvane_collide::ContactAllowance contact_allowance(std::span<const ObstacleIndex> free_indices,
                                                      std::span<const ObstacleIndex> carried_indices) const;
  void object_allowance_into(zorvane_collide::ContactAllowance& allowance,
                             std::span<const ObstacleIndex> carried_indices,
                             std::span<const ObstacleIndex> free_indices) const;
  // Obstacle(k) → Obstacle(free[k]); Attached(k) → Obstacle(carried[k]).
  static std::vector<zorvane_collide::CollisionPair> remap_obstacle_ids(
      std::vector<zorvane_collide::CollisionPair> pairs, std::span<const ObstacleIndex> free_indices,
      std::span<const ObstacleIndex> carried_indices);

  // The queries below build their collision worlds for the one call;
  // callers that ask many times keep a SceneQuery (scene_query.hpp), whose
  // warm queries give the same answers without allocating.
  // Every colliding pair of the scene with the robot at q (the others at
  // their current joints).
  Result<std::vector<zorvane_collide::CollisionPair>, SceneError> collisions_at_impl(RobotIndex robot,
                                                                                     std::span<const double> q,
                                                                                     bool allow_contacts) const;
  std::vector<zorvane_collide::CollisionPair> check_collisions() const;
  std::vector<zorvane_collide::CollisionPair> check_self_collisions_for(RobotIndex robot) const;
  std::vector<zorvane_collide::CollisionPair> check_cross_robot_collisions() const;
  std::optional<double> min_obstacle_distance() const;
  // Limits hold and no pair touches the robot or what it carries. A joint
  // value or a pose that is not finite makes the state invalid.
  bool is_state_valid_for(RobotIndex robot, std::span<const double> q) const;
  bool is_state_valid_for_group(RobotIndex robot, const std::optional<zorvane_model::Group>& group,
                                std::span<const double> q) const;
  // Limits hold and the whole scene has no colliding pair, nothing excused.
  bool is_state_valid_strict_for(RobotIndex robot, std::span<const double> q) const;

  Result<void, SceneError> allow_link_obstacle_contact(RobotIndex robot, LinkIndex link, std::string_view obstacle);
  bool disallow_link_obstacle_contact(RobotIndex robot, LinkIndex link, std::string_view obstacle);
  Result<void, SceneError> allow_object_obstacle_contact(std::string_view object, std::string_view obstacle,
                                                         std::optional<zorvane_collide::ContactWindow> window);
  bool disallow_object_obstacle_contact(std::string_view object, std::string_view obstacle);

  // ---- Attachments ----------------------------------------------------------

  Result<void, SceneError> attach_obstacle_in_group(RobotIndex robot, std::string_view obstacle,
                                                    const AttachOptions& options);
  // The link that carries what the robot attaches with these options, and
  // the links it may touch (ascending), as attach_obstacle_in_group picks
  // them; reads no pose.
  Result<std::pair<LinkIndex, std::vector<LinkIndex>>, SceneError> attach_links(RobotIndex robot,
                                                                               const AttachOptions& options) const;
  Result<void, SceneError> detach_obstacle(std::string_view obstacle);
  const Attachment* attachment(std::string_view obstacle) const;
  // Re-places every carried obstacle at its carrying link's pose composed
  // with its grasp.
  void sync_attached_poses();

  // ---- Planning groups ------------------------------------------------------

  // Groups are positions in the robot model's group list. Which group a
  // name or a link hint means follows the model's rule
  // (zorvane_model/group_choice.hpp), worded as UnknownGroup and
  // AmbiguousGroup.
  Result<std::optional<std::size_t>, SceneError> resolve_group(RobotIndex robot, std::optional<std::string_view> name,
                                                               std::optional<LinkIndex> link_hint) const;
  std::vector<DofIndex> group_joints(RobotIndex robot, std::optional<std::size_t> group) const;
  std::optional<std::vector<bool>> group_joint_mask(RobotIndex robot, std::optional<std::size_t> group) const;
  LinkIndex group_tip(RobotIndex robot, std::optional<std::size_t> group) const;
  LinkIndex group_tool_mount(RobotIndex robot, std::optional<std::size_t> group) const;
  std::string group_label(RobotIndex robot, std::optional<std::size_t> group) const;

  // ---- World-frame inverse kinematics ---------------------------------------

  Result<zorvane_kin::ik::IkResult, zorvane_kin::KinError> solve_ik_world_for(
      RobotIndex robot, LinkIndex link, const Pose& X_WT, std::span<const double> seed,
      const zorvane_kin::ik::IkOptions& options) const;
  // The same, reusing solver data built for the robot's model (the
  // Cartesian steps of a named motion solve many targets in a row).
  Result<zorvane_kin::ik::IkResult, zorvane_kin::KinError> solve_ik_world_for(
      RobotIndex robot, LinkIndex link, const Pose& X_WT, std::span<const double> seed,
      const zorvane_kin::ik::IkOptions& options, zorvane_kin::ik::IkData& data) const;

  // ---- Named motions --------------------------------------------------------

  const motion::Motion* motion(std::string_view name) const;
  std::vector<DofIndex> motion_joints(const motion::Motion& motion) const;
  Result<void, motion::MotionError> add_segment_in_group(RobotIndex robot, std::optional<std::string_view> group,
                                                         std::string_view name, motion::Segment segment);
  Result<void, motion::MotionError> remove_segment(std::string_view name, std::size_t index);
  Result<void, motion::MotionError> clear_motion(std::string_view name);
  Result<void, motion::MotionError> remove_motion(std::string_view name);
  void set_motions(std::vector<motion::Motion> motions);

  // ---- Physics declarations (scene_physics.cpp) -------------------------------

  // With `dynamic`, resolves the settings strictly against the robot's model
  // and stores them with `floating`, replacing earlier dynamics; without,
  // removes them. A resolution error comes back as BadDynamics carrying its
  // text, and the robot keeps what it had; an index past the robot list is
  // BadDynamics "no robot at index {}".
  Result<void, SceneError> set_robot_dynamics_with(RobotIndex robot, bool dynamic,
                                                   const dynamics::DynamicsSettings& settings,
                                                   std::optional<bool> floating);
  // States (or, with none, clears) the obstacle's body properties. Numbers
  // are checked first: a stated mass positive, friction, restitution and
  // dampings zero or more, restitution at most 1, all finite (BadDynamics
  // with the check's text).
  Result<void, SceneError> set_obstacle_physics(std::string_view name,
                                                std::optional<zorvane_physics::BodyProps> props);
  // The body properties stated for the first obstacle called `name`, a
  // dynamic body's unset mass completed from the `mass_kg` of the first
  // part pinning of that name when it is an obstacle pinning; none for an
  // unknown name or an obstacle that states none.
  std::optional<zorvane_physics::BodyProps> resolved_body_props(std::string_view name) const;

  // ---- Equipment, programs, scenarios, process declarations, parts and mounting

  // Gripper drives and grasping. Drive joints are model joint indices: the
  // named ones in the caller's order, else every actuated joint below the
  // tool mount, in model joint order.
  Result<std::vector<zorvane_model::JointIndex>, SceneError> tool_drive_joints(
      RobotIndex robot, std::optional<std::span<const std::string>> names) const;
  // Declares a force-limited drive on the drive joints, replacing an earlier
  // one.
  Result<void, SceneError> set_gripper_drive(RobotIndex robot, GripperDriveOptions options);

  // Equipment contact queries; pairs are (link or carried obstacle name,
  // obstacle name).
  // (obstacle, conveyor device index): each enabled obstacle whose box meets
  // a belt box grown by `margin` (m), on the first such conveyor.
  std::vector<std::pair<ObstacleIndex, std::size_t>> belt_obstacles(double margin) const;
  std::vector<std::pair<std::string, std::string>> robot_contacts_among(RobotIndex robot,
                                                                        std::span<const std::string> names) const;
  std::vector<std::pair<std::string, std::string>> rider_obstacle_contacts(RobotIndex robot,
                                                                           std::span<const std::string> left_out) const;
  // The world box of each enabled obstacle, none for a disabled one, in
  // obstacle order.
  std::vector<std::optional<zorvane_collide::Aabb>> unit_overlaps() const;
  // Whether the lift's car zone, raised to one of its stops, holds the
  // world point.
  static bool lift_covers(const seq::DeviceKind::Lift& lift, const Eigen::Vector3d& point);

  // Equipment and programs by name: upserts replace in place or append.
  Result<void, SceneError> upsert_lidar(seq::Lidar lidar);
  Result<void, SceneError> upsert_sensor(seq::Sensor sensor);
  void upsert_device(seq::Device device);
  // What the wheel check reads of the obstacle of that name; none when no
  // obstacle has it.
  std::optional<wheels::WheelVisual> wheel_visual(std::string_view name) const;
  // Declares a wheel of a vehicle after its check: a wheel on the same
  // visual is replaced where it stands, else the wheel is appended.
  Result<void, SceneError> set_vehicle_wheel(std::string_view vehicle, wheels::VehicleWheel wheel);
  // Stands a vehicle at one of its stations as if the cell had been authored
  // so: its body visuals, what rests on its tray and its mounted robots
  // (holding what they hold) move with it, and the station becomes its
  // start. Every name is checked before anything moves.
  Result<void, SceneError> place_vehicle(std::string_view vehicle, std::string_view station);
  void upsert_sequence(seq::Sequence sequence);
  // Declares the signal, or sets the initial level of the declared one.
  void define_signal(std::string_view name, bool initial);
  // Refuses the reserved name "baseline".
  Result<void, SceneError> upsert_scenario(seq::Scenario scenario);
  // Lidars and cameras a sensor uses stay; removing equipment drops the part
  // entries left without a target.
  Result<void, SceneError> remove_lidar(std::string_view name);
  Result<void, SceneError> remove_camera(std::string_view name);
  Result<void, SceneError> remove_sensor(std::string_view name);
  Result<void, SceneError> remove_device(std::string_view name);
  Result<void, SceneError> remove_scenario(std::string_view name);
  Result<void, SceneError> remove_sequence(std::string_view name);
  Result<void, SceneError> remove_signal(std::string_view name);
  const seq::Sequence* sequence(std::string_view name) const;

  // The signals an open fault may cut: those with an input wire in the
  // derived IO picture, sorted. The derivation lies above the scene core,
  // so a caller hands it in (iomap::input_wires); asked only when a
  // scenario opens a signal.
  using InputWires = Result<std::vector<std::string>, std::string> (*)(const Scene&);

  // Writes the scenario's starting state and leaves its faults in
  // `forced_inputs`; "baseline" changes nothing. All or nothing. Without
  // `input_wires`, opening a signal is refused as not supported.
  Result<void, SceneError> apply_scenario(std::string_view name, InputWires input_wires = nullptr);

  // Process declarations. A toolpath's marks never survive its redefinition.
  void add_toolpath(toolpath::Toolpath path);
  bool remove_toolpath(std::string_view name);
  const toolpath::Toolpath* toolpath(std::string_view name) const;
  void set_toolpaths(std::vector<toolpath::Toolpath> list);
  // An empty list clears the toolpath's marks.
  Result<void, toolpath::ToolpathError> set_toolpath_marks(std::string_view name, std::vector<PathMark> marks);
  Result<void, coat::CoatError> define_applicator(std::string_view name, coat::Applicator applicator);
  bool remove_applicator(std::string_view name);
  // The brush's applicator must be defined.
  Result<void, coat::CoatError> define_brush(coat::Brush brush);
  // Drops every brush of that name; whether one went.
  bool remove_brush(std::string_view name);
  // Effects resolve the robot, then the signal (declared or a sensor).
  Result<void, SceneError> add_weld_flash(std::string_view name, std::string_view signal, std::string_view robot);
  Result<void, SceneError> add_cut_trace(std::string_view name, std::string_view signal, std::string_view robot,
                                         std::optional<std::string> spin_link);
  // Length and base radius in metres.
  Result<void, SceneError> add_spray_cone(std::string_view name, std::string_view signal, std::string_view robot,
                                          double length, double radius);
  Result<void, SceneError> add_spin(std::string_view name, std::string_view signal, std::string_view robot,
                                    std::string_view link);
  void set_weld_flashes(std::vector<seq::WeldFlash> list);

  // Parts: the kind a name denotes (given, or the only one it has).
  Result<part::PartTargetKind, SceneError> part_target_kind(std::string_view name,
                                                            std::optional<part::PartTargetKind> kind) const;
  // Files the part under (name, kind), replacing an entry of that key.
  Result<part::PartTargetKind, SceneError> set_part(std::string_view name, std::optional<part::PartTargetKind> kind,
                                                    part::Part entry);

  // Mounts the robot on a vehicle at its start station, with its legs
  // (gait), its wheels, or both as the running gear (see MountOptions). All
  // or nothing.
  Result<void, SceneError> mount_robot_with_gear(RobotIndex robot, std::string_view vehicle, MountOptions options);
  // Sets the presentation spin of a vehicle-mounted robot: each (joint,
  // rad/s) must name a continuous actuated joint that is not one of the
  // mount's wheels, at a finite, non-zero rate. All or nothing; an empty
  // list stops every spin.
  Result<void, SceneError> set_mount_spin(RobotIndex robot, std::vector<std::pair<std::string, double>> spin);
  // Keeps a carrier frame snapshot on a rigid vehicle mount.
  Result<void, SceneError> set_mount_reference(RobotIndex robot, mounting::vehicle::VehicleMountReference reference);

  // ---- IO map (io_edit.cpp) --------------------------------------------------
  // Each edit is all or nothing: what it checks is checked before anything
  // changes. Names compare byte for byte.

  // The first failing check of a node that is to live among `nodes` (itself
  // included): an empty name, a controller's robot that `robots` lacks, an
  // uplink to itself or to a name `nodes` lacks, a repeated channel id.
  static Result<void, SceneError> check_io_node(std::span<const SceneRobot> robots,
                                                std::span<const iomap::IoNode> nodes, const iomap::IoNode& node);
  // Every node, then every binding of the map is checked; then the map
  // replaces the scene's and the part entries left without a target go.
  Result<void, SceneError> set_io_map(iomap::IoMap map);
  // Checked at the end of a trial list without the nodes of its name; then
  // replaces the first node of its name in place, or is appended.
  Result<void, SceneError> upsert_io_node(iomap::IoNode node);
  // Every node of that name, the bindings on it and the part entries left
  // without a target go; uplinks naming it stay.
  Result<void, SceneError> remove_io_node(std::string_view name);
  // Replaces the first binding of the same point and node in place, or is
  // appended.
  Result<void, SceneError> bind_io(iomap::IoBinding binding);
  // Drops every binding of the point (on that node only, when given); how
  // many went ("no binding for `{}`" when none).
  Result<std::size_t, SceneError> unbind_io(const iomap::IoPointId& point, const std::optional<std::string>& node);
  // Replaces the declaration of its name in place, or appends it.
  void declare_io(iomap::IoDecl decl);
  // Drops every declaration of that name ("no I/O declaration for `{}`"
  // when none).
  Result<void, SceneError> undeclare_io(std::string_view name);
};

}  // namespace zorvane_scene
