#pragma once
// The rollout: the simulator of the cell's programs. It runs on a model
// built once from the scene (shared read-only, the cell included) and owns
// every piece of run-time state the scan loop, the step actions, the world
// advance and the bake read and change, the world poses among them. A
// rollout is a plain value owned by one caller: it shares nothing with the
// scene it was made from and takes no lock.
//
// Lifecycle: Rollout::make (every check happens before it, in
// prepare_rollout), start once, tick, then either run to the end and bake
// (run consumes the rollout) or be held by a LiveRollout (live_rollout.hpp).
//
// Lanes: every boolean of a rollout is a lane (BoolTrack), in one fixed
// order: the declared signals, then the sensors, then per device its own
// lane and, for a linear axis, one lane per stop ("{axis}/{stop}"). Lanes are
// addressed by index everywhere in the engine.
//
// Units: seconds (the clock is dt × ticks, never a running sum), metres,
// radians. Joint indices are DOFs (positions among the model's actuated
// joints).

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
#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/rollout/options/rollout_options.hpp"
#include "zorvane_scene/rollout/policy_driver.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_model.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"
#include "zorvane_scene/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/program.hpp"

namespace zorvane_scene {
class SceneQuery;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

<<<<<<< Updated upstream
=======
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
  std::shared_ptr<const wheels::ResolvedWheelDrive> drive;
  std::vector<std::pair<double, double>> walk_windows;  // [start, end) in which the wheels do not roll
  // A wheel-legged machine's: per wheel of the drive, the gait leg it
  // hangs from (empty for a wheeled robot without legs).
  std::vector<std::size_t> legs;
  // Per-span scratch of the rolling, sized on first use: the link poses,
  // and per wheel whether a leg in swing leaves it out.
  std::optional<zorvane_kin::FkData> fk;
  std::vector<std::uint8_t> left_out;
};

// The spun joints of a robot riding a vehicle (rotors), turned while the
// vehicle is under way or off the ground it started on.
struct SpinRuntime {
  RobotIndex robot;
  DeviceIndex vehicle;  // among the devices, a vehicle
  std::vector<std::pair<DofIndex, double>> spins;  // (DOF, rad/s)
  double ground_z = 0;  // m, the start station's waypoint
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
  // Objects riding on the gait's body link: (name, X_BO), in the order they
  // were last named.
  std::vector<std::pair<std::string, Pose>> carried;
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

  // Joint vectors, one value per DOF.
  std::vector<double> positions;     // as the world holds them; copied into the world poses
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
  std::vector<double> times;
  JointRows path_positions;   // per waypoint, one value per DOF
  JointRows path_velocities;  // per waypoint
  std::vector<StepSpan> moves;         // one per timed action
  std::vector<PlannedMove> planned;    // in firing order
  std::optional<std::vector<TrackSpan>> base;  // a riding robot's base spans

  // Sampled every tick by the world advance instead of the moves being
  // written in closed form.
  bool driven = false;
  bool dynamic = false;  // an articulated body of the physics engine

  // Busy: a move or a latch on it; a new move then overlaps.
  bool busy() const { return !active.empty() || !latches.empty(); }
  // Appends (t, q, v) unless t is not after the last waypoint by more than
  // 1e-9 s.
  void append_waypoint(std::span<const double> q, std::span<const double> v, double t);
  // The same with every velocity 0.
  void append_rest(std::span<const double> q, double t);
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
  std::vector<std::string> cargo;
  bool moving = false;  // a route in progress (legs left to drive)
};
struct Lift {
  std::size_t lane = 0;
  std::vector<std::string> cargo;   // the vehicles boarded for the ride in progress
  std::vector<std::string> riders;  // the loose obstacles boarded for it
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
  std::vector<ObstacleIndex> ignored;  // a field sensor on a vehicle ignores its body
  bool occlusion = false;
  std::size_t lane = 0;

  // The detection volume in the sensor frame and where that frame hangs:
  // fixed at `local` in the world, on a vehicle or on a robot link. Built
  // at the first sensor update.
  std::shared_ptr<const zorvane_collide::ObstacleCollider> volume;
  Pose local;
  std::optional<std::size_t> frame_vehicle;                    // device index
  std::optional<std::pair<RobotIndex, LinkIndex>> frame_link;  // robot and link
};

// Whether two placed parts surely overlap, as the exact test at tolerance
// 0 would find: the sensors' shortcut past it (sensors.cpp). False says
// nothing.
bool surely_overlap(const Pose& X_WP, const zorvane_collide::Shape& p, const Pose& X_WQ,
                    const zorvane_collide::Shape& q);

// An obstacle's collider as the sensors see it: whether it has a box, and
// the reach of that box from the obstacle's origin (its centre's distance
// plus its half diagonal), kept while the collider is the same (held, so
// no other collider can take its address) (sensors.cpp).
struct SensorObstacle {
  bool has_box = false;  // the collider has a local box
  bool boxed = false;    // it has one and its reach is finite: a cube bounds it under a unit turn
  std::shared_ptr<const zorvane_collide::ObstacleCollider> collider;
  double reach = 0;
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

// ---- Equipment tick (device commands, equipment advance, vehicles) ----------

// A list kept from tick to tick: clearing it keeps its entries and their
// buffers, so a warm tick that refills it allocates nothing.
template <class T>
struct ReusedList {
  std::vector<T> items;
  std::size_t size = 0;

