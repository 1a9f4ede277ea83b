/*
 * Builds collision and validity queries over a scene and reuses them across calls. SceneQueryModel
 * captures the scene's structure once: robot models and colliders, flat joint limits, what each
 * robot carries, the free and carried obstacle lists, a collision world with the contact
 * allowance, a strict one without it, and one world per robot standing alone. SceneQueryData holds
 * the scratch state sized from a model: forward-kinematics caches, posed link poses, moved
 * obstacle poses and the pair buffer. Each SceneQuery call either enters a live Scene, where the
 * model is rebuilt only when fits fails unless the query was vouched, or reads a ScenePoses of the
 * same cell. It then poses every robot, feeds obstacle poses only if they moved, runs the check
 * and maps world-local indices back to scene obstacle indices. Returned spans point into the
 * query's own buffer and are overwritten by the next call.
 */
#include "zorvane_scene/scene_query.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_scene/detail/naming.hpp"

namespace zorvane_scene {

using zorvane_collide::AttachedRef;
using zorvane_collide::ColliderRef;
using zorvane_collide::CollisionPair;
using zorvane_collide::CollisionWorld;
using zorvane_collide::CollisionWorldSpec;
using zorvane_collide::ContactAllowance;
using zorvane_collide::LinkRef;
using zorvane_collide::ObstacleRef;
using zorvane_collide::WorldPoses;
using zorvane_model::LinkIndex;

namespace {

// Two absent windows match, one present and one absent do not, and two present ones match only
// when point, axis, radius and angle are all equal.
bool same_window(const std::optional<zorvane_collide::ContactWindow>& a,
                 const std::optional<zorvane_collide::ContactWindow>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->point == b->point && a->axis == b->axis && a->radius == b->radius && a->angle == b->angle;
}

// Both ranges go to std::equal, so lists of different length differ. The comparison follows order,
// so the same attachments listed in another order count as a change and force a rebuild.
bool same_attachments(std::span<const Attachment> a, std::span<const Attachment> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Attachment& x, const Attachment& y) {
    return x.obstacle == y.obstacle && x.touch_links == y.touch_links && x.robot == y.robot && x.link == y.link &&
           x.grasp == y.grasp;
  });
}

// Order-sensitive like same_attachments, with windows compared through same_window.
bool same_object_contacts(std::span<const AllowedObjectContact> a, std::span<const AllowedObjectContact> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const AllowedObjectContact& x, const AllowedObjectContact& y) {
                      return x.object == y.object && x.obstacle == y.obstacle && same_window(x.window, y.window);
                    });
}

bool all_finite(std::span<const Pose> poses) {
  return std::all_of(poses.begin(), poses.end(), [](const Pose& X) { return detail::pose_finite(X); });
}

// Whether `link` is `base` or lies below it: the walk of Scene::link_subtree
// read from the other end, without building the list.
bool in_subtree(const zorvane_model::RobotModel& model, LinkIndex link, LinkIndex base) {
  // The base itself counts as inside its own subtree.
  if (link == base) return true;
  // A link index beyond the model has no parent chain to walk.
  if (link.value() >= model.links.size()) return false;
  // Climbs parent joints toward the root, and the root has no parent_joint, so the loop ends there
  // with false. Example: in chain 0-1-2 with base 1, link 2's parent joint leads to link 1, which
  // equals the base, so the result is true. With base 2, link 0 has no parent and the result is
  // false.
  for (auto pj = model.links[link.value()].parent_joint; pj;) {
    const LinkIndex parent = model.joints[pj->value()].parent;
    if (parent == base) return true;
    pj = model.links[parent.value()].parent_joint;
  }
  return false;
}

}  // namespace

// ---- Model ------------------------------------------------------------------------

