/*
 * Builds robot instances and their collision data, looks robots and obstacles up by name or index,
 * and validates cameras before storing them. add_robot picks a unique name and gets its collider,
 * contact exclusions and build warnings from a process-wide cache keyed by model identity. It then
 * appends the robot and passes each declared camera through upsert_camera, turning refusals into
 * warnings. Name lookups scan their list and return the first match.
 */
#include "zorvane_scene/scene.hpp"

#include <mutex>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_scene/detail/naming.hpp"

namespace zorvane_scene {

using zorvane_base::cat;

namespace {

// What adding a robot builds from its model alone: the collision shapes
// (hulls of every link's meshes), the contact exclusions and the warnings
// of the build.
struct ModelCollision {
  // Held weakly so the cache never keeps a model alive; an entry expires once every owner of the
  // model lets go.
  std::weak_ptr<const zorvane_model::RobotModel> model;
  std::shared_ptr<const zorvane_collide::RobotCollider> collider;
  std::shared_ptr<const zorvane_collide::acm::Acm> acm;
  std::vector<std::string> warnings;
};

ModelCollision build_collision(const zorvane_model::RobotModelPtr& model) {
  const zorvane_model::RobotModel& m = *model;
  auto [collider, collider_warnings] = zorvane_collide::RobotCollider::from_model(m);
  // Exclusions accumulate in order: adjacent links, then the model's declared pairs, then the
  // pairs detection finds given the exclusions gathered so far.
  zorvane_collide::acm::Acm acm = zorvane_collide::acm::Acm::adjacent(m);
  for (const auto& [a, b] : m.allowed_pairs) acm.insert(a, b);
  for (const auto& [a, b] : zorvane_collide::acm::detect_always_colliding(m, collider, acm, 256, 0.95)) {
    acm.insert(a, b);
  }
  return ModelCollision{model, std::make_shared<const zorvane_collide::RobotCollider>(std::move(collider)),
                        std::make_shared<const zorvane_collide::acm::Acm>(std::move(acm)),
                        std::move(collider_warnings)};
}

// Models are immutable and the build is deterministic, so robots added from
// one model (the many variants of a cell a vectorised rollout opens) share
// one build instead of repeating its hull computations. Entries of models
// that no longer exist are dropped as new ones come in.
ModelCollision collision_of(const zorvane_model::RobotModelPtr& model) {
  static std::mutex lock;
  static std::vector<ModelCollision> built;
  {
    // The lock is released before building, so a slow build blocks no other lookup. Two concurrent
    // first calls for one model may each build and push an entry; lookups return the first.
    const std::lock_guard hold(lock);
    for (const ModelCollision& b : built) {
      // Matches on pointer identity, so two equal models held by different pointers are built
      // separately.
      if (b.model.lock() == model) return b;
    }
  }
  ModelCollision fresh = build_collision(model);
  const std::lock_guard hold(lock);
  // Expired entries are purged only here, when a new build is stored.
  std::erase_if(built, [](const ModelCollision& b) { return b.model.expired(); });
  built.push_back(fresh);
  return fresh;
}

}  // namespace

Scene Scene::empty() { return Scene{}; }

Scene Scene::with_base(zorvane_model::RobotModelPtr model, const Pose& X_WB) {
  Scene scene;
  scene.add_robot(std::move(model), std::nullopt, X_WB);
  return scene;
}

std::optional<RobotIndex> Scene::robot_index(std::string_view name) const {
  for (std::size_t i = 0; i < robots.size(); ++i) {
    if (robots[i].name == name) return RobotIndex(i);
  }
  return std::nullopt;
}

const SceneRobot& Scene::robot_at(RobotIndex robot) const {
  if (robot.value() >= robots.size()) {
    throw zorvane_base::InternalError(cat("robot index ", robot.value(), " out of range (", robots.size(), " robots)"));
  }
  return robots[robot.value()];
}

SceneRobot& Scene::robot_at(RobotIndex robot) {
  // Delegates to the const overload so both share the same range check.
  return const_cast<SceneRobot&>(static_cast<const Scene&>(*this).robot_at(robot));
}

std::optional<ObstacleIndex> Scene::obstacle_index(std::string_view name) const {
  for (std::size_t i = 0; i < obstacles.size(); ++i) {
    if (obstacles[i].name == name) return ObstacleIndex(i);
  }
  return std::nullopt;
}

std::string Scene::unique_name(std::string_view base) const {
  const std::string_view b = base.empty() ? std::string_view("obstacle") : base;
  return detail::unique_among(b, [&](std::string_view candidate) { return obstacle_index(candidate).has_value(); });
}

std::string Scene::add_robot(zorvane_model::RobotModelPtr model, std::optional<std::string> name, const Pose& X_WB) {
  const zorvane_model::RobotModel& m = *model;
  std::string base = name ? std::move(*name) : m.name;
  // An empty explicit name and an empty model name both fall back to "robot" before uniqueness is
  // applied.
  if (base.empty()) base = "robot";
  std::string chosen =
      detail::unique_among(base, [&](std::string_view candidate) { return robot_index(candidate).has_value(); });

  // Everything expensive is built before the robot enters the list.
  ModelCollision collision = collision_of(model);
  // Stays valid: only the collider and acm are moved out of `collision`, which lives to the end of
  // the function.
  const std::vector<std::string>& collider_warnings = collision.warnings;

  SceneRobot robot;
  robot.name = chosen;
  robot.base_pose = X_WB;
  robot.joint_positions = m.neutral_positions();
  robot.collider = std::move(collision.collider);
  robot.acm = std::move(collision.acm);
  robot.link_materials.assign(m.links.size(), std::nullopt);
  robot.model = std::move(model);
  // The robot must be in the list before its cameras, because upsert_camera resolves a Link mount
  // through robot_index.
  robots.push_back(std::move(robot));
  warnings.insert(warnings.end(), collider_warnings.begin(), collider_warnings.end());

  // Declared cameras ride their link under "<instance>/<camera>".
  const zorvane_model::RobotModel& rm = *robots.back().model;
  for (const zorvane_model::LinkCamera& declared : rm.cameras) {
    std::string camera_name = cat(chosen, "/", declared.name);
    // A name already taken keeps the existing camera, and a link index past the model's links is
    // dropped; neither adds a warning.
    if (detail::has_name(cameras, camera_name) || declared.link.value() >= rm.links.size()) continue;
    seq::Camera camera;
    camera.name = std::move(camera_name);
    camera.body_visible = false;
    camera.mount.value = seq::Mount::Link{chosen, rm.links[declared.link.value()].name};
    camera.pose = declared.pose;
    camera.fov_deg = declared.fov_deg;
    camera.resolution = declared.resolution;
    camera.near = declared.near;
    camera.far = declared.far;
    if (auto r = upsert_camera(std::move(camera)); !r) {
      warnings.push_back(cat(chosen, ": declared camera `", declared.name, "` skipped: ", r.error().message()));
    }
  }
  return chosen;
}

Result<void, SceneError> Scene::upsert_camera(seq::Camera camera) {
  // Only Vehicle and Link mounts are checked for targets; any other mount passes straight to the
  // optics checks.
  if (const auto* v = std::get_if<seq::Mount::Vehicle>(&camera.mount.value)) {
    if (!detail::has_name(devices, v->device)) return std::unexpected(SceneError::unknown_device(v->device));
  } else if (const auto* l = std::get_if<seq::Mount::Link>(&camera.mount.value)) {
    const auto r = robot_index(l->robot);
    if (!r) return std::unexpected(SceneError::unknown_robot(l->robot));
    if (!robots[r->value()].model->link_index(l->link)) return std::unexpected(SceneError::unknown_link(l->link));
  }
  // Each test is written so that a NaN fails it.
  if (!(camera.fov_deg > 0 && camera.fov_deg < 180)) {
    return std::unexpected(
        SceneError::make<scene_error::BadCamera>(cat("camera `", camera.name, "`: fov must be in (0, 180) degrees, got ",
                                           camera.fov_deg)));
  }
  // Either axis at zero refuses the camera, e.g. 640x0.
  if (camera.resolution[0] == 0 || camera.resolution[1] == 0) {
    return std::unexpected(SceneError::make<scene_error::BadCamera>(cat("camera `", camera.name, "`: resolution must be positive, got ", camera.resolution[0], "x",
                          camera.resolution[1])));
  }
  // near = far, near ≤ 0 or a NaN in either fails here.
  if (!(camera.near > 0 && camera.near < camera.far)) {
    return std::unexpected(SceneError::make<scene_error::BadCamera>(
        cat("camera `", camera.name, "`: need 0 < near < far, got ", camera.near, " / ", camera.far)));
  }
  // Reached only after every check passes, so a refused camera leaves `cameras` untouched; a
  // camera of the same name is replaced.
  detail::upsert_by_name(cameras, std::move(camera));
  return {};
}

}  // namespace zorvane_scene