  T& next() {
    if (size == items.size()) items.emplace_back();
    return items[size++];
  }
  void clear() { size = 0; }
  bool empty() const { return size == 0; }
  std::span<T> view() { return {items.data(), size}; }
  std::span<const T> view() const { return {items.data(), size}; }
};

// What the devices do in one world advance: gathered while every device
// still sees the world as the tick found it, applied afterwards.
struct EquipmentTick {
  struct ObstacleMove {
    ObstacleIndex obstacle;
    Pose pose;                 // the new pose: the old rotation, a moved translation
    Eigen::Vector3d velocity;  // m/s
  };
  // What a linear axis or a lift moved, for the device collision check.
  struct Sweep {
    std::size_t device = 0;
    std::vector<ObstacleIndex> moved;
    std::vector<std::string> vehicles;  // riding the lift
  };
  // A vehicle carried by a moving lift over this tick.
  struct LiftRide {
    std::size_t vehicle = 0;  // device index
    Eigen::Vector3d displacement = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    std::vector<std::string> riders;  // the lift's loose riders
    bool arrived = false;
  };
  std::vector<std::pair<std::size_t, bool>> lane_writes;  // (lane, level) in the order they arose
  std::vector<ObstacleMove> moves;
  ReusedList<Sweep> sweeps;
  ReusedList<LiftRide> rides;
  std::vector<std::pair<std::size_t, ObstacleIndex>> catches;  // (source device, carrier)
  ReusedList<VehicleMove> vehicle_moves;
  ReusedList<std::vector<std::string>> tray_loads;  // one per vehicle move
  std::vector<MoveSpan> pieces;  // scratch of one vehicle's leg consumption
  std::vector<std::size_t> track_of;  // per obstacle, the index of its object track (a guess checked by name)
};

// ---- The rollout ------------------------------------------------------------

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
// drives: actions.cpp, motion.cpp, grasp.cpp, tracking.cpp, live.cpp), the
// world advance's robot sub-steps (move_advance.cpp, wheel_drives.cpp,
// wheel_advance.cpp), the gait
// and crouch ticks (gait_runtime.cpp, crouch.cpp, locomotion.cpp) and the
// physics read-back (physics_step.cpp).
struct RobotsState {
  std::vector<RobotRuntime> runtimes;  // one per scene robot
  std::vector<GraspHold> grasps;     // in attach order
  // Crouches queued by the crouch tick for the collision check of
  // sub-step 17: (robot, time).
  std::vector<std::pair<RobotIndex, double>> crouch_checks;
  std::vector<std::string> collision_excluded;  // objects left out of the driven-robot check
  std::vector<std::pair<std::string, std::string>> driven_collisions;  // the driven robots' contacts this tick
  std::vector<PolicyRun> policy_runs;  // open runs, in start order (policy.cpp)
  std::optional<std::vector<SpinRuntime>> spins;  // built at the first tick
  std::vector<double> wheel_q;                    // roll scratch, one value per DOF
};

// The equipment. Written by device commands (devices.cpp), the equipment
// advance (equipment_advance.cpp, vehicles.cpp, equipment_collisions.cpp)
// and the sensor update (sensors.cpp).
struct EquipmentState {
  std::vector<DeviceRuntime> devices;  // one per scene device
  std::vector<SensorRuntime> sensors;  // one per scene sensor
  EquipmentTick tick;                  // what the devices do in one advance
  // Sensor update scratch: forward kinematics per robot (only when some
  // sensor needs link poses) and the levels of the update.
  bool sensor_volumes_built = false;
  std::vector<zorvane_kin::FkData> sensor_fk;
  std::vector<char> sensor_levels;
  std::vector<SensorObstacle> sensor_obstacles;
  ObstacleOrder sensor_order;  // the obstacles along x, for the sensors' windows
  std::vector<std::uint32_t> sensor_edge;  // one sensor's obstacles left for the exact test
  std::vector<Pose> sensor_parts;          // one sensor's volume parts placed in the world
};

// The physics world's share of the state. Written by the lowering
// (physics_init.cpp), the engine tick (physics_step.cpp) and grasping
// under physics (physics_grasp.cpp); none for a kinematic rollout.
struct PhysicsState {
  std::optional<PhysicsRuntime> world;  // none: a kinematic rollout, or not lowered yet
  std::vector<std::string> dynamic_bodies;  // the obstacles the engine moves
};

// The recorded pose tracks of obstacles and vehicles. Written by the stages
// that move them (equipment advance, grasps, vehicle moves, the physics
// read-back); the bake turns them into the timeline.
struct RecordingState {
  std::vector<ObjectTrack> objects;
  std::vector<ObjectTrack> vehicles;  // in the order the vehicles first moved
  // Per device, its track among `vehicles`; past the end until it moves.
  std::vector<std::size_t> vehicle_track_of;
};

// The world as the bake moves it: every robot's joints and base, every
// obstacle's pose, and what the robots carry. Written through the writers
// below (poses.cpp) by the stages that move things: moves and drives
// (world.cpp, motion.cpp, grasp.cpp, tracking.cpp), devices and vehicles
// (equipment_advance.cpp, vehicles.cpp), gaits, crouches and wheels
// (gait_runtime.cpp, crouch.cpp, wheel_drives.cpp, wheel_advance.cpp) and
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
  // Counts the writes of a robot's joints or base (set_robot_joints and
  // set_robot_base, the only writers of poses.q and poses.X_WB once the
  // state is built): while it stands still, no robot moved, and the robot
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

// ---- Writers of the world poses (poses.cpp) -----------------------------------
// Each writes the state's poses only, reading the robots' structure off the
// cell; none allocates.

// The robot's joints (the vector keeps the robot's DOF); what it carries
// stays where it was until place_attached.
void set_robot_joints(PosesState& state, const Scene& cell, RobotIndex robot, std::span<const double> q);
// The robot's base; what it carries stays where it was until place_attached.
void set_robot_base(PosesState& state, RobotIndex robot, const Pose& X_WB);
// Every carried object where its link holds it now.
void place_attached(PosesState& state, const Scene& cell);
// The grasp of the obstacle, if a robot carries it, set to hold it at X_WO
// from where its link is now; the poses themselves are left as they are.
void regrasp_if_carried(PosesState& state, const Scene& cell, ObstacleIndex obstacle, const Pose& X_WO);
// Puts an obstacle at X_WO; one that a robot carries keeps being carried
// from there (its grasp changes). Inline: a belt moves every part it
// carries every tick, and while no robot carries anything the move is the
// write alone.
inline void move_obstacle(PosesState& state, const Scene& cell, ObstacleIndex obstacle, const Pose& X_WO) {
  if (!state.carried.empty()) regrasp_if_carried(state, cell, obstacle, X_WO);
  state.world.X_WO[obstacle.value()] = X_WO;
}

// ---- Readers of the world poses (poses.cpp) -----------------------------------
// The cell gives the structure (robot models), the poses where things are.

// The world pose of one link of the robot, through that link's chain only;
// allocates nothing.
Pose link_pose(const Scene& cell, const ScenePoses& poses, RobotIndex robot, LinkIndex link);
// Every link's world pose: zorvane_scene::link_poses (scene_poses.hpp).
// What a robot carries of that obstacle; null when it is not carried.
const PosesState::Carried* carried_of(const PosesState& state, ObstacleIndex obstacle);
// The collision queries' model of the cell as the state has it: its
// obstacles at the poses, what the robots carry, the contact tolerance.
// Built at an attach, a detach or a change of tolerance, never per tick.
std::shared_ptr<const SceneQueryModel> query_model_of(const Scene& cell, const PosesState& state);
// A copy of the cell standing at the poses (its attachments the cell's),
// for what takes a whole Scene once, never per tick.
Scene cell_at(const Scene& cell, const ScenePoses& poses);
// The same with what the robots carry and the contact tolerance of the
// state: the cell as the bake has it now, for a planner or a one-off query.
Scene scene_of(const Scene& cell, const PosesState& state);
class CrossCheckMemo;  // the robot-against-robot check's last clean answer (cross_check_memo.hpp)

// The collision queries of a bake, kept warm between ticks over the world
// poses (collisions.cpp). Their model is the rollout model's until the
// first structural edit (structure_revision), then one built for the cell
// as it stands; a fork shares the model and builds its own query.
struct WarmQuery {
  WarmQuery();
  WarmQuery(WarmQuery&&) noexcept;
  WarmQuery& operator=(WarmQuery&&) noexcept;
  ~WarmQuery();

