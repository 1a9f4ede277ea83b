// The mounting review's costs beside their peers in the same run:
// - the clearance review's box contact on 1,000,000 random oriented box
//   pairs in millimetres, beside FCL's box–box collision with contacts on
//   the same pairs (when FCL is installed); the verdicts are compared
//   first, away from contact, and the count of disagreements printed;
// - report_robot on an iiwa carrying two catalog tools (each mating face
//   with 8 holes, 4 locators and 6 boxes), beside RobotModel::from_urdf_str
//   of the three URDFs the robot was built from. The shared model keeps its
//   leaves' link lists and its records' evidence texts, so the review
//   neither reads the URDFs again nor writes the records anew.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#ifdef ZV_HAVE_FCL
#include <fcl/fcl.h>
#endif

#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/mounting/fit/box_contact.hpp"
#include "zorvane_scene/mounting/review/evaluate.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace zm = zorvane_model;
namespace mnt = zorvane_model::mounting;
namespace detail = zorvane_model::mounting::detail;
using zorvane_scene::mounting::fit::box_penetration;
using zorvane_scene::mounting::fit::OrientedBox;

// ---- boxes -----------------------------------------------------------------

struct BoxPair {
  // Each box has half extents, rotation axes and a centre, all lengths in millimetres.
  OrientedBox a, b;
};

// The pairs are generated once from seed 5. Both timings and the comparison walk this same vector,
// so index i means the same pair everywhere.
const std::vector<BoxPair>& box_pairs() {
  static const std::vector<BoxPair> pairs = [] {
    std::mt19937_64 rng(5);
    // Half extents fall in 1–50 mm, quaternion components in [−1, 1], and first centres within ±20
    // mm.
    std::uniform_real_distribution<double> size(1, 50), unit(-1, 1), place(-20, 20);
    std::vector<BoxPair> out(1'000'000);
    for (BoxPair& p : out) {
      for (OrientedBox* b : {&p.a, &p.b}) {
        b->half = Eigen::Vector3d(size(rng), size(rng), size(rng));
        // Normalising four uniform draws gives a unit quaternion, and its rotation matrix becomes
        // the box's axes.
        b->axes = Eigen::Quaterniond(Eigen::Vector4d(unit(rng), unit(rng), unit(rng), unit(rng)).normalized())
                      .toRotationMatrix();
      }
      p.a.center = Eigen::Vector3d(place(rng), place(rng), place(rng));
      // b's centre is offset by up to 0.8 times the sum of both half-diagonals per axis. With two
      // 10 mm cubes, each half-diagonal is 17.3, so an axis offset reaches ±27.7 mm. The pairs
      // therefore range from deep overlap to well apart.
      p.b.center = p.a.center + Eigen::Vector3d(unit(rng), unit(rng), unit(rng)) * (p.a.half.norm() + p.b.half.norm()) * 0.8;
    }
    return out;
  }();
  return pairs;
}

// hits is kept alive through DoNotOptimize, so the penetration calls cannot be dropped.
void BM_box_contact_ours(benchmark::State& state) {
  const auto& pairs = box_pairs();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const BoxPair& p : pairs) hits += box_penetration(p.a, p.b).has_value();
    benchmark::DoNotOptimize(hits);
  }
  // Each iteration counts one million pairs as items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(BM_box_contact_ours)->Unit(benchmark::kMillisecond);

#ifdef ZV_HAVE_FCL
struct FclPair {
  fcl::CollisionObjectd a, b;
};

// These objects are built once from box_pairs in the same order, so FCL's timed loop does no setup
// and its index i matches ours.
std::vector<FclPair>& fcl_pairs() {
  static std::vector<FclPair> pairs = [] {
    std::vector<FclPair> out;
    out.reserve(box_pairs().size());
    auto object = [](const OrientedBox& box) {
      fcl::Transform3d X = fcl::Transform3d::Identity();
      X.linear() = box.axes;
      X.translation() = box.center;
      // fcl::Boxd takes full side lengths, so the half extents are doubled. The transform carries
      // the same axes and centre.
      return fcl::CollisionObjectd(std::make_shared<fcl::Boxd>(2 * box.half), X);
    };
    for (const BoxPair& p : box_pairs()) out.push_back({object(p.a), object(p.b)});
    return out;
  }();
  return pairs;
}