SceneQueryModel::SceneQueryModel(const Scene& scene)
    : m_obstacle_count(scene.obstacles.size()),
      m_names_matter(!scene.attachments.empty() || !scene.allowed_contacts.empty() ||
                     !scene.allowed_object_contacts.empty()),
      m_attachments(scene.attachments),
      m_allowed_contacts(scene.allowed_contacts),
      m_allowed_object_contacts(scene.allowed_object_contacts),
      m_inter_robot(scene.inter_robot_allowed),
      m_contact_tolerance(scene.contact_tolerance) {
  // Each key pairs an obstacle's collider pointer with its enabled flag, for the first
  // min(obstacles, colliders) entries. fits recomputes the same minimum, so both sides key the
  // same range.
  const std::size_t n_keyed = std::min(scene.obstacles.size(), scene.colliders.size());
  m_obstacle_keys.reserve(n_keyed);
  for (std::size_t i = 0; i < n_keyed; ++i)
    m_obstacle_keys.push_back({scene.colliders[i].get(), scene.obstacles[i].enabled});
  // Names are kept only when attachments or allowed contacts exist, since those refer to obstacles
  // by name. fits compares names only in that case.
  if (m_names_matter) {
    m_obstacle_names.reserve(scene.obstacles.size());
    for (const Obstacle& o : scene.obstacles) m_obstacle_names.push_back(o.name);
  }

  // Robots: limits and what each carries.
  m_robots.reserve(scene.robots.size());
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    const SceneRobot& sr = scene.robots[r];
    // Keys record pointer identity, so fits rebuilds when any of a robot's model, collider or acm
    // is replaced, even by an equal object.
    m_robot_keys.push_back({sr.model.get(), sr.collider.get(), sr.acm.get()});
    Robot robot;
    robot.model = sr.model;
    robot.dof = sr.model->actuated.size();
    // Limits of all robots share flat arrays, and first_dof is this robot's offset into them.
    // Example: robots of 6 and 7 dof get first_dof 0 and 6, with 13 entries in all.
    robot.first_dof = m_has_limit.size();
    for (const auto& limits : sr.model->actuated_joint_limits()) {
      // An unlimited joint stores 0.0 bounds with has_limit 0, so joints_acceptable skips it
      // instead of reading the bounds.
      m_has_limit.push_back(limits ? 1 : 0);
      m_lower.push_back(limits ? limits->first : 0.0);
      m_upper.push_back(limits ? limits->second : 0.0);
    }
    robot.first_carry = m_carries.size();
    for (const Attachment& a : scene.attachments) {
      if (a.robot.value() != r) continue;
      // An attachment whose obstacle name is not in the scene is left out of this robot's carries.
      if (const auto index = scene.obstacle_index(a.obstacle)) m_carries.push_back({a.link, *index});
    }
    robot.carry_count = m_carries.size() - robot.first_carry;
    m_robots.push_back(std::move(robot));
  }

  // The free and carried lists and the allowance, as the scene gathers them.
  const ObstacleList free = scene.obstacle_query();
  const AttachedList carried = scene.attached_query();
  m_free = free.indices;
  m_carried = carried.indices;
  const ContactAllowance allowance = scene.contact_allowance(free.indices, carried.indices);

  CollisionWorldSpec spec;
  for (const SceneRobot& sr : scene.robots) spec.robots.push_back({sr.collider, sr.acm});
  for (std::size_t k = 0; k < free.indices.size(); ++k) {
    // Free obstacle k takes its scene collider and its pose at build time. m_free_poses_finite is
    // and-ed with each pose's finiteness, and obstacle_poses reads it when nothing has moved.
    spec.obstacles.push_back({scene.colliders[free.indices[k].value()], free.entries[k].pose});
    m_free_poses_finite = m_free_poses_finite && detail::pose_finite(free.entries[k].pose);
  }
  for (std::size_t k = 0; k < carried.indices.size(); ++k) {
    const zorvane_collide::AttachedCollider& a = carried.entries[k];
    spec.attached.push_back({scene.colliders[carried.indices[k].value()], a.touch_links, a.robot, a.link, a.offset});
    m_grasps_finite = m_grasps_finite && detail::pose_finite(a.offset);
  }
  spec.inter_robot = scene.inter_robot_allowed;
  // Something is excused when there is any allowed link contact, any allowed object contact, or a
  // non-zero tolerance.
  const bool excuses = !allowance.link_contacts.empty() || !allowance.object_contacts.empty() ||
                       allowance.tolerance != 0.0;
  spec.allowance = allowance;
  m_world = std::make_shared<const CollisionWorld>(spec);
  // The strict world is the same spec with an empty allowance at zero tolerance. When nothing is
  // excused it is the same object as m_world, and strict_is_world then holds.
  if (excuses) {
    spec.allowance = ContactAllowance::empty(0.0);
    m_strict = std::make_shared<const CollisionWorld>(spec);
  } else {
    m_strict = m_world;
  }
  // The largest pair count over every world built here, including the self worlds below, is what
  // SceneQueryData reserves for its pair buffer.
  m_max_pairs = std::max(m_world->max_pairs(), m_strict->max_pairs());

  // Each robot alone with what it carries, as robot 0.
  m_self.reserve(scene.robots.size());
  m_self_carried.resize(scene.robots.size());
  // Robot r is rebuilt alone as robot 0, and its carried objects are renumbered to robot 0 too.
  // m_self_carried[r] lists their scene indices in the same order, so check_self_collisions_for
  // can map the attached references back. No allowance applies here.
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    CollisionWorldSpec alone;
    alone.robots.push_back(spec.robots[r]);
    for (std::size_t k = 0; k < carried.indices.size(); ++k) {
      if (spec.attached[k].robot != r) continue;
      zorvane_collide::WorldAttached a = spec.attached[k];
      a.robot = 0;
      alone.attached.push_back(std::move(a));
      m_self_carried[r].push_back(carried.indices[k]);
    }
    alone.inter_robot = scene.inter_robot_allowed;
    alone.allowance = ContactAllowance::empty(0.0);
    m_self.emplace_back(alone);
    m_max_pairs = std::max(m_max_pairs, m_self.back().max_pairs());
  }
}