  std::unique_ptr<SceneQuery> query;             // built on first use
  std::shared_ptr<const SceneQueryModel> model;  // of structure revision `revision`
  std::uint64_t revision = 0;
};
// The warm query, its model first brought up to the state's structure.
// A stage that may do without it asks only once it needs it: building the
// query allocates.
SceneQuery& warm_query(const RolloutModel& model, const PosesState& poses, WarmQuery& warm);
struct TrackingScratch;  // the tracking pass's solver data (tracking.cpp)

// ---- Stages over the model and the state's parts ----------------------------
// A stage reads the model and the parts it is given as const, and writes
// only the parts it takes by reference. The world advance (world.cpp) calls
// them in its numbered order.

// The clock (clock.cpp). One tick on: the clock is dt × ticks; false once
// it passes the bake's limit before the programs finished.
bool advance_clock(const RolloutModel& model, ClockState& clock);
// While the finished cell settles: since when it has been at rest.
void note_rest(ClockState& clock, bool at_rest);
// The settling starts once every program has finished.
void note_finished(ClockState& clock, const ProgramsState& programs);
// Whether the bake ticks on: a program has not finished, an idle rollout
// has time left, or a lowered physics world (`lowered`) is still settling.
bool bake_running(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs, bool lowered);

// The program scan (program_scan.cpp), for one program at a time.
bool lane_level(const ProgramsState& programs, std::size_t lane);
// The one way lanes are written: forced lanes are left alone; a change is
// appended only when the level differs (or, on a lane without changes,
// when it is high).
void set_lane(ProgramsState& programs, std::size_t lane, bool level, double t);
// Keeps every lane's level as the program's image of this scan.
void close_scan(ProgramsState& programs, std::size_t program);
// "{step}" or "{sequence}/{step}" when several programs run; empty past
// the last flat step.
std::string step_name_in(const RolloutModel& model, const ProgramsState& programs, std::size_t program,
                         std::size_t step);
// Whether the condition holds for the program at the clock.
bool condition_holds(const ProgramsState& programs, const RobotsState& robots, const EquipmentState& equipment,
                     const ClockState& clock, std::size_t program, const ResolvedCondition& condition);
// The first transition of the program's current step whose condition
// holds; none once the program has finished.
std::optional<std::size_t> ready_transition(const RolloutModel& model, const ProgramsState& programs,
                                            const RobotsState& robots, const EquipmentState& equipment,
                                            const ClockState& clock, std::size_t program);
// Takes that transition: the branch it resolves, the step's span ended,
// every robot's rest waypoint at the clock, the program's cursor moved.
void take_transition(const RolloutModel& model, ProgramsState& programs, RobotsState& robots,
                     const ClockState& clock, std::size_t program, std::size_t transition);
// Enters the program's current step: its entry time, its empty done list
// and its span. Its actions are fired after.
void open_step(const RolloutModel& model, ProgramsState& programs, const ClockState& clock, std::size_t program);

// The sensor update (sensors.cpp), after the world advance: every sensor's
// level against the model's cell at the world poses, written to its lane on
// change.
void advance_sensors(const RolloutModel& model, EquipmentState& equipment, ProgramsState& programs,
                     const ClockState& clock, const PosesState& poses);

// The bake (bake.cpp): the state's records as a timeline, the whole cycle
// (since absent) or the window from `since` on, closed at the clock. The
// cell names the robots and the vehicles' wheels; `engine` is the physics
// engine's name, none for a kinematic bake. Reads the state, never changes it.
SequenceTimeline timeline_of(const RolloutModel& model, const RolloutState& state, const Scene& cell,
                             std::optional<std::string_view> engine, std::optional<double> since);

// Sub-step 1 (move_advance.cpp), for one robot: its active moves sampled
// into its joints, its world poses following; whether its joints
// changed. `sample`, `velocity` and `owned` are scratch.
bool advance_moves(const RolloutModel& model, RobotsState& robots, const ClockState& clock, PosesState& poses,
                   RobotIndex robot, std::vector<double>& sample, std::vector<double>& velocity,
                   std::vector<DofIndex>& owned);

// Sub-steps 2–11 (equipment_advance.cpp, vehicles.cpp), those over the
// parts: 2, every device's motion against the world as the tick found it,
// gathered in the equipment tick (a dispatched vehicle spends the tick's
// time on its legs: drive_vehicle); 3, the lanes it wrote; 4, the obstacle
// moves applied and recorded; 5, the vehicles on moving lifts go with the
// ride; 9, objects that stopped hold where they are; 10, sinks return what
// they caught to their sources; 11, running sources feed their next
// carrier.
void move_devices(const RolloutModel& model, EquipmentState& equipment, const PhysicsState& physics,
                  const ClockState& clock, const PosesState& poses);
void drive_vehicle(const RolloutModel& model, EquipmentState& equipment, const ClockState& clock,
                   std::size_t device);
void write_device_lanes(const EquipmentState& equipment, ProgramsState& programs, const ClockState& clock);
void advance_obstacle_moves(const RolloutModel& model, EquipmentState& equipment, RecordingState& recording,
                            PosesState& poses, const ClockState& clock);
void ride_lifts(const RolloutModel& model, EquipmentState& equipment, const ClockState& clock);
void hold_stopped_objects(const RolloutModel& model, const EquipmentState& equipment, RecordingState& recording,
                          const ClockState& clock, const PosesState& poses);
void advance_sink_returns(const RolloutModel& model, EquipmentState& equipment, RecordingState& recording,
                          PosesState& poses, const ClockState& clock);
void advance_sources(const RolloutModel& model, EquipmentState& equipment, ProgramsState& programs,
                     RecordingState& recording, PosesState& poses, const ClockState& clock);

// The object's track, found by exact name or created (a new one starts
// with a Hold of `pose` over [0, t] when t > 0).
ObjectTrack& object_track_at(RecordingState& recording, std::string_view name, const Pose& pose, double t);
// The obstacle's object track, found or created as object_track_at does
// (remembered per obstacle in the equipment part).
ObjectTrack& obstacle_track(const RolloutModel& model, EquipmentState& equipment, RecordingState& recording,
                            ObstacleIndex obstacle, const Pose& pose, double t);
// Puts the named obstacle at `pose` at once, recorded as a Hidden or Hold
// span at the clock; nothing for a name the cell lacks.
void teleport_object(const RolloutModel& model, EquipmentState& equipment, RecordingState& recording,
                     PosesState& poses, const ClockState& clock, std::string_view name, const Pose& pose,
                     bool hidden);

// Sub-step 6 (vehicles.cpp): the tick's vehicle moves applied in order —
// the tray loads decided first, then each vehicle's track, its body and
// load, the robots mounted on it and their wheels — and the objects on the
// riding walkers' bodies re-placed.
void advance_vehicle_moves(const RolloutModel& model, EquipmentState& equipment, RobotsState& robots,
                           RecordingState& recording, PosesState& poses, const ClockState& clock);
// Re-places the objects carried on a walking robot's body.
void place_carried(const RolloutModel& model, const RobotsState& robots, PosesState& poses, RobotIndex robot);
// Makes the named objects ride on the robot's gait body link from now on
// (walking robots only).
void carry_on_body(const RolloutModel& model, RobotsState& robots, RecordingState& recording,
                   const PosesState& poses, const ClockState& clock, RobotIndex robot,
                   std::span<const std::string> names);
// Turns the wheel drive of a robot riding a vehicle over the tick's pieces
// (wheel_drives.cpp).
void roll_wheels(const RolloutModel& model, RobotsState& robots, PosesState& poses, RobotIndex robot,
                 std::span<const MoveSpan> pieces);

// The collision checks of moving equipment (equipment_collisions.cpp),
// asked of the rollout's warm query over the world poses; the first hit
// ends the bake. Sub-step 7: the moved vehicles' bodies and loads against
// the obstacles, then the robots that do not ride them; 16: the robots
// riding a moved vehicle against the obstacles; 20: what linear axes and
// lifts moved against the robots.
Result<void, SeqError> check_vehicle_moves(const RolloutModel& model, const EquipmentState& equipment,
                                           const RobotsState& robots, const PhysicsState& physics,
                                           const PosesState& poses, const ClockState& clock, SceneQuery& query);
Result<void, SeqError> check_riders(const RolloutModel& model, const EquipmentState& equipment,
                                    const RobotsState& robots, const PhysicsState& physics, const PosesState& poses,
                                    const ClockState& clock, SceneQuery& query);
Result<void, SeqError> check_device_collisions(const RolloutModel& model, const EquipmentState& equipment,
                                               const PosesState& poses, const ClockState& clock,
                                               SceneQuery& query);

// Device commands (devices.cpp): a Device action checked against its
// device, then its runtime and lanes changed; a refused command leaves the
// device as it was. The vehicle a goto sent off, whose riders then take
// its route over (fire_action hands it to hand_over_route); none otherwise.
Result<std::optional<DeviceIndex>, SeqError> command_device(const RolloutModel& model, EquipmentState& equipment,
                                                            ProgramsState& programs, const RobotsState& robots,
                                                            const PhysicsState& physics, const PosesState& poses,
                                                            const ClockState& clock,
                                                            const seq::Action::Device& action,
                                                            const ResolvedAction::Device& resolved);
// A goto's hand-over (locomotion.cpp): the robots mounted on the vehicle
// it sent off take the route over — the route timed for them
// (dispatch_locomotion), the wheeled riders' drives started (start_wheels),
// the walkers' walks planned (start_gaits). `query` is asked only for a
// walker's arm swings.
Result<void, SeqError> hand_over_route(const RolloutModel& model, EquipmentState& equipment, RobotsState& robots,
                                       PosesState& poses, const ProgramsState& programs, const ClockState& clock,
                                       WarmQuery& query, DeviceIndex vehicle);
// Hands a vehicle's queued legs to the robots mounted on it: a wheeled
// rider's floor scan and leg modes, then the timing of the route from t,
// and the locomotion spans of every rider that is running gear.
// `position` is the vehicle's position in, the route's end out.
Result<gait::BodyProfile, SeqError> dispatch_locomotion(const RolloutModel& model, EquipmentState& equipment,
                                                        RobotsState& robots, const PosesState& poses,
                                                        const ProgramsState& programs, const ClockState& clock,
                                                        DeviceIndex vehicle, Eigen::Vector3d& position,
                                                        double heading, double t);
// Starts the wheel drives of the wheeled robots on a dispatched vehicle
// when the profile rolls somewhere: their recorded path is cut back to the
// clock and a rest waypoint appended (wheel_drives.cpp).
void start_wheels(const RolloutModel& model, RobotsState& robots, const ClockState& clock, DeviceIndex vehicle,
                  const gait::BodyProfile& profile);
// Plans the walk of every walker on the vehicle over the profile
// (gait_runtime.cpp).
Result<void, SeqError> start_gaits(const RolloutModel& model, RobotsState& robots, PosesState& poses,
                                   const ProgramsState& programs, const ClockState& clock, WarmQuery& query,
                                   DeviceIndex vehicle, const gait::BodyProfile& profile);
// Boards a lift: the vehicles standing in its capture zone with their
// loads, and the loose obstacles in it. A refusal changes nothing.
Result<void, LiftError> capture_lift(const RolloutModel& model, EquipmentState& equipment,
                                     const PhysicsState& physics, const PosesState& poses, std::string_view lift);
// A message as a StepFailed naming the current step of the program being
// scanned (step 0 "physics" without programs).
SeqError step_failed(const RolloutModel& model, const ProgramsState& programs, const ClockState& clock,
                     std::string message);
// Success, or a step error naming the first conflict over the robot's
// `joints` (a wheel of its mount, a leg under a crouch, a joint a move
// holds) for the move `label` (actions.cpp).
Result<void, SeqError> claim_joints(const RolloutModel& model, const RobotsState& robots,
                                    const ProgramsState& programs, const ClockState& clock, RobotIndex robot,
                                    std::span<const DofIndex> joints, std::string_view label);

// Sub-step 14 (wheel_advance.cpp): the wheeled robots' waypoints, and the
// end of their drives once their vehicle stops; `velocity` is scratch.
void advance_wheel_drives(const RolloutModel& model, RobotsState& robots, const EquipmentState& equipment,
                          const ClockState& clock, std::vector<double>& velocity);
// Sub-step 14, then: the spun joints (rotors) of robots riding a vehicle
// turn while it is under way or off the ground it started on; the world
// poses follow. `velocity` is scratch.
void advance_spins(const RolloutModel& model, RobotsState& robots, const EquipmentState& equipment,
                   const ClockState& clock, PosesState& poses, std::vector<double>& velocity);

// Sub-step 12 (gait_runtime.cpp): every walker with a plan takes its gait
// step — its body placed over the vehicle's frame, its legs solved under
// it, a waypoint recorded, what rides on its body re-placed. `velocity`
// is scratch.
Result<void, SeqError> advance_gaits(const RolloutModel& model, RobotsState& robots, PosesState& poses,
                                     const ClockState& clock, std::vector<double>& velocity);
// Sub-step 13 (crouch.cpp): every crouching walker solves its legs under
// its body and queues a collision check; a crouch ends at the tick it
// reaches its end. `velocity` is scratch.
Result<void, SeqError> advance_crouches(const RolloutModel& model, RobotsState& robots, PosesState& poses,
                                        const ClockState& clock, std::vector<double>& velocity);
// The world pose of each leg's foot link once the walker stands at rest at
// t, legs in gait order (gait_runtime.cpp).
std::vector<Pose> settled_feet(const RolloutModel& model, const RobotsState& robots, const PosesState& poses,
                               RobotIndex robot, double t);
// Sub-step 15 (tracking.cpp): every latched arm follows its part; whether
// a robot's joints changed. The scan's program (`clock.lane`) is set to
// each latch's for its refusal; `velocity` is scratch.
Result<bool, SeqError> follow_tracked_parts(const RolloutModel& model, RobotsState& robots, PosesState& poses,
                                            const ProgramsState& programs, ClockState& clock,
                                            TrackingScratch& scratch, std::vector<double>& velocity);

// Sub-steps 17–19 (crouch.cpp, collisions.cpp), over the bake's warm
// query at the world poses: 17, the crouches queued this tick against the
// obstacles (the queue emptied); 18, robots against robots, skipped while
// none can have reached another since the last clean answer (`memo`) —
// the rollout's member of that name takes its shortcut first;
// 19, the arms of one robot against each other.
Result<void, SeqError> check_crouch_collisions(const RolloutModel& model, RobotsState& robots,
                                               const PhysicsState& physics, const PosesState& poses,
                                               const ClockState& clock, SceneQuery& query);
Result<void, SeqError> check_robot_collisions(const RolloutModel& model, const PosesState& poses,
                                              const ClockState& clock, SceneQuery& query, CrossCheckMemo& memo);
Result<void, SeqError> check_arm_collisions(const RolloutModel& model, const PosesState& poses,
                                            const ClockState& clock, SceneQuery& query, RobotIndex robot);

// Sub-step 21 (physics_step.cpp): one engine tick: belts, kinematic bodies
// and carried units pushed in, servos driven, substeps, robots, bases, free
// units and contacts read back. Nothing without a lowered world or an
// engine; reports no error.
void step_physics(const RolloutModel& model, PhysicsState& physics, RobotsState& robots, PosesState& poses,
                  EquipmentState& equipment, RecordingState& recording, const ClockState& clock,
                  zorvane_physics::PhysicsBackend* engine);

// The vehicle the robot rides while it still has legs left to drive.
const std::string* travelling_vehicle(const RolloutModel& model, const EquipmentState& equipment,
                                      const RobotRuntime& rt);
// Copies the runtime's joints into the world poses and re-places what it
// carries, so links and carried objects stand where the bake has them.
// Allocates nothing.
void sync_robot_poses(PosesState& poses, const Scene& cell, const RobotRuntime& rt, RobotIndex robot);

// ---- Step actions over the model and the state's parts ------------------------
// Each fires one action of an entered step at the clock; a refusal names
// the step of the program being scanned (`clock.lane`).

// Hands an action of the model, its names resolved, to its family below
// (actions.cpp); the rollout's engine (none for a kinematic bake), warm
// query and gait scratch (`owned`) go to the families that
// use them.
Result<void, SeqError> fire_action(const RolloutModel& model, RolloutState& state,
                                   zorvane_physics::PhysicsBackend* engine, WarmQuery& query,
                                   std::vector<DofIndex>& owned, const seq::Action& action,
                                   const ResolvedAction& resolved);

// A named motion planned around the cell as the bake has it, then played
// (motion.cpp).
Result<void, SeqError> fire_motion(const RolloutModel& model, RobotsState& robots, ProgramsState& programs,
                                   PosesState& poses, const EquipmentState& equipment, const ClockState& clock,
                                   const ResolvedAction::Motion& resolved);
// A joint ramp from the commanded joints, its sweep checked when asked
// (the warm query built only then); `owned` is scratch (motion.cpp).
Result<void, SeqError> fire_ramp(const RolloutModel& model, RobotsState& robots, ProgramsState& programs,
                                 PosesState& poses, const ClockState& clock, WarmQuery& query,
                                 std::vector<DofIndex>& owned, const seq::Action::StartRamp& ramp,
                                 const ResolvedAction::Ramp& resolved);
// A toolpath: refused (motion.cpp).
Result<void, SeqError> fire_toolpath(const RolloutModel& model, const RobotsState& robots,
                                     const ProgramsState& programs, const EquipmentState& equipment,
                                     const ClockState& clock, const seq::Action::StartToolpath& action,
                                     RobotIndex robot);
// Attach and Detach (grasp.cpp): a physics hold under physics, else the
// object carried by its link in the poses and its track told so; the
// engine (none for a kinematic bake) takes the object over or back.
Result<void, SeqError> fire_attach(const RolloutModel& model, RobotsState& robots, PhysicsState& physics,
                                   RecordingState& recording, PosesState& poses, const ProgramsState& programs,
                                   const ClockState& clock, zorvane_physics::PhysicsBackend* engine,
                                   const seq::Action::Attach& attach, const ResolvedAction::Attach& resolved);
Result<void, SeqError> fire_detach(const RolloutModel& model, RobotsState& robots, PhysicsState& physics,
                                   RecordingState& recording, PosesState& poses, const ProgramsState& programs,
                                   const ClockState& clock, zorvane_physics::PhysicsBackend* engine,
                                   const seq::Action::Detach& detach, const ResolvedAction::Detach& resolved);
// Track: latches an arm of the robot onto the obstacle: the named link,
// else the arm's tool mount, is servoed along the part's motion from now on
// (grasp.cpp).
void latch_track(RobotsState& robots, const PosesState& poses, const ClockState& clock,
                 const ResolvedAction::Track& track);
// Untrack: releases a latch, its joints commanded to stay (grasp.cpp).
Result<void, SeqError> fire_untrack(const RolloutModel& model, RobotsState& robots, const ProgramsState& programs,
                                    const ClockState& clock, const seq::Action::Untrack& untrack,
                                    const ResolvedAction::Untrack& resolved);
// Fixes the robot's latches on `object` whose joints move `link`: an arm
// that grasps the part it tracks stops chasing it (grasp.cpp).
void freeze_tracks_on(const RolloutModel& model, RobotsState& robots, RobotIndex robot, ObstacleIndex object,
                      LinkIndex link);
// Attaches / detaches in the poses: the structure the queries are built
// for changes (poses.cpp).
Result<void, SceneError> attach_object(const Scene& cell, PosesState& state, RobotIndex robot,
                                       std::string_view object, const AttachOptions& options);
Result<void, SceneError> detach_object(const Scene& cell, PosesState& state, std::string_view object);
// The engine lets the gripper carry the object / hands it back with the
// velocity it was carried at; nothing without a lowered world or an engine
// (physics_grasp.cpp).
void physics_attach(const RolloutModel& model, PhysicsState& physics, const RobotsState& robots,
                    const PosesState& poses, zorvane_physics::PhysicsBackend* engine, std::string_view name);
void physics_detach(const RolloutModel& model, PhysicsState& physics, const PosesState& poses,
                    zorvane_physics::PhysicsBackend* engine, std::string_view name);
// ---- Outside control and policies over the model and the state's parts ----------
// Refusals name the step of the program being scanned.

// Puts the robot's joints (the group's, or all) under a new drive labelled
// `label`; returns the driven joints. A dynamic robot that raw torques drove
// goes back under its servos in the engine (none for a kinematic bake)
// (live.cpp).
Result<std::vector<DofIndex>, SeqError> start_drive(const RolloutModel& model, RobotsState& robots,
                                                    PhysicsState& physics, const ProgramsState& programs,
                                                    const ClockState& clock, zorvane_physics::PhysicsBackend* engine,
                                                    std::size_t robot, std::optional<std::size_t> group,
                                                    std::string label, std::optional<double> max_velocity);
// Releases the robot's drives: all of them, or with a group only those
// that drive a joint of that group (live.cpp).
void stop_drive(const RolloutModel& model, RobotsState& robots, std::size_t robot,
                std::optional<std::size_t> group = std::nullopt);
// Sets drive targets from a full joint vector (live.cpp).
Result<void, SeqError> command_robot(const RolloutModel& model, RobotsState& robots, const ProgramsState& programs,
                                     const ClockState& clock, std::size_t robot, std::span<const double> targets);
// Raw torques for joints of a dynamic robot under a drive (physics_grasp.cpp).
Result<void, SeqError> command_torque(const RolloutModel& model, RobotsState& robots, const ProgramsState& programs,
                                      const ClockState& clock, RobotIndex robot,
                                      std::span<const std::pair<std::size_t, double>> torques, bool gravity_comp);
// Per DOF, the torque that holds a dynamic robot still against gravity at
// the world poses from these link masses (physics_grasp.cpp).
std::optional<std::vector<double>> gravity_torques_with(const RolloutModel& model, const RobotsState& robots,
                                                        const PosesState& poses, RobotIndex robot,
                                                        std::span<const LinkMass> masses);
// After the world advance, while a robot is under an outside drive: the
// pairs the driven robots (or what they carry) touch this tick, objects in
// `collision_excluded` left out; the warm query is built only then
// (collisions.cpp).
void check_driven_collisions(const RolloutModel& model, RobotsState& robots, const PosesState& poses,
                             WarmQuery& query);
// The robot's link poses as the warm query's last check posed them, while
// its joints and base are unchanged since; else none (collisions.cpp).
std::optional<std::span<const Pose>> posed_links(const WarmQuery& query, const PosesState& poses, RobotIndex robot);

// The policies stage (policy.cpp), over the whole state: a policy observes
// the world and drives its robot. The world it observes is the model, the
// state, the engine, the warm query and `view`, the cell at the poses.
// `fire_policy` starts a run at a Policy step and takes its first
// decision; `pace_policies` takes the decisions due at this tick and ends
// the runs whose time is up; `policy_act` is one decision of a run;
// `finish_policy` ends a run (its drives released, its Done entry and step
// span written); `command_mapped` hands a control's command to the drive.
Result<void, SeqError> fire_policy(const RolloutModel& model, RolloutState& state,
                                   zorvane_physics::PhysicsBackend* engine, const WarmQuery* query,
                                   const seq::Action::Policy& action,
                                   const ResolvedAction::Policy& resolved);
Result<void, SeqError> pace_policies(const RolloutModel& model, RolloutState& state,
                                     zorvane_physics::PhysicsBackend* engine, const WarmQuery* query);
Result<void, SeqError> policy_act(const RolloutModel& model, RolloutState& state,
                                  zorvane_physics::PhysicsBackend* engine, const WarmQuery* query,
                                  std::size_t index);
void finish_policy(const RolloutModel& model, RobotsState& robots, ProgramsState& programs, const ClockState& clock,
                   std::size_t index);
Result<void, SeqError> command_mapped(const RolloutModel& model, RobotsState& robots, const ProgramsState& programs,
                                      const ClockState& clock, RobotIndex robot, const ControlCommand& command);

// A Crouch fired at the clock (after a walker's settling steps): its legs'
// reach checked along the way, its keyframes and span written (crouch.cpp).
Result<void, SeqError> fire_crouch(const RolloutModel& model, RobotsState& robots, ProgramsState& programs,
                                   const PosesState& poses, const ClockState& clock,
                                   const seq::Action::Crouch& crouch, RobotIndex robot);
// Per time, a crouching walker's (body pose, joint positions); none
// without a gait or a crouch (crouch.cpp).
std::optional<std::vector<std::pair<Pose, std::vector<double>>>> crouch_poses_at(
    const RolloutModel& model, const RobotsState& robots, const PosesState& poses, RobotIndex robot,
    std::span<const double> times);


>>>>>>> Stashed changes
class Rollout {
  friend struct PolicyWorld;

