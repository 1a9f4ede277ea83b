// The robots' collision checks of a bake: robot against robot and arm
// against arm of one robot (both end the bake at the first touch, naming
// both parties, the time and a remedy), and the pairs that robots driven
// from outside touch (recorded for the policy check of the tick). All of
// them ask one warm scene query over the world poses: its model changes
// only with the structure it was built for (structure_revision), so a
// tick's check neither allocates nor compares the cell's structure; the
// robot check is skipped while no robot can have reached another since
// its last clean answer.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/cross_check_memo.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/collisions.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

WarmQuery::WarmQuery() = default;
WarmQuery::WarmQuery(WarmQuery&&) noexcept = default;
WarmQuery& WarmQuery::operator=(WarmQuery&&) noexcept = default;
WarmQuery::~WarmQuery() = default;

SceneQuery& warm_query(const RolloutModel& model, const PosesState& poses, WarmQuery& warm) {
  if (warm.revision != poses.structure_revision) {
    warm.model = query_model_of(*model.cell, poses);
    warm.revision = poses.structure_revision;
  }
  if (!warm.query) {
    warm.query = std::make_unique<SceneQuery>(warm.model);
  } else if (warm.query->model() != warm.model) {
    warm.query->set_model(warm.model);
  }
  return *warm.query;
}

SceneQuery& Rollout::query() { return warm_query(model(), state.poses, scratch.query); }

std::optional<std::span<const Pose>> posed_links(const PosesState& poses, const WarmQuery& query, RobotIndex robot) {
  if (!query.query) return std::nullopt;
  return query.query->posed_links(poses.world, robot);
}

namespace {

// A colliding party of the robot check: its robot and name. An obstacle in
// a scene pair is one a robot carries; it stands for the robot that carries
// it (one no attachment names stands for nothing).
std::optional<std::pair<std::size_t, const std::string*>> robot_side(const Scene& cell, const PosesState& poses,
                                                                     const zorvane_collide::ColliderRef& ref) {
  using Side = std::optional<std::pair<std::size_t, const std::string*>>;
  return std::visit(Overloaded{
                        [&](const zorvane_collide::LinkRef& l) -> Side {
                          return std::pair{l.robot, &cell.robots[l.robot].model->links[l.link.value()].name};
                        },
                        [&](const zorvane_collide::ObstacleRef& o) -> Side {
                          const std::string& name = cell.obstacles[o.index].name;
                          if (const auto* c = carried_of(poses, ObstacleIndex(o.index))) {
                            return std::pair{c->robot.value(), &name};
                          }
                          return std::nullopt;
                        },
                        [](const zorvane_collide::AttachedRef&) -> Side {
                          // Scene pairs name carried objects by their obstacle.
                          return std::nullopt;
                        },
                    },
                    ref);
}

}  // namespace

Result<void, SeqError> Rollout::check_robot_collisions() {
  // Nothing the check reads changed, or no robot can have reached another
  // since the last clean check: it would come out clean again. The kept
  // query model answers while no edit of the structure came since it was
  // built, as query() would find.
  // No joint or base written since the last clean answer: it stands as it
  // was, without comparing them.
  if (scratch.cross_check && scratch.query.query && scratch.query.revision == state.poses.structure_revision &&
      scratch.query.query->model() == scratch.query.model) {
    if (scratch.cross_check->clean_at(scratch.query.model, state.poses.world, state.poses.robot_writes)) return {};
    if (scratch.cross_check->still_clean(scratch.query.model, state.poses.world)) {
      scratch.cross_check->note_clean_at(state.poses.world, state.poses.robot_writes);
      return {};
    }
  }
  SceneQuery& q = query();
  if (!scratch.cross_check) scratch.cross_check = std::make_shared<CrossCheckMemo>();
  auto checked = rollout::check_robot_collisions(model(), state.clock, state.poses, q, *scratch.cross_check);
  if (checked) scratch.cross_check->note_clean_at(state.poses.world, state.poses.robot_writes);
  return checked;
}

Result<void, SeqError> check_robot_collisions(const RolloutModel& model, const ClockState& clock,
                                              const PosesState& state, SceneQuery& q, CrossCheckMemo& memo) {
  if (memo.still_clean(q.model(), state.world)) return {};
  const Scene& cell = *model.cell;
  for (const zorvane_collide::CollisionPair& pair : q.check_cross_robot_collisions(state.world)) {
    const auto a = robot_side(cell, state, pair.a);
    const auto b = robot_side(cell, state, pair.b);
    if (!a || !b || a->first == b->first) continue;
    memo.forget();
    return std::unexpected(SeqError(seq_error::RobotsCollide{cell.robots[a->first].name, cell.robots[b->first].name,
                                                             clock.now, *a->second, *b->second}));
  }
  memo.record_clean(q.model(), state.world, q.data().world);
  return {};
}

