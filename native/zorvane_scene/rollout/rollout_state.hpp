#pragma once
// The rollout's state: every value a tick changes, in named parts (clock,
// programs, robots, equipment, physics, recording, poses), each written by
// the stages its comment names. Plain values: a RolloutState copies whole,
// so a live rollout can be forked and many states can step over one model.
//
// Units: seconds, metres, radians. Joint indices are DOFs (positions among
// the model's actuated joints).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <deque>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/gait/planted_legs.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"
#include "zorvane_scene/gear/wheel_drive.hpp"
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/rollout/joint_rows.hpp"
#include "zorvane_scene/rollout/physics_runtime.hpp"
#include "zorvane_scene/rollout/policy_driver.hpp"
#include "zorvane_scene/rollout/rollout_model.hpp"
#include "zorvane_scene/scene_poses.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_collide {
class ObstacleCollider;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// ---- Programs ---------------------------------------------------------------

// A program's run-time record; its sequence and flat steps are the model's
// (RolloutModel::programs, same index).
struct Program {
  std::size_t step_count = 0;      // the model's flat steps
  std::vector<double> done_times;  // ends of what the current step started (Done waits on them)
  std::vector<bool> scan_image;    // per lane, its level at the close of the previous scan
  std::uint64_t image_writes = 0;  // ProgramsState::lane_writes when scan_image was taken
  std::size_t cursor = 0;          // current flat step; step_count once finished
  double entered_at = 0;           // clock when the current step was entered
  std::size_t span_index = 0;      // the current step's StepSpan among the rollout's step spans

  bool finished() const { return cursor >= step_count; }
};

// ---- Robots -----------------------------------------------------------------

// A timed joint trajectory played from `t0`.
struct TrajectoryMove {
  zorvane_traj::JointTrajectory trajectory;
  double t0 = 0;
};
// A smoothstep blend between two full joint vectors.
struct RampMove {
  std::vector<double> from;
  std::vector<double> to;
  double start = 0;
  double duration = 0;
};
// An outside drive: per-joint targets approached at per-joint rates (+inf
// for joints without a limit).
struct DriveMove {
  std::vector<double> target;
  std::vector<double> rate;
};
using MoveKind = std::variant<TrajectoryMove, RampMove, DriveMove>;

// A move in progress on a robot: the joints it claims and the label that
// names it in claim messages.
struct ActiveMove {
  std::vector<DofIndex> joints;
  std::string label;
  MoveKind kind;

  // When a timed move frees its joints: t0 plus the last knot time (t0
  // without knots), start plus duration; none for a drive.
  std::optional<double> end_time() const;
  // Makes the move hold the listed joints at values[j] (full-length).
  void pin_joints(std::span<const DofIndex> joints, std::span<const double> values);
};

// An arm latched onto a part it tracks (conveyor tracking): the arm's
// commanded motion rides on the part's motion since the latch. The latched
// joints are left unwritten by moves while the latch stands; tracking is
// their only writer.
struct TrackLatch {
  std::optional<std::size_t> group;  // the tracking arm among the robot's groups
  ObstacleIndex object;              // the tracked obstacle
  std::vector<DofIndex> joints;      // the arm's joints, which follow the part
  LinkIndex link;                    // the servoed link
  Pose latch_pose;                   // X_WO of the part when latched
  Pose displacement;                 // X_WO(t) · X_WO(latch)⁻¹; identity when taken
  std::size_t program = 0;           // the program whose step took the latch
  bool fixed = false;                // grasped by the arm: the displacement is frozen
};