void BM_box_contact_fcl(benchmark::State& state) {
  auto& pairs = fcl_pairs();
  // One contact with contact data enabled makes FCL compute a penetration depth, as
  // box_penetration does.
  const fcl::CollisionRequestd request(1, true);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (FclPair& p : pairs) {
      // A fresh result per pair keeps contacts from piling up across pairs.
      fcl::CollisionResultd result;
      fcl::collide(&p.a, &p.b, request, result);
      hits += result.isCollision();
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(BM_box_contact_fcl)->Unit(benchmark::kMillisecond);

// The same answers first: verdicts of pairs FCL sees clearly apart or
// clearly overlapping (depth above 1e-6 mm).
void compare_with_fcl() {
  const auto& ours = box_pairs();
  auto& theirs = fcl_pairs();
  const fcl::CollisionRequestd request(1, true);
  std::size_t compared = 0, disagree = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    fcl::CollisionResultd result;
    fcl::collide(&theirs[i].a, &theirs[i].b, request, result);
    const auto depth = box_penetration(ours[i].a, ours[i].b);
    // A pair FCL calls colliding, but no deeper than 1e-6 mm, is skipped. Every separated or
    // deeper pair is compared.
    if (result.isCollision() && result.getContact(0).penetration_depth <= 1e-6) continue;
    ++compared;
    // A disagreement is any pair where exactly one side reports contact.
    if (result.isCollision() != depth.has_value()) ++disagree;
  }
  // The first count excludes the skipped touching pairs; the second is the full million.
  std::printf("box contact: %zu of %zu pairs compared with FCL, %zu verdicts differ\n", compared, ours.size(), disagree);
}
#endif

// ---- report_robot ------------------------------------------------------------

std::string read_file(const std::string& path) {
  // The whole stream buffer is copied into a string, so the file is read in one statement.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tool_urdf(const std::string& name) {
  // The tool has two links, name_mount as parent and name_flange 0.05 m above it by a fixed joint.
  // Cell welds at exactly these two link names.
  return "<robot name=\"" + name + "\"><link name=\"" + name + "_mount\"/><link name=\"" + name +
         "_flange\"/><joint name=\"" + name + "_j\" type=\"fixed\"><parent link=\"" + name +
         "_mount\"/><child link=\"" + name + "_flange\"/><origin xyz=\"0 0 0.05\"/></joint></robot>";
}

// A face of the fixture's kind: 8 holes on a Ø50 circle, 4 locators, 6 boxes.
mnt::MountInterface face(const std::string& frame, bool flange) {
  // The role follows the flag, so flange faces are Flange and the others Mount.
  mnt::MountInterface f{.frame = frame,
                        .role = flange ? mnt::InterfaceRole::Flange : mnt::InterfaceRole::Mount,
                        .interface_id = "ISO 9409-1-50-8-M6",
                        .evidence = {{0, "Table 1"}},
                        .requirements_complete = true};
  // Only mount faces get one allowed pose, at the origin with no turn.
  if (!flange) f.allowed_poses = std::vector<mnt::MountPose>{{.position = {0, 0, 0}, .quaternion = {0, 0, 0, 1}}};
  detail::MountGeometry g{.normal_z = static_cast<std::int8_t>(flange ? 1 : -1),
                          .frame_verified = true,
                          .complete = true,
                          .evidence = {{0, "Table 1"}}};
  // One rule set is shared by every threaded hole of a flange face.
  const detail::FastenerRules rules{.thread = detail::MountThread{6, 1.0},
                                    .length_mm = detail::DimensionRange{12, 20},
                                    .head_standard = "ISO 4762",
                                    .property_class = "8.8",
                                    .min_engagement_mm = 6.0,
                                    .torque_nm = detail::DimensionRange{9, 10}};
  for (int h = 0; h < 8; ++h) {
    // The 8 holes sit at 45° steps on a 25 mm radius, which is the Ø50 circle.
    const double a = 2 * 3.141592653589793 * h / 8;
    detail::MountHole hole{.id = "h" + std::to_string(h),
                           .position_mm = {25 * std::cos(a), 25 * std::sin(a)},
                           .kind = flange ? detail::HoleKind::Threaded : detail::HoleKind::Clearance,
                           .position_tolerance_mm = 0.1};
    // Flange holes are threaded, 12–14 mm deep. Mount holes are 6.4–6.6 mm clearance holes with an
    // 8 mm grip.
    if (flange) {
      hole.thread = detail::MountThread{6, 1.0};
      hole.depth_mm = detail::DimensionRange{12, 14};
      hole.fastener_rules = rules;
    } else {
      hole.diameter_mm = detail::DimensionRange{6.4, 6.6};
      hole.grip_mm = detail::DimensionRange{8, 8};
    }
    g.holes.push_back(hole);
  }
  // Row 0 is used for flanges and row 1 for mounts. l % 2 alternates the column, so a flange's
  // locators run Recess, Hole, Recess, Hole.
  const detail::LocatorKind kinds[2][2] = {{detail::LocatorKind::Recess, detail::LocatorKind::Hole},
                                           {detail::LocatorKind::Boss, detail::LocatorKind::Pin}};
  // Locator 0 is at the centre. The others sit 20 mm out at an angle of l radians; for example, l
  // = 1 gives (10.81, 16.83).
  for (int l = 0; l < 4; ++l)
    g.locators.push_back({.id = "l" + std::to_string(l),
                          .kind = kinds[flange ? 0 : 1][l % 2],
                          .position_mm = {l == 0 ? 0.0 : 20.0 * std::cos(l), l == 0 ? 0.0 : 20.0 * std::sin(l)},
                          .position_tolerance_mm = 0.0,
                          .diameter_mm = detail::DimensionRange{l % 2 ? 6.0 : 31.5, l % 2 ? 6.012 : 31.525},
                          .depth_mm = detail::DimensionRange{flange ? 6.0 : 5.0, flange ? 6.5 : 5.5}});
  // On mount faces each diameter range drops to [min − 0.025, min]. For example, 31.5–31.525
  // becomes 31.475–31.5, so the range ends where the flange's range begins.
  if (!flange)
    for (auto& l : g.locators) l.diameter_mm = detail::DimensionRange{l.diameter_mm->min - 0.025, l.diameter_mm->min};
  f.geometry = g;
  detail::MountClearance c{.frame_verified = true, .complete = true, .evidence = {{0, "Table 1"}}};
  // The sign puts the boxes on +z for flanges and on −z for mounts.
  const double side = flange ? 1 : -1;
  // Three 60×60×20 solids are stacked with centres at ±10, ±30 and ±50 mm.
  for (int b = 0; b < 3; ++b) c.solids.push_back({"s" + std::to_string(b), {0, 0, side * (10 + 20.0 * b)}, {60, 60, 20}});
  // Three 5×5×20 access boxes sit at x = 40, 50 and 60 mm, each at z = ±10.
  for (int b = 0; b < 3; ++b) c.access.push_back({"a" + std::to_string(b), {40.0 + 10 * b, 0, side * 10}, {5, 5, 20}});
  f.clearance = c;
  // A single fastener covers all eight holes, h0 to h7.
  f.fasteners.push_back({.holes = {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7"},
                         .thread = {6, 1.0},
                         .head_standard = "ISO 4762",
                         .property_class = "8.8",
                         .length_mm = {20, 20},
                         .washer_mm = {1.6, 1.6},
                         .torque_nm = {9, 10},
                         .evidence = {{0, "Table 3"}}});
  return f;
}

// The URDF text is wrapped as a revision r1 catalog record, with one standard source and a
// mounting spec made only of the given faces.
zm::RobotSource::Catalog package(std::string id, std::string xml, std::vector<mnt::MountInterface> faces) {
  zm::RobotSource::Catalog c;
  c.id = std::move(id);
  c.revision = "r1";
  c.inner = zm::RobotSource(zm::RobotSource::Urdf{std::move(xml)});
  c.meta.sources.push_back({"standard", "ISO 9409-1:2004", {}, {}});
  c.meta.mounting = mnt::MountingSpec{.interfaces = std::move(faces)};
  return c;
}

struct Cell {
  // Members initialise in declaration order before the constructor body runs. That order makes
  // arm_xml, t1 and t2 ready when Cell() packages them.
  std::string arm_xml = read_file(std::string(ZORVANE_SOURCE_DIR) + "/tests/fixtures/model/kuka_iiwa/model.urdf");
  std::string t1 = tool_urdf("t1"), t2 = tool_urdf("t2");
  std::shared_ptr<const zm::RobotModel> model;
  Cell() {
    // The arm's only face is a flange at link 7, the link that is also named as its flange.
    auto arm = package("acme/arms/iiwa", arm_xml, {face("lbr_iiwa_link_7", true)});
    arm.flange = "lbr_iiwa_link_7";
    // t1 carries both a mount and a flange face so that t2 can hang from it. t2 has only a mount
    // and ends the chain.
    auto first = package("acme/tools/t1", t1, {face("t1_mount", false), face("t1_flange", true)});
    auto second = package("acme/tools/t2", t2, {face("t2_mount", false)});
    // Each weld is a composite of base and tool, joined at the base's flange link and the tool's
    // mount link, with the tool's links prefixed.
    auto weld = [](zm::RobotSource base, zm::RobotSource tool, std::string flange, std::string mount, std::string prefix) {
      zm::RobotSource::Composite c;
      c.base = std::move(base);
      c.tool = std::move(tool);
      c.flange = std::move(flange);
      c.mount = std::move(mount);
      c.prefix = std::move(prefix);
      return zm::RobotSource(std::move(c));
    };
    auto m = std::make_shared<zm::RobotModel>();
    m->name = "iiwa";
    // The inner weld prefixes t1 with "a/", so the outer weld must name its flange "a/t1_flange".
    // t2's links get "b/".
    m->source = weld(weld(arm, first, "lbr_iiwa_link_7", "t1_mount", "a/"), second, "a/t1_flange", "t2_mount", "b/");
    // The model is stored as a shared_ptr to const, so every shared-pointer call to report_robot
    // receives this same object.
    model = m;
  }
};

// The cell is built once, on first use, outside all timed loops.
const Cell& cell() {
  static const Cell c;
  return c;
}

void BM_report_robot(benchmark::State& state) {
  const Cell& c = cell();
  // This passes the shared pointer, where the fresh variant passes the dereferenced model.
  for (auto _ : state) benchmark::DoNotOptimize(zorvane_scene::mounting::report_robot(c.model));
}
BENCHMARK(BM_report_robot)->Unit(benchmark::kMicrosecond);

// The first report of a model: every leaf read and every record written.
void BM_report_robot_fresh(benchmark::State& state) {
  const Cell& c = cell();
  // Passing *c.model, a plain reference, is the only difference from BM_report_robot.
  for (auto _ : state) benchmark::DoNotOptimize(zorvane_scene::mounting::report_robot(*c.model));
}
BENCHMARK(BM_report_robot_fresh)->Unit(benchmark::kMicrosecond);

void BM_from_urdf_three(benchmark::State& state) {
  const Cell& c = cell();
  for (auto _ : state)
    for (const std::string* xml : {&c.arm_xml, &c.t1, &c.t2}) benchmark::DoNotOptimize(zm::RobotModel::from_urdf_str(*xml));
}
BENCHMARK(BM_from_urdf_three)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  {
    // The review the timing repeats: print what it decided, once.
    const auto report = zorvane_scene::mounting::report_robot(cell().model);
    // The shared-pointer and fresh reviews must give identical JSON. Otherwise the program exits
    // with 1 before any timing runs.
    if (zorvane_scene::mounting::to_json(report) !=
        zorvane_scene::mounting::to_json(zorvane_scene::mounting::report_robot(*cell().model))) {
      std::printf("report_robot: the kept texts give another report than a fresh review\n");
      return 1;
    }
    std::size_t pass = 0;
    // An item counts as passing only when its status equals kPass.
    for (const auto& item : report.items) pass += item.status == zorvane_scene::mounting::kPass;
    std::printf("report_robot: %zu items, %zu pass, %zu bytes of JSON\n", report.items.size(), pass,
                zorvane_scene::mounting::to_json(report).size());
  }
#ifdef ZV_HAVE_FCL
  // The FCL comparison runs once, before the timings, and only in builds that define ZV_HAVE_FCL.
  compare_with_fcl();
#endif
  // Initialize takes the benchmark flags from argv before the registered benchmarks run, and
  // Shutdown then releases the library.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
