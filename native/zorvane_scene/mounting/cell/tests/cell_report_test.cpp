// The carrier frame of a vehicle mount and the cell's mounting report, on a
// hand-built cart (a catalog product with a rail link on a fixed joint and
// a wheel on a continuous one) and arm (a catalog product whose mount face
// may declare permitted poses): the snapshot's capture and checks, the
// aligned offset, the carrier part and edge of the report, and the
// mount_pose item as the arm sits at, beside or off its permitted poses.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/mounting/cell/cell_report.hpp"
#include "zorvane_scene/records/mounting/vehicle_mount.hpp"
#include "zorvane_scene/scene.hpp"

namespace {

namespace json = zorvane_base::json;
namespace zm = zorvane_model;
namespace mnt = zorvane_model::mounting;
namespace seq = zorvane_scene::seq;
using zorvane_base::Pose;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;
using zorvane_scene::mounting::MountingItem;
using zorvane_scene::mounting::MountingReport;
using zorvane_scene::mounting::vehicle::VehicleMountReference;

// A cart whose deck sits on a fixed joint turned a quarter about z, with the rail fixed under the
// deck, so the rail is fixed to the chassis root. The wheel hangs on a continuous joint, so it
// moves against the root and is refused as a flange.
constexpr const char* kCart = R"(<robot name="cart">
  <link name="chassis"/><link name="deck"/><link name="rail"/><link name="wheel"/>
  <joint name="deck_joint" type="fixed"><parent link="chassis"/><child link="deck"/>
    <origin xyz="0.1 0 0.2" rpy="0 0 1.5707963267948966"/></joint>
  <joint name="rail_joint" type="fixed"><parent link="deck"/><child link="rail"/><origin xyz="0.05 0.02 0.03"/></joint>
  <joint name="wheel_joint" type="continuous"><parent link="chassis"/><child link="wheel"/>
    <origin xyz="0 0.2 0"/><axis xyz="0 1 0"/></joint>
</robot>)";

// An arm whose plate sits fixed 0.01 below the root base, the M = at(0, 0, -0.01) of the tests.
// Its l1 rides on the revolute j1, so l1 is not fixed to the root.
constexpr const char* kArm = R"(<robot name="arm">
  <link name="base"/><link name="plate"/><link name="l1"/>
  <joint name="plate_joint" type="fixed"><parent link="base"/><child link="plate"/><origin xyz="0 0 -0.01"/></joint>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><origin xyz="0 0 0.1"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
</robot>)";

// The one source every catalog record here cites. It is a measurement source, which lets the
// mount_pose item reach pass, unlike the forum_post source that the unverified-frames test
// substitutes.
mnt::CatalogSource measured() { return {"measurement", "https://example.org/drawing", std::nullopt, std::nullopt}; }

// Wraps the parsed cart as catalog product bases/cart at revision r1. declares_flange=false leaves
// both the model's flange and the catalog's flange unset, and kit=true adds an empty kit spec,
// which the capture test expects to leave the path incomplete.
zm::RobotModelPtr cart(bool declares_flange = true, bool kit = false) {
  zm::RobotModel m = zm::RobotModel::from_urdf_str(kCart).value();
  if (declares_flange) m.flange = m.link_index("rail");
  zm::RobotSource::Catalog c;
  c.id = "bases/cart";
  c.revision = "r1";
  c.flange = declares_flange ? std::optional<std::string>("rail") : std::nullopt;
  c.meta.sources = {measured()};
  if (kit) c.meta.kit = zm::kit::KitSpec{};
  // The catalog record takes the model's URDF source as its inner source and then replaces it, so
  // the model reads as a catalog product.
  c.inner = std::move(m.source);
  m.source = zm::RobotSource(std::move(c));
  return std::make_shared<const zm::RobotModel>(std::move(m));
}

