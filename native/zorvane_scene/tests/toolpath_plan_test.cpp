// Toolpaths: the record and its conversion, sampling, the tool pose and
// display polylines, the beam search's backtracking, unwinding, and
// planning and checking on a gantry whose tool follows its joints exactly
// and on a real arm.

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/records/toolpath/toolpath_msg.hpp"
#include "zorvane_scene/toolpath/plan/path_timing.hpp"
#include "zorvane_scene/toolpath/plan/planning.hpp"

namespace toolpath_plan_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
using namespace zorvane_scene::toolpath;
using Eigen::Vector3d;

ToolpathMsg read(std::string_view text) {
  auto msg = zorvane_base::json::from_text<ToolpathMsg>(text);
  EXPECT_TRUE(msg) << (msg ? "" : msg.error().message());
  return msg ? *msg : ToolpathMsg{};
}

TEST(ToolpathRecord, ConversionChecksFeedsBeforeTargetsAndCountsTargetsAcrossMoves) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view message;
  };
  const Case cases[] = {
      {"zero axis counted across moves",
       R"({"name":"t","moves":[{"type":"rapid","targets":[{"position":[0,0,0]},{"position":[1,0,0]},)"
       R"({"position":[2,0,0]}]},{"type":"feed","feed":0.1,"targets":[{"position":[0,0,0],"tool_axis":[0,0,1e-10]}]}]})",
       "toolpath `t`: target 3 has a zero-length tool axis"},
      {"zero feed before bad targets",
       R"({"name":"t","moves":[{"type":"feed","feed":0,"targets":[{"position":[0,0,0],"tool_axis":[0,0,0]}]}]})",
       "toolpath `t`: move 0 has a non-positive feed"},
      {"negative feed", R"({"name":"t","moves":[{"type":"rapid","targets":[]},{"type":"feed","feed":-1,"targets":[]}]})",
       "toolpath `t`: move 1 has a non-positive feed"},
      {"huge position squared overflows nothing",
       R"({"name":"t","moves":[{"type":"rapid","targets":[{"position":[0,0,0],"tool_axis":[1e300,0,1e300]}]}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = toolpath_from_msg(read(c.json));
    if (c.message.empty()) {
      ASSERT_TRUE(built);
      // Its squares overflow, not its direction.
      EXPECT_TRUE(built->moves[0].targets[0].tool_axis.isApprox(Vector3d(1, 0, 1).normalized(), 1e-15));
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.message);
  }
  // Numbers the JSON reader cannot carry still reach the conversion from
  // other callers: a NaN feed is no feed, an infinite position no target.
  ToolpathMsg msg{"n", std::nullopt, {ToolMoveMsg::Feed{std::nan(""), {}, std::nullopt}}};
  EXPECT_EQ(toolpath_from_msg(msg).error().message(), "toolpath `n`: move 0 has a non-positive feed");
  msg.moves = {ToolMoveMsg::Rapid{{PathTargetMsg{}, PathTargetMsg{{0, 0, INFINITY}, {0, 0, 1}, std::nullopt}}}};
  EXPECT_EQ(toolpath_from_msg(msg).error().message(), "toolpath `n`: target 1 is not finite");
  msg.moves = {ToolMoveMsg::Rapid{{PathTargetMsg{{0, 0, 0}, {0, 0, 1}, std::nan("")}}}};
  EXPECT_EQ(toolpath_from_msg(msg).error().message(), "toolpath `n`: target 0 is not finite");
}

