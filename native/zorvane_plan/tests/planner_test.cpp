// Confirms the planner: its refusals and their exact texts, the straight-edge
// shortcut, the edge and extend building blocks, and bit-for-bit agreement
// (path and number of validity calls) with a second implementation written
// in Python (plan_reference.py beside this file).
#include "zorvane_base/error.hpp"
#include "zorvane_plan/planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace planner_test_file {
namespace {

using namespace zorvane_plan;

// A validity callback that counts and records its calls.
struct Recorder {
  std::function<bool(std::span<const double>)> fn;
  std::vector<Config> calls;
  Validity callback() {
    return [this](std::span<const double> q) {
      calls.emplace_back(q.begin(), q.end());
      return fn(q);
    };
  }
};

bool wall_2d(std::span<const double> q) { return !(-0.1 <= q[0] && q[0] <= 0.1 && q[1] <= 0.5); }

bool slot_3d(std::span<const double> q) {
  const bool in_plate = -0.05 <= q[2] && q[2] <= 0.05;
  const bool in_hole = std::fabs(q[0] - 0.6) < 0.15 && std::fabs(q[1] + 0.6) < 0.15;
  return !(in_plate && !in_hole);
}

TEST(Plan, RefusalsInCheckOrder) {
  // Each case breaks one input; the callback log shows which checks ran.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    Config start, goal;
    bool (*valid)(std::span<const double>);
    std::size_t max_iters;
    std::string message;
    std::size_t calls;
  };
  auto always = [](std::span<const double>) { return true; };
  auto never = [](std::span<const double>) { return false; };
  auto only_start = [](std::span<const double> q) { return q[0] == -0.8; };
  const std::vector<Case> cases = {
      {"start too short", {0}, {0, 0}, always, 10, "expected 2 joint values, got 1", 0},
      {"goal too long", {0, 0}, {0, 0, 0}, always, 10, "expected 2 joint values, got 3", 0},
      {"start just outside", {std::nextafter(1.0, 2.0), 0}, {0, 0}, always, 10,
       "start configuration is invalid (in collision or out of limits)", 0},
      {"start not a number", {nan, 0}, {0, 0}, always, 10,
       "start configuration is invalid (in collision or out of limits)", 0},
      {"start rejected", {0, 0}, {0.5, 0}, never, 10,
       "start configuration is invalid (in collision or out of limits)", 1},
      {"goal outside", {-0.8, 0}, {0, -1.5}, always, 10,
       "goal configuration is invalid (in collision or out of limits)", 1},
      {"goal rejected", {-0.8, 0}, {0.8, 0}, only_start, 10,
       "goal configuration is invalid (in collision or out of limits)", 2},
      {"no iterations", {-0.8, -0.8}, {0.8, -0.8}, wall_2d, 0, "no plan found within 0 iterations", 2 + 14},
  };
  const Config lo{-1, -1}, hi{1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec{c.valid, {}};
    PlanOptions opt;
    opt.max_iters = c.max_iters;
    const auto r = plan(lo, hi, c.start, c.goal, rec.callback(), opt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // Start and goal checks, then (for "no iterations") the direct edge up to
    // its first blocked point: 32 pieces of 0.05, the 14th interior point
    // rounds to just above x = -0.1.
    EXPECT_EQ(rec.calls.size(), c.calls);
  }
  // A caller that knows the robot says why; the kind stays.
  const PlanError named = PlanError::invalid_goal().with_reason("in collision: tool x wall");
  EXPECT_EQ(named.message(), "goal configuration is invalid (in collision: tool x wall)");
  EXPECT_EQ(named.kind(), PlanError::Kind::InvalidGoal);
  EXPECT_EQ(PlanError::invalid_start().with_reason("out of limits: `a` at 2 outside [-1, 1]").message(),
            "start configuration is invalid (out of limits: `a` at 2 outside [-1, 1])");
}

TEST(Plan, UnreachableGoalRunsOutOfIterations) {
  // A wall without a gap: the trees can never meet.
  auto sealed = [](std::span<const double> q) { return !(-0.1 <= q[0] && q[0] <= 0.1); };
  PlanOptions opt;
  opt.max_iters = 300;
  const auto r = plan(Config{-1, -1}, Config{1, 1}, Config{-0.8, 0}, Config{0.8, 0}, sealed, opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PlanError::no_plan(300));
  EXPECT_EQ(r.error().message(), "no plan found within 300 iterations");
  EXPECT_EQ(r.error().debug(), "NoPlan { iterations: 300 }");
}

// A resolution or step that is not a positive finite length would never
// finish an edge or an extension: refused at once instead of hanging.
TEST(Plan, NonPositiveLengthsAreRefusedNotLoopedOn) {
  auto free = [](std::span<const double>) { return true; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [resolution, step] : {std::pair{0.0, 0.3}, {-0.05, 0.3}, {nan, 0.3}, {0.05, 0.0}, {0.05, nan}}) {
    PlanOptions opt;
    opt.resolution = resolution;
    opt.step = step;
    EXPECT_THROW((void)plan(Config{-1, -1}, Config{1, 1}, Config{-0.8, 0}, Config{0.8, 0}, free, opt),
                 zorvane_base::InternalError);
  }
}

TEST(Plan, FreeStraightEdgeGivesTwoConfigurations) {
  struct Case {
    std::string name;
    Config start, goal;
    std::size_t calls;  // start, goal, interior edge points
  };
  const std::vector<Case> cases = {
      {"start equals goal", {0.2, 0.3}, {0.2, 0.3}, 2},
      {"within one resolution", {0.2, 0.3}, {0.23, 0.3}, 2},
      {"long free edge", {-0.8, 0.6}, {0.8, 0.6}, 2 + 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec{wall_2d, {}};
    PlanOptions opt;
    opt.shortcut_iters = 100000;
    const auto r = plan(Config{-1, -1}, Config{1, 1}, c.start, c.goal, rec.callback(), opt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Path{c.start, c.goal}));
    EXPECT_EQ(rec.calls.size(), c.calls);
  }
}

TEST(EdgeValid, ChecksInteriorPointsInOrder) {
  Recorder rec{[](std::span<const double>) { return true; }, {}};
  // 0.3 / 0.05 rounds to 5.999999999999999: six pieces, five interior points.
  EXPECT_TRUE(edge_valid(Config{0}, Config{0.3}, rec.callback(), 0.05));
  ASSERT_EQ(rec.calls.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rec.calls[i][0], (static_cast<double>(i + 1) / 6.0) * 0.3);

  rec.calls.clear();
  EXPECT_TRUE(edge_valid(Config{0}, Config{0.05}, rec.callback(), 0.05));  // one piece: no call
  EXPECT_TRUE(rec.calls.empty());

  Recorder stop{[](std::span<const double> q) { return q[0] < 0.1; }, {}};
  EXPECT_FALSE(edge_valid(Config{0}, Config{1}, stop.callback(), 0.05));
  EXPECT_EQ(stop.calls.size(), 2u);  // 0.05 passes, 0.1 fails, nothing after
}

// With link weights an edge is cut finely enough for both spacings, and
// every interior point is visited once, coarse to fine.
TEST(EdgeValid, WeighedEdgesAreCutForBothSpacingsAndVisitedCoarseToFine) {
  struct Case {
    std::string name;
    std::vector<double> weights;
    double link_step;
    std::uint64_t pieces;
    double first;  // the first point visited, as a fraction of the edge
  };
  // The edge (0, 0) -> (0.3, 0.4): 0.5 long in joint space, 10 pieces of 0.05.
  const std::vector<Case> cases = {
      {"joint space decides", {0.1, 0.1}, 0.01, 10, 8.0 / 10},
      {"weights decide", {2.0, 1.0}, 0.01, 100, 64.0 / 100},
      {"a weight of zero", {0.0, 1.0}, 0.005, 80, 64.0 / 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EdgeCheck check{0.05, c.weights, c.link_step};
    EXPECT_EQ(check.pieces(Config{0, 0}, Config{0.3, 0.4}), c.pieces);
    Recorder rec{[](std::span<const double>) { return true; }, {}};
    EXPECT_TRUE(edge_valid(Config{0, 0}, Config{0.3, 0.4}, rec.callback(), check));
    ASSERT_EQ(rec.calls.size(), c.pieces - 1);
    EXPECT_EQ(rec.calls.front()[0], c.first * 0.3);
    std::vector<double> xs;
    for (const Config& q : rec.calls) xs.push_back(q[0]);
    std::sort(xs.begin(), xs.end());
    for (std::size_t i = 0; i < xs.size(); ++i)
      EXPECT_EQ(xs[i], (static_cast<double>(i + 1) / static_cast<double>(c.pieces)) * 0.3);
  }

  // A wall 6 mm thick between two joint-space points 0.05 apart: only the
  // weighed check finds it.
  auto thin = [](std::span<const double> q) { return !(0.112 <= q[0] && q[0] <= 0.118); };
  EXPECT_TRUE(edge_valid(Config{0}, Config{0.3}, thin, 0.05));
  const std::vector<double> one{1.0};
  EXPECT_FALSE(edge_valid(Config{0}, Config{0.3}, thin, EdgeCheck{0.05, one, 0.005}));
}

TEST(Plan, WeighedEdgesKeepThePathOffAThinWall) {
  // A wall 4 mm thick across the straight line, with a gap above y = 0.5:
  // checked every 0.05 the straight edge passes through it; weighed, every
  // edge of the path keeps off it, checked again at a tenth of the step.
  auto wall = [](std::span<const double> q) { return !(0.123 <= q[0] && q[0] <= 0.127 && q[1] <= 0.5); };
  const Config start{-0.8, 0}, goal{0.8, 0};
  PlanOptions coarse;
  ASSERT_EQ(plan(Config{-1, -1}, Config{1, 1}, start, goal, wall, coarse), (Path{start, goal}));
  PlanOptions fine;
  fine.link_weights = {1.0, 1.0};
  fine.link_step = 0.002;
  const auto r = plan(Config{-1, -1}, Config{1, 1}, start, goal, wall, fine);
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(r->size(), 2u);
  const EdgeCheck tenth{0.05, fine.link_weights, 0.0002};
  for (std::size_t i = 0; i + 1 < r->size(); ++i) EXPECT_TRUE(edge_valid((*r)[i], (*r)[i + 1], wall, tenth)) << i;

  // Weights that do not fit the coordinates, or a step that is no length,
  // are the caller's fault: refused at once.
  for (const auto& [weights, step] : {std::pair{std::vector<double>{1.0}, 0.002},
                                      {std::vector<double>{1.0, -1.0}, 0.002},
                                      {std::vector<double>{1.0, std::numeric_limits<double>::quiet_NaN()}, 0.002},
                                      {std::vector<double>{1.0, 1.0}, 0.0}}) {
    PlanOptions bad;
    bad.link_weights = weights;
    bad.link_step = step;
    EXPECT_THROW((void)plan(Config{-1, -1}, Config{1, 1}, start, goal, wall, bad), zorvane_base::InternalError);
  }
}

TEST(Extend, StatusesAndNearestNode) {
  auto free = [](std::span<const double>) { return true; };
  // Two nodes at the same distance from the target: the lower index wins.
  Tree tie(Config{5, 5});
  tie.add(Config{1, 0}, 0);
  tie.add(Config{-1, 0}, 0);
  EXPECT_EQ(tie.nearest(Config{0, 0}), (std::pair<std::size_t, double>{1, 1.0}));

  Tree t(Config{0, 0});
  t.add(Config{1, 0}, 0);
  t.add(Config{-1, 0}, 0);
  const Config far{0, 2};

  // Far target: one step of 0.3 from the nearest node.
  const ExtendResult adv = extend(t, far, free, 0.3, 0.05);
  EXPECT_EQ(adv.status, ExtendStatus::Advanced);
  EXPECT_EQ(adv.node, 3u);
  EXPECT_EQ(t.parent(3), std::optional<std::size_t>(0));
  EXPECT_EQ(t.config(3)[1], 0.0 + (0.3 / 2.0) * 2.0);

  // Target within a step of node 3: the target itself is added.
  const ExtendResult reach = extend(t, Config{0, 0.5}, free, 0.3, 0.05);
  EXPECT_EQ(reach.status, ExtendStatus::Reached);
  EXPECT_EQ(reach.node, 4u);
  EXPECT_EQ(t.path_to_root(4), (Path{{0, 0.5}, {0, 0.3}, {0, 0}}));

  // Target on an existing node: reached without a new node.
  const ExtendResult same = extend(t, Config{1, 1e-13}, free, 0.3, 0.05);
  EXPECT_EQ(same.status, ExtendStatus::Reached);
  EXPECT_EQ(same.node, 1u);
  EXPECT_EQ(t.size(), 5u);

  // Blocked new configuration or edge: trapped at the nearest node.
  auto blocked = [](std::span<const double> q) { return q[0] < 1.1; };
  const ExtendResult trapped = extend(t, Config{1.2, 0}, blocked, 0.3, 0.05);
  EXPECT_EQ(trapped.status, ExtendStatus::Trapped);
  EXPECT_EQ(trapped.node, 1u);
  EXPECT_EQ(t.size(), 5u);
}

TEST(Tree, NearestDecidesByDistanceThenIndex) {
  // B = (x, t) and A = (x, 0) seen from the origin: A's squared distance is
  // one unit in the last place smaller than B's, yet both square roots round
  // to the same distance, so the lower index must win whether the two sit in
  // one block of the scan or in different ones, and wherever the tail ends.
  const double x = 1.0052671966219497, t = 1.8160559848669618e-08;
  ASSERT_LT(x * x, x * x + t * t);
  ASSERT_EQ(std::sqrt(x * x), std::sqrt(x * x + t * t));
  for (std::size_t b_at : {1u, 5u, 9u}) {
    for (std::size_t a_at : {b_at + 1, b_at + 6, b_at + 11}) {
      for (std::size_t size : {a_at + 1, a_at + 9}) {
        SCOPED_TRACE(testing::Message() << b_at << " " << a_at << " " << size);
        Tree tree(Config{5, 5});
        for (std::size_t i = 1; i < size; ++i) {
          const Config far{3.0 + 0.01 * static_cast<double>(i), -2};
          tree.add(i == b_at ? Config{x, t} : i == a_at ? Config{x, 0} : far, 0);
        }
        EXPECT_EQ(tree.nearest(Config{0, 0}), (std::pair<std::size_t, double>{b_at, std::sqrt(x * x)}));
      }
    }
  }
  // Exact ties everywhere: the first node.
  Tree same(Config{1, 1});
  for (int i = 0; i < 20; ++i) same.add(Config{1, 1}, 0);
  EXPECT_EQ(same.nearest(Config{0, 0}).first, 0u);
}

TEST(Shortcut, GreedyKeepsTheFarthestFreeConfiguration) {
  // Points around a wall at x = 0 (y <= 0.5 blocked). Without random
  // attempts only the greedy pass runs.
  const Path path = {{-0.8, 0}, {-0.6, 0.2}, {-0.3, 0.7}, {0, 0.8}, {0.3, 0.7}, {0.6, 0.2}, {0.8, 0}};
  zorvane_base::XorShift64Star rng(1);
  const Path out = shortcut(path, 0, rng, wall_2d, 0.05);
  EXPECT_EQ(rng.state(), 1u);  // no draws
  EXPECT_EQ(out.front(), path.front());
  EXPECT_EQ(out.back(), path.back());
  for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_TRUE(edge_valid(out[i], out[i + 1], wall_2d, 0.05));
  EXPECT_LT(out.size(), path.size());

  // Two configurations stay as they are, and no number is drawn for them.
  zorvane_base::XorShift64Star rng2(5);
  EXPECT_EQ(shortcut(Path{{0, 0}, {1, 1}}, 50, rng2, wall_2d, 0.05), (Path{{0, 0}, {1, 1}}));
  EXPECT_EQ(rng2.state(), 5u);
}

struct Reference {
  std::string name;
  Config lo, hi, start, goal;
  bool (*valid)(std::span<const double>);
  PlanOptions options;
  Path path;
  std::size_t calls;
};

std::vector<Reference> references() {
  // Expected values printed by plan_reference.py.
  return {
      {"wall_2d",
       {-1, -1},
       {1, 1},
       {-0.8, -0.8},
       {0.8, -0.8},
       wall_2d,
       {1000, 0.3, 0.05, 200, 0x0a3c5e71},
       {
           {-0x1.999999999999ap-1, -0x1.999999999999ap-1},
           {-0x1.c7b99f4fd6d9cp-4, 0x1.3226d29a40984p-1},
           {0x1.397d5171ecc00p-3, 0x1.d305ecaccbadcp-2},
           {0x1.999999999999ap-1, -0x1.999999999999ap-1},
       },
       2674},
      {"slot_3d",
       {-1, -1, -1},
       {1, 1, 1},
       {0.1, 0.2, -0.8},
       {-0.2, 0.1, 0.8},
       slot_3d,
       {5000, 0.3, 0.05, 50, 7},
       {
           {0x1.999999999999ap-4, 0x1.999999999999ap-3, -0x1.999999999999ap-1},
           {0x1.29a0a2274b2fap-1, -0x1.2f28e59e1b1d7p-1, -0x1.d3bc0f381f050p-7},
           {-0x1.999999999999ap-3, 0x1.999999999999ap-4, 0x1.999999999999ap-1},
       },
       1101},
  };
}

TEST(Plan, AgreesBitForBitWithTheReferenceImplementation) {
  for (const Reference& c : references()) {
    SCOPED_TRACE(c.name);
    Recorder rec{c.valid, {}};
    const auto r = plan(c.lo, c.hi, c.start, c.goal, rec.callback(), c.options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.path);
    EXPECT_EQ(rec.calls.size(), c.calls);
  }
}

TEST(Plan, DeterministicAndSeedZeroIsSeedOne) {
  const Reference c = references()[0];
  PlanOptions o = c.options;
  o.seed = 0;
  const auto p0 = plan(c.lo, c.hi, c.start, c.goal, c.valid, o);
  const auto p0b = plan(c.lo, c.hi, c.start, c.goal, c.valid, o);
  o.seed = 1;
  const auto p1 = plan(c.lo, c.hi, c.start, c.goal, c.valid, o);
  o.seed = 2;
  const auto p2 = plan(c.lo, c.hi, c.start, c.goal, c.valid, o);
  ASSERT_TRUE(p0 && p0b && p1 && p2);
  EXPECT_EQ(*p0, *p0b);
  EXPECT_EQ(*p0, *p1);
  EXPECT_NE(*p0, *p2);
}

TEST(Plan, PathsAreFreeAndHaveNoRepeatedConfigurations) {
  // Many seeds, with the random shortcut phase off (only the greedy pass
  // over the joined branches) and on.
  for (std::size_t shortcut_iters : {std::size_t{0}, std::size_t{200}}) {
    for (std::uint64_t seed = 1; seed < 40; seed += 3) {
      SCOPED_TRACE(seed);
      PlanOptions o;
      o.seed = seed;
      o.shortcut_iters = shortcut_iters;
      const Config start{-0.8, -0.8}, goal{0.8, -0.8};
      const auto r = plan(Config{-1, -1}, Config{1, 1}, start, goal, wall_2d, o);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->front(), start);
      EXPECT_EQ(r->back(), goal);
      for (std::size_t i = 0; i + 1 < r->size(); ++i) {
        EXPECT_NE((*r)[i], (*r)[i + 1]);
        // Goal-side tree edges were checked from parent to child, that is
        // against the path's direction, and the interior points of the two
        // directions differ in the last bits.
        EXPECT_TRUE(edge_valid((*r)[i], (*r)[i + 1], wall_2d, 0.05) ||
                    edge_valid((*r)[i + 1], (*r)[i], wall_2d, 0.05));
      }
    }
  }
}

}  // namespace
}  // namespace planner_test_file
