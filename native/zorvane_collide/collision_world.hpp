#pragma once
// The scene checks and the clearance query as a model/data pair, for
// callers that run them many times over one set of colliders with the
// robots in different poses (planner samples, rollout ticks):
//
//   CollisionWorld   built once per scene revision, immutable: robot and
//                    obstacle colliders, carried objects, the exemptions as
//                    flat sorted tables, each robot's self-pair candidates
//                    (links with parts, less its allowed-collision matrix).
//   CollisionData    built from a world, one per thread: world boxes, the
//                    pair list and the clearance candidates, sized once, so
//                    a warm query allocates nothing.
//   WorldPoses       the poses of one query, borrowed for the call.
//
//   check_scene(world, poses, data) -> span of pairs (in data.pairs)
//
// Results, their order and every exemption are those of the list-based
// entry points in check.hpp and distance.hpp, which wrap these.
//
// Frames: X_WL is a link in the world, X_LO a carried object in its
// carrying link, X_WO an obstacle in the world. Metres, radians.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_collide/aabb.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/detail/box_tree.hpp"

namespace zorvane_collide {

// ---- What a caller prepares once per revision ------------------------------

struct WorldRobot {
  std::shared_ptr<const RobotCollider> collider;
  std::shared_ptr<const acm::Acm> acm;  // null: no link pair is allowed
};

struct WorldObstacle {
  std::shared_ptr<const ObstacleCollider> collider;
  Pose X_WO;  // used by every query that passes no obstacle poses of its own
};

struct WorldAttached {
  std::shared_ptr<const ObstacleCollider> collider;
  std::vector<LinkIndex> touch_links;  // links of the carrier it may touch
  std::size_t robot = 0;               // carrier's index in the robot list
  LinkIndex link;                      // carrying link
  Pose X_LO;                           // the object in its carrying link
};

// Everything a world is built from. List positions are the indices the
// results use, exactly as in the list-based checks.
struct CollisionWorldSpec {
  std::vector<WorldRobot> robots;
  std::vector<WorldObstacle> obstacles;  // only those that take part in collisions
  std::vector<WorldAttached> attached;
  InterRobotPairs inter_robot;           // link pairs of different robots never tested
  ContactAllowance allowance;            // obstacle exemptions and the tolerance
};

// ---- The model -----------------------------------------------------------------

// A moving side of the clearance query: a link with parts or a carried
// object. The world ranks them robot by robot, links in order, then the
// carried objects; ties between pairs at equal bounds go by that rank.
struct ClearanceSide {
  bool attached = false;
  std::uint32_t side = 0;   // flat link index, or carried index
  std::uint32_t robot = 0;  // the link's robot (links only)
  std::uint32_t link = 0;   // the link within its robot (links only)
};

class CollisionWorld {
 public:
  // Immutable once built; share it as std::shared_ptr<const CollisionWorld>.
  // Copies share the colliders.
  CollisionWorld(const CollisionWorld&) = default;
  CollisionWorld& operator=(const CollisionWorld&) = default;
  CollisionWorld(CollisionWorld&&) noexcept = default;
  CollisionWorld& operator=(CollisionWorld&&) noexcept = default;

  // Keeps the colliders and matrices alive. A null collider, or a carried
  // object whose robot or link does not exist, throws InternalError: the
  // caller guarantees valid lists.
  explicit CollisionWorld(const CollisionWorldSpec& spec);

  // Tells worlds apart for what data keeps between queries: every world
  // built gets its own number (from 1); copies keep it, as they keep the
  // contents.
  std::uint64_t id() const { return m_id; }

  // One robot: its links are links()[first_link, first_link + link_count).
  struct Robot {
    const RobotCollider* collider = nullptr;
    std::uint32_t first_link = 0;
    std::uint32_t link_count = 0;
    // Self-pair candidates: self_pairs()[first_self_pair, + self_pair_count).
    std::uint32_t first_self_pair = 0;
    std::uint32_t self_pair_count = 0;
    // Links with parts: solid_links()[first_solid, + solid_count), in link order.
    std::uint32_t first_solid = 0;
    std::uint32_t solid_count = 0;
  };
  // A link pair of one robot, i < j, both with parts, not allowed.
  struct SelfPair {
    std::uint32_t i;
    std::uint32_t j;
  };
  struct Attached {
    const ObstacleCollider* collider = nullptr;
    std::uint32_t robot = 0;
    LinkIndex link;
    Pose X_LO;
    std::vector<LinkIndex> touch_links;  // sorted
  };