// Indexes without a range check; the public callers check the robot index first.
std::span<const ObstacleIndex> SceneQueryModel::self_carried(RobotIndex robot) const {
  return m_self_carried[robot.value()];
}

// Compares structure only. Joint values and poses are read fresh on every query, so they never
// force a rebuild. Any changed robot pointer, obstacle count, collider, enabled flag, name (when
// names matter), tolerance, attachment, allowed contact or inter-robot setting returns false.
bool SceneQueryModel::fits(const Scene& scene) const {
  if (scene.robots.size() != m_robot_keys.size()) return false;
  for (std::size_t r = 0; r < m_robot_keys.size(); ++r) {
    const SceneRobot& sr = scene.robots[r];
    const RobotKey& key = m_robot_keys[r];
    if (sr.model.get() != key.model || sr.collider.get() != key.collider || sr.acm.get() != key.acm) return false;
  }
  if (scene.obstacles.size() != m_obstacle_count ||
      std::min(scene.obstacles.size(), scene.colliders.size()) != m_obstacle_keys.size())
    return false;
  for (std::size_t i = 0; i < m_obstacle_keys.size(); ++i) {
    if (scene.colliders[i].get() != m_obstacle_keys[i].collider || scene.obstacles[i].enabled != m_obstacle_keys[i].enabled)
      return false;
  }
  const bool names_matter =
      !scene.attachments.empty() || !scene.allowed_contacts.empty() || !scene.allowed_object_contacts.empty();
  if (names_matter != m_names_matter) return false;
  // The obstacle count already matched, so the stored names and the scene's obstacles have the
  // same length here.
  if (names_matter) {
    for (std::size_t i = 0; i < m_obstacle_names.size(); ++i)
      if (scene.obstacles[i].name != m_obstacle_names[i]) return false;
  }
  return scene.contact_tolerance == m_contact_tolerance && same_attachments(scene.attachments, m_attachments) &&
         scene.allowed_contacts == m_allowed_contacts &&
         same_object_contacts(scene.allowed_object_contacts, m_allowed_object_contacts) &&
         scene.inter_robot_allowed == m_inter_robot;
}

// ---- Data -----------------------------------------------------------------------

SceneQueryData::SceneQueryData(const SceneQueryModel& model)
    : X_WL(model.robots().size()), posed_at(model.robots().size()), X_WO(model.free().size()), world(model.world()) {
  // Strict scratch data exists only when the model built a separate strict world; it stays empty
  // when one world serves both.
  if (!model.strict_is_world()) strict.emplace(model.strict_world());
  fk.reserve(model.robots().size());
  self.reserve(model.robots().size());
  for (std::size_t r = 0; r < model.robots().size(); ++r) {
    fk.emplace_back(*model.robots()[r].model);
    // Sized to the robot's dof so pose_robot can copy joints into it in place.
    posed_at[r].q.resize(model.robots()[r].dof);
    self.emplace_back(model.self_world(RobotIndex(r)));
  }
  // Reserved to the model's largest pair count across all its worlds.
  pairs.reserve(model.max_pairs());
}

