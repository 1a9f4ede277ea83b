// The cell's process declarations: toolpaths with the marks drawn on them,
// spray applicators and brushes, and the signal-driven effects shown at a
// robot's tool. Each declaration resolves its references when it is made;
// names that stop resolving later are reported by their consumers.

#include <algorithm>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"
#include "zorvane_scene/records/toolpath/toolpath_error.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_base::cat;
using detail::upsert_by_name;

namespace {

// Removes every entry stored under the name, however many there are; no entry is fine.
void drop_marks(std::vector<std::pair<std::string, std::vector<PathMark>>>& marks, std::string_view name) {
  std::erase_if(marks, [&](const auto& entry) { return entry.first == name; });
}

// The robot an effect is bound to, after its signal: a declared internal
// signal or a sensor.
Result<RobotIndex, SceneError> effect_robot(const Scene& scene, std::string_view robot, std::string_view signal) {
  // The robot is checked first, so with both names unknown the robot error is the one reported.
  const auto index = scene.robot_index(robot);
  if (!index) return std::unexpected(SceneError::unknown_robot(std::string(robot)));
  // The signal may be a declared internal signal or a sensor; only when neither list has the name
  // is it refused.
  if (!detail::has_name(scene.signals, signal) && !detail::has_name(scene.sensors, signal)) {
    return std::unexpected(SceneError::make<scene_error::UnknownSignal>(std::string(signal)));
  }
  return *index;
}

}  // namespace

// ---- Toolpaths and marks -------------------------------------------------------

void Scene::add_toolpath(toolpath::Toolpath path) {
  // Marks belong to the path they were drawn on, never to a redefinition.
  drop_marks(toolpath_marks, path.name);
  upsert_by_name(toolpaths, std::move(path));
}

bool Scene::remove_toolpath(std::string_view name) {
  // Marks under the name go even when no toolpath bears it; the result tells only whether a
  // toolpath was removed.
  drop_marks(toolpath_marks, name);
  return detail::remove_by_name(toolpaths, name);
}

const toolpath::Toolpath* Scene::toolpath(std::string_view name) const { return detail::find_by_name(toolpaths, name); }

void Scene::set_toolpaths(std::vector<toolpath::Toolpath> list) {
  // A whole new list drops every mark, as marks never carry over to a redefined path.
  toolpath_marks.clear();
  toolpaths = std::move(list);
}

Result<void, toolpath::ToolpathError> Scene::set_toolpath_marks(std::string_view name, std::vector<PathMark> marks) {
  // Marks need a current toolpath; for an unknown name nothing changes.
  if (toolpath(name) == nullptr) return std::unexpected(toolpath::ToolpathError::unknown_toolpath(std::string(name)));
  drop_marks(toolpath_marks, name);
  // An empty list only clears the path's marks and stores no empty entry; a new list is appended
  // at the end, not at the old one's position.
  if (!marks.empty()) toolpath_marks.emplace_back(std::string(name), std::move(marks));
  return {};
}

// ---- Applicators and brushes ---------------------------------------------------

Result<void, coat::CoatError> Scene::define_applicator(std::string_view name, coat::Applicator applicator) {
  // An invalid applicator is refused before any change; a known name is replaced in place, keeping
  // its position, else the applicator is appended.
  if (auto valid = applicator.validate(); !valid) return valid;
  for (auto& [existing, stored] : applicators) {
    if (existing == name) {
      stored = std::move(applicator);
      return {};
    }
  }
  applicators.emplace_back(std::string(name), std::move(applicator));
  return {};
}

bool Scene::remove_applicator(std::string_view name) {
  // True when at least one entry was erased; brushes that name the applicator are left untouched.
  return std::erase_if(applicators, [&](const auto& entry) { return entry.first == name; }) > 0;
}

Result<void, coat::CoatError> Scene::define_brush(coat::Brush brush) {
  if (auto valid = brush.validate(); !valid) return valid;
  // A brush must name an applicator already defined, so applicators have to be defined before the
  // brushes that use them.
  const bool known = std::any_of(applicators.begin(), applicators.end(),
                                 [&](const auto& entry) { return entry.first == brush.applicator; });
  if (!known) return std::unexpected(coat::CoatError::unknown_applicator(brush.applicator));
  upsert_by_name(brushes, std::move(brush));
  return {};
}

bool Scene::remove_brush(std::string_view name) { return detail::remove_by_name(brushes, name); }

// ---- Effects ----------------------------------------------------------------------

Result<void, SceneError> Scene::add_weld_flash(std::string_view name, std::string_view signal, std::string_view robot) {
  // All four effect kinds go into the one flashes list, updated by name.
  if (auto r = effect_robot(*this, robot, signal); !r) return std::unexpected(std::move(r.error()));
  upsert_by_name(flashes, seq::WeldFlash{std::string(name), std::string(signal), std::string(robot),
                                         seq::FlashKind::Flash, std::nullopt, std::nullopt});
  return {};
}

Result<void, SceneError> Scene::add_cut_trace(std::string_view name, std::string_view signal, std::string_view robot,
                                              std::optional<std::string> spin_link) {
  const auto r = effect_robot(*this, robot, signal);
  if (!r) return std::unexpected(r.error());
  // The spin link is optional; when given it must be a link of the bound robot's model, looked up
  // through the index effect_robot returned.
  if (spin_link && !robots[r->value()].model->link_index(*spin_link)) {
    return std::unexpected(SceneError::unknown_link(*spin_link));
  }
  upsert_by_name(flashes, seq::WeldFlash{std::string(name), std::string(signal), std::string(robot),
                                         seq::FlashKind::Trace, std::move(spin_link), std::nullopt});
  return {};
}

Result<void, SceneError> Scene::add_spray_cone(std::string_view name, std::string_view signal, std::string_view robot,
                                               double length, double radius) {
  if (auto r = effect_robot(*this, robot, signal); !r) return std::unexpected(std::move(r.error()));
  // Written as a negated conjunction so that a NaN length or radius is refused too, since any
  // comparison with NaN is false.
  if (!(length > 0 && radius > 0)) {
    return std::unexpected(SceneError::make<scene_error::BadEffect>(
        cat("spray cone `", name, "`: length and radius must be positive, got ", length, " / ", radius)));
  }
  upsert_by_name(flashes, seq::WeldFlash{std::string(name), std::string(signal), std::string(robot),
                                         seq::FlashKind::Spray, std::nullopt, seq::Cone{length, radius}});
  return {};
}

Result<void, SceneError> Scene::add_spin(std::string_view name, std::string_view signal, std::string_view robot,
                                         std::string_view link) {
  const auto r = effect_robot(*this, robot, signal);
  if (!r) return std::unexpected(r.error());
  // Unlike the cut trace, a spin always needs its link, checked on the bound robot's model.
  if (!robots[r->value()].model->link_index(link)) return std::unexpected(SceneError::unknown_link(std::string(link)));
  upsert_by_name(flashes, seq::WeldFlash{std::string(name), std::string(signal), std::string(robot),
                                         seq::FlashKind::Spin, std::string(link), std::nullopt});
  return {};
}

// Replaces the list as given, with no check of robots, signals or links.
void Scene::set_weld_flashes(std::vector<seq::WeldFlash> list) { flashes = std::move(list); }

}  // namespace zorvane_scene