Result<void, SeqError> check_arm_collisions(const RolloutModel& rollout_model, const ClockState& clock,
                                            const PosesState& state, SceneQuery& query, RobotIndex robot) {
  const Scene& cell = *rollout_model.cell;
  const zorvane_model::RobotModel& model = *cell.robot_at(robot).model;
  // The declared groups, or the derived ones when none is declared.
  const std::vector<zorvane_model::Group>& groups = model.groups();
  if (groups.size() < 2) return {};
  struct Side {
    std::optional<std::size_t> group;
    const std::string* label;
  };
  static const std::string kAttached = "attached";
  auto side = [&](const zorvane_collide::ColliderRef& ref) -> Side {
    return std::visit(Overloaded{
                          [&](const zorvane_collide::LinkRef& l) {
                            return Side{model.group_for_link(l.link), &model.links[l.link.value()].name};
                          },
                          [&](const zorvane_collide::ObstacleRef& o) {
                            // A carried object belongs to the arm its link is on.
                            const std::string& name = cell.obstacles[o.index].name;
                            const auto* c = carried_of(state, ObstacleIndex(o.index));
                            return Side{c ? model.group_for_link(c->link) : std::nullopt, &name};
                          },
                          [](const zorvane_collide::AttachedRef&) { return Side{std::nullopt, &kAttached}; },
                      },
                      ref);
  };
  for (const zorvane_collide::CollisionPair& pair : query.check_self_collisions_for(state.world, robot)) {
    const Side a = side(pair.a);
    const Side b = side(pair.b);
    if (!a.group || !b.group || *a.group == *b.group) continue;
    return std::unexpected(SeqError(seq_error::ArmsCollide{groups[*a.group].name, groups[*b.group].name,
                                                           cell.robot_at(robot).name, clock.now,
                                                           cat(*a.label, " × ", *b.label)}));
  }
  return {};
}

void check_driven_collisions(const RolloutModel& model, const PosesState& poses, RobotsState& robot_state,
                             WarmQuery& query) {
  const std::vector<RobotRuntime>& robots = robot_state.runtimes;
  auto is_driven = [&](std::size_t r) {
    return std::any_of(robots[r].active.begin(), robots[r].active.end(),
                       [](const ActiveMove& m) { return std::holds_alternative<DriveMove>(m.kind); });
  };
  bool any = false;
  for (std::size_t r = 0; r < robots.size() && !any; ++r) any = is_driven(r);
  if (!any) return;
  // A side of a colliding pair: its name and the robot it is or rides on.
  struct Side {
    std::string name;
    std::optional<std::size_t> robot;
  };
  const Scene& cell = *model.cell;
  auto obstacle_side = [&](std::size_t index) -> Side {
    const std::string& name = cell.obstacles[index].name;
    if (const auto* c = carried_of(poses, ObstacleIndex(index))) return Side{name, c->robot.value()};
    return Side{name, std::nullopt};
  };
  auto side = [&](const zorvane_collide::ColliderRef& ref) -> Side {
    return std::visit(
        Overloaded{
            [&](const zorvane_collide::LinkRef& l) -> Side {
              const SceneRobot& robot = cell.robots[l.robot];
              return Side{cat(robot.name, "/", robot.model->links[l.link.value()].name), l.robot};
            },
            [&](const zorvane_collide::ObstacleRef& o) { return obstacle_side(o.index); },
            [&](const zorvane_collide::AttachedRef& o) { return obstacle_side(o.index); },
        },
        ref);
  };
  std::vector<std::pair<std::string, std::string>> kept;
  for (const zorvane_collide::CollisionPair& pair : warm_query(model, poses, query).check_collisions(poses.world)) {
    Side a = side(pair.a);
    Side b = side(pair.b);
    if ((a.robot && is_driven(*a.robot)) || (b.robot && is_driven(*b.robot))) {
      kept.emplace_back(std::move(a.name), std::move(b.name));
    }
  }
  robot_state.driven_collisions = std::move(kept);
}

}  // namespace zorvane_scene::rollout