bool SceneQueryData::fits(const SceneQueryModel& model) const {
  const auto robots = model.robots();
  if (fk.size() != robots.size() || X_WL.size() != robots.size() || self.size() != robots.size() ||
      posed_at.size() != robots.size())
    return false;
  for (std::size_t r = 0; r < robots.size(); ++r) {
    if (!fk[r].fits(*robots[r].model) || !self[r].fits(model.self_world(RobotIndex(r))) ||
        posed_at[r].q.size() != robots[r].dof)
      return false;
  }
  // The strict data must be present exactly when the model keeps a separate strict world, and then
  // it must fit that world.
  if (strict.has_value() == model.strict_is_world() || (strict && !strict->fits(model.strict_world()))) return false;
  return X_WO.size() == model.free().size() && world.fits(model.world()) && pairs.capacity() >= model.max_pairs();
}

// ---- World poses ------------------------------------------------------------------

ScenePoses ScenePoses::of(const Scene& scene) {
  // Copies joint positions and base poses in robot order, and obstacle poses in obstacle order,
  // giving each obstacle its own slot.
  ScenePoses poses;
  poses.q.reserve(scene.robots.size());
  poses.X_WB.reserve(scene.robots.size());
  for (const SceneRobot& sr : scene.robots) {
    poses.q.push_back(sr.joint_positions);
    poses.X_WB.push_back(sr.base_pose);
  }
  poses.X_WO.reserve(scene.obstacles.size());
  for (const Obstacle& o : scene.obstacles) poses.X_WO.push_back(o.pose);
  return poses;
}

// Only counts are checked: one joint vector and base per robot, one pose per obstacle. Each
// vector's dof is not checked here.
void require_poses_of(const Scene& cell, const ScenePoses& poses) {
  if (poses.q.size() != cell.robots.size() || poses.X_WB.size() != cell.robots.size() ||
      poses.X_WO.size() != cell.obstacles.size()) {
    throw zorvane_base::InternalError("the poses are of another cell");
  }
}

std::vector<Pose> link_poses(const Scene& cell, const ScenePoses& poses, RobotIndex robot) {
  const std::size_t r = robot.value();
  // cells.robots.at(r) throws for a robot index beyond the cell.
  auto X_WL = zorvane_kin::forward_kinematics_with_base(*cell.robots.at(r).model, poses.q[r], poses.X_WB[r]);
  if (!X_WL) throw zorvane_base::InternalError("the poses keep every robot's joint count");
  return std::move(*X_WL);
}

// Each accessor reads the live scene when one is set, and otherwise the ScenePoses.
std::span<const double> SceneQuery::PoseView::q(std::size_t robot) const {
  return scene ? std::span<const double>(scene->robots[robot].joint_positions) : std::span<const double>(poses->q[robot]);
}

const Pose& SceneQuery::PoseView::X_WB(std::size_t robot) const {
  return scene ? scene->robots[robot].base_pose : poses->X_WB[robot];
}

const Pose& SceneQuery::PoseView::X_WO(ObstacleIndex obstacle) const {
  return scene ? scene->obstacles[obstacle.value()].pose : poses->X_WO[obstacle.value()];
}

// ---- Model and data together ------------------------------------------------------

SceneQuery::SceneQuery(const Scene& scene) : SceneQuery(std::make_shared<const SceneQueryModel>(scene)) {}

// m_data is built from *m_model, so m_model must be declared before m_data in the class for this
// initialisation to see it.
SceneQuery::SceneQuery(std::shared_ptr<const SceneQueryModel> model)
    : m_model(std::move(model)), m_data(*m_model) {}

// Rebuilds only when the structure changed. The rebuild goes through set_model, which also
// discards the data and the vouched flag.
void SceneQuery::refresh(const Scene& scene) {
  if (m_model->fits(scene)) return;
  set_model(std::make_shared<const SceneQueryModel>(scene));
}

void SceneQuery::set_model(std::shared_ptr<const SceneQueryModel> model) {
  m_model = std::move(model);
  m_data = SceneQueryData(*m_model);
  // A new model clears m_vouched, so the next enter refreshes against the scene instead of
  // trusting it.
  m_vouched = false;
}

// Throws InternalError for an index past the model's robots, naming the index and the robot count.
std::size_t SceneQuery::robot_slot(RobotIndex robot) const {
  const std::size_t n = m_model->robots().size();
  if (robot.value() >= n) {
    throw zorvane_base::InternalError(zorvane_base::cat("robot index ", robot.value(), " out of range (", n, " robots)"));
  }
  return robot.value();
}

