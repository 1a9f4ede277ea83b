#include "zorvane_model/robot_model.hpp"

namespace zorvane_model {

std::string_view debug_name(JointType t) {
  switch (t) {
    case JointType::Revolute: return "Revolute";
    case JointType::Continuous: return "Continuous";
    case JointType::Prismatic: return "Prismatic";
    case JointType::Fixed: return "Fixed";
  }
  return "Fixed";
}

zorvane_base::Result<RobotModel, ModelError> RobotModel::from_parts(std::string name, std::vector<Link> links,
                                                                    std::vector<Joint> joints, RobotSource source) {
  RobotModel m;
  m.name = std::move(name);
  m.links = std::move(links);
  m.joints = std::move(joints);
  m.source = std::move(source);
  return m;
}

}  // namespace zorvane_model
