/*
 * Adapts the wheel drive resolver to the mount's error set and keeps only the resolved base pose.
 */
#include "zorvane_scene/gear/gear.hpp"

#include <utility>

#include "zorvane_scene/gear/wheel_drive.hpp"

namespace zorvane_scene::gear {

Result<Pose, GearError> resolve_wheel_drive(const zorvane_model::RobotModel& model, const seq::WheelDrive& drive,
                                            std::span<const double> q) {
  auto resolved = wheels::resolve_wheel_drive(model, drive, q);
  // Only the display text survives here, shown after "wheels: ".
  if (!resolved) return std::unexpected(gear_error::Wheels{resolved.error().message()});
  return resolved->base;
}

}  // namespace zorvane_scene::gear