 public:
  // Move-only: it owns its physics engine and its warm queries; its state
  // (`state`, a RolloutState) copies, and fork() copies a whole
  // kinematic rollout.
  Rollout(Rollout&&) noexcept;
  Rollout& operator=(Rollout&&) noexcept;
  Rollout(const Rollout&) = delete;
  Rollout& operator=(const Rollout&) = delete;
  ~Rollout();

  // Builds a rollout and its model over the scene. Never fails: every
  // check happens before it (prepare_rollout).
  static Rollout make(Scene scene, std::vector<seq::Sequence> sequences, RolloutOptions options,
                      std::unique_ptr<zorvane_physics::PhysicsBackend> engine,
                      std::vector<RegisteredPolicy> policies);
  // A fresh rollout over a model: the model's initial state, the model
  // (and its cell) shared. Many rollouts over one model each tick as a
  // rollout made alone would; each physics rollout needs its own engine.
  static Rollout over(std::shared_ptr<const RolloutModel> model,
                      std::unique_ptr<zorvane_physics::PhysicsBackend> engine = nullptr);

  // ---- The scan loop --------------------------------------------------------

  // Brings a fresh rollout to time 0: sensors once, every scan image, every
  // program's first step, then one advance of every program.
  Result<void, SeqError> start();
  // One scan tick.
  Result<void, SeqError> tick();
  // Start, tick to the end, bake. Consumes the rollout.
  Result<SequenceTimeline, SeqError> run() &&;
  // Whether the bake ticks on: a program has not finished, an idle rollout
  // has time left, or a physics bake is still settling.
  bool running() const;
  // A rollout that continues from this one on its own: the state and the
  // cell copied, the warm queries and solver scratch rebuilt on first use,
  // so the copy ticks exactly as the original would. A rollout with a
  // physics world is refused (its engine cannot be copied yet).
  Result<Rollout, SeqError> fork() const;