// The wheel drive of a robot that is its vehicle's running gear.
struct WheelDriveRuntime {
  std::vector<DofIndex> joints;  // the wheel joints (steering joints after their wheel)
  bool active = false;
  // Resolved at the initial joints when the model is built, and shared by
  // every state over the model (RolloutModel::wheel_drives).
  std::shared_ptr<const gear::ResolvedWheelDrive> drive;
  std::vector<std::pair<double, double>> walk_windows;  // [start, end) in which the wheels do not roll
  // A wheel-legged machine's: per wheel of the drive, the gait leg it
  // hangs from (empty for a wheeled robot without legs).
  std::vector<std::size_t> legs;
  // Per-span scratch of the rolling, sized on first use: the link poses,
  // and per wheel whether a leg in swing leaves it out.
  std::optional<zorvane_kin::FkData> fk;
  std::vector<std::uint8_t> left_out;
};

// A planned or running crouch of a parked walker.
struct CrouchState {
  struct Idle {};
  struct Crouching {
    double start = 0;
    double end = 0;
    double depth = 0;  // m
    double lean = 0;   // rad
    // The feet it keeps planted, one world pose per leg; none while it
    // waits for the walker's settling steps (then the settled feet at
    // `start`, filled in when it begins).
    std::optional<std::vector<Pose>> feet;
  };
  std::variant<Idle, Crouching> value = Idle{};
  bool idle() const { return std::holds_alternative<Idle>(value); }
};

// The locomotion state of a robot mounted on a vehicle. Locomotion (gait
// plans, walk windows, body profiles, footfalls) fills the lists as its
// bakes run; at construction everything is at rest.
struct MountRuntime {
  std::string vehicle;
  // That vehicle among the devices, found when the model is built; none
  // when no vehicle has that name.
  std::optional<DeviceIndex> device;
  // Legged running gear, resolved when the model is built and shared by
  // every state over the model (RolloutModel::gaits).
  std::shared_ptr<const gait::ResolvedGait> gait;
  std::optional<WheelDriveRuntime> wheels;  // wheeled running gear
  CrouchState crouch;
  double crouch_depth = 0;  // m
  double crouch_lean = 0;   // rad
  // Objects riding on the gait's body link, in the order they were last
  // named: the obstacle, X_BO and its object track (among the recording's
  // objects, which only grow).
  struct BodyRider {
    ObstacleIndex obstacle;
    Pose X_BO;
    std::size_t track = 0;
  };
  std::vector<BodyRider> carried;
  std::vector<gait::Footfall> footfalls;
  std::vector<WalkWindow> walk_windows;
  std::vector<gait::BodyRise> pitch;
  std::vector<gait::BodyRise> height;
  std::vector<gait::LocomotionSpan> locomotion;

  // ---- Gait runtime (walking, crouching) ----
  // A walker's state beyond its resolved gait. walk_windows is the history
  // of the plans' bob-and-sway records, height and pitch the body keyframes
  // (crouches append to them too). The vehicle carries the walker's base
  // pose; each gait or crouch tick replaces it by the body pose (pitched,
  // raised, bobbing and swaying) and keeps the offsets it applied, so that
  // every body computation starts again from the unloaded base and nothing
  // accumulates.
  std::optional<gait::GaitPlan> plan;  // none before the first walk
  std::vector<gait::ArmSwing> arm_swings;
  Pose offset;                         // X_VR, the mount offset
  Pose applied_pitch;                  // Ry(−p), no translation
  Pose applied_sway;                   // (0, sway, bob) in the body frame, no rotation
  double applied_height = 0;           // m, along world z
  // Per-tick scratch of the gait and crouch ticks, sized on first use.
  std::optional<PlantedLegsData> legs_data;
  std::vector<Pose> foot_targets;
  std::vector<DofIndex> owned;
  // A wheel-legged machine's legs that roll: per leg, when it began rolling
  // (NaN while it walks), and per DOF the posture it left walking in.
  std::vector<double> roll_since;
  std::vector<double> roll_from;
  // Where a walker's joints stand once its walk is over: the rest posture
  // (arms at their swings' centres), or, when its last footholds are not
  // level (a walk ending on a stair), the legs solved onto them. Made with
  // each plan.
  std::vector<double> standing;

