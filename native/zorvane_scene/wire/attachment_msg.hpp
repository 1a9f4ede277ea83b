#pragma once
// The attachment record of a carried obstacle: the carrying robot and link
// by name, the grasp (the obstacle in the link's frame, X_LO) and the links
// that may touch it. The scene keeps the same attachment by index.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

struct AttachmentMsg {
  std::optional<std::string> robot;  // absent: the scene's first robot
  std::string link;
  PoseMsg grasp;  // X_LO
  std::vector<std::string> touch_links;
  bool operator==(const AttachmentMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Scene attachment to record: `robot` absent for robot 0, else its name;
// link and touch-link names from the carrying robot's model; the grasp
// copied exactly.
AttachmentMsg attachment_msg(const Scene& scene, const Attachment& attachment);

// Record to the attachment of `obstacle`: names resolve to the first match
// (robot, then link, then each touch link in order; a repeated name gives
// its index twice), the grasp is normalised as every pose read from a
// record. Fails with the first name that does not resolve
// (UnresolvedName), or NoRobot when the record names no robot and there is
// none to stand for the first.
zorvane_base::Result<Attachment, WireError> attachment_from_msg(std::span<const SceneRobot> robots,
                                                                std::string_view obstacle, const AttachmentMsg& msg);

}  // namespace zorvane_scene::wire