  Result<void, SeqError> advance_through_ready_steps();
  Result<void, SeqError> enter_step();
  bool condition_holds(const ResolvedCondition& condition) const;
  void close_scan(std::size_t program);

  // "{step}" or "{sequence}/{step}" when several programs run; empty past
  // the last flat step.
  std::string step_name_in(std::size_t program, std::size_t step) const;
  // A message as a StepFailed naming the current step of the program in
  // `lane` (step 0 "physics" without programs).
  SeqError live_err(std::string message) const;
  // The one way step actions write a lane: forced lanes are left alone; a
  // change is appended only when the level differs (or, on a lane without
  // changes, when it is high).
  void set_lane(std::size_t lane, bool level, double t);
  // Whether any step of any program acts on the robot.
  bool program_drives(RobotIndex robot) const;

  // ---- Step actions ---------------------------------------------------------

  // Fires an action, resolved against the cell first (the model's actions
  // come resolved; this form serves actions from outside the programs).
  Result<void, SeqError> fire(const seq::Action& action);
  // Fires an action of the model with its names resolved.
  Result<void, SeqError> fire(const seq::Action& action, const ResolvedAction& resolved);
  // Success, or a step error naming the first conflict over `joints`.
  Result<void, SeqError> claim_joints(RobotIndex robot, std::span<const DofIndex> joints, std::string_view label) const;
  static std::optional<std::string> move_group_label(const Scene& scene, RobotIndex robot,
                                                     const motion::Motion& motion);
  static std::optional<std::string> joints_group_label(const Scene& scene, RobotIndex robot,
                                                       std::span<const DofIndex> joints);