  // The base pose with the applied offsets taken off: base ∘ (pitch ∘
  // sway)⁻¹, lowered by the applied height.
  Pose unloaded(const Pose& X_WB) const;
  // The inverse: an unloaded base with the applied offsets put back.
  Pose loaded(const Pose& X_WU) const;
  // The standing body over the base at t: the runtime's own height and
  // pitch keyframes, no bob or sway.
  Pose parked_body_at(const Pose& X_WB, double t) const;
  // The same over other keyframe lists (a crouch tests its new ones).
  Pose parked_body_at(const Pose& X_WB, double t, std::span<const gait::BodyRise> height_list,
                      std::span<const gait::BodyRise> pitch_list) const;
  // The walking body over the base at t: the plan's keyframes, with bob
  // and sway inside the walking window. Needs a plan.
  Pose settling_body_at(const Pose& X_WB, double t) const;
  // The body a tick places at t over the base: walking while the plan
  // runs, else parked. Records the offsets it applies, so that placing the
  // body twice at one time gives the same pose.
  Pose place_body(const Pose& X_WB, double t);
};

// A walker's gait state is the gait part of its mount runtime.
using GaitRuntime = MountRuntime;

struct RobotRuntime {
  std::optional<MountRuntime> mount;

  // Joint vectors, one value per DOF. Where the joints stand is kept in
  // the poses part only (joints_of, write_joints).
  std::vector<double> commanded;     // what the active moves command
  std::vector<double> servo_target;  // a dynamic robot's servo targets
  std::vector<double> previous;      // positions at the previous tick
  std::vector<double> previous_command;  // the command at the end of the last tracking pass
  std::vector<std::optional<double>> torques;  // raw torque commands
  std::vector<bool> gravity_comp;
  std::vector<bool> mount_driven;  // joints the robot's own locomotion drives (set with physics)

  std::vector<ActiveMove> active;
  std::vector<TrackLatch> latches;

  // The baked path: strictly increasing times, never empty (seeded at 0).
  // A waypoint a move states (a planned trajectory's knot, a ramp's ends)
  // carries the move's velocity there; one recorded from a tick carries
  // only where the joints stood, its velocity row NaN, and the bake joins
  // such ticks by the rates between them (join_ticks).
  std::vector<double> times;
  JointRows path_positions;   // per waypoint, one value per DOF
  JointRows path_velocities;  // per waypoint; NaN for a tick
  std::vector<StepSpan> moves;         // one per timed action
  std::vector<PlannedMove> planned;    // in firing order
  std::optional<std::vector<TrackSpan>> base;  // a riding robot's base spans

  // Sampled every tick by the world advance instead of the moves being
  // written in closed form.
  bool driven = false;
  bool dynamic = false;  // an articulated body of the physics engine

  // Busy: a move or a latch on it; a new move then overlaps.
  bool busy() const { return !active.empty() || !latches.empty(); }
  // Appends (t, q, v), a waypoint a move states, unless t is not after the
  // last waypoint by more than 1e-9 s; a tick recorded at that time then
  // takes the move's velocity (the move starts from there as it says).
  void append_waypoint(std::span<const double> q, std::span<const double> v, double t);
  // The same with every velocity 0: a move stating that the joints rest
  // there (a ramp's ends).
  void append_rest(std::span<const double> q, double t);
  // Appends where the joints stood at the tick t (its velocity comes from
  // its neighbours when the track is baked), unless t is not after the
  // last waypoint by more than 1e-9 s.
  void append_tick(std::span<const double> q, double t);
  // Removes the waypoints later than t + 1e-9 (all of them may go).
  void truncate_after(double t);
  // The leg joints of the gait, leg by leg, then the wheel drive's joints;
  // a joint listed by both is listed twice.
  std::vector<DofIndex> mount_driven_joints() const;
  // Re-writes the future waypoints from the robot's one active move (only
  // when it has exactly one and is not driven).
  void rebake_active_tail(double t);
};

