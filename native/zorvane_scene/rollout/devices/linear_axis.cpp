// Linear axes: a move to a position or a named stop, and the travel toward
// the target at the axis's speed, its objects carried rigidly and its stop
// lanes written as it passes them. What it moves is checked against the
// robots with the lifts' sweeps (stages/equipment_advance.cpp).

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/devices/device_kinds.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

namespace {
using Cmd = seq::DeviceCommand;
using K = seq::DeviceKind;
}  // namespace

// A linear axis: move to a position or a named stop.
Result<void, SeqError> command_axis(CommandContext& r, const std::string& name, const Cmd::Variant& command,
                                    std::optional<std::size_t> stop, const seq::DeviceKind::LinearAxis& record,
                                    DeviceRuntime::LinearAxis& a) {
  auto move_to = [&](double position) -> Result<void, SeqError> {
    a.target = position;
    if (std::abs(a.target - a.position) > kSamePlace) r.set_lane(a.lane, true);
    return {};
  };
  return std::visit(Overloaded{
                        [&](const Cmd::MoveTo& m) { return move_to(m.position); },
                        [&](const Cmd::MoveToStop& m) -> Result<void, SeqError> {
                          if (stop && *stop < record.stops.size()) return move_to(record.stops[*stop].second);
                          return r.fail(cat("axis `", name, "` has no stop `", m.stop, "`"));
                        },
                        [&](const auto&) { return r.invalid_command(name); },
                    },
                    command);
}

void move_axis(DeviceMotion& m, std::size_t d, DeviceRuntime::LinearAxis& a) {
  const K::LinearAxis& record = device_kind<K::LinearAxis>(m.model, d);
  const double gap = a.target - a.position;
  if (std::abs(gap) < kTiny || record.speed <= 0) return;
  const double step = std::copysign(std::min(std::abs(gap), m.dt * record.speed), gap);
  a.position += step;
  for (std::size_t k = 0; k < record.stops.size(); ++k) {
    m.tick.lane_writes.emplace_back(a.lane + 1 + k, std::abs(a.position - record.stops[k].second) <= 1e-6);
  }
  EquipmentTick::Sweep& sweep = m.tick.sweeps.next();
  sweep.device = d;
  sweep.moved.clear();
  sweep.vehicles.clear();
  m.move_listed(m.model.device_obstacles[d].moved, step * record.axis, sweep);
  if (std::abs(a.target - a.position) < kTiny) m.tick.lane_writes.emplace_back(a.lane, false);
}

}  // namespace zorvane_scene::rollout
