// Obstacles and frames: adding (one, a parallel batch, or with a prebuilt
// collision object), changing and removing obstacles, and the frame list.
// Every collision object is built before the scene is touched.

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_base::cat;

namespace {

SceneError collider_failure(const zorvane_collide::CollideError& e) {
  return SceneError::make<scene_error::UnsupportedGeometry>(e.message());
}

Obstacle new_obstacle(std::string name, zorvane_model::Geometry geometry, const Pose& X_WO) {
  Obstacle o;
  o.name = std::move(name);
  o.geometry = std::move(geometry);
  o.pose = X_WO;
  return o;
}

}  // namespace

Result<std::string, SceneError> Scene::add_obstacle(std::string_view name, zorvane_model::Geometry geometry,
                                                   const Pose& X_WO) {
  auto collider = zorvane_collide::ObstacleCollider::from_geometry(geometry);
  if (!collider) return std::unexpected(collider_failure(collider.error()));
  return add_obstacle_with_collider(name, std::move(geometry), X_WO, std::move(*collider));
}

Result<std::vector<std::string>, SceneError> Scene::add_obstacles(std::vector<ObstacleSpec> specs) {
  std::vector<zorvane_model::Geometry> geometries;
  geometries.reserve(specs.size());
  for (const ObstacleSpec& spec : specs) geometries.push_back(spec.geometry);
  // Built in parallel on the process-wide pool; results and the reported
  // failure follow input order, never the order in which tasks finish.
  auto built = zorvane_collide::ObstacleCollider::from_geometries(geometries);
  if (!built) return std::unexpected(collider_failure(built.error()));

  std::vector<std::string> names;
  names.reserve(specs.size());
  obstacles.reserve(obstacles.size() + specs.size());
  colliders.reserve(colliders.size() + specs.size());
  // The names taken so far, looked up rather than scanned for: a large
  // batch (a loaded project) is named in linear time. The views point into
  // the list, which the reserve above keeps in place.
  std::unordered_set<std::string_view> taken;
  taken.reserve(obstacles.size() + specs.size());
  for (const Obstacle& o : obstacles) taken.insert(o.name);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    ObstacleSpec& spec = specs[i];
    // Earlier members of the batch count when the name is chosen.
    const std::string_view base = spec.name.empty() ? std::string_view("obstacle") : std::string_view(spec.name);
    std::string name = detail::unique_among(base, [&](std::string_view c) { return taken.count(c) > 0; });
    Obstacle o = new_obstacle(std::move(name), std::move(spec.geometry), spec.pose);
    o.visual_asset = std::move(spec.visual_asset);
    o.color = spec.color;
    o.material = spec.material;
    names.push_back(o.name);
    obstacles.push_back(std::move(o));
    taken.insert(obstacles.back().name);
    colliders.push_back(std::make_shared<const zorvane_collide::ObstacleCollider>(std::move((*built)[i])));
  }
  return names;
}

std::string Scene::add_obstacle_with_collider(std::string_view name, zorvane_model::Geometry geometry,
                                              const Pose& X_WO, zorvane_collide::ObstacleCollider collider) {
  auto shared = std::make_shared<const zorvane_collide::ObstacleCollider>(std::move(collider));
  std::string chosen = unique_name(name);
  obstacles.push_back(new_obstacle(chosen, std::move(geometry), X_WO));
  colliders.push_back(std::move(shared));
  return chosen;
}

Result<void, SceneError> Scene::remove_obstacle(std::string_view name) {
  const auto index = obstacle_index(name);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
  const std::string removed = obstacles[index->value()].name;
  obstacles.erase(obstacles.begin() + static_cast<std::ptrdiff_t>(index->value()));
  colliders.erase(colliders.begin() + static_cast<std::ptrdiff_t>(index->value()));
  std::erase_if(attachments, [&](const Attachment& a) { return a.obstacle == removed; });
  prune_parts();
  return {};
}

Result<void, SceneError> Scene::set_obstacle_pose(std::string_view name, const Pose& X_WO) {
  const auto index = obstacle_index(name);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
  // The grasp is computed first so that a failure of the posing (an internal
  // fault) leaves the obstacle where it was.
  auto carried = std::find_if(attachments.begin(), attachments.end(),
                              [&](const Attachment& a) { return a.obstacle == name; });
  if (carried != attachments.end()) {
    carried->grasp = detail::relative_pose(link_pose_for(carried->robot, carried->link), X_WO);
  }
  obstacles[index->value()].pose = X_WO;
  return {};
}

Result<void, SceneError> Scene::set_obstacle_geometry(std::string_view name, zorvane_model::Geometry geometry) {
  const auto index = obstacle_index(name);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
  auto collider = zorvane_collide::ObstacleCollider::from_geometry(geometry);
  if (!collider) return std::unexpected(collider_failure(collider.error()));
  obstacles[index->value()].geometry = std::move(geometry);
  colliders[index->value()] = std::make_shared<const zorvane_collide::ObstacleCollider>(std::move(*collider));
  return {};
}

Result<void, SceneError> Scene::set_obstacle_walkable(std::string_view name, bool walkable) {
  const auto index = obstacle_index(name);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
  Obstacle& o = obstacles[index->value()];
  if (!walkable) {
    o.walkable = false;
    return {};
  }
  if (!std::holds_alternative<zorvane_model::Box>(o.geometry)) {
    return std::unexpected(SceneError::make<scene_error::UnsupportedGeometry>(
        cat("`", o.name, "` is not a box \u2014 only an upright box has the flat top face a foothold needs")));
  }
  // World z component of the box's local z axis: the cosine of the tilt of
  // its top face. Written so that a pose that is not a number fails.
  const double qx = o.pose.rotation.x();
  const double qy = o.pose.rotation.y();
  const double cos_tilt = 1.0 - 2.0 * (qx * qx + qy * qy);
  if (!(cos_tilt >= 0.9998476951563913)) {
    const double clamped = std::isnan(cos_tilt) ? cos_tilt : std::max(cos_tilt, -1.0);
    const double degrees = std::acos(clamped) * 57.29577951308232;
    return std::unexpected(SceneError::make<scene_error::UnsupportedGeometry>(cat("`", o.name, "` is tilted ", zorvane_base::fmt_fixed(degrees, 1),
                                    "\u00b0 \u2014 a walkable box must stand upright (yaw only), or its top face is "
                                    "not a floor")));
  }
  o.walkable = true;
  return {};
}

Result<void, SceneError> Scene::set_obstacle_legend(std::string_view name, std::optional<Legend> legend) {
  const auto index = obstacle_index(name);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
  obstacles[index->value()].legend = std::move(legend);
  return {};
}

Result<void, SceneError> Scene::set_obstacle_visual_asset(std::string_view name,
                                                          std::optional<zorvane_model::VisualAsset> asset) {
  const auto index = obstacle_index(name);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
  obstacles[index->value()].visual_asset = std::move(asset);
  return {};
}

void Scene::add_frame(std::string_view name, const Pose& X_WF) {
  detail::upsert_by_name(frames, Frame{std::string(name), X_WF});
}

void Scene::set_frames(std::vector<Frame> new_frames) { frames = std::move(new_frames); }

Result<void, SceneError> Scene::remove_frame(std::string_view name) {
  if (!detail::remove_by_name(frames, name)) {
    return std::unexpected(SceneError::unknown_frame(std::string(name)));
  }
  return {};
}

}  // namespace zorvane_scene
