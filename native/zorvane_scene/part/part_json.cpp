/*
 * Describes the target kind to the JSON layer as a string enum, using the same words as
 * part::word.
 */
#include "zorvane_scene/part/part_json.hpp"

namespace zorvane_base::json {

const EnumDesc& Traits<zorvane_scene::part::PartTargetKind>::desc() {
  using K = zorvane_scene::part::PartTargetKind;
  // The function-local static is built on the first call; every later call returns that same
  // description by reference.
  static const auto d = string_enum<K>("PartTargetKind",
                                       {{"robot", K::Robot},
                                        {"obstacle", K::Obstacle},
                                        {"group", K::Group},
                                        {"sensor", K::Sensor},
                                        {"device", K::Device},
                                        {"camera", K::Camera},
                                        {"lidar", K::Lidar},
                                        {"io_node", K::IoNode},
                                        {"tool", K::Tool}},
                                       "Which kind of resident of the cell a name denotes.");
  return d;
}

}  // namespace zorvane_base::json
