/*
 * Builds the immutable CollisionWorld from a spec and runs the broad phase every query starts
 * with. Construction flattens each robot's links into contiguous ranges, lists each robot's
 * self-pair candidates, places obstacles at their world poses in a box tree, resolves carried
 * objects, copies the exemptions into sorted tables, and works out the largest pair and candidate
 * counts. The world keeps a shared owner of every collider and matrix so the raw pointers and
 * spans in its tables stay valid. CollisionData reserves buffers to those maxima;
 * update_broad_phase first checks the data fits, then writes link, robot, carried and obstacle
 * world boxes.
 */
#include "zorvane_collide/collision_world.hpp"

#include <algorithm>
#include <atomic>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_collide {
namespace {

using zorvane_base::InternalError;

// Narrows sizes and indices to the 32-bit width the tables store.
std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// The box moved by X, or the whole space when the pose cannot be placed:
// the passes then need no finiteness test of their own.
std::optional<Aabb> moved_box(const std::optional<Aabb>& box, const Pose& X) {
  // A collider without parts has no box and stays none.
  if (!box) return std::nullopt;
  return finite_or_whole(box->transformed(X));
}

}  // namespace

// ---- World ---------------------------------------------------------------------

namespace {
// Shared by every thread; the atomic increment alone makes each id distinct, and no other memory
// is ordered by it.
std::atomic<std::uint64_t> g_world_count{0};
}  // namespace

CollisionWorld::CollisionWorld(const CollisionWorldSpec& spec)
    : m_id(g_world_count.fetch_add(1, std::memory_order_relaxed) + 1), m_tolerance(spec.allowance.tolerance) {
  std::size_t solid_total = 0;
  m_robots.reserve(spec.robots.size());
  for (std::size_t r = 0; r < spec.robots.size(); ++r) {
    const WorldRobot& in = spec.robots[r];
    if (!in.collider) throw InternalError(zorvane_base::cat("collision world: robot ", r, " has no collider"));
    // The shared owner keeps the collider alive for the raw pointer and for the spans into its
    // link vectors stored below.
    m_owned.push_back(in.collider);
    if (in.acm) m_owned.push_back(in.acm);
    const RobotCollider& c = *in.collider;
    Robot robot;
    robot.collider = &c;
    // Offsets into the flat arrays; e.g. robots of 5 and then 3 links get first_link 0 and 5, and
    // the second robot's link 2 is flat index 7.
    robot.first_link = u32(m_link_total);
    robot.link_count = u32(c.links.size());
    robot.first_solid = u32(m_solid_links.size());
    for (std::size_t l = 0; l < c.links.size(); ++l) {
      m_link_parts.push_back(c.links[l]);
      m_link_local_boxes.push_back(c.link_aabbs[l] ? std::optional(CentredBox::of(*c.link_aabbs[l])) : std::nullopt);
      // Only links with parts become solid; the index stored is within the robot, not flat.
      if (!c.links[l].empty()) m_solid_links.push_back(u32(l));
    }
    robot.solid_count = u32(m_solid_links.size()) - robot.first_solid;
    // Self pairs in lexicographic order: both links with parts, not in the
    // robot's matrix (consulted only when not empty).
    robot.first_self_pair = u32(m_self_pairs.size());
    // E.g. solid links 0, 2 and 3 give the candidates (0,2), (0,3), (2,3), in that order, before
    // the matrix removes any.
    const bool use_acm = in.acm && !in.acm->empty();
    for (std::uint32_t a = 0; a < robot.solid_count; ++a)
      for (std::uint32_t b = a + 1; b < robot.solid_count; ++b) {
        const std::uint32_t i = m_solid_links[robot.first_solid + a], j = m_solid_links[robot.first_solid + b];
        if (use_acm && in.acm->contains(LinkIndex(i), LinkIndex(j))) continue;
        m_self_pairs.push_back({i, j});
      }
    robot.self_pair_count = u32(m_self_pairs.size()) - robot.first_self_pair;
    m_link_total += c.links.size();
    solid_total += robot.solid_count;
    m_robots.push_back(robot);
  }

  for (std::size_t o = 0; o < spec.obstacles.size(); ++o) {
    const WorldObstacle& in = spec.obstacles[o];
    if (!in.collider) throw InternalError(zorvane_base::cat("collision world: obstacle ", o, " has no collider"));
    m_owned.push_back(in.collider);
    m_obstacles.push_back(in.collider.get());
    m_obstacle_X_WO.push_back(in.X_WO);
    m_obstacle_boxes.push_back(moved_box(in.collider->local_aabb, in.X_WO));
  }
  // Built once over the boxes at the world's own poses; queries given other poses cannot use it.
  m_obstacle_tree = detail::BoxTree(m_obstacle_boxes);

  m_attached.reserve(spec.attached.size());
  for (std::size_t k = 0; k < spec.attached.size(); ++k) {
    const WorldAttached& in = spec.attached[k];
    if (!in.collider) throw InternalError(zorvane_base::cat("collision world: carried object ", k, " has no collider"));
    // The link is checked only against the carrier's link count, so a link without parts may carry
    // an object.
    if (in.robot >= m_robots.size() || in.link.value() >= m_robots[in.robot].link_count)
      throw InternalError(zorvane_base::cat("collision world: carried object ", k, " hangs on robot ", in.robot,
                                            " link ", in.link.value(), ", which does not exist"));
    m_owned.push_back(in.collider);
    Attached a{in.collider.get(), u32(in.robot), in.link, in.X_LO, in.touch_links};
    // Kept sorted, as the Attached field states; the spec's order of touch links is not kept.
    std::sort(a.touch_links.begin(), a.touch_links.end());
    m_attached.push_back(std::move(a));
  }

  for (const auto& [a, b] : spec.inter_robot)
    m_inter_robot.push_back({u32(a.first), u32(a.second.value()), u32(b.first), u32(b.second.value())});
  for (const auto& [r, l, o] : spec.allowance.link_contacts) m_link_contacts.push_back({u32(r), u32(l.value()), u32(o)});
  for (const auto& [key, allowance] : spec.allowance.object_contacts)
    m_object_contacts.push_back({u32(key.first), u32(key.second), allowance});
  // The source sets and map are ordered, so these are sorted already.

  for (std::size_t r = 0; r < m_robots.size(); ++r)
    for (std::uint32_t a = 0; a < m_robots[r].solid_count; ++a) {
      const std::uint32_t l = m_solid_links[m_robots[r].first_solid + a];
      // side is the flat link index (the robot's first_link plus l); robot and link are kept for
      // the per-robot exemption lookups.
      m_clearance_sides.push_back({false, m_robots[r].first_link + l, u32(r), l});
    }
  // A carried side uses its carried index; robot and link stay 0 and are unused.
  for (std::size_t k = 0; k < m_attached.size(); ++k) m_clearance_sides.push_back({true, u32(k), 0, 0});

  const std::size_t n_obstacles = m_obstacles.size(), n_attached = m_attached.size();
  std::size_t cross = 0;
  for (std::size_t n = 0; n < m_robots.size(); ++n)
    for (std::size_t m = n + 1; m < m_robots.size(); ++m) cross += m_robots[n].solid_count * m_robots[m].solid_count;
  // Upper bound on one query's pairs: self pairs, solid links of each robot pair, obstacles
  // against solid links and carried objects, carried objects against solid links, and unordered
  // carried pairs. E.g. 4 self pairs, one robot of 3 solid links, 2 obstacles and 1 carried object
  // give 4 + 0 + 2·(3 + 1) + 1·3 + 0 = 15.
  m_max_pairs = m_self_pairs.size() + cross + n_obstacles * (solid_total + n_attached) + n_attached * solid_total +
                n_attached * (n_attached > 0 ? n_attached - 1 : 0) / 2;
  // One candidate per obstacle and moving side: 2·(3 + 1) = 8 in the example above.
  m_max_candidates = n_obstacles * (solid_total + n_attached);
}

