#include "zorvane_scene/part_targets.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "zorvane_base/text.hpp"

#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::part {

namespace {

bool is_group(const Scene& scene, std::string_view name) {
  return std::any_of(scene.obstacles.begin(), scene.obstacles.end(), [&](const Obstacle& o) {
    return o.name.size() > name.size() && o.name.starts_with(name) && o.name[name.size()] == '/';
  });
}

bool listed(const std::vector<std::string>& rows, std::string_view name) {
  return std::find(rows.begin(), rows.end(), name) != rows.end();
}

bool is_io_node(const Scene& scene, std::string_view name) {
  return scene.io_map.node(name) != nullptr || listed(controller_row_names(scene), name);
}

bool is_tool(const Scene& scene, std::string_view name) { return listed(tool_row_names(scene), name); }

}  // namespace

DerivedRows derived_rows(const Scene& scene) { return DerivedRows{tool_row_names(scene), controller_row_names(scene)}; }

zorvane_base::Result<void, SceneError> check_attributes(std::string_view target, const Part& part) {
  for (const auto& [key, value] : part.attributes) {
    if (const double* x = std::get_if<double>(&value); x && !std::isfinite(*x)) {
      return std::unexpected(SceneError::make<scene_error::BadPart>(
          zorvane_base::cat("part `", target, "`: attribute `", key, "` must be a finite number")));
    }
  }
  return {};
}

bool target_exists(const Scene& scene, std::string_view name, PartTargetKind kind, const DerivedRows& rows) {
  switch (kind) {
    case PartTargetKind::IoNode: return scene.io_map.node(name) != nullptr || listed(rows.controllers, name);
    case PartTargetKind::Tool: return listed(rows.tools, name);
    case PartTargetKind::Robot:
    case PartTargetKind::Obstacle:
    case PartTargetKind::Group:
    case PartTargetKind::Sensor:
    case PartTargetKind::Device:
    case PartTargetKind::Camera:
    case PartTargetKind::Lidar: return target_exists(scene, name, kind);
  }
  return false;
}

bool target_exists(const Scene& scene, std::string_view name, PartTargetKind kind) {
  switch (kind) {
    case PartTargetKind::Robot: return detail::has_name(scene.robots, name);
    case PartTargetKind::Obstacle: return detail::has_name(scene.obstacles, name);
    case PartTargetKind::Group: return is_group(scene, name);
    case PartTargetKind::Sensor: return detail::has_name(scene.sensors, name);
    case PartTargetKind::Device: return detail::has_name(scene.devices, name);
    case PartTargetKind::Camera: return detail::has_name(scene.cameras, name);
    case PartTargetKind::Lidar: return detail::has_name(scene.lidars, name);
    case PartTargetKind::IoNode: return is_io_node(scene, name);
    case PartTargetKind::Tool: return is_tool(scene, name);
  }
  return false;
}

std::vector<PartTargetKind> resolve_hits(const Scene& scene, std::string_view name) {
  std::vector<PartTargetKind> hits;
  if (detail::has_name(scene.robots, name)) hits.push_back(PartTargetKind::Robot);
  if (detail::has_name(scene.devices, name)) hits.push_back(PartTargetKind::Device);
  if (detail::has_name(scene.sensors, name)) hits.push_back(PartTargetKind::Sensor);
  if (detail::has_name(scene.cameras, name)) hits.push_back(PartTargetKind::Camera);
  if (detail::has_name(scene.lidars, name)) hits.push_back(PartTargetKind::Lidar);
  if (is_io_node(scene, name)) hits.push_back(PartTargetKind::IoNode);
  if (is_tool(scene, name)) hits.push_back(PartTargetKind::Tool);
  // A group prefix hides an obstacle of the same name.
  if (is_group(scene, name)) {
    hits.push_back(PartTargetKind::Group);
  } else if (detail::has_name(scene.obstacles, name)) {
    hits.push_back(PartTargetKind::Obstacle);
  }
  return hits;
}

namespace {

using zorvane_model::RobotSource;

// The names of the rows a robot's provenance yields, in the order the bill
// of materials builds them; `row` is the name of the row being composed and
// `tools` the robot's running tool count.
void robot_row_names(const RobotSource& source, const std::string& row, unsigned& tools,
                     std::vector<std::string>& out) {
  if (const auto* urdf = std::get_if<RobotSource::Urdf>(&source.kind)) {
    // A body that is only a bare link (a two-arm composition's) is no article.
    const std::string& xml = urdf->xml;
    if (xml.find("<joint") == std::string::npos && xml.find("<visual") == std::string::npos &&
        xml.find("<collision") == std::string::npos) {
      return;
    }
    out.push_back(row);
  } else if (std::holds_alternative<RobotSource::Usd>(source.kind) ||
             std::holds_alternative<RobotSource::Catalog>(source.kind)) {
    out.push_back(row);
  } else if (const auto* comp = std::get_if<RobotSource::Composite>(&source.kind)) {
    robot_row_names(*comp->base, row, tools, out);
    if (comp->role == zorvane_model::CompositeRole::Tool) {
      ++tools;
      const std::string tool_row = tools == 1 ? row + "/tool" : row + "/tool" + std::to_string(tools);
      robot_row_names(*comp->tool, tool_row, tools, out);
    } else {
      std::string label = "arm";
      if (comp->group) {
        label = *comp->group;
      } else if (comp->prefix) {
        label = *comp->prefix;
        while (!label.empty() && label.back() == '_') label.pop_back();
      }
      robot_row_names(*comp->tool, row + "/" + label, tools, out);
    }
  }
}

// The catalog metadata of a provenance: a catalog's own; a composite's
// base's, else (for an arm only) its tool's.
const zorvane_model::CatalogMeta* catalog_meta(const RobotSource& source) {
  if (const auto* cat = std::get_if<RobotSource::Catalog>(&source.kind)) return &cat->meta;
  if (const auto* comp = std::get_if<RobotSource::Composite>(&source.kind)) {
    if (const auto* base = catalog_meta(*comp->base)) return base;
    if (comp->role == zorvane_model::CompositeRole::Arm) return catalog_meta(*comp->tool);
  }
  return nullptr;
}

bool needs_controller(const Scene& scene, const SceneRobot& robot) {
  if (robot.mount) {
    if (robot.mount->gait || !robot.mount->spin.empty()) return false;
    for (const seq::Device& device : scene.devices) {
      if (device.name != robot.mount->device) continue;
      if (const auto* vehicle = device.vehicle(); vehicle && vehicle->body.empty()) return false;
      break;
    }
  }
  if (const auto* meta = catalog_meta(robot.model->source); meta && meta->category) {
    return *meta->category == "manipulator";
  }
  return !robot.model->actuated.empty();
}

}  // namespace

std::vector<std::string> tool_row_names(const Scene& scene) {
  std::vector<std::string> out;
  for (const SceneRobot& robot : scene.robots) {
    std::vector<std::string> rows;
    unsigned tools = 0;
    robot_row_names(robot.model->source, robot.name, tools, rows);
    if (rows.size() > 1) out.insert(out.end(), rows.begin() + 1, rows.end());
  }
  return out;
}

std::vector<std::string> controller_row_names(const Scene& scene) {
  std::vector<std::string> out;
  for (const SceneRobot& robot : scene.robots) {
    if (needs_controller(scene, robot)) out.push_back(robot.name + "/controller");
  }
  return out;
}

}  // namespace zorvane_scene::part