  // ---- The world --------------------------------------------------------------

  Result<void, SeqError> advance_world();
  Result<void, SeqError> update_sensors();
  Result<void, SeqError> init_physics();

  // ---- Equipment (device commands, equipment advance, vehicles) -------------

  // Boards a lift: the vehicles standing in its capture zone with their
  // loads, and the loose obstacles in it. A refusal changes nothing.
  Result<void, LiftError> capture_lift(std::string_view lift);
  // Sub-steps 2 to 11 of the world advance for the devices: their motion,
  // lanes, obstacle moves, lift rides, vehicle moves, held objects, sink
  // returns and source feeding, with the collision checks of the moved
  // vehicles and the device sweeps.
  Result<void, SeqError> advance_devices();
  // The obstacle's object track, found or created as object_track_at does.
  ObjectTrack& obstacle_track(ObstacleIndex obstacle, const Pose& pose, double t);
  // Puts an obstacle at `pose` at once, recorded as a Hidden or Hold span.
  void teleport_object(std::string_view name, const Pose& pose, bool hidden);
  // Re-places the objects carried on a walking robot's body.
  void place_carried(RobotIndex robot);
  // The moved vehicles' bodies and loads against obstacles, then robots.
  Result<void, SeqError> check_vehicle_moves();
  // The robots riding a vehicle moved this tick, against the obstacles.
  Result<void, SeqError> check_riders();
  // What linear axes and lifts moved, against the robots.
  Result<void, SeqError> check_device_collisions();
  // Starts the wheel drives of the wheeled robots on a dispatched vehicle
  // when the profile rolls somewhere: their recorded path is cut back to the
  // clock and a rest waypoint appended.
  void start_wheels(DeviceIndex vehicle, const gait::BodyProfile& profile);
  // Turns the wheel drive of a robot riding a vehicle over the tick's pieces
  // (`start`: the vehicle's pose when they begin).
  void roll_wheels(RobotIndex robot, std::span<const MoveSpan> pieces);