// The arm as a catalog product; `poses` declares its mount face's
// permitted poses at `plate` (its declared mount link) when given.
zm::RobotModelPtr arm(std::optional<std::vector<mnt::MountPose>> poses = {}, bool declares_mount = true) {
  zm::RobotModel m = zm::RobotModel::from_urdf_str(kArm).value();
  // declares_mount=false leaves the arm to mate at its root base, and the mount face is then
  // declared at base instead of plate.
  if (declares_mount) m.mount = m.link_index("plate");
  zm::RobotSource::Catalog c;
  c.id = "arms/arm";
  c.revision = "r7";
  if (declares_mount) c.mount = "plate";
  c.meta.sources = {measured()};
  if (poses) {
    mnt::MountInterface face;
    face.frame = declares_mount ? "plate" : "base";
    face.role = mnt::InterfaceRole::Mount;
    face.allowed_poses = std::move(poses);
    // Evidence index 0 points at the single measured source, so the face counts as supported.
    face.evidence = {{0, "sheet 2"}};
    c.meta.mounting = mnt::MountingSpec{{face}, {}, std::nullopt};
  }
  c.inner = std::move(m.source);
  m.source = zm::RobotSource(std::move(c));
  return std::make_shared<const zm::RobotModel>(std::move(m));
}

// A bare URDF model with no catalog wrapper, so it has no catalog identity, sources or declared
// frames.
zm::RobotModelPtr plain(const char* urdf) {
  return std::make_shared<const zm::RobotModel>(zm::RobotModel::from_urdf_str(urdf).value());
}

// A pure translation with the default rotation.
Pose at(double x, double y, double z) {
  Pose X;
  X.translation = Eigen::Vector3d(x, y, z);
  return X;
}

// The rotation is applied after X in X's own frame, so turned_z(a, at(x, y, z)) is moved to (x, y,
// z) and then turned in place.
Pose turned_z(double angle, const Pose& X = Pose{}) {
  Pose R;
  R.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
  return X * R;
}

// A cell of one robot named rider at the world origin and one vehicle agv on a 1 m path along x,
// starting at its only station home at waypoint 0. Report item ids follow the robot's name, as in
// mounting:rider:mount_pose.
Scene cell(const zm::RobotModelPtr& robot) {
  Scene scene = Scene::empty();
  scene.add_robot(robot, std::string("rider"), Pose{});
  seq::DeviceKind::Vehicle v;
  v.path.waypoints = {{0, 0, 0}, {1, 0, 0}};
  v.path.stations = {{"home", 0}};
  v.start = "home";
  scene.upsert_device(seq::Device{"agv", {std::move(v)}});
  return scene;
}

// The robot on the cart at `offset`, with the snapshot of the cart's frame
// (or none), as a report sees it.
Scene mounted(const zm::RobotModelPtr& robot, const Pose& offset, std::optional<VehicleMountReference> reference) {
  Scene scene = cell(robot);
  zorvane_scene::MountOptions options;
  options.offset = offset;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function and this helper
  // returns the scene.
  EXPECT_TRUE(scene.mount_robot_with_gear(RobotIndex(0), "agv", std::move(options)));
  if (reference) {
    // Only with a snapshot does the mount know the carrier frame; without one the report sees just
    // the offset.
    EXPECT_TRUE(scene.set_mount_reference(RobotIndex(0), *reference));
  }
  return scene;
}

// Returns null when the report lacks the id; the callers assert on that before using the item.
const MountingItem* item(const MountingReport& report, const std::string& id) {
  for (const MountingItem& i : report.items)
    if (i.id == id) return &i;
  return nullptr;
}

// Items hold their evidence as JSON text; parsing it lets the tests read fields without depending
// on number formatting.
json::Value evidence(const MountingItem& i) { return json::parse(i.evidence).value(); }

double number(const json::Value& v, const char* key) { return v.find(key)->to_double(); }

// Rotations are compared against both q and -q, since the two are one rotation; translations are
// compared by Euclidean distance.
bool near(const Pose& a, const Pose& b, double tol) {
  return (a.translation - b.translation).norm() <= tol &&
         std::min((a.rotation.coeffs() - b.rotation.coeffs()).norm(), (a.rotation.coeffs() + b.rotation.coeffs()).norm()) <= tol;
}

}  // namespace

