// The rope pass: its time grid, grips by signal, its refusals and mends,
// the pose record and the shape bridge.
#include <cmath>

#include <gtest/gtest.h>

#include "zorvane_collide/shape.hpp"
#include "zorvane_rope/rope_pass.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"

namespace rope_pass_test {

using namespace zorvane_rope;
using pass::Bake;
using pass::Proxy;
using pass::RopePass;
using pass::Signal;

RopePass rope(double length = 1.0, double spacing = 0.25) {
  RopePass p;
  auto& s = p.spec;
  s.name = "cable";
  s.reference_centerline_m = {{0, 0, 1}, {length, 0, 1}};
  s.material = {0.1, {500, 1}, {20, 0.8}, 1.0, false};
  s.collision = {0.005, 0.5, {}, false};
  s.max_segment_length_m = spacing;
  s.merge_tolerance_m = 1e-9;
  s.max_native_edge_relative_error = 1e-4;
  s.max_particles = 65536;
  p.step = 0.3;
  return p;
}

Proxy still_proxy(std::string name, std::vector<double> times) {
  Proxy p{std::move(name), times, std::vector<PoseData>(times.size(), PoseData{{0, 0, 0}, {0, 0, 0, 1}}), {}};
  return p;
}

std::string drive_error(const Bake& bake, const RopePass& pass) {
  auto r = pass::drive(bake, pass);
  return r ? std::string("ok") : r.error().message();
}

TEST(RopePassGrid, NominalTimesThenTheDuration) {
  auto r = pass::drive(Bake{{}, {}, 1.0}, rope());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->track.times, (std::vector<double>{0, 0.3, 0.6, 3 * 0.3, 1.0}));
  EXPECT_EQ(r->track.held, std::vector<std::vector<std::uint32_t>>(5));
  ASSERT_TRUE(r->recording);
  EXPECT_TRUE(r->recording->validate());
  EXPECT_EQ(r->recording->frames.size(), 9u);  // a pre-step frame per time, a post-step frame per step
  // A cycle of no length is one frame; the world never steps.
  r = pass::drive(Bake{{}, {}, 0.0}, rope());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->track.times, std::vector<double>{0});
}

// A caller that drops the recording keeps its last frame only; the track
// is the same to the bit.
TEST(RopePassGrid, KeepingTheLastFrameOnlyChangesNothingElse) {
  auto p = rope();
  p.pins.push_back({tarvex_rope::location::Start{}, {0, 0, 1}});
  const Bake bake{{}, {}, 1.0};
  auto all = pass::drive(bake, p);
  auto last = pass::drive(bake, p, pass::Frames::Last);
  ASSERT_TRUE(all && last);
  EXPECT_EQ(last->track.times, all->track.times);
  EXPECT_EQ(last->track.points, all->track.points);
  EXPECT_EQ(last->recording->events.size(), all->recording->events.size());
  ASSERT_EQ(last->recording->frames.size(), 1u);
  EXPECT_EQ(last->recording->frames[0].capture, all->recording->frames.back().capture);
  EXPECT_EQ(last->recording->frames[0].ropes[0].positions, all->recording->frames.back().ropes[0].positions);
}

TEST(RopePassGrid, ChangeTimesStayExactAndAbsorbNearbySamples) {
  auto p = rope();
  p.grippers.push_back({"r", "hand", "grip", tarvex_rope::location::End{}});
  const double change = 0.45;
  Bake bake{{still_proxy("r/hand", {0, std::nextafter(change, 1.0), 1.0})}, {{"grip", {{0, false}, {change, true}}}}, 1.0};
  auto r = pass::drive(bake, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->track.times, (std::vector<double>{0, 0.3, change, 0.6, 3 * 0.3, 1.0}));
  ASSERT_EQ(r->track.events.size(), 2u);
  EXPECT_FALSE(r->track.events[0].closed);
  EXPECT_EQ(r->track.events[0].particle, 4u);
  EXPECT_FALSE(r->track.events[0].local_anchor_m);
  EXPECT_TRUE(r->track.events[1].closed);
  EXPECT_EQ(r->track.events[1].source_time_s, change);
  EXPECT_EQ(r->track.held[2], std::vector<std::uint32_t>{4});
  EXPECT_EQ(r->track.held[1], std::vector<std::uint32_t>{});
}