bool CollisionWorld::inter_robot_allowed(std::size_t n, LinkIndex i, std::size_t m, LinkIndex j) const {
  // Binary search is valid because the table was filled from an ordered set, in the key order of
  // RobotLinkKey's <=>.
  return std::binary_search(m_inter_robot.begin(), m_inter_robot.end(),
                            RobotLinkKey{u32(n), u32(i.value()), u32(m), u32(j.value())});
}

bool CollisionWorld::link_contact_allowed(std::size_t robot, LinkIndex link, std::size_t obstacle) const {
  return std::binary_search(m_link_contacts.begin(), m_link_contacts.end(),
                            LinkContactKey{u32(robot), u32(link.value()), u32(obstacle)});
}

bool CollisionWorld::object_contact_excused(std::size_t k, std::size_t o, const Pose& X_WO) const {
  // Entries carry an allowance besides their key, so the search compares (carried, obstacle) alone
  // through a heterogeneous comparator.
  const auto it = std::lower_bound(m_object_contacts.begin(), m_object_contacts.end(), std::pair{u32(k), u32(o)},
                                   [](const ObjectContact& c, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                     return std::pair{c.carried, c.obstacle} < key;
                                   });
  // No entry for this pair means the contact is not excused.
  if (it == m_object_contacts.end() || it->carried != k || it->obstacle != o) return false;
  // Anywhere excuses every pose; otherwise X_WO must fall in at least one listed window.
  if (std::holds_alternative<Anywhere>(it->allowance)) return true;
  for (const auto& w : std::get<Windows>(it->allowance).windows)
    if (window_admits(w, X_WO)) return true;
  return false;
}

// ---- Data --------------------------------------------------------------------------