// The walk a robot's gait is playing, if any: a parked walker has none, so
// its legs are free for moves.
const gait::GaitPlan* gait_plan_of(const RobotRuntime& rt);
// The joints the robot's gait drives at t, into `out` (cleared first; empty
// without a gait plan). Allocates nothing once `out` has the capacity.
void gait_owned_at(const RobotRuntime& rt, double t, std::vector<DofIndex>& out);

// ---- Devices and sensors ----------------------------------------------------

namespace device_runtime {
// What a device changes while a bake runs; its record (the model's
// devices[record]) holds the rest: zones, axes, speeds, stops, pools,
// paths, cars and names.
struct Conveyor {
  std::size_t lane = 0;
  bool running = false;
  bool indexing = false;      // an indexed advance is pending
  double remaining = 0;       // m left of it
  std::optional<Eigen::Vector3d> applied;  // velocity applied this tick
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // belt, world; set_speed changes it
};
// A stop's lane is the axis's lane + 1 + the stop's place among the
// record's stops.
struct LinearAxis {
  std::size_t lane = 0;
  double position = 0;
  double target = 0;
};
struct Source {
  std::size_t lane = 0;
  std::vector<bool> parked;  // per pool member
  double interval = 0;       // s; set_speed changes it
  double countdown = 0;
  bool running = false;
};
struct Sink {
  std::size_t lane = 0;
  std::optional<std::size_t> source;  // device index of the source it returns carriers to
};
struct Vehicle {
  std::size_t lane = 0;
  std::optional<std::size_t> station;  // the waypoint it stands at
  std::size_t target = 0;              // the waypoint it was last sent to
  std::deque<Leg> legs;                // the dispatched route, consumed tick by tick
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double heading = 0;  // yaw, rad
  bool moving = false;  // a route in progress (legs left to drive)
};
struct Lift {
  std::size_t lane = 0;
  std::vector<DeviceIndex> cargo;     // the vehicles boarded for the ride in progress
  std::vector<ObstacleIndex> riders;  // the loose obstacles boarded for it
  double position = 0;
  double target = 0;
};
}  // namespace device_runtime

struct DeviceRuntime {
  using Conveyor = device_runtime::Conveyor;
  using LinearAxis = device_runtime::LinearAxis;
  using Source = device_runtime::Source;
  using Sink = device_runtime::Sink;
  using Vehicle = device_runtime::Vehicle;
  using Lift = device_runtime::Lift;
  using Variant = std::variant<Conveyor, LinearAxis, Source, Sink, Vehicle, Lift>;
  DeviceIndex record;  // the device's record among the model's devices
  Variant value;

  std::size_t lane() const;
  // Whether a DeviceDone on it holds: a conveyor out of an indexed advance,
  // an axis or lift at its target, a vehicle without a route; never for a
  // source or a sink.
  bool arrived() const;
};

// One sensor's run-time record; the sensor update reads the model's record
// (sensors[sensor]) for its volume.
struct SensorRuntime {
  std::size_t sensor = 0;                  // index of the scene sensor
  std::optional<std::size_t> vehicle;      // device index of the vehicle it rides on
  // Groups watch entries resolved: the robot and the links of the group's
  // subtree; unknown robots or groups dropped.
  std::vector<std::pair<RobotIndex, std::vector<LinkIndex>>> watched_links;
  // An Objects or a Robots watch list resolved: per obstacle, per robot,
  // whether the list names it (empty for the other watches).
  std::vector<std::uint8_t> watched_obstacles;
  std::vector<std::uint8_t> watched_robots;
  std::vector<ObstacleIndex> ignored;  // a field sensor on a vehicle ignores its body
  bool occlusion = false;
  std::size_t lane = 0;

  // The detection volume in the sensor frame and where that frame hangs:
  // fixed at `local` in the world, on a vehicle or on a robot link. Built
  // with the rollout's first state (build_sensor_volumes).
  std::shared_ptr<const zorvane_collide::ObstacleCollider> volume;
  Pose local;
  std::optional<std::size_t> frame_vehicle;                    // device index
  std::optional<std::pair<RobotIndex, LinkIndex>> frame_link;  // robot and link
};