TEST(RopePassRefusals, InputTexts) {
  auto p = rope();
  p.grippers.push_back({"r", "hand", "grip", tarvex_rope::location::Start{}});
  const auto proxy = still_proxy("r/hand", {0, 1});
  struct Case {
    Bake bake;
    RopePass pass;
    std::string text;
  };
  auto tiny = p;
  tiny.step = 5e-8;
  const shape_bridge::shape::ConvexMesh inverted{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                                 {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
  auto no_grip = rope();
  auto two_pins = rope();
  two_pins.pins = {{tarvex_rope::location::End{}, {1, 0, 1}}, {tarvex_rope::location::End{}, {1, 0, 1}}};
  const std::vector<Case> cases = {
      {Bake{{proxy}, {{"grip", {{0, true}, {0.5, true}}}}, 1}, p,
       "rope replay input: signal repeats a closed level without a release"},
      {Bake{{proxy}, {{"grip", {{0, false}}}}, 1}, tiny, "rope replay input: replay exceeds 10000000 nominal steps"},
      {Bake{{proxy}, {{"grip", {{0.1, false}}}}, 1}, p, "rope replay input: invalid signal grip"},
      // Every lane counts, used by a gripper or not.
      {Bake{{proxy}, {{"grip", {{0, false}}}, {"other", {{0, true}, {0.5, false}, {0.2, true}}}}, 1}, p,
       "rope replay input: invalid signal other"},
      {Bake{{proxy}, {{"go", {{0, false}}}}, 1}, p, "rope replay input: unknown signal grip"},
      {Bake{{}, {{"grip", {{0, false}}}}, 1}, p, "rope replay input: missing proxy r/hand"},
      {Bake{{proxy, proxy}, {}, 1}, no_grip, "rope replay input: invalid proxy clock/name r/hand"},
      {Bake{{still_proxy("o", {0, std::nextafter(1.0, 0.0)})}, {}, 1}, no_grip,
       "rope replay input: invalid proxy clock/name o"},
      {Bake{{}, {}, NAN}, no_grip, "rope replay input: duration must be finite/nonnegative and step positive"},
      // A particle taken twice names both takers.
      {Bake{{}, {}, 1}, two_pins,
       "rope replay input: pins[0] and pins[1] both take particle 4 of rope `cable` at 0 s; a particle takes one pin, "
       "connector or grip at a time"},
      // A shape the rope world cannot take names its proxy.
      {Bake{{Proxy{"obstacle/o", {0, 1}, {PoseData{}, PoseData{}}, {{PoseData{}, {inverted}}}}}, {}, 1}, no_grip,
       "rope replay input: obstacle/o: invalid convex surface"},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_error(c.bake, c.pass), c.text);
  // Two low levels in a row are two open events.
  auto r = pass::drive(Bake{{proxy}, {{"grip", {{0, false}, {0.5, false}}}}, 1}, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->track.events.size(), 2u);
}

// Lanes as the bake writes them: the level before the cycle, then every
// change. Changes at one instant merge and the last level wins, so a lane
// raised in the first step closes its gripper at 0, as one that starts
// high does, and a lane nobody grips by may start that way too.
TEST(RopePassGrip, ChangesAtOneInstantMerge) {
  auto p = rope();
  p.grippers.push_back({"r", "hand", "grip", tarvex_rope::location::End{}});
  using Lane = std::vector<std::pair<double, bool>>;
  struct Case {
    std::string name;
    Lane lane;
    Lane events;  // (source time, closed)
    std::vector<std::uint32_t> held_at_zero;
  };
  const std::vector<Case> cases = {
      {"raised in the first step", {{0, false}, {0, true}}, {{0, true}}, {4}},
      {"high from the start", {{0, true}}, {{0, true}}, {4}},
      {"raised later", {{0, false}, {0.2, true}}, {{0, false}, {0.2, true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bake bake{{still_proxy("r/hand", {0, 1})}, {{"grip", c.lane}, {"unused", {{0, false}, {0, true}}}}, 1};
    auto r = pass::drive(bake, p);
    ASSERT_TRUE(r) << r.error().message();
    Lane events;
    for (const auto& e : r->track.events) events.emplace_back(e.source_time_s, e.closed);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(r->track.held.front(), c.held_at_zero);
    EXPECT_EQ(r->track.held.back(), std::vector<std::uint32_t>{4});
  }
}

TEST(RopePassRefusals, SampleBudget) {
  // 65,536 particles at 1,601 grid times.
  auto p = rope(1.0, 1.0 / 65535);
  p.step = 1.0 / 1600;
  EXPECT_EQ(drive_error(Bake{{}, {}, 1.0}, p),
            "rope replay input: the replay would store 104923136 particle samples (at most 100000000)");
}

TEST(RopePassPoses, NativeAndBlend) {
  const double e = std::sqrt(1 + 1e-8);
  EXPECT_TRUE((PoseData{{0, 0, 0}, {0, 0, 0, e}}.native()));
  const PoseData near_unit{{0, 0, 0}, {0, 0, 0, e}};
  EXPECT_EQ(near_unit.native()->rotation[3], e);  // not renormalised
  EXPECT_EQ((PoseData{{0, 0, 0}, {0, 0, 0, std::sqrt(1 + 2.5e-8)}}.native().error().message()),
            "rope replay input: pose must be finite with a unit quaternion");
  EXPECT_FALSE((PoseData{{NAN, 0, 0}, {0, 0, 0, 1}}.native()));
  const double h = std::sqrt(0.5);
  const PoseData a{{0, 0, 0}, {0, 0, h, h}}, b{{2, 0, 0}, {0, 0, -h, -h}};
  const auto mid = PoseData::interpolate(a, b, 0.5);
  EXPECT_EQ(mid.position, (std::array<double, 3>{1, 0, 0}));
  EXPECT_NEAR(mid.quaternion[2], h, 1e-15);
  EXPECT_NEAR(mid.quaternion[3], h, 1e-15);
  EXPECT_EQ((Error{error::Validation{2.0, "x"}}.message()),
            "rope world advanced to 2s before validation failed; no rollback or retry: x");
  EXPECT_EQ((Error{error::Stretched{"cable", 0.25, 124.524, 3, 4}}.message()),
            "rope `cable` stretched 12452.4 % between particles 3 and 4 at t = 0.25 s, past the 50 % a rope may "
            "stretch: it is torn by its holds or thrown by a contact; the pass stops");
}

TEST(RopePassShapes, Reconstruct) {
  namespace s = shape_bridge::shape;
  using shape_bridge::ShapeData;
  const auto text = [](ShapeData d) {
    auto r = shape_bridge::reconstruct(d);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string dims = "rope replay input: shape dimensions must be finite and positive";
  EXPECT_EQ(text({s::Ball{0}}), dims);
  EXPECT_EQ(text({s::Ball{-1}}), dims);
  EXPECT_EQ(text({s::Cylinder{0.1, NAN}}), dims);
  EXPECT_EQ(text({s::HalfSpace{{0, 0, 1e-13}}}), "rope replay input: zero halfspace normal");
  EXPECT_EQ(text({s::HalfSpace{{0, 0, 2}}}), "ok");
  EXPECT_EQ(text({s::Capsule{{0, 0, 0}, {0, 0, INFINITY}, 0.1}}), "rope replay input: non-finite shape vertex or normal");
  EXPECT_EQ(text({s::TriMesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}}}}),
            "rope replay input: empty mesh or out-of-range triangle index");
  const s::ConvexMesh tetra{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
  const PoseData still{{0, 0, 0}, {0, 0, 0, 1}};
  EXPECT_EQ(text({s::Compound{{{still, std::make_shared<ShapeData>(ShapeData{tetra})}}}}), "ok");
  EXPECT_EQ(text({s::Compound{{{still, std::make_shared<ShapeData>(ShapeData{s::TriMesh{{{0, 0, 0}}, {{0, 0, 0}}}})}}}}),
            "rope replay input: native compound cannot contain composite shapes; no approximation");
  EXPECT_EQ(text({s::Compound{}}), "rope replay input: empty compound");
  EXPECT_EQ(text({s::ConvexMesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}}}),
            "rope replay input: invalid convex surface");
  // An L-shaped prism: its inner corner edge lies inside the hull.
  s::ConvexMesh ell;
  const double outline[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  for (double z : {0.0, 1.0})
    for (const auto& p : outline) ell.vertices.push_back({p[0], p[1], z});
  for (std::uint32_t k = 0; k < 6; ++k) {
    const std::uint32_t n = (k + 1) % 6;
    ell.indices.push_back({k, n, 6 + n});
    ell.indices.push_back({k, 6 + n, 6 + k});
  }
  for (std::uint32_t k = 1; k + 1 < 6; ++k) {
    ell.indices.push_back({0, k + 1, k});
    ell.indices.push_back({6, 6 + k, 7 + k});
  }
  EXPECT_EQ(text({ell}), "rope replay input: invalid convex surface");
}

// The scene's hulls merge faces on a grid of 1e-4 of their extent, so a
// face of several corners is not quite flat; the rope world takes them as
// they come: a plate and a cylinder of 64 facets whose faces' points stray
// a few micrometres (as a decomposition's do), and a squashed sphere.
TEST(RopePassShapes, SceneHullsCross) {
  std::vector<std::vector<Eigen::Vector3d>> clouds(3);
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 4; ++j)
      for (double z : {0.0, 0.005}) clouds[2].emplace_back(0.15 * i, 0.1 * j, z + 3e-6 * ((i * 7 + j * 3) % 5 - 2) / 2);
  for (int k = 0; k < 64; ++k) {
    const double a = 2 * M_PI * k / 64;
    for (double z : {-0.2, 0.2}) clouds[0].emplace_back(0.05 * std::cos(a), 0.05 * std::sin(a), z + 1e-6 * (k * 7 % 5 - 2));
    for (int j = 1; j < 8; ++j) {
      const double b = M_PI * j / 8;
      clouds[1].emplace_back(0.3 * std::sin(b) * std::cos(a), 0.01 * std::sin(b) * std::sin(a), 0.1 * std::cos(b));
    }
  }
  for (const auto& cloud : clouds) {
    const auto hull = zorvane_collide::Shape::convex_hull(cloud);
    ASSERT_TRUE(hull);
    auto data = shape_bridge::extract(**hull);
    ASSERT_TRUE(data);
    auto built = shape_bridge::reconstruct(*data);
    EXPECT_TRUE(built) << built.error().message();
  }
}

// A cycle of no length in a cell without robots: its obstacles replay one
// sample, and the rope one frame.
TEST(RopePassBake, StillObstaclesOfAnEmptyCycle) {
  auto scene = zorvane_scene::Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("table", zorvane_model::Box{Eigen::Vector3d(1, 1, 0.1)}, zorvane_base::Pose::identity()));
  zorvane_scene::rollout::SequenceTimeline timeline;
  auto p = rope();
  p.obstacles = {"table"};
  auto bake = pass::bake(scene, timeline, p);
  ASSERT_TRUE(bake) << bake.error().message();
  ASSERT_EQ(bake->proxies.size(), 1u);
  EXPECT_EQ(bake->proxies[0].name, "obstacle/table");
  EXPECT_EQ(bake->proxies[0].times, std::vector<double>{0});
  auto r = pass::drive(*bake, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->track.times.size(), 1u);
  timeline.duration = 1;
  bake = pass::bake(scene, timeline, p);
  EXPECT_EQ(bake->proxies[0].times.size(), 31u);
  p.obstacles = {"chair"};
  EXPECT_EQ(pass::bake(scene, timeline, p).error().message(), "rope replay input: unknown obstacle chair");
}


// A cell without robots whose obstacle slides, over a cycle (0.4 s) that
// (d · n) / n rounds past: the obstacle's clock ends on the cycle's end,
// its poses follow the slide, and a stowed stretch is refused.
TEST(RopePassBake, SlidingAndStowedObstaclesWithoutRobots) {
  using zorvane_scene::rollout::TrackSpan;
  auto scene = zorvane_scene::Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("table", zorvane_model::Box{Eigen::Vector3d(1, 1, 0.1)}, zorvane_base::Pose::identity()));
  zorvane_scene::rollout::SequenceTimeline timeline;
  timeline.duration = 0.4;
  TrackSpan::Slide slide{0, 0.4, zorvane_base::Pose::identity(), Eigen::Vector3d(1, 0, 0)};
  timeline.objects.push_back({"table", {TrackSpan{slide}}});
  auto p = rope();
  p.obstacles = {"table"};
  auto bake = pass::bake(scene, timeline, p);
  ASSERT_TRUE(bake) << bake.error().message();
  const Proxy& table = bake->proxies.at(0);
  ASSERT_EQ(table.times.size(), 13u);  // 12 steps of 1/30 s
  ASSERT_EQ(table.poses.size(), 13u);
  EXPECT_EQ(table.times.back(), 0.4);
  EXPECT_EQ(table.poses.front().position[0], 0);
  EXPECT_NEAR(table.poses[6].position[0], 0.2, 1e-15);
  EXPECT_NEAR(table.poses.back().position[0], 0.4, 1e-15);
  auto r = pass::drive(*bake, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->track.times.back(), 0.4);

  TrackSpan::Hidden stowed{0, 0.2, zorvane_base::Pose::identity()};
  slide.start = 0.2;
  timeline.objects[0].spans = {TrackSpan{stowed}, TrackSpan{slide}};
  EXPECT_EQ(pass::bake(scene, timeline, p).error().message(),
            "rope replay input: obstacle table has visibility/stow transitions; not supported");
}

}  // namespace rope_pass_test
