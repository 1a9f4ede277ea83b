#pragma once
// One file per device kind (devices/*.cpp) holds that kind's whole
// behaviour: its commands, its motion in a tick, and for a vehicle its
// moves, riders, wheels and checks. Here is what the dispatch over the
// kinds (stages/equipment_advance.cpp) calls of them: a command handed the
// runtime of its kind, and a kind's motion handed what every device's
// motion reads and gathers. Internal to the engine.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"

namespace zorvane_scene::rollout {

// Positions closer than this along an axis are the same place.
inline constexpr double kSamePlace = 1e-9;

// What a command reads and writes: the device runtimes, the lanes, and the
// current step that a refusal names.
struct CommandContext {
  const RolloutModel& model;
  EquipmentState& equipment;
  ProgramsState& programs;
  const ClockState& clock;

  // A refusal naming the current step, as every refused command words it.
  Result<void, SeqError> fail(std::string message) const {
    return std::unexpected(step_failed(model, clock, programs, std::move(message)));
  }
  Result<void, SeqError> invalid_command(const std::string& name) const {
    return fail(zorvane_base::cat("invalid command for device `", name, "`"));
  }
  void set_lane(std::size_t lane, bool level) { rollout::set_lane(programs, lane, level, clock.now); }
};

// What a device's motion reads (the world as the tick found it) and where
// it gathers what it changes (the equipment tick).
struct DeviceMotion {
  const RolloutModel& model;
  const PhysicsState& physics;
  const PosesState& poses;
  EquipmentTick& tick;
  double dt = 0;
  std::span<const Pose> X_WO;
  std::size_t n_obstacles = 0;
  bool all_loose = false;  // nothing carried and no dynamic bodies

  // Whether a conveyor may carry the obstacle and a sink catch it.
  bool loose(std::size_t o) const {
    return all_loose || ((poses.carried.empty() || !carried_of(poses, ObstacleIndex(o))) &&
                         !engine_moves(physics, ObstacleIndex(o)));
  }
  // Built in place: a belt records one move per part it carries, every tick.
  void move(ObstacleIndex o, const Eigen::Vector3d& displacement, const Eigen::Vector3d& velocity) {
    const Pose& from = poses.world.X_WO[o.value()];
    tick.moves.push_back(EquipmentTick::ObstacleMove{o, Pose{from.rotation, from.translation + displacement}, velocity});
  }
  // The listed objects of an axis or a lift, moved rigidly and recorded in
  // the sweep.
  void move_listed(std::span<const ObstacleIndex> objects, const Eigen::Vector3d& displacement,
                   EquipmentTick::Sweep& sweep) {
    for (const ObstacleIndex o : objects) {
      if (carried_of(poses, o)) continue;
      move(o, displacement, displacement / dt);
      sweep.moved.push_back(o);
    }
  }
};

// devices/conveyor.cpp
Result<void, SeqError> command_conveyor(CommandContext& r, const std::string& name,
                                        const seq::DeviceCommand::Variant& command,
                                        const seq::DeviceKind::Conveyor& record, DeviceRuntime::Conveyor& c);
void move_conveyor(DeviceMotion& m, std::size_t d, DeviceRuntime::Conveyor& c);

// devices/linear_axis.cpp
Result<void, SeqError> command_axis(CommandContext& r, const std::string& name,
                                    const seq::DeviceCommand::Variant& command, std::optional<std::size_t> stop,
                                    const seq::DeviceKind::LinearAxis& record, DeviceRuntime::LinearAxis& a);
void move_axis(DeviceMotion& m, std::size_t d, DeviceRuntime::LinearAxis& a);

// devices/lift.cpp: the moving lift the device rides, if any (its record).
const seq::Device* riding_lift(const CommandContext& c, DeviceIndex device);
Result<void, SeqError> command_lift(CommandContext& r, const PhysicsState& physics, const PosesState& poses,
                                    DeviceIndex lift, const std::string& name,
                                    const seq::DeviceCommand::Variant& command,
                                    std::optional<std::size_t> place, const seq::DeviceKind::Lift& record,
                                    DeviceRuntime::Lift& l);
void move_lift(DeviceMotion& m, std::size_t d, DeviceRuntime::Lift& l);

// devices/source_sink.cpp
Result<void, SeqError> command_source(CommandContext& r, const std::string& name,
                                      const seq::DeviceCommand::Variant& command, DeviceRuntime::Source& s);
void catch_at_sink(DeviceMotion& m, std::size_t d, const DeviceRuntime::Sink& s);

// devices/vehicle.cpp: riders of a vehicle sent away must stand; a goto
// turned into the route's legs, answering whether the vehicle left (its
// riders then take the route over).
Result<void, SeqError> riders_stand(const CommandContext& c, const RobotsState& robots, DeviceIndex device);
Result<bool, SeqError> command_vehicle(CommandContext& r, DeviceIndex device,
                                       const seq::DeviceCommand::Variant& command,
                                       const seq::DeviceKind::Vehicle& record, std::optional<std::size_t> station,
                                       std::optional<std::size_t> arrival, DeviceRuntime::Vehicle& v,
                                       const seq::Device* riding);

}  // namespace zorvane_scene::rollout