  // ---- Locomotion (crouching, dispatch, gait runtime) ----
  // Sub-step 12: every walker with a plan takes its gait step.
  Result<void, SeqError> advance_gaits();
  // Sub-step 13: every crouching walker solves its legs under its body and
  // queues a collision check; a crouch ends at the tick it reaches its end.
  Result<void, SeqError> advance_crouches();
  // The world pose of each leg's foot link once the walker stands at rest
  // at t, legs in gait order.
  std::vector<Pose> settled_feet(RobotIndex robot, double t) const;
  // Hands a vehicle's queued legs to the robots mounted on it: a wheeled
  // rider's floor scan and leg modes, then the timing of the route from t.
  // `position` is the vehicle's position in, the route's end out.
  Result<gait::BodyProfile, SeqError> dispatch_locomotion(DeviceIndex vehicle, Eigen::Vector3d& position,
                                                          double heading, double t);
  // Plans the walk of every walker on the vehicle over the profile.
  Result<void, SeqError> start_gaits(DeviceIndex vehicle, const gait::BodyProfile& profile);

  // ---- Physics (the engine tick, torque control, grasping under physics) ----

  // One engine tick: belts, kinematic bodies and carried units pushed in,
  // servos driven, substeps, robots, bases, free units and contacts read
  // back. Nothing without a physics state; reports no error.
  void step_physics();
  // Raw torques (N·m, or N) for actuated joints of a dynamic robot under a
  // drive, each tick adding the joint's holding torque when asked; all or
  // nothing.
  Result<void, SeqError> command_torque(RobotIndex robot, std::span<const std::pair<std::size_t, double>> torques,
                                        bool gravity_comp);
  // Per DOF, the torque that holds the robot still against gravity in its
  // current pose from these link masses; none unless the robot is dynamic.
  std::optional<std::vector<double>> gravity_torques_with(RobotIndex robot, std::span<const LinkMass> masses) const;
  // The engine lets the gripper carry the object / hands it back with the
  // velocity it was carried at.
  void physics_attach(std::string_view name);
  void physics_detach(std::string_view name);
  // The settle test: every body the engine moves (robot links and units)
  // slower than 0.01 m/s and 0.05 rad/s; true without a physics world.
  bool physics_at_rest() const;
  // The robot's link poses (X_WL) as the tick's collision check posed them,
  // when its joints and base have not changed since; else none. Lasts until
  // the next collision check.
  std::optional<std::span<const Pose>> posed_links(RobotIndex robot) const;
  // ---- Part tracking ----------------------------------------------------------