  std::span<const Robot> robots() const { return m_robots; }
  std::span<const SelfPair> self_pairs() const { return m_self_pairs; }
  std::span<const std::uint32_t> solid_links() const { return m_solid_links; }  // link indices within their robot
  // The parts of every link, flat in robot order (robot.first_link + link).
  std::span<const std::span<const Part>> link_parts() const { return m_link_parts; }
  // Every link's box in its own frame (the collider's link_aabbs), flat in
  // robot order, as the broad phase moves it; none without parts.
  std::span<const std::optional<CentredBox>> link_local_boxes() const { return m_link_local_boxes; }
  std::span<const ObstacleCollider* const> obstacles() const { return m_obstacles; }
  std::span<const Pose> obstacle_X_WO() const { return m_obstacle_X_WO; }
  // Local boxes moved by obstacle_X_WO(); none without parts.
  std::span<const std::optional<Aabb>> obstacle_boxes() const { return m_obstacle_boxes; }
  // obstacle_boxes() in a tree, for the queries that use the world's own
  // obstacle poses.
  const detail::BoxTree& obstacle_tree() const { return m_obstacle_tree; }
  std::span<const Attached> attached() const { return m_attached; }
  std::span<const ClearanceSide> clearance_sides() const { return m_clearance_sides; }
  std::size_t link_total() const { return m_link_total; }
  double tolerance() const { return m_tolerance; }

  // The exemption tables, consulted only when not empty.
  bool inter_robot_allowed(std::size_t n, LinkIndex i, std::size_t m, LinkIndex j) const;  // n < m
  bool link_contact_allowed(std::size_t robot, LinkIndex link, std::size_t obstacle) const;
  // Whether the carried object k, posed at X_WO, may touch obstacle o.
  bool object_contact_excused(std::size_t k, std::size_t o, const Pose& X_WO) const;
  bool has_inter_robot() const { return !m_inter_robot.empty(); }
  bool has_link_contacts() const { return !m_link_contacts.empty(); }
  bool has_object_contacts() const { return !m_object_contacts.empty(); }

  // The most pairs one query can report, and the most clearance candidates.
  std::size_t max_pairs() const { return m_max_pairs; }
  std::size_t max_candidates() const { return m_max_candidates; }

 private:
  std::uint64_t m_id = 0;
  struct RobotLinkKey {
    std::uint32_t n, i, m, j;
    auto operator<=>(const RobotLinkKey&) const = default;
  };
  struct LinkContactKey {
    std::uint32_t robot, link, obstacle;
    auto operator<=>(const LinkContactKey&) const = default;
  };
  struct ObjectContact {
    std::uint32_t carried, obstacle;
    ObjectAllowance allowance;
  };

  std::vector<std::shared_ptr<const void>> m_owned;  // the colliders the tables point into
  std::vector<Robot> m_robots;
  std::vector<SelfPair> m_self_pairs;
  std::vector<std::uint32_t> m_solid_links;
  std::vector<std::span<const Part>> m_link_parts;
  std::vector<std::optional<CentredBox>> m_link_local_boxes;
  std::vector<const ObstacleCollider*> m_obstacles;
  std::vector<Pose> m_obstacle_X_WO;
  std::vector<std::optional<Aabb>> m_obstacle_boxes;
  detail::BoxTree m_obstacle_tree;
  std::vector<Attached> m_attached;
  std::vector<ClearanceSide> m_clearance_sides;
  std::vector<RobotLinkKey> m_inter_robot;      // sorted
  std::vector<LinkContactKey> m_link_contacts;  // sorted
  std::vector<ObjectContact> m_object_contacts;  // sorted by (carried, obstacle)
  std::size_t m_link_total = 0;
  std::size_t m_max_pairs = 0;
  std::size_t m_max_candidates = 0;
  double m_tolerance = 0;
};

// ---- The poses of one query ----------------------------------------------------------

struct WorldPoses {
  // Per robot, X_WL of every link (at least one per link).
  std::span<const std::span<const Pose>> links;
  // Per obstacle X_WO; empty: the world's own poses.
  std::span<const Pose> obstacles = {};
};

// ---- The data ------------------------------------------------------------------

// A clearance candidate: a lower bound of the distance between one robot
// side (a link, or a carried object) and one obstacle.
struct ClearanceCandidate {
  double bound = 0;            // metres
  std::int64_t key = 0;        // the bound as a key of the total order of f64 values
  std::uint64_t order = 0;     // obstacle, then side rank: breaks ties of the bound
  bool attached = false;       // the side is a carried object
  std::uint32_t side = 0;      // flat link index, or carried index
  std::uint32_t obstacle = 0;
};

// A pair min_robot_obstacle_distance measured: the side and obstacle
// (`key`), the poses they stood at, the bound it was measured under and
// what it found (the pair's distance when that was within the bound).
struct MeasuredPair {
  std::uint64_t key = ~std::uint64_t{0};  // none measured yet
  Pose X_WS;
  Pose X_WO;
  double bound = 0;
  std::optional<double> found;
  std::uint64_t used = 0;  // when it was last written or read, for replacement
};

// A pair of convex pieces min_robot_obstacle_distance measured apart: the
// pair of side and obstacle (`pair`, as MeasuredPair's key), which pieces
// of which of their parts (`piece`), and the unit axis, in the world, whose
// support gap showed them apart.
struct SeparatingAxis {
  std::uint64_t pair = ~std::uint64_t{0};  // none kept yet
  std::uint64_t piece = 0;
  Eigen::Vector3d n_W = Eigen::Vector3d::Zero();
  std::uint64_t used = 0;  // when it was last asked for, for replacement
};

class CollisionData {
 public:
  // Value type; one per thread and world.
  explicit CollisionData(const CollisionWorld& world);
  CollisionData(const CollisionData&) = default;
  CollisionData(CollisionData&&) noexcept = default;
  CollisionData& operator=(const CollisionData&) = default;
  CollisionData& operator=(CollisionData&&) noexcept = default;

