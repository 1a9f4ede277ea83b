#pragma once
// The scene's collision, clearance and validity queries as a model/data
// pair, for callers that ask them many times of one scene while only joints
// and poses change (planner samples, rollout ticks):
//
//   SceneQueryModel  built from a scene, then immutable and shared: what
//                    the queries read that changes only with the scene's
//                    structure (robots and their limits, the free and the
//                    carried obstacles, the exemptions resolved to flat
//                    sorted tables, the collision worlds), and the key that
//                    tells whether a scene still has that structure.
//   SceneQueryData   sized once from a model, one per thread: forward
//                    kinematics of every robot, the scene's obstacle
//                    poses, the broad phase and pair buffers of each world.
//   SceneQuery       a model with its data: every query first checks that
//                    the scene still fits the model (building a new one
//                    when it does not), so a warm query allocates nothing
//                    and never answers for a scene that has changed.
//
// The scene holds no query state of its own: its fields are plain data
// that many modules write directly, so no edit counter inside it could be
// trusted (an owner that sees every edit, as the Python module's hub does,
// counts them itself and vouches for an unchanged scene). The model's key
// compares what the queries read (colliders, enabled
// flags, attachments, exemptions and, when they matter, obstacle names) in
// one pass without allocating. Joints, base poses and obstacle poses are
// read from the scene at every call.
//
// Answers, pair order and every exemption are those of the Scene methods
// (collision_queries.cpp), which run one-off SceneQuery objects.
//
// Frames: X_WL is a link in the world W, X_WO an obstacle. Metres, radians.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collision_world.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_scene/scene_poses.hpp"

namespace zorvane_scene {

// ---- The model ------------------------------------------------------------------

class SceneQueryModel {
 public:
  // Immutable once built; share it as std::shared_ptr<const SceneQueryModel>.
  SceneQueryModel(const SceneQueryModel&) = delete;
  SceneQueryModel& operator=(const SceneQueryModel&) = delete;

  explicit SceneQueryModel(const Scene& scene);

  // Whether `scene` still has the structure this model was built from, so
  // that every query through the model answers for it. Reads the scene
  // once, allocates nothing.
  bool fits(const Scene& scene) const;

  struct Robot {
    zorvane_model::RobotModelPtr model;
    std::size_t dof = 0;
    std::size_t first_dof = 0;  // its limits: has_limit()[first_dof, + dof)
    // What it carries: carries()[first_carry, + carry_count), in attachment order.
    std::size_t first_carry = 0;
    std::size_t carry_count = 0;
  };
  // An attachment of a robot whose obstacle exists (enabled or not).
  struct Carry {
    zorvane_model::LinkIndex link;
    ObstacleIndex obstacle;
  };

  std::span<const Robot> robots() const { return m_robots; }
  std::span<const std::uint8_t> has_limit() const { return m_has_limit; }  // per DOF, robots in order
  std::span<const double> lower() const { return m_lower; }
  std::span<const double> upper() const { return m_upper; }
  std::span<const Carry> carries() const { return m_carries; }

  // Position k of a world's obstacles is free()[k]; position k of its
  // carried objects is carried()[k] (scene indices).
  std::span<const ObstacleIndex> free() const { return m_free; }
  std::span<const ObstacleIndex> carried() const { return m_carried; }
  // The carried objects of the robot's self-check world, as scene indices.
  std::span<const ObstacleIndex> self_carried(RobotIndex robot) const;

  // Every robot, the free obstacles, the carried objects and the scene's
  // contact allowance.
  const zorvane_collide::CollisionWorld& world() const { return *m_world; }
  // The same with nothing excused (the world itself when the scene
  // declares no contacts).
  const zorvane_collide::CollisionWorld& strict_world() const { return *m_strict; }
  bool strict_is_world() const { return m_strict == m_world; }
  // The robot alone (as robot 0) with what it carries.
  const zorvane_collide::CollisionWorld& self_world(RobotIndex robot) const { return m_self[robot.value()]; }

