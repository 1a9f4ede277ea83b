// Wholesale replacement of scene lists, used by the project loader. Each
// takes the new list over; only the part list and the connection plan are
// checked, and both are decided before anything is written.

#include "zorvane_base/text.hpp"
#include "zorvane_scene/part_targets.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

void Scene::set_attachments(std::vector<Attachment> new_attachments) {
  // Records that do not fit this scene are dropped without a word.
  std::erase_if(new_attachments, [&](const Attachment& a) {
    return !obstacle_index(a.obstacle) || a.robot.value() >= robots.size() ||
           a.link.value() >= robots[a.robot.value()].model->links.size();
  });
  attachments = std::move(new_attachments);
  sync_attached_poses();
}

void Scene::set_sensors(std::vector<seq::Sensor> list) {
  sensors = std::move(list);
  prune_parts();
}

void Scene::set_devices(std::vector<seq::Device> list) {
  devices = std::move(list);
  prune_parts();
}

void Scene::set_cameras(std::vector<seq::Camera> list) {
  cameras = std::move(list);
  prune_parts();
}

void Scene::set_lidars(std::vector<seq::Lidar> list) {
  lidars = std::move(list);
  prune_parts();
}

void Scene::set_signals(std::vector<seq::SignalDef> list) { signals = std::move(list); }

void Scene::set_sequences(std::vector<seq::Sequence> list) { sequences = std::move(list); }

void Scene::set_scenarios(std::vector<seq::Scenario> list) { scenarios = std::move(list); }

void Scene::set_process_settings(std::vector<std::pair<std::string, coat::Applicator>> new_applicators,
                                 std::vector<coat::Brush> new_brushes) {
  applicators = std::move(new_applicators);
  brushes = std::move(new_brushes);
}

Result<void, SceneError> Scene::set_parts(std::vector<part::PartEntry> list) {
  // The tool and controller row names are derived once for the whole list.
  const part::DerivedRows rows = part::derived_rows(*this);
  for (const part::PartEntry& entry : list) {
    if (!part::target_exists(*this, entry.target, entry.kind, rows)) {
      return std::unexpected(SceneError::make<scene_error::BadPart>(zorvane_base::cat("part `", entry.target, "`: no ",
                                                                part::word(entry.kind), " of that name")));
    }
    if (auto finite = part::check_attributes(entry.target, entry.part); !finite) return finite;
  }
  parts = std::move(list);
  return {};
}

Result<void, connections::ConnectionError> Scene::set_connection_plan(connections::ConnectionPlan plan) {
  if (auto valid = plan.validate(); !valid) return valid;
  connection_plan = std::move(plan);
  return {};
}

void Scene::prune_parts() {
  // Every answer is taken against the scene as it stands before any entry
  // goes, then the list is compacted in one pass.
  if (parts.empty()) return;
  const part::DerivedRows rows = part::derived_rows(*this);
  std::vector<char> keep;
  keep.reserve(parts.size());
  for (const part::PartEntry& entry : parts) keep.push_back(part::target_exists(*this, entry.target, entry.kind, rows));
  std::size_t out = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (keep[i]) {
      if (out != i) parts[out] = std::move(parts[i]);
      ++out;
    }
  }
  parts.resize(out);
}

}  // namespace zorvane_scene