// On failure the record's model goes null, so posed_links refuses until a later pose succeeds. On
// success the record keeps the model, q and base, and posed_links compares them against a later
// view.
bool SceneQuery::pose_robot(std::size_t r, std::span<const double> q, const Pose& X_WB) {
  const zorvane_model::RobotModel& model = *m_model->robots()[r].model;
  SceneQueryData::PosedAt& at = m_data.posed_at[r];
  if (!zorvane_kin::forward_kinematics(model, q, X_WB, m_data.fk[r])) {
    at.model = nullptr;
    return false;
  }
  // Forward kinematics took q, so it has the dof the record was sized for.
  at.model = &model;
  std::copy(q.begin(), q.end(), at.q.begin());
  at.X_WB = X_WB;
  // X_WL[r] is what WorldPoses reads as robot r's links in every check.
  m_data.X_WL[r] = m_data.fk[r].X_WL;
  return true;
}

// Poses every robot from the view, except the trial robot, which takes q. A failure on the trial
// robot becomes wrong_dof with the expected and given lengths. A failure on any other robot
// throws. Robots posed before a failure keep their new poses.
Result<void, SceneError> SceneQuery::pose_robots(const PoseView& at, std::optional<RobotIndex> trial,
                                                 std::span<const double> q) {
  const auto robots = m_model->robots();
  for (std::size_t r = 0; r < robots.size(); ++r) {
    const bool under_test = trial && trial->value() == r;
    const std::span<const double> joints = under_test ? q : at.q(r);
    if (!pose_robot(r, joints, at.X_WB(r))) {
      if (under_test) return std::unexpected(SceneError::wrong_dof(robots[r].dof, q.size()));
      throw zorvane_base::InternalError("joint_positions length is enforced by set_joint_positions");
    }
  }
  return {};
}

// Only when robot r was last posed with this scene's own model pointer; any other model, or no
// pose at all, gives nullopt.
std::optional<std::span<const Pose>> SceneQuery::posed_links(const Scene& scene, RobotIndex robot) const {
  const std::size_t r = robot.value();
  // Posed with the scene's own robot model, not one of the same shape.
  if (r >= scene.robots.size() || r >= m_data.posed_at.size() ||
      m_data.posed_at[r].model != scene.robots[r].model.get())
    return std::nullopt;
  return posed_links(view(scene), robot);
}

std::optional<std::span<const Pose>> SceneQuery::posed_links(const ScenePoses& poses, RobotIndex robot) const {
  // A robot index past the poses' lists gives nullopt rather than reading out of range.
  if (robot.value() >= poses.q.size() || robot.value() >= poses.X_WB.size()) return std::nullopt;
  return posed_links(view(poses), robot);
}

// Returns the cached link poses only when the last pose of robot r succeeded and its q and base
// match the view exactly. Anything else means the caller must pose again.
std::optional<std::span<const Pose>> SceneQuery::posed_links(const PoseView& pv, RobotIndex robot) const {
  const std::size_t r = robot.value();
  if (r >= m_data.posed_at.size()) return std::nullopt;
  const SceneQueryData::PosedAt& at = m_data.posed_at[r];
  const std::span<const double> q = pv.q(r);
  const Pose& X_WB = pv.X_WB(r);
  // Bits, not values: a -0 or a NaN posed elsewhere must not pass for the scene's.
  auto same_bits = [](const auto* a, const auto* b, std::size_t n) { return std::memcmp(a, b, n) == 0; };
  // The translation is compared over 3 doubles and the rotation over its 4 quaternion
  // coefficients.
  if (at.model == nullptr || at.q.size() != q.size() ||
      !same_bits(at.q.data(), q.data(), at.q.size() * sizeof(double)) ||
      !same_bits(at.X_WB.translation.data(), X_WB.translation.data(), 3 * sizeof(double)) ||
      !same_bits(at.X_WB.rotation.coeffs().data(), X_WB.rotation.coeffs().data(), 4 * sizeof(double)))
    return std::nullopt;
  return std::span<const Pose>(m_data.fk[r].X_WL);
}

// Returns whether the query was vouched, and clears the flag on every call, so a vouch covers
// exactly one query. When the query was not vouched, the model is refreshed against the scene
// first.
bool SceneQuery::enter(const Scene& scene) {
  const bool vouched = std::exchange(m_vouched, false);
  if (!vouched) refresh(scene);
  return vouched;
}