TEST(VehicleMountReference, CaptureTakesTheFramesAndTheCarriersOwnCatalogRecords) {
  const auto c = cart();
  const auto a = arm();
  // With no flange or mount named, make takes the carrier's declared flange rail and the arm's
  // declared mount plate.
  const VehicleMountReference r = VehicleMountReference::make(*c, *a, std::nullopt, std::nullopt).value();
  EXPECT_EQ(r.flange, "rail");
  EXPECT_EQ(r.declared_flange, std::optional<std::string>("rail"));
  EXPECT_EQ(r.mount, "plate");
  EXPECT_EQ(r.carrier, (zorvane_scene::part::CatalogRef{"bases/cart", std::string("r1")}));
  EXPECT_EQ(r.sources, std::vector<mnt::CatalogSource>{measured()});
  EXPECT_TRUE(r.path_complete);
  // deck (0.1, 0, 0.2) turned a quarter about z, then the rail 0.05 along
  // the deck's x (world y) and 0.02 along its y (world -x).
  EXPECT_TRUE(near(r.flange_pose, turned_z(std::numbers::pi / 2, at(0.08, 0.05, 0.23)), 1e-15));
  // The capture just made passes its own validation against the same arm.
  EXPECT_TRUE(r.validate(*a));

  // Each case gives make its frames, where nullopt means the declared one, and its error message
  // must match exactly.
  struct Case {
    const char* name;
    zm::RobotModelPtr carrier;
    zm::RobotModelPtr robot;
    std::optional<std::string_view> flange, mount;
    std::string message;
  };
  const Case cases[] = {
      {"no declared flange", cart(false), a, std::nullopt, std::nullopt,
       "carrier declares no flange frame; supply flange= to record an unverified frame"},
      {"flange on a wheel", c, a, "wheel", std::nullopt, "mounting frame `wheel` must be fixed to the model root"},
      {"mount below a joint", c, a, std::nullopt, "l1", "mounting frame `l1` must be fixed to the model root"},
      {"unknown mount", c, a, std::nullopt, "hand", "unknown link `hand`"},
      {"unknown flange", c, a, "roof", std::nullopt, "unknown link `roof`"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto bad = VehicleMountReference::make(*k.carrier, *k.robot, k.flange, k.mount);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), k.message);
  }

  // A named flange on a carrier that declares none is recorded, unverified.
  const auto unflanged = VehicleMountReference::make(*cart(false), *a, "deck", std::nullopt).value();
  EXPECT_EQ(unflanged.declared_flange, std::nullopt);
  // A kit's inner assembly is not captured; plain URDF is no catalog product.
  EXPECT_FALSE(VehicleMountReference::make(*cart(true, true), *a, std::nullopt, std::nullopt)->path_complete);
  // A model parsed straight from the URDF has no catalog source, so its capture keeps the frames
  // but records no identity and no sources.
  zm::RobotModel bare = zm::RobotModel::from_urdf_str(kCart).value();
  const auto from_urdf = VehicleMountReference::make(bare, *a, "rail", std::nullopt).value();
  EXPECT_EQ(from_urdf.carrier, std::nullopt);
  EXPECT_TRUE(from_urdf.sources.empty());
  EXPECT_FALSE(from_urdf.path_complete);
  // An arm that declares no mount link mates at its root.
  EXPECT_EQ(VehicleMountReference::make(*c, *plain(kArm), std::nullopt, std::nullopt)->mount, "base");
}

// A carrier mounting spec on the reference is validated before the frames. Its evidence index 3
// points past the single captured source, so that error comes first even with a blank flange name.
TEST(VehicleMountReference, ValidateRunsTheCarriersDeclarationFirst) {
  const auto a = arm();
  VehicleMountReference r = VehicleMountReference::make(*cart(), *a, std::nullopt, std::nullopt).value();
  mnt::MountInterface face;
  face.frame = "rail";
  face.role = mnt::InterfaceRole::Flange;
  face.evidence = {{3, "p. 4"}};
  r.mounting = mnt::MountingSpec{{face}, {}, std::nullopt};
  r.flange = " ";  // would fail next
  EXPECT_EQ(r.validate(*a).error().message(), "mounting evidence needs a valid sources index and section");
  // Without the spec, the blank flange fails the frame check.
  r.mounting.reset();
  EXPECT_EQ(r.validate(*a).error().message(),
            "invalid carrier mounting reference: expected a pinned identity, frame and finite unit pose");
}

