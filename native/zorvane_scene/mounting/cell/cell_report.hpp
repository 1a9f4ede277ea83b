#pragma once
// The mounting report of a whole cell: every robot's tool stack, and for a
// robot riding a vehicle on a rigid mount the carrier under it, with the
// review of the carrier frame it was mounted on. Reads the scene only; the
// caller holds it still (the scene host's lock).

#include <span>

#include "zorvane_scene/mounting/review/report.hpp"

namespace zorvane_scene {
class Scene;
struct SceneRobot;
}  // namespace zorvane_scene

namespace zorvane_scene::mounting {

// Per robot in scene order: its source walked under its instance name, then
// for a rigid vehicle mount the carrier part and the carrier edge; the
// graph evaluated; the carrier frame items appended; the readiness set
// again. Never fails: missing data shows as "unknown" items.
MountingReport report(const Scene& scene);

namespace vehicle {

// One "mount_pose" item per robot on a rigid vehicle mount, in the order
// given: "unknown" without a recorded carrier frame or without verified
// catalog frames, else "pass" or "fail" as the mount sits at a permitted
// pose. Never fails.
void review(std::span<const SceneRobot> robots, MountingReport& report);

}  // namespace vehicle

}  // namespace zorvane_scene::mounting