// An empty span leaves the world at the poses it was built with; a full span carries every free
// obstacle's current pose. finite reports whether the poses in use are all finite.
std::span<const Pose> SceneQuery::obstacle_poses(const PoseView& at, bool& finite, bool vouched) {
  // Finite poses equal bit for bit also compare equal below.
  if (vouched && m_model->free_poses_finite()) {
    finite = true;
    return {};
  }
  const auto free = m_model->free();
  const auto built = m_model->world().obstacle_X_WO();
  std::size_t k = 0;
  while (k < free.size() && at.X_WO(free[k]) == built[k]) ++k;
  // Nothing moved, so the build-time finiteness still describes the poses in use.
  if (k == free.size()) {
    finite = m_model->free_poses_finite();
    return {};
  }
  // Moved since the model was built: the world takes the current poses.
  finite = true;
  for (k = 0; k < free.size(); ++k) {
    m_data.X_WO[k] = at.X_WO(free[k]);
    finite = finite && detail::pose_finite(m_data.X_WO[k]);
  }
  return m_data.X_WO;
}

// The worlds name free obstacles by position in the free list and carried objects by position in
// the carried list. Both become ObstacleRef with the scene obstacle index, and links pass
// unchanged. Example: with free = {2, 5}, ObstacleRef{1} becomes ObstacleRef{5}.
std::span<const CollisionPair> SceneQuery::mapped(std::span<const CollisionPair> pairs,
                                                  std::span<const ObstacleIndex> free,
                                                  std::span<const ObstacleIndex> carried) {
  auto remap = [&](const ColliderRef& side) -> ColliderRef {
    if (const auto* o = std::get_if<ObstacleRef>(&side)) return ObstacleRef{free[o->index].value()};
    if (const auto* a = std::get_if<AttachedRef>(&side)) return ObstacleRef{carried[a->index].value()};
    return side;
  };
  m_data.pairs.clear();
  for (const CollisionPair& p : pairs) m_data.pairs.push_back({remap(p.a), remap(p.b)});
  return m_data.pairs;
}

Result<std::span<const CollisionPair>, SceneError> SceneQuery::collisions_at(const Scene& scene, RobotIndex robot,
                                                                             std::span<const double> q,
                                                                             bool allow_contacts) {
  // A live scene is entered first, so a structural change rebuilds the model before posing.
  const bool vouched = enter(scene);
  return collisions_at(view(scene), vouched, robot, q, allow_contacts);
}

Result<std::span<const CollisionPair>, SceneError> SceneQuery::collisions_at(const ScenePoses& poses,
                                                                             RobotIndex robot,
                                                                             std::span<const double> q,
                                                                             bool allow_contacts) {
  // A ScenePoses is never vouched and never refreshes the model, so the model must already be of
  // this cell.
  return collisions_at(view(poses), false, robot, q, allow_contacts);
}

Result<std::span<const CollisionPair>, SceneError> SceneQuery::collisions_at(const PoseView& at, bool vouched,
                                                                             RobotIndex robot,
                                                                             std::span<const double> q,
                                                                             bool allow_contacts) {
  if (auto posed = pose_robots(at, robot, q); !posed) return std::unexpected(std::move(posed.error()));
  bool finite = true;
  const WorldPoses poses{m_data.X_WL, obstacle_poses(at, finite, vouched)};
  // allow_contacts picks the world with the allowance; otherwise the strict world is used with its
  // own scratch data.
  const auto pairs = allow_contacts ? zorvane_collide::check_scene(m_model->world(), poses, m_data.world)
                                    : zorvane_collide::check_scene(m_model->strict_world(), poses, strict_data());
  return mapped(pairs, m_model->free(), m_model->carried());
}

std::span<const CollisionPair> SceneQuery::check_collisions(const Scene& scene) {
  const bool vouched = enter(scene);
  return check_collisions(view(scene), vouched);
}

std::span<const CollisionPair> SceneQuery::check_collisions(const ScenePoses& poses) {
  return check_collisions(view(poses), false);
}

std::span<const CollisionPair> SceneQuery::check_collisions(const PoseView& at, bool vouched) {
  (void)pose_robots(at, std::nullopt, {});
  bool finite = true;
  const WorldPoses poses{m_data.X_WL, obstacle_poses(at, finite, vouched)};
  return mapped(zorvane_collide::check_scene(m_model->world(), poses, m_data.world), m_model->free(),
                m_model->carried());
}

// robot_at is called only for its check of the index, before the query is entered.
std::span<const CollisionPair> SceneQuery::check_self_collisions_for(const Scene& scene, RobotIndex robot) {
  (void)scene.robot_at(robot);
  (void)enter(scene);
  return check_self_collisions_for(view(scene), robot);
}

std::span<const CollisionPair> SceneQuery::check_self_collisions_for(const ScenePoses& poses, RobotIndex robot) {
  (void)robot_slot(robot);
  return check_self_collisions_for(view(poses), robot);
}