TEST(ToolpathRecord, RoundTripNormalisesAxesFillsDefaultsAndDropsUnusedKeys) {
  const auto built = toolpath_from_msg(read(
      R"({"moves":[{"type":"rapid","feed":3,"brush":"b","targets":[{"position":[1,2,3],"tool_axis":[0,3,4],"x":1}]},)"
      R"({"type":"feed","feed":0.5,"brush":null,"targets":[{"position":[0,0,0],"spin":0.25}]},)"
      R"({"type":"feed","feed":0.25,"brush":"wet","targets":[]}]})"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->name, "");
  EXPECT_EQ(built->moves[0].targets[0].tool_axis, Vector3d(0, 0.6, 0.8));
  EXPECT_EQ(zorvane_base::json::to_compact(toolpath_msg(*built)),
            R"({"name":"","frame":null,"moves":[{"type":"rapid","targets":[{"position":[1.0,2.0,3.0],)"
            R"("tool_axis":[0.0,0.6,0.8],"spin":null}]},{"type":"feed","feed":0.5,"targets":[{"position":[0.0,0.0,0.0],)"
            R"("tool_axis":[0.0,0.0,1.0],"spin":0.25}]},{"type":"feed","feed":0.25,"targets":[],"brush":"wet"}]})");
}

Toolpath path_of(std::vector<ToolMove> moves, std::optional<std::string> frame = std::nullopt) {
  return Toolpath{"p", std::move(frame), std::move(moves)};
}
PathTarget tgt(Vector3d p, Vector3d axis = Vector3d::UnitZ(), std::optional<double> spin = std::nullopt) {
  return PathTarget{p, axis, spin};
}
ToolMove feed(double speed, std::vector<PathTarget> targets, std::optional<std::string> brush = std::nullopt) {
  return ToolMove{Feed{speed}, std::move(targets), std::move(brush)};
}
ToolMove rapid(std::vector<PathTarget> targets) { return ToolMove{Rapid{}, std::move(targets), std::nullopt}; }

TEST(ToolpathSampling, CountsSpinsAxesAndJoins) {
  const Scene scene = Scene::empty();
  const ToolpathOptions options;
  {
    SCOPED_TRACE("a single target is one sample without feed");
    auto s = resolve_and_sample(scene, path_of({feed(0.1, {tgt({1, 0, 0})})}), options);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 1u);
    EXPECT_FALSE((*s)[0].feed);
    EXPECT_EQ((*s)[0].step_length, 0.0);
  }
  {
    SCOPED_TRACE("0.01 m at 0.005 m steps; joining samples belong to the new move");
    auto s = resolve_and_sample(scene, path_of({rapid({tgt({0, 0, 0})}), feed(0.2, {tgt({0.01, 0, 0}), tgt({0.01, 0, 0})})}),
                                options);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 4u);
    EXPECT_EQ((*s)[1].step_length, 0.005);
    EXPECT_EQ((*s)[2].position, Vector3d(0.01, 0, 0));
    EXPECT_EQ((*s)[2].move, 1u);
    EXPECT_EQ((*s)[2].feed, 0.2);
    EXPECT_EQ((*s)[3].step_length, 0.0);  // a repeated target: one sample
  }
  {
    SCOPED_TRACE("a quarter turn of the axis over a short distance");
    auto s = resolve_and_sample(scene, path_of({rapid({tgt({0, 0, 0}), tgt({0, 0, 0.001}, Vector3d::UnitX())})}), options);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 33u);
  }
  {
    SCOPED_TRACE("opposite axes turn about the reference perpendicular; spins interpolate only between fixed ones");
    auto s = resolve_and_sample(
        scene, path_of({rapid({tgt({0, 0, 0}, Vector3d::UnitZ(), 0.0), tgt({0, 0, 0}, -Vector3d::UnitZ(), 1.0),
                               tgt({0, 0, 0}, Vector3d::UnitZ())})}),
        ToolpathOptions{.step_rot = std::numbers::pi / 4});
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 9u);
    for (std::size_t k = 1; k <= 4; ++k) {
      const double f = k / 4.0;
      EXPECT_NEAR((*s)[k].tool_axis.y(), -std::sin(f * std::numbers::pi), 1e-12);
      EXPECT_NEAR((*s)[k].tool_axis.z(), std::cos(f * std::numbers::pi), 1e-12);
      EXPECT_EQ((*s)[k].tool_axis.x(), 0.0);
      EXPECT_EQ((*s)[k].spin, f);
    }
    for (std::size_t k = 5; k < 9; ++k) EXPECT_FALSE((*s)[k].spin);
  }
  {
    SCOPED_TRACE("a free spin becomes fixed only at the target that fixes it");
    auto s = resolve_and_sample(scene, path_of({rapid({tgt({0, 0, 0}), tgt({0.02, 0, 0}, Vector3d::UnitZ(), 1.0)})}),
                                options);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 5u);
    EXPECT_FALSE((*s)[3].spin);
    EXPECT_EQ((*s)[4].spin, 1.0);
  }
}

