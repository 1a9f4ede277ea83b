#pragma once
// Locomotion (stages/locomotion.cpp, gait_runtime.cpp, crouch.cpp,
// devices/vehicle.cpp): the route handed to a vehicle's
// riders, walks, crouches, wheels and spun joints. Writes the robots part
// (mount runtimes and recorded paths) and the poses part, where the joints
// and bases they move live; a dispatch also writes the equipment part (the
// vehicle's timed legs).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// Turns the wheel drive of a robot riding a vehicle over the tick's pieces
// (devices/vehicle.cpp).
void roll_wheels(const RolloutModel& model, RobotsState& robots, PosesState& poses, RolloutScratch& scratch,
                 RobotIndex robot, std::span<const MoveSpan> pieces);

// A goto's hand-over (locomotion.cpp): the robots mounted on the vehicle
// it sent off take the route over — the route timed for them
// (dispatch_locomotion), the wheeled riders' drives started (start_wheels),
// the walkers' walks planned (start_gaits). `query` is asked only for a
// walker's arm swings.
Result<void, SeqError> hand_over_route(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                       RobotsState& robots, EquipmentState& equipment, PosesState& poses,
                                       WarmQuery& query, DeviceIndex vehicle);

// Hands a vehicle's queued legs to the robots mounted on it: a wheeled
// rider's floor scan and leg modes, then the timing of the route from t,
// and the locomotion spans of every rider that is running gear.
// `position` is the vehicle's position in, the route's end out.
Result<gait::BodyProfile, SeqError> dispatch_locomotion(const RolloutModel& model, const ClockState& clock,
                                                        const ProgramsState& programs, const PosesState& poses,
                                                        RobotsState& robots, EquipmentState& equipment,
                                                        DeviceIndex vehicle, Eigen::Vector3d& position, double heading,
                                                        double t);

// Starts the wheel drives of the wheeled robots on a dispatched vehicle
// when the profile rolls somewhere: their recorded path is cut back to the
// clock and a rest waypoint appended (devices/vehicle.cpp).
void start_wheels(const RolloutModel& model, const ClockState& clock, const PosesState& poses, RobotsState& robots,
                  DeviceIndex vehicle, const gait::BodyProfile& profile);

// Plans the walk of every walker on the vehicle over the profile
// (gait_runtime.cpp).
Result<void, SeqError> start_gaits(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                   RobotsState& robots, PosesState& poses, WarmQuery& query, DeviceIndex vehicle,
                                   const gait::BodyProfile& profile);

// Sub-step 14 (devices/vehicle.cpp): the wheeled robots' waypoints, and the
// end of their drives once their vehicle stops.
void advance_wheel_drives(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                          const PosesState& poses, RobotsState& robots);

// Sub-step 14, then: the spun joints (rotors) of robots riding a vehicle
// turn while it is under way or off the ground it started on; the world
// poses follow.
void advance_spins(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                   RobotsState& robots, PosesState& poses);

// The model's spun joints (RolloutModel::spins), found in the cell once.
std::vector<RolloutModel::Spin> spins_of(const Scene& cell, std::span<const seq::Device> devices);

// Sub-step 12 (gait_runtime.cpp): every walker with a plan takes its gait
// step — its body placed over the vehicle's frame, its legs solved under
// it, a waypoint recorded, what rides on its body re-placed.
Result<void, SeqError> advance_gaits(const RolloutModel& model, const ClockState& clock, RobotsState& robots,
                                     PosesState& poses);

// Sub-step 13 (crouch.cpp): every crouching walker solves its legs under
// its body and queues a collision check (scratch.crouch_checks); a crouch
// ends at the tick it reaches its end.
Result<void, SeqError> advance_crouches(const RolloutModel& model, const ClockState& clock, RobotsState& robots,
                                        PosesState& poses, RolloutScratch& scratch);

// The world pose of each leg's foot link once the walker stands at rest at
// t, legs in gait order (gait_runtime.cpp).
std::vector<Pose> settled_feet(const RolloutModel& model, const RobotsState& robots, const PosesState& poses,
                               RobotIndex robot, double t);

// A Crouch fired at the clock (after a walker's settling steps): its legs'
// reach checked along the way, its keyframes and span written (crouch.cpp).
Result<void, SeqError> fire_crouch(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                                   ProgramsState& programs, RobotsState& robots, const seq::Action::Crouch& crouch,
                                   RobotIndex robot);

// Per time, a crouching walker's (body pose, joint positions); none
// without a gait or a crouch (crouch.cpp).
std::optional<std::vector<std::pair<Pose, std::vector<double>>>> crouch_poses_at(
    const RolloutModel& model, const RobotsState& robots, const PosesState& poses, RobotIndex robot,
    std::span<const double> times);

}  // namespace zorvane_scene::rollout