std::span<const CollisionPair> SceneQuery::check_self_collisions_for(const PoseView& at, RobotIndex robot) {
  const std::size_t r = robot.value();
  // Only robot r is posed; the others keep whatever poses they had.
  if (!pose_robot(r, at.q(r), at.X_WB(r)))
    throw zorvane_base::InternalError("joint_positions length is enforced by set_joint_positions");
  // Robot r's links stand in for robot 0 of the self world, and no obstacle poses are given.
  const WorldPoses poses{std::span<const std::span<const Pose>>(&m_data.X_WL[r], 1)};
  const auto pairs = zorvane_collide::check_scene(m_model->self_world(robot), poses, m_data.self[r]);
  // Checked alone as robot 0: the robot's own index goes back on its links.
  const auto carried = m_model->self_carried(robot);
  auto remap = [&](const ColliderRef& side) -> ColliderRef {
    if (const auto* a = std::get_if<AttachedRef>(&side)) return ObstacleRef{carried[a->index].value()};
    if (const auto* l = std::get_if<LinkRef>(&side)) return LinkRef{r, l->link};
    return side;
  };
  m_data.pairs.clear();
  for (const CollisionPair& p : pairs) m_data.pairs.push_back({remap(p.a), remap(p.b)});
  return m_data.pairs;
}

std::span<const CollisionPair> SceneQuery::check_cross_robot_collisions(const Scene& scene) {
  (void)enter(scene);
  return check_cross_robot_collisions(view(scene));
}

std::span<const CollisionPair> SceneQuery::check_cross_robot_collisions(const ScenePoses& poses) {
  return check_cross_robot_collisions(view(poses));
}

std::span<const CollisionPair> SceneQuery::check_cross_robot_collisions(const PoseView& at) {
  (void)pose_robots(at, std::nullopt, {});
  const WorldPoses poses{m_data.X_WL};
  return mapped(zorvane_collide::check_cross_robot(m_model->world(), poses, m_data.world), {}, m_model->carried());
}

std::span<const CollisionPair> SceneQuery::check_against_obstacles(const Scene& scene) {
  const bool vouched = enter(scene);
  return check_against_obstacles(view(scene), vouched);
}

std::span<const CollisionPair> SceneQuery::check_against_obstacles(const ScenePoses& poses) {
  return check_against_obstacles(view(poses), false);
}

std::span<const CollisionPair> SceneQuery::check_against_obstacles(const PoseView& at, bool vouched) {
  (void)pose_robots(at, std::nullopt, {});
  bool finite = true;
  const WorldPoses poses{m_data.X_WL, obstacle_poses(at, finite, vouched)};
  return mapped(zorvane_collide::check_against_obstacles(m_model->world(), poses, m_data.world), m_model->free(),
                m_model->carried());
}

// Poses robots and obstacles as the collision checks do, then asks the world for the least
// robot-to-obstacle distance. No pairs come back, so nothing is mapped.
std::optional<double> SceneQuery::min_obstacle_distance(const Scene& scene) {
  const bool vouched = enter(scene);
  (void)pose_robots(view(scene), std::nullopt, {});
  bool finite = true;
  const WorldPoses poses{m_data.X_WL, obstacle_poses(view(scene), finite, vouched)};
  return zorvane_collide::min_robot_obstacle_distance(m_model->world(), poses, m_data.world);
}

// ---- Validity ------------------------------------------------------------------------

bool SceneQuery::joints_acceptable(RobotIndex robot, std::span<const double> q) const {
  const SceneQueryModel::Robot& r = m_model->robots()[robot.value()];
  if (q.size() != r.dof) return false;
  // A value that is not a number has no place in the world, limited or not
  // (a continuous joint would otherwise pose its links at NaN, where no box
  // overlaps anything and the state would read as free).
  if (!std::all_of(q.begin(), q.end(), [](double v) { return std::isfinite(v); })) return false;
  // This robot's slice of the flat limit arrays, starting at first_dof.
  const auto has_limit = m_model->has_limit().subspan(r.first_dof, r.dof);
  const auto lower = m_model->lower().subspan(r.first_dof, r.dof);
  const auto upper = m_model->upper().subspan(r.first_dof, r.dof);
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (!has_limit[i]) continue;
    // Bounds are widened by 1e-9. Example: with lower 0, q = -5e-10 passes and -2e-9 is refused.
    if (!(lower[i] - 1e-9 <= q[i] && q[i] <= upper[i] + 1e-9)) return false;
  }
  return true;
}