TEST(VehicleMountReference, AlignedOffsetSeatsTheMountAtTheFirstPermittedPose) {
  const auto c = cart();
  // No declaration: the mount frame on the flange, F · M⁻¹.
  const auto a = arm();
  const VehicleMountReference r = VehicleMountReference::make(*c, *a, std::nullopt, std::nullopt).value();
  const Pose M = at(0, 0, -0.01);
  // With no permitted poses declared, the mount frame lands on the flange, so the offset is F·M⁻¹,
  // where the plate pose M is 0.01 below base.
  EXPECT_TRUE(near(r.aligned_offset(*a).value(), r.flange_pose * M.inverse(), 1e-15));

  // A permitted pose of twice unit length is normalised; a zero quaternion
  // is no rotation; an empty list is coincident frames.
  const mnt::MountPose half_turn{{0, 0, 0.004}, {0, 0, 2, 0}};
  const auto doubled = arm(std::vector<mnt::MountPose>{half_turn, {}});
  EXPECT_TRUE(near(r.aligned_offset(*doubled).value(),
                   r.flange_pose * turned_z(std::numbers::pi, at(0, 0, 0.004)) * M.inverse(), 1e-15));
  // With the zero quaternion, only the 0.004 translation remains.
  const auto zero = arm(std::vector<mnt::MountPose>{{{0, 0, 0.004}, {0, 0, 0, 0}}});
  EXPECT_TRUE(near(r.aligned_offset(*zero).value(), r.flange_pose * at(0, 0, 0.004) * M.inverse(), 1e-15));
  const auto empty = arm(std::vector<mnt::MountPose>{});
  EXPECT_TRUE(near(r.aligned_offset(*empty).value(), r.flange_pose * M.inverse(), 1e-15));

  // Dropping the carrier's revision unpins its identity, and aligned_offset then refuses with the
  // same message validate gives.
  VehicleMountReference unpinned = r;
  unpinned.carrier->revision.reset();
  EXPECT_EQ(unpinned.aligned_offset(*a).error().message(),
            "invalid carrier mounting reference: expected a pinned identity, frame and finite unit pose");
}

// Permitted pose A is the identity and B is a quarter turn with 0.01 along x; each case is judged
// through the report on a mounted scene.
TEST(CellReport, MountPoseAtOffAndBesideThePermittedPoses) {
  const auto c = cart();
  const mnt::MountPose A{{0, 0, 0}, {0, 0, 0, 1}};
  // B a quarter turn about z written to seven digits: unit only to 1e-7.
  const mnt::MountPose B{{0.01, 0, 0}, {0, 0, 0.7071068, 0.7071068}};
  const auto a = arm(std::vector<mnt::MountPose>{A, B});
  const VehicleMountReference r = VehicleMountReference::make(*c, *a, std::nullopt, std::nullopt).value();
  const Pose F = r.flange_pose;
  const Pose M = at(0, 0, -0.01);
  // Seating the mount at B puts the plate at F·B, so the arm root sits at F·B·M⁻¹.
  const Pose at_B = F * turned_z(std::numbers::pi / 2, at(0.01, 0, 0)) * M.inverse();

  struct Case {
    const char* name;
    Pose offset;
    std::string status;
    std::string message;
    Pose expected;  // the offset the reference pose asks for
  };
  // The passing cases show the pose they match as the expected offset, while both failing cases
  // show A's. The 2 mm case differs from A only in translation, and the half turn only in
  // rotation, by 180 degrees.
  const Case cases[] = {
      {"aligned (at A)", r.aligned_offset(*a).value(), "pass",
       "The arm mount matches the catalog mounting frames and reference pose", F * M.inverse()},
      {"at B, declared to seven digits", at_B, "pass",
       "The arm mount matches the catalog mounting frames and reference pose", at_B},
      {"2 mm off A along the flange's x", F * at(0.002, 0, 0) * M.inverse(), "fail",
       "The arm mount differs from the catalog reference pose by 2.000 mm and 0.000 degrees", F * M.inverse()},
      {"a half turn off A", F * turned_z(std::numbers::pi) * M.inverse(), "fail",
       "The arm mount differs from the catalog reference pose by 0.000 mm and 180.000 degrees", F * M.inverse()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // mounted builds the scene with snapshot r, so the item is judged on verified catalog frames.
    const MountingReport report = zorvane_scene::mounting::report(mounted(a, k.offset, r));
    const MountingItem* i = item(report, "mounting:rider:mount_pose");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->status, k.status);
    EXPECT_EQ(i->message, k.message);
    // A next action is given exactly when the item does not pass.
    EXPECT_EQ(i->next_action.empty(), k.status == "pass");
    const json::Value values = evidence(*i);
    const json::Value& comparison = *values.find("comparison");
    const json::Value& expected = *comparison.find("expected_offset");
    const auto& p = expected.find("position")->as_array();
    const auto& q = expected.find("quaternion")->as_array();
    const Pose got = Pose::from_xyz_quat(std::array<double, 3>{p[0].to_double(), p[1].to_double(), p[2].to_double()},
                                         std::array<double, 4>{q[0].to_double(), q[1].to_double(), q[2].to_double(),
                                                               q[3].to_double()});
    // The tolerance is 1e-12 rather than 1e-15 because the expected offset has passed through JSON
    // text.
    EXPECT_TRUE(near(got, k.expected, 1e-12));
    if (k.message.find("2.000 mm") != std::string::npos) EXPECT_NEAR(number(comparison, "translation_error_m"), 0.002, 1e-12);
    EXPECT_EQ(values.find("arm_mount_basis")->as_string(), "declared_mount_frame");
    EXPECT_EQ(values.find("scope")->as_string(), "catalog_frame_alignment");
    EXPECT_EQ(values.find("reference")->find("flange")->as_string(), "rail");
    // Both declared poses are listed in the evidence, whatever the outcome.
    EXPECT_EQ(values.find("allowed_poses")->as_array().size(), 2u);
  }

  // A flange-to-mount quaternion that is the negation of a permitted one
  // matches it.
  const auto negated = arm(std::vector<mnt::MountPose>{{{0, 0, 0}, {0, 0, 0, -1}}});
  // The permitted quaternion {0, 0, 0, -1} is the negated identity; at offset F·M⁻¹ the pose still
  // matches, since a quaternion and its negation are one rotation.
  const MountingReport report = zorvane_scene::mounting::report(mounted(negated, F * M.inverse(), r));
  EXPECT_EQ(item(report, "mounting:rider:mount_pose")->status, "pass");
}