  // Whether the free obstacles' poses of the world are all finite, and the
  // carried objects' grasps.
  bool free_poses_finite() const { return m_free_poses_finite; }
  bool grasps_finite() const { return m_grasps_finite; }

  // The most pairs any one check can report.
  std::size_t max_pairs() const { return m_max_pairs; }

 private:
  // ---- The key fits() compares ----
  struct RobotKey {
    const zorvane_model::RobotModel* model;
    const zorvane_collide::RobotCollider* collider;
    const zorvane_collide::acm::Acm* acm;
  };
  struct ObstacleKey {
    const zorvane_collide::ObstacleCollider* collider;
    bool enabled;
  };
  std::vector<RobotKey> m_robot_keys;
  std::size_t m_obstacle_count = 0;
  std::vector<ObstacleKey> m_obstacle_keys;  // (min(obstacles, colliders))
  // Names decide the free and carried lists only through attachments and
  // declared contacts; without any, they are not compared.
  bool m_names_matter = false;
  std::vector<std::string> m_obstacle_names;
  std::vector<Attachment> m_attachments;
  std::vector<AllowedContact> m_allowed_contacts;
  std::vector<AllowedObjectContact> m_allowed_object_contacts;
  zorvane_collide::InterRobotPairs m_inter_robot;
  double m_contact_tolerance = 0;

  // ---- What the queries read ----
  std::vector<Robot> m_robots;
  std::vector<std::uint8_t> m_has_limit;
  std::vector<double> m_lower, m_upper;
  std::vector<Carry> m_carries;
  std::vector<ObstacleIndex> m_free;
  std::vector<ObstacleIndex> m_carried;
  std::vector<std::vector<ObstacleIndex>> m_self_carried;
  std::shared_ptr<const zorvane_collide::CollisionWorld> m_world;
  std::shared_ptr<const zorvane_collide::CollisionWorld> m_strict;
  std::vector<zorvane_collide::CollisionWorld> m_self;
  bool m_free_poses_finite = true;
  bool m_grasps_finite = true;
  std::size_t m_max_pairs = 0;
};

// ---- The data -------------------------------------------------------------------

class SceneQueryData {
 public:
  // Value type; one per thread and model.
  explicit SceneQueryData(const SceneQueryModel& model);
  SceneQueryData(const SceneQueryData&) = default;
  SceneQueryData(SceneQueryData&&) noexcept = default;
  SceneQueryData& operator=(const SceneQueryData&) = default;
  SceneQueryData& operator=(SceneQueryData&&) noexcept = default;

  // Whether this data was sized for a model of this shape.
  bool fits(const SceneQueryModel& model) const;

  // Written by every query that poses robots: each robot's link poses in
  // the world (the robot under test at its trial joints), and views of them.
  std::vector<zorvane_kin::FkData> fk;             // (robots)
  std::vector<std::span<const Pose>> X_WL;         // (robots) fk[r].X_WL
  // Written with fk: the model, joints and base each robot was last posed
  // at (no model: fk[r] holds nothing to reuse).
  struct PosedAt {
    const zorvane_model::RobotModel* model = nullptr;
    std::vector<double> q;  // (dof)
    Pose X_WB;
  };
  std::vector<PosedAt> posed_at;                   // (robots)
  // Written by the queries over the free obstacles when the scene's poses
  // differ from those the model was built with.
  std::vector<Pose> X_WO;                          // (free obstacles)
  // The broad phase and raw pairs of each world.
  zorvane_collide::CollisionData world;            // SceneQueryModel::world()
  // SceneQueryModel::strict_world() when it is a world of its own; else
  // the strict queries use `world`.
  std::optional<zorvane_collide::CollisionData> strict;
  std::vector<zorvane_collide::CollisionData> self;  // (robots) SceneQueryModel::self_world()
  // Written by the queries that return pairs: the last answer in scene
  // indices; capacity SceneQueryModel::max_pairs().
  std::vector<zorvane_collide::CollisionPair> pairs;
};

// ---- Model and data together ------------------------------------------------

class SceneQuery {
 public:
  // Copies share the model and copy the data: one copy per thread.
  SceneQuery(const SceneQuery&) = default;
  SceneQuery(SceneQuery&&) noexcept = default;
  SceneQuery& operator=(const SceneQuery&) = default;
  SceneQuery& operator=(SceneQuery&&) noexcept = default;