  // Whether this data was sized for a world of this shape.
  bool fits(const CollisionWorld& world) const;

  // Written by every query (the broad phase), no margins. A box whose pose
  // is not finite is the whole space, so it overlaps everything.
  std::vector<Pose> X_WL;                            // (link_total) every link, flat in robot order
  std::vector<std::optional<Aabb>> link_boxes;       // (link_total) none for a link without parts
  std::vector<std::optional<Aabb>> robot_boxes;      // (robots) union of its link boxes
  std::vector<Pose> attached_X_WO;                   // (attached) carrying link's pose composed with X_LO
  std::vector<std::optional<Aabb>> attached_boxes;   // (attached)
  // The obstacles' poses and boxes this query uses: the world's own, or
  // those of the call's poses, kept in the two buffers below.
  std::span<const Pose> X_WO;                            // (obstacles)
  std::span<const std::optional<Aabb>> obstacle_boxes;   // (obstacles)
  std::vector<Pose> given_X_WO;                          // (obstacles) when the call gives poses
  std::vector<std::optional<Aabb>> given_boxes;          // (obstacles) when the call gives poses

  // Written by check_scene, check_cross_robot and check_against_obstacles:
  // the pairs of the last check, capacity max_pairs().
  std::vector<CollisionPair> pairs;

  // Written by min_robot_obstacle_distance: the boxes of the world's
  // clearance sides (in rank order) and the ranks of those that have one;
  // how far from the moving boxes the next query first gathers pairs (the
  // last answer and a margin; 0: no guess). Any reach gives the same
  // answer: a first pair it does not show closer than the reach, or a
  // best distance beyond it, sends the query to the full search.
  std::vector<Aabb> side_boxes;
  std::vector<std::uint32_t> boxed_sides;
  double reach = 0;
  // Written by min_robot_obstacle_distance: the candidates of the last
  // query still open after its first measurement, in heap order of their
  // bounds; capacity max_candidates().
  std::vector<ClearanceCandidate> candidates;
  // Written by min_robot_obstacle_distance: the pairs it measured lately
  // (kMeasuredSlots, in sets of kMeasuredWays: a pair goes to one set and
  // takes the slot there used longest ago), so that a pair met again at
  // the very same poses (a link that did not move, beside an obstacle that
  // did not either) takes its answer instead of being measured again.
  static constexpr std::size_t kMeasuredSlots = 128;
  static constexpr std::size_t kMeasuredWays = 4;
  std::vector<MeasuredPair> measured;
  std::uint64_t measured_clock = 0;
  std::uint64_t measured_world = 0;  // the world the records belong to (its id)
  // Written by min_robot_obstacle_distance: the axes that showed pairs of
  // convex pieces apart lately (kAxisSlots, in sets of kAxisWays as the
  // records; see SeparatingAxes). After a small move the gap along a
  // pair's axis is nearly its distance, so a pair it shows farther apart
  // than the best distance so far is not measured again. Any axis bounds
  // any pair, so they need no tie to a world.
  static constexpr std::size_t kAxisSlots = 256;
  static constexpr std::size_t kAxisWays = 4;
  std::vector<SeparatingAxis> axes;
  std::uint64_t axes_clock = 0;
  // Written by the queries that search the world's obstacle tree: the
  // obstacles it found, capacity obstacles().
  std::vector<std::uint32_t> near;
};

// ---- Queries ---------------------------------------------------------------------
// Each returns a view of data.pairs, valid until the next query on data.
// `data` must come from `world`, and `poses` must give every robot a pose
// per link (and every obstacle one, when given): a mismatch throws
// InternalError.

// Self pairs, then cross-robot pairs, then obstacle pairs, then carried
// pairs (carried objects against every robot's links and each other).
std::span<const CollisionPair> check_scene(const CollisionWorld& world, const WorldPoses& poses, CollisionData& data);
// Cross-robot pairs, then carried pairs with each carrier skipped.
std::span<const CollisionPair> check_cross_robot(const CollisionWorld& world, const WorldPoses& poses,
                                                 CollisionData& data);
// Obstacle pairs only.
std::span<const CollisionPair> check_against_obstacles(const CollisionWorld& world, const WorldPoses& poses,
                                                       CollisionData& data);
// The smallest distance between any link or carried object and any
// obstacle, as the list-based min_robot_obstacle_distance.
std::optional<double> min_robot_obstacle_distance(const CollisionWorld& world, const WorldPoses& poses,
                                                  CollisionData& data);

// Fills the broad phase of `data` (every field of its first group) for
// these poses; every query starts with it.
void update_broad_phase(const CollisionWorld& world, const WorldPoses& poses, CollisionData& data);

}  // namespace zorvane_collide