// Each case breaks one verification condition while the offset stays exact. The item must still be
// unknown, with its comparison holding only actual_offset, and the report must not be ready.
TEST(CellReport, UnverifiedFramesAreUnknownEvenWhenThePoseIsExact) {
  const auto c = cart();
  const auto a = arm();
  const VehicleMountReference good = VehicleMountReference::make(*c, *a, std::nullopt, std::nullopt).value();
  struct Case {
    const char* name;
    zm::RobotModelPtr robot;
    // A captureless lambda converts to this function pointer, so each case can keep its edit
    // inline.
    void (*edit)(VehicleMountReference&);
  };
  // The edits drop the declared flange or name another one, drop the carrier identity, swap in a
  // source that supports nothing, or pick the arm root where plate is declared. The plain arm has
  // no catalog record at all.
  const Case cases[] = {
      {"no declared flange", a, [](VehicleMountReference& r) { r.declared_flange.reset(); }},
      {"another flange than declared", a, [](VehicleMountReference& r) { r.declared_flange = "deck"; }},
      {"no carrier identity", a, [](VehicleMountReference& r) { r.carrier.reset(); }},
      {"carrier sources support nothing", a,
       [](VehicleMountReference& r) { r.sources = {{"forum_post", "https://example.org", std::nullopt, std::nullopt}}; }},
      {"the root of an arm that declares a mount link", a, [](VehicleMountReference& r) { r.mount = "base"; }},
      {"an arm that is no catalog product", plain(kArm), [](VehicleMountReference& r) { r.mount = "base"; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    VehicleMountReference r = good;
    k.edit(r);
    // The offset puts the selected mount frame exactly on the recorded flange pose: the flange
    // pose times the inverse of the mount frame's fixed pose in the robot.
    const Pose offset = r.flange_pose * zorvane_scene::mounting::vehicle::fixed_pose(*k.robot, r.mount)->inverse();
    const MountingReport report = zorvane_scene::mounting::report(mounted(k.robot, offset, r));
    const MountingItem* i = item(report, "mounting:rider:mount_pose");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->status, "unknown");
    EXPECT_EQ(i->message,
              "The catalog identity, sources or declared mounting frames are missing or differ from the selected frames");
    EXPECT_EQ(i->next_action, "Use the declared carrier/arm frames; review any offset or adapter as a separate assembly");
    const json::Value values = evidence(*i);
    std::vector<std::string> keys;
    for (const auto& m : values.find("comparison")->as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, std::vector<std::string>{"actual_offset"});
    EXPECT_FALSE(report.ready);
  }
}

TEST(CellReport, CarrierPartAndEdgeUnderRigidVehicleMountsOnly) {
  const auto c = cart();
  const auto a = arm();
  const VehicleMountReference r = VehicleMountReference::make(*c, *a, std::nullopt, std::nullopt).value();
  // O is a 0.3 rad turn about z at (0.4, -0.1, 0.25); the arm here declares no permitted poses.
  const Pose O = turned_z(0.3, at(0.4, -0.1, 0.25));

  // Without a reference: an incomplete carrier, an edge without a parent,
  // the stored offset and an empty flange; the review's "unknown" item.
  {
    const MountingReport report = zorvane_scene::mounting::report(mounted(a, O, std::nullopt));
    ASSERT_EQ(report.assemblies.size(), 1u);
    const auto& edge = report.assemblies[0];
    EXPECT_EQ(edge.target, "rider");
    EXPECT_EQ(edge.base, std::nullopt);
    EXPECT_EQ(edge.flange, "");
    EXPECT_EQ(edge.mount, "plate");
    // Without a snapshot, the edge keeps the stored offset unchanged.
    EXPECT_EQ(edge.offset, O);
    const MountingItem* i = item(report, "mounting:rider:mount_pose");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->status, "unknown");
    EXPECT_EQ(i->message, "Vehicle `agv` mount has only an offset; no carrier frame was recorded");
    EXPECT_EQ(i->next_action, "Pass the loaded carrier to mount_robot(carrier=...) to review catalog frame alignment");
    // O turns only about z, so its quaternion's x and y are exactly 0.0. Its z and w go through
    // the same writer, so the text compares byte for byte, with keys in the order actual_offset,
    // device, scope.
    EXPECT_EQ(i->evidence, R"({"actual_offset":{"position":[0.4,-0.1,0.25],"quaternion":[0.0,0.0,)" +
                               json::to_compact(json::Value(O.rotation.z())) + "," +
                               json::to_compact(json::Value(O.rotation.w())) +
                               R"(]},"device":"agv","scope":"catalog_frame_alignment"})");
    EXPECT_FALSE(report.ready);
  }
  // With one: the carrier is the parent, and the edge's offset is the
  // mount frame in the flange frame, F⁻¹ · O · S.
  {
    const MountingReport report = zorvane_scene::mounting::report(mounted(a, O, r));
    ASSERT_EQ(report.assemblies.size(), 1u);
    const auto& edge = report.assemblies[0];
    EXPECT_EQ(edge.base, std::optional<std::string>("agv"));
    EXPECT_EQ(edge.flange, "rail");
    // This is F⁻¹ · O · S, where S is the plate's fixed pose 0.01 below base: the plate as seen
    // from the rail.
    EXPECT_TRUE(near(edge.offset, r.flange_pose.inverse() * O * at(0, 0, -0.01), 1e-15));
  }
  // A reference at a link below a moving joint keeps the stored offset.
  {
    Scene scene = mounted(a, O, r);
    // l1 rides on the revolute j1, so it has no fixed pose against the root and the offset cannot
    // be re-expressed in the flange frame.
    scene.robots[0].mount->reference->mount = "l1";
    const MountingReport report = zorvane_scene::mounting::report(scene);
    EXPECT_EQ(report.assemblies[0].offset, O);
    EXPECT_EQ(report.assemblies[0].mount, "l1");
  }
  // Wheels, a gait or a spin: neither part nor edge nor item.
  for (int gear = 0; gear < 3; ++gear) {
    // Gear 0 gives the mount a wheel drive, gear 1 a gait and gear 2 a joint spin. Any one of them
    // makes the mount not rigid, so the report holds nothing and stays ready.
    SCOPED_TRACE(gear);
    Scene scene = mounted(a, O, r);
    seq::RobotMount& mount = *scene.robots[0].mount;
    if (gear == 0) mount.drive = seq::WheelDrive{};
    if (gear == 1) mount.gait = seq::GaitSpec{};
    if (gear == 2) mount.spin = {{"j1", 1.0}};
    const MountingReport report = zorvane_scene::mounting::report(scene);
    EXPECT_TRUE(report.assemblies.empty());
    EXPECT_TRUE(report.items.empty());
    EXPECT_TRUE(report.ready);
  }
  // A plain robot alone: nothing to report, and ready.
  const MountingReport alone = zorvane_scene::mounting::report(cell(plain(kArm)));
  EXPECT_EQ(zorvane_scene::mounting::to_json(alone), R"({"ready":true,"assemblies":[],"items":[],"kits":[]})");
}
