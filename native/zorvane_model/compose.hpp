#pragma once
// Composing robots out of models: a tool welded onto an arm's flange, an
// arm bolted onto a body, two arms on one body. Every operation returns a
// fresh immutable model whose source (a Composite RobotSource) records how
// it was made, so a project file can rebuild it; the inputs are never
// changed.
//
// Poses are monogram-named: X_FM is the mount frame M in the flange frame F.
// Metres and radians.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/model_error.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_model/robot_source.hpp"

namespace zorvane_model {

// The result of a weld: the composite and the link offset K, the number of
// the base robot's links (tool link k is link k + K of the composite).
struct Welded {
  RobotModel model;
  std::size_t link_offset = 0;
};

// Joins `tool`'s tree onto link `at` of `base` by a fixed joint named
// "{at}_to_{prefix}{mount_name}" whose origin is X_FM; tool link and joint
// names get `prefix` in front. The composite carries no TCP, flange, mount,
// groups, allowed pairs or cameras yet: callers set them. Fails with
// NameCollision (links before joints) or an error of from_parts.
zorvane_base::Result<Welded, ModelError> weld(const RobotModel& base, const RobotModel& tool, LinkIndex at,
                                             std::string_view mount_name, const zorvane_base::Pose& X_FM,
                                             const std::optional<std::string>& prefix, RobotSource source);

// The base's cameras, then the tool's shifted by K; a tool camera whose
// name is already taken becomes "{name}_2", "{name}_3", ...
std::vector<LinkCamera> welded_cameras(const RobotModel& base, std::span<const LinkCamera> tool_cameras,
                                       std::size_t link_offset);

// The base's allowed pairs, then the tool's shifted by K.
std::vector<std::pair<LinkIndex, LinkIndex>> welded_allowances(
    std::span<const std::pair<LinkIndex, LinkIndex>> base_pairs,
    std::span<const std::pair<LinkIndex, LinkIndex>> tool_pairs, std::size_t link_offset);

// Where and how attach_tool welds the tool; every field may be absent.
struct AttachToolOptions {
  std::optional<std::string> flange;  // the base link the tool goes on (default: the arm's flange)
  std::optional<std::string> mount;   // the tool link that meets it (default: the tool's root)
  std::optional<std::string> tcp;     // a tool link to become the TCP
  std::optional<std::string> prefix;  // put before the tool's link and joint names
  std::optional<std::string> group;   // the arm the tool goes on
};

// Welds a tool (gripper, coupling, tool changer) onto an arm's flange at
// X_FM. The composite's flange becomes the tool's onward flange, so tools
// stack. When a planning group is addressed (by `group`, by the `flange`
// link, or as the single declared group) it is re-tipped at the tool's TCP.
zorvane_base::Result<RobotModel, ModelError> attach_tool(const RobotModel& base, const RobotModel& tool,
                                                         const zorvane_base::Pose& X_FM,
                                                         const AttachToolOptions& options);

// Bolts `part` onto link `at` of `base`. With the role Arm the part's names
// get `prefix` and its groups become groups of the composite (named after
// `group`, else the prefix without trailing "_", "-", "/", else the part's
// model name). With the role Tool it is attach_tool with flange = `at`.
zorvane_base::Result<RobotModel, ModelError> mount(const RobotModel& base, const RobotModel& part,
                                                   std::string_view at, const zorvane_base::Pose& X_FM,
                                                   const std::optional<std::string>& prefix, CompositeRole role,
                                                   const std::optional<std::string>& group);

// Two arms on one body: groups "left" and "right" (arm names prefixed
// "left_" and "right_"). Without a body, a single link "body" named after
// the left arm ("{left name}_dual") carries both.
zorvane_base::Result<RobotModel, ModelError> dual_arm(const RobotModel* body, const RobotModel& left,
                                                      const RobotModel& right,
                                                      const std::optional<std::string>& left_mount,
                                                      const zorvane_base::Pose& X_BL,
                                                      const std::optional<std::string>& right_mount,
                                                      const zorvane_base::Pose& X_BR);

// Adds link pairs that may touch, each stored once as (smaller, larger).
zorvane_base::Result<RobotModel, ModelError> allow_collisions(
    const RobotModel& model, std::span<const std::pair<std::string, std::string>> pairs);


}  // namespace zorvane_model