CollisionData::CollisionData(const CollisionWorld& world)
    : X_WL(world.link_total()),
      link_boxes(world.link_total()),
      robot_boxes(world.robots().size()),
      attached_X_WO(world.attached().size()),
      attached_boxes(world.attached().size()),
      X_WO(world.obstacle_X_WO()),
      obstacle_boxes(world.obstacle_boxes()),
      given_X_WO(world.obstacles().size()),
      given_boxes(world.obstacles().size()),
      side_boxes(world.clearance_sides().size()),
      measured(kMeasuredSlots),
      axes(kAxisSlots) {
  // Reserved to the world's maxima so a warm query's push_backs never reallocate; fits tests these
  // capacities.
  pairs.reserve(world.max_pairs());
  candidates.reserve(world.max_candidates());
  near.reserve(world.obstacles().size());
  boxed_sides.reserve(side_boxes.size());
}

// Compares each buffer's size or capacity with the world's counts; any other world of the same
// shape also passes, since no id is checked.
bool CollisionData::fits(const CollisionWorld& world) const {
  return X_WL.size() == world.link_total() && link_boxes.size() == world.link_total() &&
         robot_boxes.size() == world.robots().size() && attached_X_WO.size() == world.attached().size() &&
         attached_boxes.size() == world.attached().size() && given_X_WO.size() == world.obstacles().size() &&
         given_boxes.size() == world.obstacles().size() && pairs.capacity() >= world.max_pairs() &&
         candidates.capacity() >= world.max_candidates() && near.capacity() >= world.obstacles().size() &&
         side_boxes.size() == world.clearance_sides().size() &&
         boxed_sides.capacity() >= world.clearance_sides().size() && measured.size() == kMeasuredSlots &&
         axes.size() == kAxisSlots;
}

// ---- Broad phase ---------------------------------------------------------------------

void update_broad_phase(const CollisionWorld& world, const WorldPoses& poses, CollisionData& data) {
  const auto robots = world.robots();
  const auto local_boxes = world.link_local_boxes();
  // Tested before anything is written, so data sized for another world is left as it was.
  if (!data.fits(world)) throw InternalError("collision data sized for another world");
  if (poses.links.size() != robots.size())
    throw InternalError(zorvane_base::cat("collision query: ", poses.links.size(), " robot pose lists for ",
                                          robots.size(), " robots"));
  // An empty list means the world's own obstacle poses; any other length must match exactly.
  if (!poses.obstacles.empty() && poses.obstacles.size() != world.obstacles().size())
    throw InternalError(zorvane_base::cat("collision query: ", poses.obstacles.size(), " obstacle poses for ",
                                          world.obstacles().size(), " obstacles"));
  for (std::size_t r = 0; r < robots.size(); ++r) {
    const auto& robot = robots[r];
    const std::span<const Pose> X_WL = poses.links[r];
    // More poses than links are allowed; the extras are never read.
    if (X_WL.size() < robot.link_count)
      throw InternalError(zorvane_base::cat("collision query: ", X_WL.size(), " link poses for robot ", r, " of ",
                                            robot.link_count, " links"));
    // The robot's box is the union of its link boxes (none without any).
    Aabb robot_box;
    bool any = false;
    for (std::uint32_t l = 0; l < robot.link_count; ++l) {
      const std::size_t f = robot.first_link + l;
      // Stored even for links without parts, since a carried object may hang on such a link.
      data.X_WL[f] = X_WL[l];
      const std::optional<CentredBox>& local = local_boxes[f];
      if (!local) {
        data.link_boxes[f].reset();
        continue;
      }
      // A pose that is not finite gives the whole space, so this link overlaps everything in later
      // passes.
      const Aabb box = finite_or_whole(local->transformed(X_WL[l]));
      data.link_boxes[f] = box;
      // Seeded by the first box rather than merged into the default-constructed one.
      robot_box = any ? robot_box.merged(box) : box;
      any = true;
    }
    if (any) {
      data.robot_boxes[r] = robot_box;
    } else {
      data.robot_boxes[r].reset();
    }
  }
  const auto attached = world.attached();
  for (std::size_t k = 0; k < attached.size(); ++k) {
    const auto& a = attached[k];
    // Reads the link pose written in the robot loop above, so this loop must come after it.
    const Pose X_WO = data.X_WL[robots[a.robot].first_link + a.link.value()] * a.X_LO;
    data.attached_X_WO[k] = X_WO;
    data.attached_boxes[k] = moved_box(a.collider->local_aabb, X_WO);
  }
  // The spans view the world's own arrays again; nothing is copied.
  if (poses.obstacles.empty()) {
    data.X_WO = world.obstacle_X_WO();
    data.obstacle_boxes = world.obstacle_boxes();
  } else {
    const auto obstacles = world.obstacles();
    for (std::size_t o = 0; o < obstacles.size(); ++o) {
      data.given_X_WO[o] = poses.obstacles[o];
      data.given_boxes[o] = moved_box(obstacles[o]->local_aabb, poses.obstacles[o]);
    }
    // The spans now view this data's given buffers until a later call passes no poses.
    data.X_WO = data.given_X_WO;
    data.obstacle_boxes = data.given_boxes;
  }
}

}  // namespace zorvane_collide
