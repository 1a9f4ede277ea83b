#pragma once
// The sensor update (stages/sensors.cpp), after the world advance. Writes
// the equipment part and the programs part, because a sensor's level is
// its lane.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// The sensor update (sensors.cpp), after the world advance: every sensor's
// level against the model's cell at the world poses, written to its lane on
// change.
void advance_sensors(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                     ProgramsState& programs, EquipmentState& equipment, RolloutScratch& scratch);

// The sensors' detection volumes and the frames they hang on, from the
// records and the cell's cameras, lidars and robots: built with the
// rollout's first state, so no update looks a name up.
void build_sensor_volumes(const Scene& cell, std::span<const seq::Device> devices,
                          std::span<const seq::Sensor> sensors, std::vector<SensorRuntime>& runtimes);

}  // namespace zorvane_scene::rollout