TEST(ToolpathSampling, RefusesWhatCannotBeSampledWithinBounds) {
  Scene scene = Scene::empty();
  scene.frames.push_back({"part", at(1, 0, 0)});
  struct Case {
    std::string_view name;
    Toolpath path;
    ToolpathOptions options;
    std::string_view message;
  };
  const Toolpath line = path_of({feed(0.1, {tgt({0, 0, 0}), tgt({1, 0, 0})})});
  const Case cases[] = {
      {"unknown frame", path_of({rapid({tgt({0, 0, 0})})}, "jig"), {}, "toolpath `p` references unknown frame `jig`"},
      {"no targets", path_of({rapid({}), feed(0.1, {})}), {}, "toolpath `p` has no targets"},
      {"zero step", line, {.step_pos = 0}, "step_pos must be positive, got 0"},
      {"NaN step", line, {.step_pos = std::nan("")}, "step_pos must be positive, got NaN"},
      {"infinite rotation step", line, {.step_rot = INFINITY}, "step_rot must be positive, got inf"},
      {"tiny step", line, {.step_pos = 1e-300}, "toolpath `p` needs more than 5000000 samples; use larger steps"},
      {"targets 1e300 m apart", path_of({feed(0.1, {tgt({-1e300, 0, 0}), tgt({1e300, 0, 0})})}), {},
       "toolpath `p` needs more than 5000000 samples; use larger steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = resolve_and_sample(scene, c.path, c.options);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
  auto framed = resolve_and_sample(scene, path_of({rapid({tgt({0, 0, 0})})}, "part"), {});
  ASSERT_TRUE(framed);
  EXPECT_EQ((*framed)[0].position, Vector3d(1, 0, 0));
}

TEST(ToolpathSampling, TargetPoseAndOverlayPolylines) {
  auto R = [](const Vector3d& axis, double spin) { return target_pose(Vector3d::Zero(), axis, spin).rotation.toRotationMatrix(); };
  EXPECT_TRUE(R(Vector3d::UnitZ(), 0).isIdentity(1e-15));
  EXPECT_TRUE(R(Vector3d::UnitX(), 0).col(0).isApprox(Vector3d::UnitY()));
  EXPECT_TRUE(R(Vector3d::UnitX(), 0).col(1).isApprox(Vector3d::UnitZ()));
  EXPECT_TRUE(R(Vector3d::UnitZ(), std::numbers::pi / 2).col(0).isApprox(Vector3d::UnitY()));
  EXPECT_TRUE(R(Vector3d::UnitZ(), std::numbers::pi / 2).col(1).isApprox(-Vector3d::UnitX()));

  Scene scene = Scene::empty();
  const Vector3d A(0, 0, 0), B(1, 0, 0), C(1, 1, 0), D(0, 1, 0);
  auto o = overlay_polylines(scene, path_of({rapid({tgt(A), tgt(B)}), rapid({}), feed(0.1, {tgt(C), tgt(D)})}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->rapid, (std::vector<Polyline>{{A, B}}));
  EXPECT_EQ(o->feed, (std::vector<Polyline>{{B, C, D}}));
  o = overlay_polylines(scene, path_of({feed(0.1, {tgt(A)}), feed(0.1, {tgt(B)})}));
  EXPECT_EQ(o->feed, (std::vector<Polyline>{{A, B}}));
  EXPECT_TRUE(o->rapid.empty());
  EXPECT_FALSE(overlay_polylines(scene, path_of({rapid({tgt(A)})}, "jig")));
}

TEST(ToolpathFollow, BacktrackFollowsParentsAndFillsGaps) {
  const std::vector<std::vector<SpinNode>> layers = {
      {{std::nullopt, {1.0}, 0, 0.5}, {std::nullopt, {2.0}, 0, 0.2}},
      {},
      {{std::nullopt, {3.0}, 0, 0.9}, {std::nullopt, {4.0}, 0, 0.1}},
      {{1, {5.0}, 0, 0.3}, {0, {6.0}, 0, 0.4}},
  };
  EXPECT_EQ(backtrack(layers), (std::vector<std::vector<double>>{{2.0}, {2.0}, {4.0}, {5.0}}));
  const std::vector<std::vector<SpinNode>> empty = {{}, {}};
  EXPECT_EQ(backtrack(empty), (std::vector<std::vector<double>>{{}, {}}));
}

// x, y, z slides and a yaw axis: the tool point is the joints' x, y, z and
// its z axis always points up, so feeds and their limits can be worked out.
RobotModelPtr gantry(double velocity) {
  const std::string v = zorvane_base::fmt_num(velocity);
  return from_urdf_text(R"(<robot name="gantry">
  <link name="base"/>
  <joint name="x" type="prismatic"><parent link="base"/><child link="cx"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" velocity=")" + v + R"(" effort="1"/></joint>
  <link name="cx"/>
  <joint name="y" type="prismatic"><parent link="cx"/><child link="cy"/><axis xyz="0 1 0"/>
    <limit lower="-1" upper="1" velocity=")" + v + R"(" effort="1"/></joint>
  <link name="cy"/>
  <joint name="z" type="prismatic"><parent link="cy"/><child link="cz"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" velocity=")" + v + R"(" effort="1"/></joint>
  <link name="cz"/>
  <joint name="yaw" type="continuous"><parent link="cz"/><child link="tool"/><axis xyz="0 0 1"/></joint>
  <link name="tool"/>
</robot>)");
}

TEST(ToolpathPlan, GantryHoldsAFeedItCanAndReportsWhereItCannot) {
  Scene scene = Scene::with_base(gantry(0.1), Pose::identity());
  // Move 0 rapid to the start, move 1 at a feed the joints hold, move 2
  // (no targets), move 3 faster than the x slide can go.
  const Toolpath path = path_of({rapid({tgt({0.1, 0, 0.2})}), feed(0.02, {tgt({0.1, 0.05, 0.2})}), feed(0.1, {}),
                                 feed(0.5, {tgt({0.2, 0.05, 0.2})})});
  const ToolpathOptions options{.step_pos = 0.01};
  auto planned = plan_scene_toolpath(scene, "p", RobotIndex(0), std::nullopt, options);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "unknown toolpath `p`");
  scene.add_toolpath(path);
  planned = plan_scene_toolpath(scene, "p", RobotIndex(0), std::nullopt, options);
  ASSERT_TRUE(planned) << planned.error().message();
  const auto& p = *planned;
  ASSERT_EQ(p.samples.size(), 16u);
  ASSERT_EQ(p.sample_times.size(), 16u);
  EXPECT_EQ(p.segment_ends.size(), 4u);
  EXPECT_EQ(p.segment_ends[2], p.segment_ends[1]);
  EXPECT_NEAR(p.cut_length, 0.15, 1e-12);
  EXPECT_EQ(p.rapid_length, 0.0);
  // Every segment keeps at least its floor; the slow move is the fast one.
  for (std::size_t k = 1; k < 16; ++k) {
    const auto& s = p.samples[k];
    EXPECT_GE(p.sample_times[k] - p.sample_times[k - 1], s.step_length / *s.feed * (1 - 1e-9));
  }
  // The slides accelerate at 0.2 m/s², so the y slide takes 0.1 s to reach
  // the feed from rest and 0.1 s to stop at the corner into move 3: 0.05 s
  // over the 0.5 s floor of the first and of the last 10 mm of move 1, both
  // spans bound by the y slide's acceleration. Move 3 is slow as a whole,
  // held back by the x slide's velocity.
  ASSERT_EQ(p.slow_spans.size(), 3u);
  EXPECT_EQ(p.slow_spans[0].move, 1u);
  EXPECT_EQ(p.slow_spans[0].start, 0.0);
  EXPECT_NEAR(p.slow_spans[0].end, 0.55, 1e-3);
  EXPECT_EQ(p.slow_spans[1].move, 1u);
  EXPECT_EQ(p.slow_spans[1].end, p.sample_times[5]);
  for (const SlowSpan& span : {p.slow_spans[0], p.slow_spans[1]}) {
    EXPECT_EQ(span.limiting_joint, zorvane_model::DofIndex(1));
    EXPECT_EQ(span.limit, FeedLimit::Acceleration);
  }
  const SlowSpan& span = p.slow_spans[2];
  EXPECT_EQ(span.move, 3u);
  EXPECT_EQ(span.commanded_feed, 0.5);
  EXPECT_LE(span.achieved_feed, 0.1 * (1 + 1e-9));
  EXPECT_EQ(span.limiting_joint, zorvane_model::DofIndex(0));
  EXPECT_EQ(span.limit, FeedLimit::Velocity);
  EXPECT_EQ(span.start, p.sample_times[5]);
  EXPECT_EQ(span.end, p.sample_times[15]);
  // Played, not only on average, the tool never outruns its feed: the
  // slides are the tool point, so their speed is the tool's.
  const double dt = 1e-4;
  for (std::size_t k = 1; k < 16; ++k) {
    const double feed = *p.samples[k].feed;
    for (double t = p.sample_times[k - 1]; t + dt <= p.sample_times[k]; t += dt) {
      const auto a = p.trajectory.sample(t);
      const auto b = p.trajectory.sample(t + dt);
      EXPECT_LE(Vector3d(b[0] - a[0], b[1] - a[1], b[2] - a[2]).norm() / dt, feed * 1.01) << k << " " << t;
    }
  }
  // Nor does any slide pass its acceleration (twice its velocity limit)
  // as the cubics between knots play: their exact peaks, at their ends.
  const auto& traj = p.trajectory;
  for (std::size_t e = 0; e + 1 < traj.times.size(); ++e) {
    for (std::size_t j = 0; j < 3; ++j) {
      const double peak = played_peak(traj, j, FeedLimit::Acceleration, traj.times[e], traj.times[e + 1]);
      EXPECT_LE(peak, 0.2 * (1 + 1e-6)) << e << " " << j;
    }
  }
  EXPECT_LT(p.hold_ratio, 1.0);
  EXPECT_NEAR(p.commanded_cut_seconds, 0.05 / 0.02 + 0.1 / 0.5, 1e-9);
  // The tool point is the slides' position at every sample time, and in
  // between it keeps to the segment between the two samples, the corner
  // from move 1 into move 3 included.
  for (std::size_t k = 0; k < 16; ++k) {
    const auto q = p.trajectory.sample(p.sample_times[k]);
    EXPECT_LT((Vector3d(q[0], q[1], q[2]) - p.samples[k].position).norm(), 1e-5);  // the IK tolerance
    if (k == 0) continue;
    for (int i = 1; i < 100; ++i) {
      const auto x = p.trajectory.sample(p.sample_times[k - 1] + (p.sample_times[k] - p.sample_times[k - 1]) * i / 100);
      EXPECT_LT(distance_to_segment(Vector3d(x[0], x[1], x[2]), p.samples[k - 1].position, p.samples[k].position), 1e-4)
          << k << " " << i;
    }
  }
  // Non-positive rapid speeds are refused before anything is sampled.
  auto refused = plan_scene_toolpath(scene, "p", RobotIndex(0), std::nullopt, ToolpathOptions{.rapid_speed = 0.0});
  EXPECT_EQ(refused.error().message(), "rapid_speed must be positive, got 0");
}

// The peaks of a played span, worked by hand: from rest at 0 to rest at 1
// in 1 s, the cubic 3t² − 2t³ accelerates at 6 − 12t and runs at 6t − 6t².
TEST(ToolpathPlan, PlayedPeaksAreTheCubicsOwn) {
  zorvane_traj::JointTrajectory traj;
  traj.times = {0.0, 1.0, 2.0};
  traj.positions = {{0.0}, {1.0}, {1.0}};
  traj.velocities = {{0.0}, {0.0}, {0.0}};
  struct Case {
    FeedLimit limit;
    double t0, t1, peak;
  };
  const Case cases[] = {
      {FeedLimit::Acceleration, 0.0, 2.0, 6.0},   {FeedLimit::Acceleration, 0.25, 0.5, 3.0},
      {FeedLimit::Acceleration, 1.0, 2.0, 0.0},   {FeedLimit::Velocity, 0.0, 2.0, 1.5},
      {FeedLimit::Velocity, 0.0, 0.25, 1.125},    {FeedLimit::Velocity, 0.6, 0.9, 6 * 0.6 - 6 * 0.36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zorvane_base::cat(feed_limit_word(c.limit), " ", c.t0, " ", c.t1));
    EXPECT_NEAR(played_peak(traj, 0, c.limit, c.t0, c.t1), c.peak, 1e-12);
  }
  // Held at rest for 1 s first: a window that ends on the knot where the
  // cubic starts plays none of its acceleration (6 there), one that starts
  // on it all of it.
  traj.times = {0.0, 1.0, 2.0};
  traj.positions = {{0.0}, {0.0}, {1.0}};
  EXPECT_EQ(played_peak(traj, 0, FeedLimit::Acceleration, 0.5, 1.0), 0.0);
  EXPECT_NEAR(played_peak(traj, 0, FeedLimit::Acceleration, 1.0, 1.25), 6.0, 1e-12);
}

// The approach to a toolpath, worked by hand: joint 0 (1 rad/s, 2 rad/s²)
// crosses 1 rad ramping up for 0.5 s, cruising 0.5 s and ramping down; a
// repeated waypoint adds nothing; joint 1 (2 rad/s, 4 rad/s²) crosses
// 0.2 rad too short to reach its speed, peaking at √0.8 rad/s. The cubics
// between the knots play those ramps exactly.
TEST(ToolpathPlan, ApproachRampsAtTheLimitsAndRestsAtEachWaypoint) {
  const zorvane_traj::Limits limits{{1.0, 2.0}, {2.0, 4.0}};
  const std::vector<std::vector<double>> path = {{0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 0.2}};
  auto timed = time_approach(path, limits);
  ASSERT_TRUE(timed);
  const double peak = std::sqrt(0.8), half = peak / 4.0;
  const std::vector<double> times = {0.0, 0.5, 1.0, 1.5, 1.5 + half, 1.5 + 2 * half};
  const std::vector<std::vector<double>> positions = {{0.0, 0.0},  {0.25, 0.0}, {0.75, 0.0},
                                                      {1.0, 0.0},  {1.0, 0.1},  {1.0, 0.2}};
  const std::vector<std::vector<double>> velocities = {{0.0, 0.0}, {1.0, 0.0},  {1.0, 0.0},
                                                       {0.0, 0.0}, {0.0, peak}, {0.0, 0.0}};
  ASSERT_EQ(timed->times.size(), times.size());
  for (std::size_t k = 0; k < times.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(timed->times[k], times[k], 1e-12);
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_NEAR(timed->positions[k][j], positions[k][j], 1e-12);
      EXPECT_NEAR(timed->velocities[k][j], velocities[k][j], 1e-12);
    }
  }
  EXPECT_EQ(timed->positions.back(), path.back());
  EXPECT_NEAR(played_peak(*timed, 0, FeedLimit::Acceleration, 0.0, 1.5), 2.0, 1e-9);
  EXPECT_NEAR(played_peak(*timed, 0, FeedLimit::Velocity, 0.0, 1.5), 1.0, 1e-12);
  EXPECT_NEAR(played_peak(*timed, 1, FeedLimit::Acceleration, 1.5, times.back()), 4.0, 1e-9);
  EXPECT_NEAR(played_peak(*timed, 1, FeedLimit::Velocity, 1.5, times.back()), peak, 1e-12);

  // What the parameterisation refuses, it refuses with its words.
  const std::vector<std::vector<double>> empty, short_one = {{0.0, 0.0}, {1.0}},
                                               not_finite = {{0.0, 0.0}, {std::nan(""), 0.0}};
  EXPECT_EQ(time_approach(empty, limits).error().message(), "path is empty");
  EXPECT_EQ(time_approach(short_one, limits).error().message(), "expected 2 joint values, got 1 at waypoint 1");
  EXPECT_EQ(time_approach(path, zorvane_traj::Limits{{1.0, 0.0}, {2.0, 4.0}}).error().message(),
            "velocity/acceleration limits must be positive");
  EXPECT_EQ(time_approach(not_finite, limits).error(), zorvane_traj::TrajError::non_finite_waypoint(1));
}

TEST(ToolpathPlan, FollowFailureAndCheckOnARealArm) {
  Scene scene = Scene::with_base(kuka(), Pose::identity());
  scene.add_toolpath(path_of({rapid({tgt({0.5, 0, 0.5}, -Vector3d::UnitZ())}),
                              feed(0.05, {tgt({0.5, 0.1, 0.5}, -Vector3d::UnitZ()), tgt({3.0, 0.1, 0.5}, -Vector3d::UnitZ()),
                                          tgt({0.5, -0.1, 0.5}, -Vector3d::UnitZ())})}));
  const ToolpathOptions options{.step_pos = 0.05};
  auto report = check_scene_toolpath(scene, "p", RobotIndex(0), std::nullopt, options);
  ASSERT_TRUE(report);
  EXPECT_GT(report->total_samples, 50u);
  ASSERT_FALSE(report->issues.empty());
  const PointIssue& first = report->issues.front();
  EXPECT_EQ(first.kind, IssueKind::Unreachable);
  EXPECT_EQ(first.detail.rfind("IK did not converge (pos ", 0), 0u) << first.detail;
  for (std::size_t k = 1; k < report->issues.size(); ++k)
    EXPECT_LT(report->issues[k - 1].sample, report->issues[k].sample);

  auto planned = plan_scene_toolpath(scene, "p", RobotIndex(0), std::nullopt, options);
  ASSERT_FALSE(planned);
  const auto* failed = planned.error().get_if<toolpath_error::FollowFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->sample, first.sample);
  EXPECT_EQ(failed->detail, "Unreachable: " + first.detail);
  EXPECT_EQ(failed->count, report->total_samples);
  ToolpathError shown = toolpath_error::FollowFailed{"Unreachable: IK did not converge (pos 2.10mm, axis 0.000rad)", 37,
                                                    200, 18.5, 4};
  EXPECT_EQ(shown.message(),
            "toolpath follow failed at sample 37/200 (18.5%, move 4): Unreachable: IK did not converge (pos 2.10mm, axis "
            "0.000rad)");
}