  // Sub-step 15 of the world advance: every latched arm follows its part.
  // Returns whether a robot's joints changed.
  Result<bool, SeqError> follow_tracked_part();

  // ---- Outside control (drives of live rollouts and policies) ---------------

  // Puts the robot's joints (the group's, or all) under a new drive labelled
  // `label`; returns the driven joints.
  Result<std::vector<DofIndex>, SeqError> start_drive(std::size_t robot, std::optional<std::size_t> group,
                                                      std::string label, std::optional<double> max_velocity);
  // Releases the robot's drives: all of them, or with a group only those
  // that drive a joint of that group. An index past the last robot changes
  // no robot. Always empties the driven-robot collision pairs.
  void stop_drive(std::size_t robot, std::optional<std::size_t> group = std::nullopt);
  // Sets drive targets from a full joint vector: each drive of the robot
  // takes the values of the joints it owns.
  Result<void, SeqError> command_robot(std::size_t robot, std::span<const double> targets);

  // ---- Policy runs (policy.cpp) ---------------------------------------------

  // One decision of the run at that index, applied to its robot.
  Result<void, SeqError> policy_act(std::size_t run);
  // Ends the run at that index: its drives released, its Done entry and
  // its step span written.
  void finish_policy(std::size_t run);
  // The decisions due at this tick, and the runs whose time is up.
  Result<void, SeqError> pace_policies();
  // A control's command handed to the robot's drive.
  Result<void, SeqError> command_mapped(RobotIndex robot, const ControlCommand& command);

  // ---- Tracks and the bake ----------------------------------------------------

  // The object's track, found by exact name or created (a new one starts
  // with a Hold of `pose` over [0, t] when t > 0).
  ObjectTrack& object_track_at(std::string_view name, const Pose& pose, double t);
  // Makes the named objects ride on the robot's gait body link from now on
  // (walking robots only).
  void carry_on_body(RobotIndex robot, std::span<const std::string> names);
  // The whole cycle (since absent) or the window from `since` on. Reads the
  // rollout, never changes it.
  SequenceTimeline timeline_from(std::optional<double> since) const;

  // ---- What the rollout runs on -----------------------------------------------
  // The model, set by construction and shared read-only with forks: the
  // settings of the bake, the policies its steps may run, the programs
  // with their conditions resolved. The physics engine is the rollout's own
  // resource (one world per rollout, never copied).

  const RolloutModel& model() const { return *m_model; }
  // The cell's structure as the model keeps it; its poses are those the
  // bake started from (the world poses are the state's `poses`).
  const Scene& cell() const { return *m_model->cell; }
  const std::shared_ptr<const RolloutModel>& shared_model() const { return m_model; }
  const RolloutOptions& options() const { return m_model->options; }
  const std::vector<RegisteredPolicy>& policies() const { return m_model->policies; }
  // What a tick changes, part by part (copied by fork).
  RolloutState state;
  std::unique_ptr<zorvane_physics::PhysicsBackend> engine;

 private:
  Rollout();
  std::shared_ptr<const RolloutModel> m_model;
  // One scan tick; with `world_rests` the world advance and the stages
  // gated on what it works on are known to have nothing to do (see run).
  // Answers whether the next tick's world will have nothing to do either.
  Result<bool, SeqError> scan_tick(bool world_rests);
  // After a world advance: whether the next one would do nothing and
  // change nothing, provided no step fires in between.
  bool world_at_rest() const;
  Result<void, SeqError> step_error(std::string message) const;
  SeqError timeout() const;

  // ---- Robot collision checks ----
  void check_driven_collisions();
  // Sub-step 18 with its shortcut: a clean last answer that still holds
  // skips even the query's look-up.
  Result<void, SeqError> check_robot_collisions();
  // The collision queries of the bake, kept warm between ticks over the
  // world poses. Their model is the rollout model's until the first
  // structural edit (structure_revision), then one built for the cell as
  // it stands; a fork shares it.
  SceneQuery& query();
  // What the ticks work in: sized at start, never copied.
  RolloutScratch m_scratch;
};

}  // namespace zorvane_scene::rollout