  explicit SceneQuery(const Scene& scene);
  explicit SceneQuery(std::shared_ptr<const SceneQueryModel> model);

  // Builds a new model and data when the scene no longer fits the model;
  // every query does this first.
  void refresh(const Scene& scene);
  // For a caller that counts the edits of its scene: it has seen, with no
  // edit since, that the scene fits the model and that every free obstacle
  // stands bit for bit at the pose the model holds. The next query (one
  // call) then skips both checks, so it reads nothing per obstacle.
  void vouch_unchanged() { m_vouched = true; }
  const std::shared_ptr<const SceneQueryModel>& model() const { return m_model; }
  // What the last query wrote (its poses, boxes and pairs).
  const SceneQueryData& data() const { return m_data; }

  // Puts the query on another model (a caller that owns its cell's
  // structure builds the new model when it edits it).
  void set_model(std::shared_ptr<const SceneQueryModel> model);

  // The queries of Scene (collision_queries.cpp) with the same answers. A
  // returned span views the data and lasts until the next query.
  zorvane_base::Result<std::span<const zorvane_collide::CollisionPair>, SceneError> collisions_at(
      const Scene& scene, RobotIndex robot, std::span<const double> q, bool allow_contacts);
  std::span<const zorvane_collide::CollisionPair> check_collisions(const Scene& scene);
  std::span<const zorvane_collide::CollisionPair> check_self_collisions_for(const Scene& scene, RobotIndex robot);
  std::span<const zorvane_collide::CollisionPair> check_cross_robot_collisions(const Scene& scene);
  // Every robot's links and carried objects against the free obstacles,
  // with the scene's contact allowance, pairs in the world's order (by
  // obstacle, then links robot by robot, then carried objects). A carried
  // object's side is its own obstacle index.
  std::span<const zorvane_collide::CollisionPair> check_against_obstacles(const Scene& scene);
  std::optional<double> min_obstacle_distance(const Scene& scene);
  // The link poses (X_WL) of the robot as the last query posed it, when it
  // posed it at the scene's current joints and base bit for bit; else none.
  // A caller that needs them after a query reads them here instead of
  // posing the robot again. The span lasts until the next query.
  std::optional<std::span<const Pose>> posed_links(const Scene& scene, RobotIndex robot) const;
  bool is_state_valid_for(const Scene& scene, RobotIndex robot, std::span<const double> q);
  bool is_state_valid_for_group(const Scene& scene, RobotIndex robot,
                                const std::optional<zorvane_model::Group>& group, std::span<const double> q);
  bool is_state_valid_strict_for(const Scene& scene, RobotIndex robot, std::span<const double> q);

  // The same queries over world poses, for a caller that owns a cell of the
  // model's structure and puts the query on a new model whenever it edits
  // that structure (set_model): no query compares structure, so a warm one
  // reads only the poses. Same answers as the scene forms for a scene that
  // fits the model and stands at `poses`.
  zorvane_base::Result<std::span<const zorvane_collide::CollisionPair>, SceneError> collisions_at(
      const ScenePoses& poses, RobotIndex robot, std::span<const double> q, bool allow_contacts);
  std::span<const zorvane_collide::CollisionPair> check_collisions(const ScenePoses& poses);
  std::span<const zorvane_collide::CollisionPair> check_self_collisions_for(const ScenePoses& poses, RobotIndex robot);
  std::span<const zorvane_collide::CollisionPair> check_cross_robot_collisions(const ScenePoses& poses);
  std::span<const zorvane_collide::CollisionPair> check_against_obstacles(const ScenePoses& poses);
  std::optional<std::span<const Pose>> posed_links(const ScenePoses& poses, RobotIndex robot) const;
  bool is_state_valid_for(const ScenePoses& poses, RobotIndex robot, std::span<const double> q);