TEST(ToolpathPlan, OptimizedAndGreedyBothFollowAReachableLineOnARealArm) {
  Scene scene = Scene::with_base(kuka(), Pose::identity());
  scene.add_toolpath(path_of({rapid({tgt({0.5, -0.1, 0.4}, Vector3d(0, 0, -1))}),
                              feed(0.05, {tgt({0.5, 0.1, 0.4}, Vector3d(0, 0, -1))})}));
  const auto model = kuka();
  const auto tcp = model->default_tcp_link();
  for (SpinMode mode : {SpinMode{Greedy{}}, SpinMode{Optimize{}}}) {
    SCOPED_TRACE(mode.index());
    auto planned = plan_scene_toolpath(scene, "p", RobotIndex(0), std::nullopt, ToolpathOptions{.spin = mode, .step_pos = 0.02});
    ASSERT_TRUE(planned) << planned.error().message();
    for (std::size_t k = 0; k < planned->samples.size(); ++k) {
      const auto X = zorvane_kin::link_pose(*model, planned->configurations[k], Pose::identity(), tcp);
      ASSERT_TRUE(X);
      EXPECT_LT((X->translation - planned->samples[k].position).norm(), 1e-5);
      EXPECT_LT(std::acos(std::min(1.0, (X->rotation * Vector3d::UnitZ()).dot(planned->samples[k].tool_axis))), 1e-3);
    }
    // Far below every joint's limits, the line holds its feed: leaving rest
    // and coming back to it costs milliseconds, at the joints' acceleration.
    EXPECT_GT(planned->hold_ratio, 0.99);
    for (const SlowSpan& span : planned->slow_spans) {
      EXPECT_TRUE(span.start == 0.0 || span.end == planned->sample_times.back());
      EXPECT_EQ(span.limit, FeedLimit::Acceleration);
      EXPECT_GT(span.achieved_feed, 0.95 * span.commanded_feed);
    }
  }
}

TEST(ToolpathFollow, UnwindTakesOutWholeTurnsWithinLimits) {
  const auto free_joint = gantry(1.0);  // joint 3 (yaw) is continuous
  std::vector<std::vector<double>> path = {{0, 0, 0, 3.0}, {0, 0, 0, -3.0}};
  unwind_path(*free_joint, path);
  EXPECT_EQ(path[1][3], -3.0 + 6.283185307179586);
}

}  // namespace
}  // namespace toolpath_plan_test_file