// A policy a step started, stepped by the scan loop at its rate.
struct PolicyRun {
  std::size_t program = 0;  // whose step started it
  std::size_t step = 0;     // that step's flat index
  RobotIndex robot;
  std::size_t policy = 0;  // among the registered policies
  std::uint64_t period = 1;     // ticks between decisions, at least 1
  std::uint64_t next_tick = 0;  // the tick at which the next decision is due
  double end = 0;               // s: the run ends by itself
  double start = 0;             // s
  std::uint64_t acts = 0;       // decisions applied so far
  std::size_t done_slot = 0;    // its entry in the program's done_times
  std::optional<std::string> group;  // the arm it drives, as its span shows it
  std::string name;
  ControlSlot control;  // none: actions are full joint vectors
};

// ---- The rollout's state, in named parts ----------------------------------------
// Every value a tick changes lives in one of these parts; each says which
// stages write it (the others only read it). The parts are plain values: a
// RolloutState copies whole, so a state can be forked and several states
// can be kept for one cell.

// The scan loop's clock. Written by the clock stage (clock.cpp), the scan
// loop (scan.cpp: start, the program being scanned) and the preparation (an
// idle rollout's length).
struct ClockState {
  double now = 0;  // s, dt × ticks
  std::uint64_t ticks = 0;
  std::size_t lane = 0;  // the program being scanned
  std::optional<double> fixed_duration;  // an idle rollout's length
  std::optional<double> settle_start;    // when every program had finished
  std::optional<double> at_rest_since;   // since when every engine body rests
};

// The programs and every lane. Written by the program scan and the step
// actions (program_scan.cpp, actions.cpp through set_lane); the sensor update and
// the devices write their own lanes through set_lane; the bake reads the
// spans and branches.
struct ProgramsState {
  std::vector<Program> runs;  // one per program of the model, same index
  std::vector<std::pair<std::size_t, bool>> forced;  // (lane, level) a scenario holds
  std::vector<BoolTrack> signals;    // one per lane, in lane order
  std::vector<StepSpan> step_spans;  // in execution order
  std::vector<BranchTaken> branches; // in resolution order
  // Counts the changes appended to any lane (set_lane, the only writer once
  // the state is built): a program whose image was taken at this count
  // sees every lane at its image's level, with no edge to find.
  std::uint64_t lane_writes = 0;

  // Whether the program's image holds every lane's level now: taken over
  // every lane with no change appended since.
  bool image_current(const Program& p) const {
    return p.image_writes == lane_writes && p.scan_image.size() == signals.size();
  }
};

// The robots. Written by the step actions (moves, grasps, tracking,
// drives: actions.cpp, motion.cpp, grasp.cpp, tracking.cpp, control.cpp), the
// world advance's robot sub-steps (move_advance.cpp, the wheels in
// devices/vehicle.cpp), the gait
// and crouch ticks (gait_runtime.cpp, crouch.cpp, locomotion.cpp) and the
// physics read-back (physics_step.cpp).
struct RobotsState {
  std::vector<RobotRuntime> runtimes;  // one per scene robot
  std::vector<GraspHold> grasps;     // in attach order
  std::vector<std::pair<std::string, std::string>> driven_collisions;  // the driven robots' contacts this tick
  std::vector<PolicyRun> policy_runs;  // open runs, in start order (control.cpp)
};

// The equipment. Written by device commands and the equipment advance:
// the dispatch over the kinds (equipment_advance.cpp) and each kind's file
// (devices/conveyor.cpp, linear_axis.cpp, lift.cpp, source_sink.cpp,
// vehicle.cpp)
// and the sensor update (sensors.cpp).
struct EquipmentState {
  std::vector<DeviceRuntime> devices;  // one per scene device
  std::vector<SensorRuntime> sensors;  // one per scene sensor
};

