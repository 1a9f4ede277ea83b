/*
 * Converts a carried obstacle's attachment between the scene's form, which holds the robot, link
 * and touch links as indices, and the record, which holds them as names. Writing looks each index
 * up in the carrying robot's model. Reading picks the robot from the given list, then resolves the
 * link and each touch link in that robot's model only, and stops at the first name that does not
 * resolve.
 */
#include "zorvane_scene/wire/attachment_msg.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& AttachmentMsg::json_desc() {
  // Built once on the first call and kept in a function-local static, so every later call returns
  // the same description.
  static const auto d = json::record<AttachmentMsg>("AttachmentMsg", [](auto& r) {
    r.doc("Attachment state of a grasped obstacle (see `ObstacleMsg::attached_to`).");
    r.field("robot", &AttachmentMsg::robot).write_null().doc("Carrying robot instance name; `None` means the first robot.");
    r.field("link", &AttachmentMsg::link).doc("Carrying link name.");
    r.field("grasp", &AttachmentMsg::grasp).doc("Fixed relative pose: `link ← object`.");
    r.field("touch_links", &AttachmentMsg::touch_links)
        .doc("Links allowed to touch the object (carrying link, gripper fingers).");
  });
  return d;
}

AttachmentMsg attachment_msg(const Scene& scene, const Attachment& attachment) {
  const SceneRobot& robot = scene.robot_at(attachment.robot);
  const auto& links = robot.model->links;
  AttachmentMsg m;
  // Robot 0 is left absent, so reading the record back with no name picks index 0 again; any other
  // robot is written by name.
  if (attachment.robot != RobotIndex(0)) m.robot = robot.name;
  m.link = links[attachment.link.value()].name;
  m.grasp = pose_msg(attachment.grasp);
  m.touch_links.reserve(attachment.touch_links.size());
  for (const LinkIndex l : attachment.touch_links) m.touch_links.push_back(links[l.value()].name);
  return m;
}

zorvane_base::Result<Attachment, WireError> attachment_from_msg(std::span<const SceneRobot> robots,
                                                                std::string_view obstacle, const AttachmentMsg& msg) {
  const auto unresolved = [](const std::string& name) {
    return std::unexpected(WireError(wire_error::UnresolvedName{name}));
  };
  // `r` starts at 0, so an absent name selects the first robot; the linear search takes the first
  // robot with a matching name when names repeat.
  std::size_t r = 0;
  if (msg.robot) {
    while (r < robots.size() && robots[r].name != *msg.robot) ++r;
    if (r == robots.size()) return unresolved(*msg.robot);
  } else if (robots.empty()) {
    return std::unexpected(WireError(wire_error::NoRobot{std::string(obstacle)}));
  }
  // Only the chosen robot's model is searched, so a link of another robot does not resolve.
  const zorvane_model::RobotModel& model = *robots[r].model;
  const auto link = model.link_index(msg.link);
  if (!link) return unresolved(msg.link);
  Attachment a;
  a.obstacle = obstacle;
  a.robot = RobotIndex(r);
  a.link = *link;
  a.grasp = pose_from_msg(msg.grasp);
  a.touch_links.reserve(msg.touch_links.size());
  // Names resolve in order and a repeated name adds its index twice; the first unknown name
  // returns an error, and the partly filled attachment is dropped.
  for (const std::string& name : msg.touch_links) {
    const auto l = model.link_index(name);
    if (!l) return unresolved(name);
    a.touch_links.push_back(*l);
  }
  return a;
}

}  // namespace zorvane_scene::wire
