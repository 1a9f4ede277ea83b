// Sources and sinks: a source's commands (start, stop, its feed period),
// its feeding of the next parked carrier when the period is up, a sink
// catching the loose carriers in its zone and returning them to their
// source's magazine.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/devices/device_kinds.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/zones.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

namespace {
using Cmd = seq::DeviceCommand;
using K = seq::DeviceKind;
}  // namespace

// A source: start, stop, or set its feed period.
Result<void, SeqError> command_source(CommandContext& r, const std::string& name, const Cmd::Variant& command,
                                      DeviceRuntime::Source& s) {
  return std::visit(Overloaded{
                        [&](const Cmd::Start&) -> Result<void, SeqError> {
                          s.running = true;
                          s.countdown = 0;  // the first release comes with the next tick
                          r.set_lane(s.lane, true);
                          return {};
                        },
                        [&](const Cmd::Stop&) -> Result<void, SeqError> {
                          s.running = false;
                          r.set_lane(s.lane, false);
                          return {};
                        },
                        [&](const Cmd::SetSpeed& p) -> Result<void, SeqError> {
                          s.interval = p.speed;
                          return {};
                        },
                        [&](const auto&) { return r.invalid_command(name); },
                    },
                    command);
}

void catch_at_sink(DeviceMotion& m, std::size_t d, const DeviceRuntime::Sink& s) {
  if (!s.source) return;
  const K::Sink& record = device_kind<K::Sink>(m.model, d);
  const ZoneTest zone(record.zone_pose, record.zone_size / 2.0);
  for (std::size_t i = 0; i < m.n_obstacles; ++i) {
    if (!zone.contains(m.X_WO[i]) || !m.loose(i)) continue;
    m.tick.catches.emplace_back(*s.source, ObstacleIndex(i));
  }
}

// 10. Sinks return what they caught to their sources' magazines.
void advance_sink_returns(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment,
                          RecordingState& recording, PosesState& poses, RolloutScratch& scratch) {
  for (const auto& [source, carrier] : scratch.equipment.catches) {
    auto* src = std::get_if<DeviceRuntime::Source>(&equipment.devices[source].value);
    if (!src) continue;
    const auto& record = device_kind<seq::DeviceKind::Source>(model, source);
    const std::vector<std::optional<ObstacleIndex>>& pool = model.device_obstacles[source].pool;
    const auto member = std::find(pool.begin(), pool.end(), std::optional<ObstacleIndex>(carrier));
    if (member == pool.end()) continue;
    const std::size_t i = static_cast<std::size_t>(member - pool.begin());
    if (src->parked[i]) continue;
    src->parked[i] = true;
    Pose slot = record.park;
    slot.translation += static_cast<double>(i) * record.pitch;
    teleport_object(model, clock, recording, poses, carrier, slot, true);
  }
}

// 11. Running sources feed the next parked carrier when their period is up.
void advance_sources(const RolloutModel& model, const ClockState& clock, ProgramsState& programs,
                     EquipmentState& equipment, RecordingState& recording, PosesState& poses) {
  const double t = clock.now;
  const double dt = model.options.dt;
  for (DeviceRuntime& d : equipment.devices) {
    auto* src = std::get_if<DeviceRuntime::Source>(&d.value);
    if (!src || !src->running) continue;
    src->countdown -= dt;
    if (src->countdown > kTiny) continue;
    const auto member = std::find(src->parked.begin(), src->parked.end(), true);
    if (member == src->parked.end()) {
      src->countdown = 0;  // keeps trying every tick
      continue;
    }
    *member = false;
    const auto& record = device_kind<seq::DeviceKind::Source>(model, d.record.value());
    // A member the cell lacks is fed as nothing.
    const std::optional<ObstacleIndex> fed =
        model.device_obstacles[d.record.value()].pool[static_cast<std::size_t>(member - src->parked.begin())];
    if (fed) teleport_object(model, clock, recording, poses, *fed, record.pose, false);
    if (src->interval <= 0) {
      // A period of 0 feeds one carrier per start.
      src->running = false;
      set_lane(programs, src->lane, false, t);
    } else {
      src->countdown = src->interval;
    }
  }
}

}  // namespace zorvane_scene::rollout