// Poses the trial and then requires finite grasps, finite obstacle poses in use, and finite links
// of every robot. A wrong q length also gives nullopt. The poses returned point into this query's
// scratch data and hold only until the next pose.
std::optional<WorldPoses> SceneQuery::trial_poses(const PoseView& at, RobotIndex robot, std::span<const double> q,
                                                  bool vouched) {
  if (!pose_robots(at, robot, q)) return std::nullopt;
  bool finite = m_model->grasps_finite();
  const WorldPoses poses{m_data.X_WL, obstacle_poses(at, finite, vouched)};
  for (const auto& X_WL : m_data.X_WL) finite = finite && all_finite(X_WL);
  // No validity test may read a scene posed at NaN as free.
  if (!finite) return std::nullopt;
  return poses;
}

// Checks the whole world with its allowance, but fails only on pairs touching this robot's links
// (within the base's subtree when a base is given) or objects those links carry. Collisions
// between other robots or among obstacles do not make the state invalid.
bool SceneQuery::valid_against(const PoseView& at, RobotIndex robot, std::span<const double> q,
                               std::optional<LinkIndex> base, bool vouched) {
  const auto poses = trial_poses(at, robot, q, vouched);
  if (!poses) return false;

  const SceneQueryModel::Robot& r = m_model->robots()[robot.value()];
  const zorvane_model::RobotModel& model = *r.model;
  const auto carries = m_model->carries().subspan(r.first_carry, r.carry_count);
  const auto carried = m_model->carried();
  // A pair counts when a side is one of the robot's links (below the base,
  // when one is given) or an object those links carry. Carried objects are
  // never free, so a free obstacle never counts.
  auto counts = [&](const ColliderRef& side) {
    if (const auto* l = std::get_if<LinkRef>(&side))
      return l->robot == robot.value() && (!base || in_subtree(model, l->link, *base));
    if (const auto* a = std::get_if<AttachedRef>(&side)) {
      const ObstacleIndex object = carried[a->index];
      return std::any_of(carries.begin(), carries.end(), [&](const SceneQueryModel::Carry& c) {
        return c.obstacle == object && (!base || in_subtree(model, c.link, *base));
      });
    }
    return false;
  };
  const auto pairs = zorvane_collide::check_scene(m_model->world(), *poses, m_data.world);
  return std::none_of(pairs.begin(), pairs.end(), [&](const CollisionPair& p) { return counts(p.a) || counts(p.b); });
}

// Joint range and finiteness are checked first, so an unacceptable q never poses the robot.
bool SceneQuery::is_state_valid_for(const Scene& scene, RobotIndex robot, std::span<const double> q) {
  (void)scene.robot_at(robot);
  const bool vouched = enter(scene);
  return joints_acceptable(robot, q) && valid_against(view(scene), robot, q, std::nullopt, vouched);
}

bool SceneQuery::is_state_valid_for(const ScenePoses& poses, RobotIndex robot, std::span<const double> q) {
  (void)robot_slot(robot);
  return joints_acceptable(robot, q) && valid_against(view(poses), robot, q, std::nullopt, false);
}

bool SceneQuery::is_state_valid_for_group(const Scene& scene, RobotIndex robot,
                                          const std::optional<zorvane_model::Group>& group,
                                          std::span<const double> q) {
  const std::size_t dof = scene.robot_at(robot).model->actuated.size();
  // No group, or a group naming at least every actuated joint, falls back to the whole-robot
  // check. Example: a 7-joint group on a 7-dof robot is checked as the full robot.
  if (!group || group->joints.size() >= dof) return is_state_valid_for(scene, robot, q);
  const bool vouched = enter(scene);
  return joints_acceptable(robot, q) && valid_against(view(scene), robot, q, group->base, vouched);
}

// Unlike is_state_valid_for, any pair at all in the strict world fails, including pairs between
// other robots or obstacles, and no allowance excuses contacts.
bool SceneQuery::is_state_valid_strict_for(const Scene& scene, RobotIndex robot, std::span<const double> q) {
  (void)scene.robot_at(robot);
  const bool vouched = enter(scene);
  if (!joints_acceptable(robot, q)) return false;
  const auto poses = trial_poses(view(scene), robot, q, vouched);
  return poses && zorvane_collide::check_scene(m_model->strict_world(), *poses, strict_data()).empty();
}

}  // namespace zorvane_scene
