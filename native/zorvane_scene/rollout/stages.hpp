#pragma once
// The stages of a tick and the step actions, free functions over the model
// and the state's parts: each reads the model and the parts it takes as
// const and writes only those it takes by reference. The scan loop
// (scan.cpp) and the world advance (world.cpp) call them in their numbered
// order.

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
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/program.hpp"

namespace zorvane_physics {
class PhysicsBackend;
}
namespace zorvane_scene {
class SceneQuery;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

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
                     const PosesState& poses, const ClockState& clock, std::size_t program,
                     std::size_t transition);
// Enters the program's current step: its entry time, its empty done list
// and its span. Its actions are fired after.
void open_step(const RolloutModel& model, ProgramsState& programs, const ClockState& clock, std::size_t program);

// The sensor update (sensors.cpp), after the world advance: every sensor's
// level against the model's cell at the world poses, written to its lane on
// change.
void advance_sensors(const RolloutModel& model, EquipmentState& equipment, ProgramsState& programs,
                     const ClockState& clock, const PosesState& poses, RolloutScratch& scratch);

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
                  const ClockState& clock, const PosesState& poses, RolloutScratch& scratch);
void drive_vehicle(const RolloutModel& model, EquipmentState& equipment, const ClockState& clock,
                   std::size_t device, RolloutScratch& scratch);
void write_device_lanes(ProgramsState& programs, const ClockState& clock, const RolloutScratch& scratch);
void advance_obstacle_moves(const RolloutModel& model, EquipmentState& equipment, RecordingState& recording,
                            PosesState& poses, const ClockState& clock, RolloutScratch& scratch);
void ride_lifts(const RolloutModel& model, EquipmentState& equipment, const ClockState& clock, RolloutScratch& scratch);
void hold_stopped_objects(const RolloutModel& model, const EquipmentState& equipment, RecordingState& recording,
                          const ClockState& clock, const PosesState& poses, RolloutScratch& scratch);
void advance_sink_returns(const RolloutModel& model, EquipmentState& equipment, RecordingState& recording,
                          PosesState& poses, const ClockState& clock, RolloutScratch& scratch);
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
                           RecordingState& recording, PosesState& poses, const ClockState& clock, RolloutScratch& scratch);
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
                 std::span<const MoveSpan> pieces, RolloutScratch& scratch);

// The collision checks of moving equipment (equipment_collisions.cpp),
// asked of the rollout's warm query over the world poses; the first hit
// ends the bake. Sub-step 7: the moved vehicles' bodies and loads against
// the obstacles, then the robots that do not ride them; 16: the robots
// riding a moved vehicle against the obstacles; 20: what linear axes and
// lifts moved against the robots.
Result<void, SeqError> check_vehicle_moves(const RolloutModel& model, const EquipmentState& equipment,
                                           const RobotsState& robots, const PhysicsState& physics,
                                           const PosesState& poses, const ClockState& clock, SceneQuery& query, RolloutScratch& scratch);
Result<void, SeqError> check_riders(const RolloutModel& model, const EquipmentState& equipment,
                                    const RobotsState& robots, const PhysicsState& physics, const PosesState& poses,
                                    const ClockState& clock, SceneQuery& query, RolloutScratch& scratch);
Result<void, SeqError> check_device_collisions(const RolloutModel& model, const EquipmentState& equipment,
                                               const PosesState& poses, const ClockState& clock,
                                               SceneQuery& query, RolloutScratch& scratch);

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
void start_wheels(const RolloutModel& model, RobotsState& robots, const PosesState& poses, const ClockState& clock,
                  DeviceIndex vehicle, const gait::BodyProfile& profile);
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
                          const PosesState& poses, const ClockState& clock, std::vector<double>& velocity);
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
// its body and queues a collision check (scratch.crouch_checks); a crouch
// ends at the tick it reaches its end.
Result<void, SeqError> advance_crouches(const RolloutModel& model, RobotsState& robots, PosesState& poses,
                                        const ClockState& clock, RolloutScratch& scratch);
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
Result<void, SeqError> check_crouch_collisions(const RolloutModel& model, const RobotsState& robots,
                                               const PhysicsState& physics, const PosesState& poses,
                                               const ClockState& clock, SceneQuery& query, RolloutScratch& scratch);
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
// A toolpath planned at the clock in the cell as the bake has it, joined
// to an approach from where the robot stands, then played
// (toolpath_move.cpp).
Result<void, SeqError> fire_toolpath(const RolloutModel& model, RobotsState& robots, ProgramsState& programs,
                                     PosesState& poses, const EquipmentState& equipment, const ClockState& clock,
                                     const seq::Action::StartToolpath& action, RobotIndex robot);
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
Result<void, SeqError> fire_untrack(const RolloutModel& model, RobotsState& robots, const PosesState& poses,
                                    const ProgramsState& programs, const ClockState& clock,
                                    const seq::Action::Untrack& untrack,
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
                                                    PhysicsState& physics, const PosesState& poses,
                                                    const ProgramsState& programs,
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

}  // namespace zorvane_scene::rollout
