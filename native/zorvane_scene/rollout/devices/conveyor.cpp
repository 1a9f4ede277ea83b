// Conveyors: a belt's commands (start, stop, a new speed, a fixed advance)
// and what it does in a tick: the parts lying loose in its zone carried at
// its velocity, an indexed advance run to exactly its distance. The parts'
// moves are gathered in the equipment tick and applied after every device
// has moved (stages/equipment_advance.cpp).

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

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

// A conveyor: start, stop, set its speed, or advance a fixed distance.
Result<void, SeqError> command_conveyor(CommandContext& r, const std::string& name, const Cmd::Variant& command,
                                        const K::Conveyor& record, DeviceRuntime::Conveyor& c) {
  return std::visit(
      Overloaded{
          [&](const Cmd::Start&) -> Result<void, SeqError> {
            c.running = true;
            r.set_lane(c.lane, true);
            return {};
          },
          [&](const Cmd::Stop&) -> Result<void, SeqError> {
            c.running = false;
            r.set_lane(c.lane, false);
            return {};
          },
          [&](const Cmd::SetSpeed& s) -> Result<void, SeqError> {
            // The speed is along the declared direction (a negative one
            // against it), never along the current velocity: that one is
            // reversed by earlier commands and lost after a speed of 0.
            const double length = record.velocity.norm();
            if (length > 1e-12) c.velocity = record.velocity / length * s.speed;
            return {};
          },
          [&](const Cmd::Advance& a) -> Result<void, SeqError> {
            if (c.running) {
              return r.fail(cat("conveyor `", name, "` is free-running; stop it before a fixed advance"));
            }
            if (c.indexing) {
              return r.fail(cat("conveyor `", name,
                                "` is still advancing; wait for device_done before the next advance"));
            }
            if (a.distance > 0) {
              // A belt commanded to speed 0 would never finish the advance.
              if (!(c.velocity.norm() >= 1e-12)) {
                return r.fail(cat("conveyor `", name,
                                  "` has zero speed; a fixed advance needs a velocity to run at"));
              }
              c.indexing = true;
              c.remaining = a.distance;
              r.set_lane(c.lane, true);
            }
            return {};
          },
          [&](const auto&) { return r.invalid_command(name); },
      },
      command);
}

void move_conveyor(DeviceMotion& m, std::size_t d, DeviceRuntime::Conveyor& c) {
  const double speed = c.velocity.norm();
  std::optional<Eigen::Vector3d> v;
  if (!c.indexing) {
    if (speed >= kTiny && c.running) v = c.velocity;
  } else if (speed >= kTiny) {
    // An indexed advance runs exactly its distance: the last
    // tick's velocity is scaled to what is left.
    const double step = std::min(m.dt * speed, c.remaining);
    if (c.remaining - step > 0) {
      c.remaining -= step;
    } else {
      c.indexing = false;
      c.remaining = 0;
      m.tick.lane_writes.emplace_back(c.lane, false);
    }
    v = Eigen::Vector3d(c.velocity * step / (m.dt * speed));
  }
  c.applied = v;
  if (!v) return;
  const K::Conveyor& record = device_kind<K::Conveyor>(m.model, d);
  const ZoneTest zone(record.zone_pose, record.zone_size / 2.0);
  const Eigen::Vector3d step = *v * m.dt;
  for (std::size_t i = 0; i < m.n_obstacles; ++i) {
    if (!zone.contains(m.X_WO[i]) || !m.loose(i)) continue;
    m.move(ObstacleIndex(i), step, *v);
  }
}

void record_belts(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                  RecordingState& recording) {
  // The velocity of a tick holds over the tick, from its start.
  const double t0 = clock.now - model.options.dt;
  std::size_t belt = 0;
  for (const DeviceRuntime& d : equipment.devices) {
    const auto* c = std::get_if<DeviceRuntime::Conveyor>(&d.value);
    if (c == nullptr) continue;
    if (belt >= recording.belts.size()) break;
    auto& changes = recording.belts[belt++].changes;
    const Eigen::Vector3d v = c->applied.value_or(Eigen::Vector3d::Zero());
    if (changes.empty() ? v.isZero(0.0) : changes.back().second == v) continue;
    changes.emplace_back(t0, v);
  }
}

}  // namespace zorvane_scene::rollout