 private:
  // Where a query reads joints, bases and obstacle poses: a scene (that
  // fits the model) or world poses.
  struct PoseView {
    const Scene* scene = nullptr;
    const ScenePoses* poses = nullptr;
    std::span<const double> q(std::size_t robot) const;
    const Pose& X_WB(std::size_t robot) const;
    const Pose& X_WO(ObstacleIndex obstacle) const;
  };
  static PoseView view(const Scene& scene) { return {&scene, nullptr}; }
  static PoseView view(const ScenePoses& poses) { return {nullptr, &poses}; }
  // The robot's index checked against the model's robots.
  std::size_t robot_slot(RobotIndex robot) const;

  // Poses robot r at q into data.fk[r] and records what it was posed at;
  // false when q does not fit.
  bool pose_robot(std::size_t r, std::span<const double> q, const Pose& X_WB);
  // Poses every robot (the trial robot at q) into the data; WrongDof when q
  // does not fit the trial robot.
  zorvane_base::Result<void, SceneError> pose_robots(const PoseView& at, std::optional<RobotIndex> trial,
                                                     std::span<const double> q);
  // The poses of a validity test: the trial robot at q, the others at their
  // joints, the free obstacles; none when q does not fit or any pose that
  // takes part is not finite.
  std::optional<zorvane_collide::WorldPoses> trial_poses(const PoseView& at, RobotIndex robot,
                                                         std::span<const double> q, bool vouched);
  // The free obstacles' poses for a world query: empty when the scene's
  // poses are those of the model (as vouched, or compared), else the
  // scene's, copied into the data.
  std::span<const Pose> obstacle_poses(const PoseView& at, bool& finite, bool vouched);
  // Every query's entry: refreshes unless the caller vouched for the scene
  // (which it consumes); whether it did.
  bool enter(const Scene& scene);
  bool joints_acceptable(RobotIndex robot, std::span<const double> q) const;
  // No pair touches the robot's links (those below `base` unless all) or
  // what those links carry.
  bool valid_against(const PoseView& at, RobotIndex robot, std::span<const double> q,
                     std::optional<zorvane_model::LinkIndex> base, bool vouched);
  // The query bodies, over a scene (entered) or poses.
  zorvane_base::Result<std::span<const zorvane_collide::CollisionPair>, SceneError> collisions_at(
      const PoseView& at, bool vouched, RobotIndex robot, std::span<const double> q, bool allow_contacts);
  std::span<const zorvane_collide::CollisionPair> check_collisions(const PoseView& at, bool vouched);
  std::span<const zorvane_collide::CollisionPair> check_self_collisions_for(const PoseView& at, RobotIndex robot);
  std::span<const zorvane_collide::CollisionPair> check_cross_robot_collisions(const PoseView& at);
  std::span<const zorvane_collide::CollisionPair> check_against_obstacles(const PoseView& at, bool vouched);
  std::optional<std::span<const Pose>> posed_links(const PoseView& at, RobotIndex robot) const;
  // The data of the strict world.
  zorvane_collide::CollisionData& strict_data() { return m_data.strict ? *m_data.strict : m_data.world; }
  // Copies world pairs into data.pairs with scene obstacle indices.
  std::span<const zorvane_collide::CollisionPair> mapped(std::span<const zorvane_collide::CollisionPair> pairs,
                                                         std::span<const ObstacleIndex> free,
                                                         std::span<const ObstacleIndex> carried);

  std::shared_ptr<const SceneQueryModel> m_model;
  SceneQueryData m_data;
  bool m_vouched = false;
};

}  // namespace zorvane_scene