// The physics world's share of the state. Written by the lowering
// (physics_init.cpp), the engine tick (physics_step.cpp) and grasping
// under physics (physics_grasp.cpp); none for a kinematic rollout.
struct PhysicsState {
  std::optional<PhysicsRuntime> world;  // none: a kinematic rollout, or not lowered yet
  // The obstacles the engine moves, ascending (engine_moves asks it).
  std::vector<ObstacleIndex> dynamic_bodies;
};

// Whether the engine moves the obstacle.
inline bool engine_moves(const PhysicsState& physics, ObstacleIndex obstacle) {
  return !physics.dynamic_bodies.empty() &&
         std::binary_search(physics.dynamic_bodies.begin(), physics.dynamic_bodies.end(), obstacle);
}

// The recorded pose tracks of obstacles and vehicles. Written by the stages
// that move them (equipment advance, grasps, vehicle moves, the physics
// read-back); the bake turns them into the timeline.
struct RecordingState {
  std::vector<ObjectTrack> objects;
  // Per obstacle, the index of its track among `objects`; past the end
  // until it has one. Set for the tracks the rollout starts with and for
  // each track made since, so a tick finds a track without its name.
  std::vector<std::size_t> track_of;
  // The obstacles that have a track, in the order their tracks were made.
  std::vector<ObstacleIndex> tracked;
  std::vector<ObjectTrack> vehicles;  // in the order the vehicles first moved
  // Per conveyor, in device order, the velocity its belt was driven at
  // (record_belts in devices/conveyor.cpp).
  std::vector<BeltTrack> belts;
  // Dynamic parts that left a driving vehicle's tray (devices/vehicle.cpp).
  std::vector<TraySlip> tray_slips;
  // Per device, its track among `vehicles`; past the end until it moves.
  std::vector<std::size_t> vehicle_track_of;
};

// The world as the bake moves it: every robot's joints and base, every
// obstacle's pose, and what the robots carry. Written through the writers
// below (poses.cpp) by the stages that move things: moves and drives
// (world.cpp, motion.cpp, grasp.cpp, tracking.cpp), devices and vehicles
// (equipment_advance.cpp, devices/*.cpp), gaits, crouches and wheels
// (gait_runtime.cpp, crouch.cpp, devices/vehicle.cpp) and
// the physics read-back (physics_step.cpp). Every stage and collision
// check reads the world here; the cell (`RolloutModel::cell`) gives only
// its structure.
struct PosesState {
  ScenePoses world;
  // An object a robot link carries at a fixed grasp (X_LO), in attach order.
  struct Carried {
    ObstacleIndex obstacle;
    RobotIndex robot;
    LinkIndex link;
    Pose grasp;
    std::vector<LinkIndex> touch_links;  // carrier links it may touch, ascending
  };
  std::vector<Carried> carried;
  // Counts the edits of what the collision queries are built for: every
  // attach, detach and grasp change, and the contact tolerance a physics
  // world sets. The rollout rebuilds its query model when it has moved on.
  std::uint64_t structure_revision = 0;
  // The distance within which the collision queries excuse a touch (m):
  // the cell's, until a physics world sets its own.
  double contact_tolerance = 0;
  // Counts the writes of a robot's joints or base (set_robot_joints,
  // write_joints and set_robot_base, the only writers of world.q and
  // world.X_WB once the state is built): while it stands still, no robot moved, and the robot
  // check answers as it last did without comparing the poses.
  std::uint64_t robot_writes = 0;
};

// The whole mutable state of a rollout, part by part; a stage is handed
// the parts it reads (const) and the one it writes.
struct RolloutState {
  ClockState clock;
  ProgramsState programs;
  RobotsState robots;
  EquipmentState equipment;
  PhysicsState physics;
  RecordingState recording;
  PosesState poses;
};

}  // namespace zorvane_scene::rollout
